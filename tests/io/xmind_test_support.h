#pragma once
// Reading XMind content written inline in a test.

#include "app/io/xmind_reader.h"
#include "tests/io/test_zip.h"
#include "tests/support/manual_clock.h"

#include <QHash>

namespace tarnwell::test {

// The clock the readers of these tests see: 2023-11-14 22:13:20 UTC.
inline std::shared_ptr<ManualClock> xmindClock() { return std::make_shared<ManualClock>(); }

inline MapDocument readXmindJsonText(const QByteArray& json, const QString& fileName = QStringLiteral("map.xmind")) {
    return XmindImporter(xmindClock()).read(xmindWith("content.json", json), fileName);
}

inline MapDocument readXmindXmlText(const QByteArray& xml, const QString& fileName = QStringLiteral("map.xmind")) {
    return XmindImporter(xmindClock()).read(xmindWith("content.xml", xml), fileName);
}

// The document's nodes by their text.
inline QHash<QString, MapNode> nodesByText(const MapDocument& document) {
    QHash<QString, MapNode> nodes;
    for (const MapNode& node : document.nodes) nodes.insert(node.text, node);
    return nodes;
}

}  // namespace tarnwell::test
