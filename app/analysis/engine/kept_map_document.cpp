#include "app/analysis/engine/kept_map_document.h"

#include "app/db/map_database.h"
#include "app/db/map_rows.h"
#include "app/db/statement_group.h"
#include "app/db/stored_value.h"

#include <algorithm>
#include <utility>

namespace tarnwell {

namespace {

// Past this many written rows (or a quarter of the map) one whole load is quicker than a read per row.
constexpr qsizetype kMaxRowsReadAgain = 400;

}  // namespace

KeptMapDocument::KeptMapDocument(std::shared_ptr<MapDatabase> database, QString mapId, QString sheetId,
                                 std::function<QCoro::Task<std::optional<MapDocument>>()> load)
    : database_(std::move(database)), mapId_(std::move(mapId)), sheetId_(std::move(sheetId)), load_(std::move(load)) {
    if (!database_) return;
    rowWatch_ = QObject::connect(&database_->tableWatch(), &TableWatch::nodeRowWritten,
                                 [this](qint64 rowid, bool positionOnly) { noteRow(rowid, positionOnly); });
    positionWatch_ = QObject::connect(&database_->tableWatch(), &TableWatch::nodePositionWritten,
                                      [this](qint64 rowid, std::optional<double> x, std::optional<double> y) {
                                          notePosition(rowid, NodePosition{x, y});
                                      });
    // What was rolled back may have been a reported position: those are read again.
    rollbackWatch_ = QObject::connect(&database_->tableWatch(), &TableWatch::rolledBack, [this] {
        for (auto it = placed_.cbegin(); it != placed_.cend(); ++it) moved_.insert(it.key());
        placed_.clear();
    });
    tableWatch_ = QObject::connect(&database_->tableWatch(), &TableWatch::tablesChanged,
                                   [this](const QList<TableChange>& changes) {
                                       for (const TableChange& change : changes)
                                           if (change.table == TableId::edges || change.table == TableId::boundaries ||
                                               change.table == TableId::namedStyles)
                                               reloadAll_ = true;
                                   });
}

KeptMapDocument::~KeptMapDocument() {
    QObject::disconnect(rowWatch_);
    QObject::disconnect(positionWatch_);
    QObject::disconnect(rollbackWatch_);
    QObject::disconnect(tableWatch_);
}

void KeptMapDocument::forget() {
    reloadAll_ = true;
    document_.reset();
}

void KeptMapDocument::noteRow(qint64 rowid, bool positionOnly) {
    // A position write's own notice follows with the position.
    if (reloadAll_ || positionOnly) return;
    placed_.remove(rowid);
    moved_.remove(rowid);
    written_.insert(rowid);
}

void KeptMapDocument::notePosition(qint64 rowid, NodePosition position) {
    // A written row is read again whole.
    if (reloadAll_ || written_.contains(rowid)) return;
    moved_.remove(rowid);
    placed_.insert(rowid, position);
}

QCoro::Task<std::optional<MapDocument>> KeptMapDocument::loadWhole() {
    // Rows written from here on are read again at the next read.
    reloadAll_ = false;
    written_.clear();
    placed_.clear();
    moved_.clear();
    document_.reset();
    std::optional<MapDocument> loaded = co_await load_();
    if (!loaded || !database_) {
        reloadAll_ = true;
        co_return loaded;
    }
    auto binding = bind(*loaded);
    co_await binding;
    co_return loaded;
}

QCoro::Task<> KeptMapDocument::adopt(MapDocument loaded) {
    reloadAll_ = false;
    written_.clear();
    placed_.clear();
    moved_.clear();
    if (!database_) co_return;
    auto binding = bind(std::move(loaded));
    co_await binding;
}

QCoro::Task<> KeptMapDocument::bind(MapDocument loaded) {
    nodeOfRow_.clear();
    rowOf_.clear();
    document_.reset();
    auto open = database_->openConnection();
    SqliteConnection* connection = co_await open;
    // Read from the indexes alone: the map's count from its own, the rows of the loaded nodes from
    // the ids'. A large map's table has more pages than the cache keeps, and the whole load has
    // just read them all; each read again would be checked and decrypted once more.
    const SqlResult count = connection->queryValues(QStringLiteral("SELECT count(*) FROM nodes WHERE map_id = ?"),
                                                    SqlArguments{mapId_});
    const qint64* mapRows = count.rows.isEmpty() ? nullptr : std::get_if<qint64>(&count.rows.constFirst().at(0));
    if (!mapRows || *mapRows != loaded.nodes.size()) {
        reloadAll_ = true;
        co_return;
    }
    for (qsizetype start = 0; start < loaded.nodes.size(); start += kMaxIdsPerStatement) {
        const qsizetype end = std::min(loaded.nodes.size(), start + kMaxIdsPerStatement);
        SqlArguments arguments;
        arguments.reserve(end - start);
        for (qsizetype i = start; i < end; ++i) arguments << loaded.nodes[i].id;
        const SqlResult rows = connection->queryValues(
            QStringLiteral("SELECT rowid, id FROM nodes WHERE id IN (") + placeholderList(end - start) + u')', arguments);
        for (const QList<SqlValue>& row : rows.rows) {
            const qint64* rowid = std::get_if<qint64>(&row.at(0));
            if (!rowid) {
                reloadAll_ = true;
                co_return;
            }
            const QString id = sqlText(row.at(1)).value_or(QString());
            nodeOfRow_.insert(*rowid, id);
            rowOf_.insert(id, *rowid);
        }
    }
    if (rowOf_.size() != loaded.nodes.size()) {
        reloadAll_ = true;
        co_return;
    }
    document_ = std::move(loaded);
}

QCoro::Task<std::optional<MapDocument>> KeptMapDocument::current() {
    if (reloadAll_ || !document_) co_return co_await loadWhole();
    // Taken, not copied, so that writing its nodes copies none of the others.
    MapDocument document = std::move(*document_);
    document_.reset();
    bool kept = false;
    try {
        auto readMap = database_->mapById(mapId_);
        const std::optional<DbMap> map = co_await readMap;
        auto readSheets = database_->sheetsOfMap(mapId_);
        const QList<DbSheet> sheets = co_await readSheets;
        const bool sheetThere =
            std::any_of(sheets.begin(), sheets.end(), [this](const DbSheet& sheet) { return sheet.id == sheetId_; });
        if (map && sheetThere) {
            document.title = map->title;
            document.sourceFormat =
                fromName<SourceFormat>(QStringView(map->sourceFormat)).value_or(SourceFormat::native);
            document.createdAt = map->createdAt;
            document.modifiedAt = map->modifiedAt;
            document.lastOpened = map->lastOpened;
            document.settings = settingsFromColumn(map->propertiesJson);
            document.sheets.clear();
            for (const DbSheet& sheet : sheets) document.sheets << sheetFromRow(sheet);
            auto reading = readWrittenRows(document);
            kept = co_await reading;
        }
    } catch (...) {
        // The whole load below says what is wrong with the map, as a load always does.
        kept = false;
    }
    if (!kept) co_return co_await loadWhole();
    document_ = document;
    co_return document;
}

QCoro::Task<bool> KeptMapDocument::readWrittenRows(MapDocument& document) {
    if (written_.isEmpty() && placed_.isEmpty() && moved_.isEmpty()) co_return true;
    if (written_.size() > std::max(kMaxRowsReadAgain, document.nodes.size() / 4)) co_return false;

    auto open = database_->openConnection();
    SqliteConnection* connection = co_await open;
    if (!readMovedRows(*connection, document)) co_return false;
    placed_.clear();
    moved_.clear();
    if (written_.isEmpty()) co_return true;
    const QList<qint64> rowids(written_.begin(), written_.end());
    // Row → id of the written rows still in the map.
    QHash<qint64, QString> found;
    for (qsizetype start = 0; start < rowids.size(); start += kMaxIdsPerStatement) {
        const QList<qint64> chunk = rowids.mid(start, kMaxIdsPerStatement);
        SqlArguments arguments;
        for (const qint64 rowid : chunk) arguments << rowid;
        const SqlResult rows =
            connection->queryValues(QStringLiteral("SELECT rowid, id, map_id FROM nodes WHERE rowid IN (") +
                                        placeholderList(chunk.size()) + u')',
                                    arguments);
        for (const QList<SqlValue>& row : rows.rows) {
            if (sqlText(row.at(2)) != mapId_) continue;
            const qint64* rowid = std::get_if<qint64>(&row.at(0));
            if (!rowid) co_return false;
            found.insert(*rowid, sqlText(row.at(1)).value_or(QString()));
        }
    }
    QStringList ids;
    for (const qint64 rowid : rowids) {
        const auto was = nodeOfRow_.constFind(rowid);
        const auto now = found.constFind(rowid);
        // A node that left the map may have taken relations and boundary members with it.
        if (was != nodeOfRow_.constEnd() && (now == found.constEnd() || *now != *was)) co_return false;
        if (now != found.constEnd()) ids << *now;
    }
    if (ids.isEmpty()) {
        written_.clear();
        co_return true;
    }
    auto readNodes = database_->nodes().select(columnInIds(QStringLiteral("id"), ids));
    const QList<DbNode> rows = co_await readNodes;
    QHash<QString, MapNode> fresh;
    for (const DbNode& row : rows)
        if (row.mapId == mapId_) fresh.insert(row.id, nodeFromRow(row));
    if (fresh.size() != ids.size()) co_return false;

    // Nodes on a new row (added, or written again) go in by merging; the others are replaced where
    // they stand. Added nodes on rows after the last kept one, as new rows mostly are, go at the end.
    const qint64 lastRow = document.nodes.isEmpty() ? 0 : rowOf_.value(document.nodes.constLast().id);
    bool onlyAddedAfter = true;
    QSet<QString> placedAgain;
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        const QString& id = *it;
        const auto known = rowOf_.constFind(id);
        if (known != rowOf_.constEnd() && *known == it.key()) continue;
        if (known != rowOf_.constEnd()) nodeOfRow_.remove(*known);
        onlyAddedAfter = onlyAddedAfter && known == rowOf_.constEnd() && it.key() > lastRow;
        placedAgain.insert(id);
        rowOf_.insert(id, it.key());
        nodeOfRow_.insert(it.key(), id);
    }
    QList<MapNode> incoming;
    for (const QString& id : placedAgain) incoming << fresh.take(id);
    std::sort(incoming.begin(), incoming.end(),
              [this](const MapNode& a, const MapNode& b) { return rowOf_.value(a.id) < rowOf_.value(b.id); });
    if (onlyAddedAfter) {
        for (MapNode& node : document.nodes)
            if (const auto updated = fresh.find(node.id); updated != fresh.end()) node = std::move(*updated);
        for (MapNode& node : incoming) document.nodes << std::move(node);
        written_.clear();
        co_return true;
    }
    QList<MapNode> nodes;
    nodes.reserve(document.nodes.size() + incoming.size());
    qsizetype next = 0;
    for (MapNode& node : document.nodes) {
        if (placedAgain.contains(node.id)) continue;
        const qint64 row = rowOf_.value(node.id);
        while (next < incoming.size() && rowOf_.value(incoming[next].id) < row) nodes << std::move(incoming[next++]);
        const auto updated = fresh.find(node.id);
        nodes << std::move(updated != fresh.end() ? *updated : node);
    }
    while (next < incoming.size()) nodes << std::move(incoming[next++]);
    document.nodes = std::move(nodes);
    written_.clear();
    co_return true;
}

bool KeptMapDocument::readMovedRows(SqliteConnection& connection, MapDocument& document) {
    // A position write changes neither a row's id nor its map, and a row deleted or written anew
    // since is no longer among the moved ones: only the kept rows count.
    QList<qint64> rowids;
    for (const qint64 rowid : moved_)
        if (nodeOfRow_.contains(rowid)) rowids << rowid;
    const auto position = [](const SqlValue& value) {
        return isNull(value) ? std::nullopt : std::optional<double>(storedReal(value));
    };
    QHash<qint64, NodePosition> readAgain;
    readAgain.reserve(rowids.size());
    for (qsizetype start = 0; start < rowids.size(); start += kMaxIdsPerStatement) {
        const QList<qint64> chunk = rowids.mid(start, kMaxIdsPerStatement);
        SqlArguments arguments;
        for (const qint64 rowid : chunk) arguments << rowid;
        const SqlResult rows =
            connection.queryValues(QStringLiteral("SELECT rowid, position_x, position_y FROM nodes WHERE rowid IN (") +
                                       placeholderList(chunk.size()) + u')',
                                   arguments);
        for (const QList<SqlValue>& row : rows.rows) {
            const qint64* rowid = std::get_if<qint64>(&row.at(0));
            if (!rowid) return false;
            readAgain.insert(*rowid, NodePosition{position(row.at(1)), position(row.at(2))});
        }
    }
    // A kept row not found is a node that left the map.
    if (readAgain.size() != rowids.size()) return false;
    if (placed_.isEmpty() && readAgain.isEmpty()) return true;
    // Each node looks its row's position up by the row: a large write moves most of a map, and
    // then a table of the positions by id would cost a copy of every id.
    for (MapNode& node : document.nodes) {
        const auto row = rowOf_.constFind(node.id);
        if (row == rowOf_.constEnd()) continue;
        auto moved = placed_.constFind(*row);
        if (moved == placed_.constEnd()) {
            moved = readAgain.constFind(*row);
            if (moved == readAgain.constEnd()) continue;
        }
        node.positionX = moved->x;
        node.positionY = moved->y;
    }
    return true;
}

}  // namespace tarnwell
