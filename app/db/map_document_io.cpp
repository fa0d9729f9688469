// A whole map: rows to MapDocument and back.

#include "app/db/db_errors.h"
#include "app/db/map_database.h"
#include "app/db/map_rows.h"
#include "app/db/statement_group.h"
#include "app/db/map_document_provider.h"
#include "app/db/stored_value.h"

#include "app/model/stored_json.h"

#include <sqlite3.h>

namespace tarnwell {

namespace {

template <class Record, class Row>
QList<Record> convertAll(const QList<Row>& rows, Record (*convert)(const Row&)) {
    QList<Record> records;
    records.reserve(rows.size());
    for (const Row& row : rows) records << convert(row);
    return records;
}

MapsCompanion mapsCompanion(const MapDocument& document) {
    MapsCompanion row;
    row.id = document.id;
    row.title = document.title;
    row.sourceFormat = name(document.sourceFormat);
    row.createdAt = document.createdAt;
    row.modifiedAt = document.modifiedAt;
    row.lastOpened = document.lastOpened;
    row.propertiesJson = storedJsonText(document.settings);
    return row;
}

SheetsCompanion sheetsCompanion(const MapSheet& sheet) {
    SheetsCompanion row;
    row.id = sheet.id;
    row.mapId = sheet.mapId;
    row.title = sheet.title;
    row.rootNodeId = sheet.rootNodeId;
    row.displayOrder = sheet.displayOrder;
    return row;
}

NamedStylesCompanion namedStylesCompanion(const NamedStyle& style) {
    NamedStylesCompanion row;
    row.id = style.id;
    row.mapId = style.mapId;
    row.name = style.name;
    row.styleJson = storedJsonText(style.style);
    return row;
}

BoundariesCompanion boundariesCompanion(const MapBoundary& boundary) {
    BoundariesCompanion row;
    row.id = boundary.id;
    row.mapId = boundary.mapId;
    row.sheetId = boundary.sheetId;
    row.nodeIdsJson = storedJsonText(boundary.nodeIds);
    row.title = boundary.title;
    std::optional<QString> style;
    if (boundary.style) style = storedJsonText(*boundary.style);
    row.styleJson = style;
    return row;
}

// One stamped batch of plain upserts (relations, named styles).
template <class Table, class Companion>
QCoro::Task<> stampedUpserts(MapDatabase& database, Table& table, QList<Companion> rows) {
    if (rows.isEmpty()) co_return;
    QStringList ids;
    for (const Companion& row : rows) ids << row.id.value();
    const QString mapId = rows.first().mapId.value();
    auto write = database.inBatch([&table, rows]() -> QCoro::Task<> {
        for (const Companion& row : rows) {
            auto upsert = table.upsert(row);
            co_await upsert;
        }
    });
    auto stamped = database.writeThenStamp(ids, mapId, table.id(), std::move(write));
    co_await stamped;
}

}  // namespace

bool isUnreadMapPlaceholder(const MapDocument& document) {
    const MapDocument empty = MapDocument::empty(document.id);
    return document.title.isEmpty() && document.sheets.isEmpty() && document.nodes.isEmpty() &&
           document.edges.isEmpty() && document.namedStyles.isEmpty() && document.boundaries.isEmpty() &&
           !document.lastOpened && document.createdAt == empty.createdAt && document.modifiedAt == empty.modifiedAt;
}

QCoro::Task<std::optional<DbMap>> MapDatabase::mapById(QString mapId) {
    auto self = shared_from_this();
    auto read = maps().selectFirstOrNull(columnEquals("id", mapId));
    co_return co_await read;
}

QCoro::Task<QList<DbSheet>> MapDatabase::sheetsOfMap(QString mapId) {
    auto self = shared_from_this();
    auto read = sheets().select(columnEquals("map_id", mapId), QStringLiteral("display_order ASC"));
    co_return co_await read;
}

QCoro::Task<QList<DbNode>> MapDatabase::nodesOfMap(QString mapId) {
    auto self = shared_from_this();
    auto read = nodes().select(columnEquals("map_id", mapId), QStringLiteral("origin_id ASC"));
    co_return co_await read;
}

QCoro::Task<QList<DbEdge>> MapDatabase::edgesOfSheet(QString sheetId) {
    auto self = shared_from_this();
    auto read = edges().select(columnEquals("sheet_id", sheetId));
    co_return co_await read;
}

QCoro::Task<QList<DbBoundary>> MapDatabase::boundariesOfSheet(QString sheetId) {
    auto self = shared_from_this();
    auto read = boundaries().select(columnEquals("sheet_id", sheetId));
    co_return co_await read;
}

QCoro::Task<QList<DbNamedStyle>> MapDatabase::namedStylesOfMap(QString mapId) {
    auto self = shared_from_this();
    auto read = namedStyles().select(columnEquals("map_id", mapId));
    co_return co_await read;
}

QCoro::Task<MapDocument> MapDatabase::loadMapDocument(QString mapId) {
    auto self = shared_from_this();
    auto readMap = mapById(mapId);
    const std::optional<DbMap> map = co_await readMap;
    if (!map) {
        // A map that was listed but cannot be found by its id is a damaged index, not a missing map.
        auto check = readSingleRow(QStringLiteral("PRAGMA integrity_check(1)"));
        const SqlRow verdict = co_await check;
        const QString result = verdict.isEmpty() ? QString() : storedText(verdict.begin().value());
        if (result != QStringLiteral("ok"))
            throw SqliteException(SQLITE_CORRUPT, QStringLiteral("database disk image is malformed: ") + result);
        throw StateError(QStringLiteral("Map ") + mapId + QStringLiteral(" not found"));
    }
    auto readSheets = sheetsOfMap(mapId);
    const QList<DbSheet> sheetRows = co_await readSheets;
    auto readNodes = nodesOfMap(mapId);
    const QList<DbNode> nodeRows = co_await readNodes;

    std::vector<QCoro::Task<QList<DbEdge>>> edgeReads;
    for (const DbSheet& sheet : sheetRows) edgeReads.push_back(edgesOfSheet(sheet.id));
    QList<DbEdge> edgeRows;
    for (auto& read : edgeReads) edgeRows << co_await read;
    auto readStyles = namedStylesOfMap(mapId);
    const QList<DbNamedStyle> styleRows = co_await readStyles;
    std::vector<QCoro::Task<QList<DbBoundary>>> boundaryReads;
    for (const DbSheet& sheet : sheetRows) boundaryReads.push_back(boundariesOfSheet(sheet.id));
    QList<DbBoundary> boundaryRows;
    for (auto& read : boundaryReads) boundaryRows << co_await read;

    MapDocument document;
    document.id = map->id;
    document.title = map->title;
    document.sourceFormat = fromName<SourceFormat>(QStringView(map->sourceFormat)).value_or(SourceFormat::native);
    document.createdAt = map->createdAt;
    document.modifiedAt = map->modifiedAt;
    document.lastOpened = map->lastOpened;
    document.sheets = convertAll(sheetRows, &sheetFromRow);
    document.nodes = convertAll(nodeRows, &nodeFromRow);
    document.edges = convertAll(edgeRows, &edgeFromRow);
    document.namedStyles = convertAll(styleRows, &namedStyleFromRow);
    document.boundaries = convertAll(boundaryRows, &boundaryFromRow);
    document.settings = settingsFromColumn(map->propertiesJson);
    co_return document;
}

QCoro::Task<> MapDatabase::saveMapDocument(MapDocument document) {
    auto self = shared_from_this();
    // The stand-in for a map the closed database could not read would blank the real row.
    if (isUnreadMapPlaceholder(document))
        throw StateError(QStringLiteral("Map ") + document.id + QStringLiteral(" was never read; not saved"));
    auto save = inTransaction([this, document]() -> QCoro::Task<> {
        auto mapWrite = writeThenStamp({document.id}, document.id, TableId::maps, maps().upsert(mapsCompanion(document)));
        co_await mapWrite;
        for (const MapSheet& sheet : document.sheets) {
            auto sheetWrite =
                writeThenStamp({sheet.id}, sheet.mapId, TableId::sheets, sheets().upsert(sheetsCompanion(sheet)));
            co_await sheetWrite;
        }
        QList<NodesCompanion> nodeRows;
        nodeRows.reserve(document.nodes.size());
        for (const MapNode& node : document.nodes) nodeRows << nodesCompanionFromNode(node);
        auto nodeWrite = insertNodes(std::move(nodeRows));
        co_await nodeWrite;
        auto edgeWrite = stampedUpserts(*this, edges(), convertAll(document.edges, &edgesCompanionFromEdge));
        co_await edgeWrite;
        auto styleWrite = stampedUpserts(*this, namedStyles(), convertAll(document.namedStyles, &namedStylesCompanion));
        co_await styleWrite;
        auto boundaryWrite = writeBoundaryRows(convertAll(document.boundaries, &boundariesCompanion));
        co_await boundaryWrite;
    });
    co_await save;
}

}  // namespace tarnwell
