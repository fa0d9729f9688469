#pragma once

#include <QString>

#include <functional>

namespace tarnwell {

// How far a long step of the import has come: `done` of `total` files (or maps, while they are
// written), and the name of the one at hand (empty once done equals total).
struct ImportProgress {
    qsizetype done = 0;
    qsizetype total = 0;
    QString name;
};

// Called on the importing thread before each file (or map) and once more when all are done.
using ImportProgressReport = std::function<void(const ImportProgress&)>;

}  // namespace tarnwell
