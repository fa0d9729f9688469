#pragma once
// Node ids for synthetic maps: the length and form of the ids the app gives nodes (36 characters,
// as uuidV4 writes them), numbered so that runs repeat. Short ids would time Qt's seeded string
// hash on its slow path for texts under eight characters, which no id the app makes takes.

#include <QString>

#include <string>

namespace tarnwell::bench {

inline QString benchNodeId(qint64 index) {
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(index, 12, 10, QLatin1Char('0'));
}

inline std::string benchNodeIdUtf8(qint64 index) { return benchNodeId(index).toStdString(); }

}  // namespace tarnwell::bench
