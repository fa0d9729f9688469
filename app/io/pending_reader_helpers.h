#pragma once
// Stand-in until the Freeplane reader's metadata type lands.

#include <QString>

namespace tarnwell {

struct FreeplaneSheetMeta {
    QString mapId;
    qint64 sheetCount = 0;
    qint64 sheetOrder = 0;
};

}  // namespace tarnwell
