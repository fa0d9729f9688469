#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/io/freeplane_reader.h"
#include "app/io/freeplane_format.h"
#include "app/io/freeplane_writer.h"
#include "app/io/xml_document.h"
#include "fuzz/fuzz_targets.h"
#include "tests/support/map_document_text.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <utility>
#include <vector>

namespace tarnwell::fuzz {

namespace {

// One instant, so that times a file leaves out read the same both times.
class FixedClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
    }
};

const QByteArray kBefore = "<map version=\"freeplane 1.12.1\"><node TEXT=\"Root\" ID=\"ID_root\" CREATED=\"1700000000000\" "
                           "MODIFIED=\"1700000000000\">";
const QByteArray kAfter = "</node></map>";

// What the writer is documented to leave out of a sheet: relations whose end is no node of it.
MapDocument writable(MapDocument document) {
    QSet<QString> nodeIds;
    for (const MapNode& node : document.nodes) nodeIds.insert(node.id);
    QList<MapEdge> edges;
    for (const MapEdge& edge : document.edges)
        if (nodeIds.contains(edge.sourceId) && nodeIds.contains(edge.targetId)) edges.append(edge);
    document.edges = edges;
    return document;
}

// The file ID of every node element in reading order: the root node and, depth first, the node
// children of each.
QStringList nodeIdsInFileOrder(const QByteArray& file) {
    const XmlDocument document = parseXmlUtf8(file);
    QStringList ids;
    std::vector<pugi::xml_node> pending{firstChildElement(document.root(), "node")};
    while (!pending.empty()) {
        const pugi::xml_node element = pending.back();
        pending.pop_back();
        ids << attributeText(element, "ID").value_or(QString());
        const std::vector<pugi::xml_node> children = childElementsNamed(element, "node");
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return ids;
}

// The document read back with the ids of the one written in their places, and both in one order:
// every id is fresh on reading, the file names each node by the id it had, and siblings are
// written in the order the map shows them, not in the order of the node list.
std::pair<MapDocument, MapDocument> comparable(MapDocument read, MapDocument written, const QByteArray& file) {
    require(read.nodes.size() == written.nodes.size(), "a written map reads back with another number of nodes");
    require(read.edges.size() == written.edges.size(), "a written map reads back with another number of relations");
    require(read.namedStyles.size() == written.namedStyles.size(),
            "a written map reads back with another number of named styles");
    require(read.boundaries.size() == written.boundaries.size(),
            "a written map reads back with another number of boundaries");
    require(read.sheets.size() == 1 && written.sheets.size() == 1, "a written map reads back with other sheets");
    QHash<QString, QString> byFileId;
    for (const MapNode& node : written.nodes) byFileId.insert(freeplaneNodeId(node.id), node.id);
    const QStringList fileIds = nodeIdsInFileOrder(file);
    require(fileIds.size() == read.nodes.size(), "a written map reads back with nodes the file does not hold");
    QHash<QString, QString> ids;
    for (qsizetype i = 0; i < read.nodes.size(); ++i) ids.insert(read.nodes[i].id, byFileId.value(fileIds[i]));
    const auto translated = [&ids](const QString& id) { return ids.value(id, id); };
    for (MapNode& node : read.nodes) {
        node.id = translated(node.id);
        if (node.parentId) node.parentId = translated(*node.parentId);
        if (node.link && node.link->startsWith(QStringLiteral("node:")))
            node.link = QStringLiteral("node:") + translated(node.link->mid(5));
        for (QString& id : node.summaryOf) id = translated(id);
    }
    for (MapEdge& edge : read.edges) {
        edge.sourceId = translated(edge.sourceId);
        edge.targetId = translated(edge.targetId);
    }
    for (qsizetype i = 0; i < read.namedStyles.size(); ++i) read.namedStyles[i].id = written.namedStyles[i].id;
    for (qsizetype i = 0; i < read.boundaries.size(); ++i) {
        read.boundaries[i].id = written.boundaries[i].id;
        for (QString& id : read.boundaries[i].nodeIds) id = translated(id);
    }
    const QString sheetId = written.sheets[0].id;
    read.sheets[0].id = sheetId;
    read.sheets[0].rootNodeId = translated(read.sheets[0].rootNodeId);
    for (MapNode& node : read.nodes) node.sheetId = sheetId;
    for (MapEdge& edge : read.edges) edge.sheetId = sheetId;
    for (MapBoundary& boundary : read.boundaries) boundary.sheetId = sheetId;
    // Nodes by id; relations by their source, each node's in the order of its arrow links.
    for (MapDocument* document : {&read, &written}) {
        std::stable_sort(document->nodes.begin(), document->nodes.end(),
                         [](const MapNode& a, const MapNode& b) { return a.id < b.id; });
        std::stable_sort(document->edges.begin(), document->edges.end(),
                         [](const MapEdge& a, const MapEdge& b) { return a.sourceId < b.sourceId; });
    }
    for (qsizetype i = 0; i < read.edges.size(); ++i) read.edges[i].id = written.edges[i].id;
    return {std::move(read), std::move(written)};
}

}  // namespace

void fuzzFreeplane(QByteArrayView fragment) {
    const FixedClock clock;
    MapDocument document;
    try {
        const QByteArray file = kBefore + fragment.toByteArray() + kAfter;
        document = readFreeplaneMap(file, QStringLiteral("fuzz.mm"), clock);
    } catch (const FormatException&) {
        return;
    }
    const MapDocument expected = writable(document);
    const QByteArray written = writeFreeplaneSheet(document, document.sheets.first().id);
    MapDocument again;
    try {
        again = readFreeplaneMap(written, QStringLiteral("fuzz.mm"), clock);
    } catch (const FormatException& e) {
        require(false, "a written map does not read: " + e.message().toStdString());
    }
    const auto [read, writtenDocument] = comparable(std::move(again), expected, written);
    const std::string want = test::mapDocumentText(writtenDocument);
    const std::string got = test::mapDocumentText(read);
    if (want == got) return;
    // Where the two first differ, so that a finding reads at a glance.
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    const size_t from = at < 80 ? 0 : at - 80;
    require(false, "a written map reads back other than it was written:\n  written " + want.substr(from, 240) +
                       "\n  read    " + got.substr(from, 240));
}

}  // namespace tarnwell::fuzz
