#pragma once

#include <QString>

namespace tarnwell {

// A random (version 4) UUID in lower-case hyphenated form.
QString uuidV4();
// The same form written into the 36 units at `out`, for texts made in place.
void writeUuidV4(char16_t* out);

}  // namespace tarnwell
