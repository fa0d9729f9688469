#pragma once

#include <QString>

namespace tarnwell {

// A random (version 4) UUID in lower-case hyphenated form.
QString uuidV4();

}  // namespace tarnwell
