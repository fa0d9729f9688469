#include "app/db/kept_map_document.h"

#include "app/db/map_database.h"
#include "app/db/map_rows.h"
#include "app/db/statement_group.h"
#include "app/db/stored_value.h"
#include "app/core/worker.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace tarnwell {

namespace {

// Past this many written rows (or a quarter of the map) one whole load is quicker than a read per row.
constexpr qsizetype kMaxRowsReadAgain = 400;
// From this many nodes on, writing the read rows into a document shared with other readers (which
// copies every node) is felt on the event loop.
constexpr qsizetype kNodesWrittenOnAWorker = 2000;

}  // namespace

KeptMapDocument::KeptMapDocument(std::shared_ptr<MapDatabase> database, QString mapId, QString sheetId, Load load)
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
        ++rollbacks_;
        for (auto it = written_.placed.cbegin(); it != written_.placed.cend(); ++it) written_.moved.insert(it.key());
        written_.placed.clear();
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
    filing_ = {};
}

qsizetype KeptMapDocument::mostRowsReadAgain() const {
    // While a large map's rows are being filed, its document tells its size.
    const qsizetype kept = std::max(rowOf_.size(), document_ ? document_->nodes.size() : 0);
    return std::max(kMaxRowsReadAgain, kept / 4);
}

void KeptMapDocument::noteRow(qint64 rowid, bool positionOnly) {
    // A position write's own notice follows with the position.
    if (reloadAll_ || positionOnly) return;
    written_.placed.remove(rowid);
    written_.moved.remove(rowid);
    written_.rows.insert(rowid);
    // The rows of every map are noted: a large write elsewhere must not grow this without end.
    if (written_.rows.size() > mostRowsReadAgain()) {
        reloadAll_ = true;
        written_ = {};
    }
}

void KeptMapDocument::notePosition(qint64 rowid, NodePosition position) {
    // A written row is read again whole.
    if (reloadAll_ || written_.rows.contains(rowid)) return;
    written_.moved.remove(rowid);
    written_.placed.insert(rowid, position);
    // Placing a whole library's nodes is no reason to hold each position.
    if (written_.placed.size() > std::max(mostRowsReadAgain(), rowOf_.size())) {
        reloadAll_ = true;
        written_ = {};
    }
}

// Lets one read run at a time: a read takes the kept document and gives it back when it ends.
class KeptMapDocument::ReadTurn {
public:
    explicit ReadTurn(KeptMapDocument& kept) : kept_(kept) {}
    ReadTurn(const ReadTurn&) = delete;
    ReadTurn& operator=(const ReadTurn&) = delete;
    ~ReadTurn() {
        if (!held_) return;
        if (kept_.waitingReads_.empty()) {
            kept_.reading_ = false;
            return;
        }
        // The turn passes straight to the next read, which runs from here.
        const std::coroutine_handle<> next = kept_.waitingReads_.front();
        kept_.waitingReads_.erase(kept_.waitingReads_.begin());
        next.resume();
    }

    // Awaited once, before the read.
    struct Wait {
        ReadTurn* turn;
        bool await_ready() const {
            KeptMapDocument& kept = turn->kept_;
            if (kept.reading_) return false;
            kept.reading_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiting) const { turn->kept_.waitingReads_.push_back(waiting); }
        void await_resume() const { turn->held_ = true; }
    };
    Wait wait() { return Wait{this}; }

private:
    KeptMapDocument& kept_;
    bool held_ = false;
};

QCoro::Task<std::optional<MapDocument>> KeptMapDocument::current() {
    ReadTurn turn(*this);
    co_await turn.wait();
    auto read = readCurrent();
    co_return co_await read;
}

QCoro::Task<qint64> KeptMapDocument::fileVersion() {
    auto open = database_->openConnection();
    SqliteConnection* connection = co_await open;
    const SqlResult version = connection->queryValues(QStringLiteral("PRAGMA data_version"));
    const qint64* value = version.rows.isEmpty() ? nullptr : std::get_if<qint64>(&version.rows.constFirst().at(0));
    co_return value ? *value : -1;
}

QCoro::Task<std::optional<MapDocument>> KeptMapDocument::loadWhole() {
    // Rows written from here on are read again at the next read.
    reloadAll_ = false;
    written_ = {};
    document_.reset();
    // Read before the load: a commit from elsewhere after it makes the next read a whole load.
    if (database_) {
        auto version = fileVersion();
        keptVersion_ = co_await version;
    }
    QList<qint64> rows;
    std::optional<MapDocument> loaded = co_await load_(&rows);
    if (!loaded || !database_) {
        reloadAll_ = true;
        co_return loaded;
    }
    auto binding = bind(*loaded, std::move(rows));
    co_await binding;
    co_return loaded;
}

QCoro::Task<> KeptMapDocument::adopt(MapDocument loaded) {
    ReadTurn turn(*this);
    co_await turn.wait();
    reloadAll_ = false;
    written_ = {};
    if (!database_) co_return;
    auto version = fileVersion();
    keptVersion_ = co_await version;
    auto binding = bind(std::move(loaded));
    co_await binding;
}

QCoro::Task<> KeptMapDocument::takeFiledRows() {
    if (!filing_.valid()) co_return;
    const SharedTask<RowTables> filing = std::exchange(filing_, {});
    bool filed = true;
    try {
        std::tie(nodeOfRow_, rowOf_) = co_await filing.wait();
    } catch (...) {
        filed = false;
    }
    if (!document_) co_return;
    if (!filed || rowOf_.size() != document_->nodes.size() || nodeOfRow_.size() != document_->nodes.size()) {
        nodeOfRow_.clear();
        rowOf_.clear();
        reloadAll_ = true;
    }
}

QCoro::Task<> KeptMapDocument::bind(MapDocument loaded, QList<qint64> rows) {
    releaseOnWorker(RowTables(std::exchange(nodeOfRow_, {}), std::exchange(rowOf_, {})));
    filing_ = {};
    document_.reset();
    if (rows.size() == loaded.nodes.size()) {
        // The load's own rows: the map held exactly these when it was read.
        auto tables = [nodes = loaded.nodes, rows = std::move(rows)] {
            RowTables made;
            made.first.reserve(rows.size());
            made.second.reserve(rows.size());
            for (qsizetype i = 0; i < rows.size(); ++i) {
                made.first.insert(rows[i], nodes[i].id);
                made.second.insert(nodes[i].id, rows[i]);
            }
            return made;
        };
        // A large map's rows are filed on a worker while its reader goes on; the next read waits for them.
        if (loaded.nodes.size() >= kNodesWrittenOnAWorker && !database_->inTransactionNow()) {
            filing_ = SharedTask<RowTables>(runOnWorker(std::move(tables)));
            document_ = std::move(loaded);
            co_return;
        }
        std::tie(nodeOfRow_, rowOf_) = tables();
        if (rowOf_.size() != loaded.nodes.size() || nodeOfRow_.size() != loaded.nodes.size()) {
            reloadAll_ = true;
            co_return;
        }
        document_ = std::move(loaded);
        co_return;
    }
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
        for (qsizetype i = start; i < end; ++i) arguments << loaded.nodes.at(i).id;
        const SqlResult found = connection->queryValues(
            QStringLiteral("SELECT rowid, id FROM nodes WHERE id IN (") + placeholderList(end - start) + u')', arguments);
        for (const QList<SqlValue>& row : found.rows) {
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

QCoro::Task<std::optional<MapDocument>> KeptMapDocument::readCurrent() {
    auto filed = takeFiledRows();
    co_await filed;
    if (reloadAll_ || !document_) co_return co_await loadWhole();
    // Taken, not copied, so that writing its nodes copies none of the others.
    MapDocument document = std::move(*document_);
    document_.reset();
    const quint64 rollbacks = rollbacks_;
    auto version = fileVersion();
    if (co_await version != keptVersion_) co_return co_await loadWhole();
    bool kept = false;
    try {
        auto readMap = database_->mapById(mapId_);
        const std::optional<DbMap> map = co_await readMap;
        auto readSheets = database_->sheetsOfMap(mapId_);
        const QList<DbSheet> sheets = co_await readSheets;
        const bool sheetThere = sheetId_.isEmpty() || std::any_of(sheets.begin(), sheets.end(), [this](const DbSheet& sheet) {
                                    return sheet.id == sheetId_;
                                });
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
            // Taken now: a row written while this reads is read at the next read.
            auto reading = readWrittenRows(document, std::exchange(written_, {}));
            kept = co_await reading;
        }
    } catch (...) {
        // The whole load below says what is wrong with the map, as a load always does.
        kept = false;
    }
    // A rollback meanwhile may have undone a position taken as written, and another table's change
    // was not read.
    if (!kept || rollbacks_ != rollbacks || reloadAll_) co_return co_await loadWhole();
    document_ = document;
    co_return document;
}

namespace {

// What the rows read again change in the kept document: the positions by row, the nodes replaced
// where they stand by id, and the nodes on a new row, in row order.
struct RowChanges {
    QHash<qint64, NodePosition> positions;
    QHash<QString, MapNode> replaced;
    QList<MapNode> incoming;
    // Also when `incoming` is empty: the ids that leave their place for one among `incoming`.
    QSet<QString> placedAgain;
    bool onlyAddedAfter = true;
};

// Writing a large map's nodes copies every one that another reader shares, so it is done on a
// worker; `rowOf` is the kept table of each node's row.
void applyRowChanges(MapDocument& document, const QHash<QString, qint64>& rowOf, RowChanges changes) {
    if (!changes.positions.isEmpty()) {
        // Each node looks its row's position up by the row: a large write moves most of a map, and
        // then a table of the positions by id would cost a copy of every id.
        for (MapNode& node : document.nodes) {
            const auto row = rowOf.constFind(node.id);
            if (row == rowOf.constEnd()) continue;
            const auto moved = changes.positions.constFind(*row);
            if (moved == changes.positions.constEnd()) continue;
            node.positionX = moved->x;
            node.positionY = moved->y;
        }
    }
    if (changes.replaced.isEmpty() && changes.incoming.isEmpty() && changes.placedAgain.isEmpty()) return;
    if (changes.onlyAddedAfter) {
        if (!changes.replaced.isEmpty())
            for (MapNode& node : document.nodes)
                if (const auto updated = changes.replaced.find(node.id); updated != changes.replaced.end())
                    node = std::move(*updated);
        for (MapNode& node : changes.incoming) document.nodes << std::move(node);
        return;
    }
    QList<MapNode> nodes;
    nodes.reserve(document.nodes.size() + changes.incoming.size());
    QList<MapNode>& incoming = changes.incoming;
    qsizetype next = 0;
    for (const MapNode& node : std::as_const(document.nodes)) {
        if (changes.placedAgain.contains(node.id)) continue;
        const qint64 row = rowOf.value(node.id);
        while (next < incoming.size() && rowOf.value(incoming[next].id) < row) nodes << std::move(incoming[next++]);
        const auto updated = changes.replaced.find(node.id);
        nodes << (updated != changes.replaced.end() ? std::move(*updated) : node);
    }
    while (next < incoming.size()) nodes << std::move(incoming[next++]);
    document.nodes = std::move(nodes);
}

}  // namespace

QCoro::Task<bool> KeptMapDocument::readWrittenRows(MapDocument& document, Written written) {
    if (!written.any()) co_return true;
    if (written.rows.size() > mostRowsReadAgain()) co_return false;

    auto open = database_->openConnection();
    SqliteConnection* connection = co_await open;
    RowChanges changes;
    {
        std::optional<QHash<qint64, NodePosition>> positions = readMovedRows(*connection, written);
        if (!positions) co_return false;
        changes.positions = std::move(*positions);
    }
    if (!written.rows.isEmpty()) {
        const QList<qint64> rowids(written.rows.begin(), written.rows.end());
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
        if (!ids.isEmpty()) {
            auto readNodes = database_->nodes().select(columnInIds(QStringLiteral("id"), ids));
            const QList<DbNode> rows = co_await readNodes;
            QHash<QString, MapNode> fresh;
            for (const DbNode& row : rows)
                if (row.mapId == mapId_) fresh.insert(row.id, nodeFromRow(row));
            if (fresh.size() != ids.size()) co_return false;

            // Nodes on a new row (added, or written again) go in by merging; the others are replaced
            // where they stand. Added nodes on rows after the last kept one, as new rows mostly are,
            // go at the end.
            const qint64 lastRow = document.nodes.isEmpty() ? 0 : rowOf_.value(document.nodes.constLast().id);
            for (auto it = found.cbegin(); it != found.cend(); ++it) {
                const QString& id = *it;
                const auto known = rowOf_.constFind(id);
                if (known != rowOf_.constEnd() && *known == it.key()) continue;
                if (known != rowOf_.constEnd()) nodeOfRow_.remove(*known);
                changes.onlyAddedAfter = changes.onlyAddedAfter && known == rowOf_.constEnd() && it.key() > lastRow;
                changes.placedAgain.insert(id);
                rowOf_.insert(id, it.key());
                nodeOfRow_.insert(it.key(), id);
            }
            for (const QString& id : std::as_const(changes.placedAgain)) changes.incoming << fresh.take(id);
            std::sort(changes.incoming.begin(), changes.incoming.end(),
                      [this](const MapNode& a, const MapNode& b) { return rowOf_.value(a.id) < rowOf_.value(b.id); });
            changes.replaced = std::move(fresh);
        }
    }
    // A transaction must not wait for a worker; a small map is written in place in a moment.
    if (document.nodes.size() < kNodesWrittenOnAWorker || database_->inTransactionNow()) {
        applyRowChanges(document, rowOf_, std::move(changes));
        co_return true;
    }
    auto apply = runOnWorker([document = std::move(document), rowOf = rowOf_, changes = std::move(changes)]() mutable {
        applyRowChanges(document, rowOf, std::move(changes));
        return std::move(document);
    });
    document = co_await apply;
    co_return true;
}

std::optional<QHash<qint64, NodePosition>> KeptMapDocument::readMovedRows(SqliteConnection& connection,
                                                                           Written& written) {
    // A position write changes neither a row's id nor its map, and a row deleted or written anew
    // since is no longer among the moved ones: only the kept rows count.
    QList<qint64> rowids;
    for (const qint64 rowid : std::as_const(written.moved))
        if (nodeOfRow_.contains(rowid)) rowids << rowid;
    const auto position = [](const SqlValue& value) {
        return isNull(value) ? std::nullopt : std::optional<double>(storedReal(value));
    };
    QHash<qint64, NodePosition> positions = std::move(written.placed);
    qsizetype readAgain = 0;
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
            if (!rowid) return std::nullopt;
            positions.insert(*rowid, NodePosition{position(row.at(1)), position(row.at(2))});
            ++readAgain;
        }
    }
    // A kept row not found is a node that left the map.
    if (readAgain != rowids.size()) return std::nullopt;
    return positions;
}

}  // namespace tarnwell
