// A whole map: rows to MapDocument and back.

#include "app/core/utf8_text.h"

#include "app/db/db_errors.h"
#include "app/db/map_database.h"
#include "app/db/map_document_provider.h"
#include "app/db/map_rows.h"
#include "app/db/stamped_upserts.h"
#include "app/db/statement_group.h"
#include "app/db/stored_value.h"

#include "app/logging/logger.h"
#include "app/model/model_errors.h"
#include "app/model/stored_json.h"

#include <sqlite3.h>

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <utility>

namespace tarnwell {

namespace {

// The column that names a part of a map to its owner.
QString nameColumn(TableId table) {
    switch (table) {
        case TableId::nodes:
            return QStringLiteral("node_text");
        case TableId::edges:
            return QStringLiteral("label");
        case TableId::namedStyles:
            return QStringLiteral("name");
        default:
            return QStringLiteral("title");
    }
}

// A name that fits in a sentence: one line, at most 40 characters.
std::optional<QString> shortName(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QString name = text->simplified();
    if (name.isEmpty()) return std::nullopt;
    return name.size() <= 40 ? name : name.left(39) + QStringLiteral("\u2026");
}

QString damagedPartText(TableId table, const std::optional<QString>& name) {
    const QString safe = QStringLiteral(", so the map cannot be opened. Your other maps are safe.");
    if (table == TableId::maps)
        return QStringLiteral("The details of this map (its title, dates or settings) are damaged") + safe;
    QString part;
    switch (table) {
        case TableId::sheets:
            part = name ? QStringLiteral("The sheet") : QStringLiteral("A sheet");
            break;
        case TableId::edges:
            part = name ? QStringLiteral("The relation") : QStringLiteral("A relation");
            break;
        case TableId::namedStyles:
            part = name ? QStringLiteral("The style") : QStringLiteral("A style");
            break;
        case TableId::boundaries:
            part = name ? QStringLiteral("The boundary") : QStringLiteral("A boundary");
            break;
        default:
            part = name ? QStringLiteral("The node") : QStringLiteral("A node");
            break;
    }
    if (name) part += QStringLiteral(" \u201C") + *name + QStringLiteral("\u201D");
    return part + QStringLiteral(" of this map is damaged") + safe;
}

// Says which part of the map is damaged; what the reader found goes to the log only.
[[noreturn]] void throwDamagedPart(const QString& mapId, TableId table, const SqlRow& stored,
                                   std::exception_ptr cause) {
    const UnreadableRow row{stored, cause};
    LogFields fields{IdLogField(QStringLiteral("map"), mapId),
                     IdLogField(QStringLiteral("table"), tableSchema(table).name)};
    if (const auto id = row.text(QStringLiteral("id"))) fields.push_back(IdLogField(QStringLiteral("row"), *id));
    fields.push_back(ErrorLogField(QStringLiteral("err"), cause));
    logWarn(QStringLiteral("[map] a part of the map cannot be read"), fields);
    throw DamagedMapError(damagedPartText(table, shortName(row.text(nameColumn(table)))), cause);
}

template <TableRecord Row>
SqlRow storedForm(const Row& row) {
    SqlRow stored;
    for (const auto& [column, value] : columnValues(row)) stored.insert(column, value);
    return stored;
}

// One read of the load; a row that cannot become a typed row names the part of the map it holds.
template <class T>
QCoro::Task<T> readPart(QCoro::Task<T> read, QString mapId, TableId table) {
    try {
        co_return co_await read;
    } catch (const RowMappingException& error) {
        throwDamagedPart(mapId, table, error.storedRow(), std::current_exception());
    }
}

template <class Record, class Row>
Record convertRow(const Row& row, Record (*convert)(const Row&), const QString& mapId) {
    try {
        return convert(row);
    } catch (const StoredJsonError&) {
        throwDamagedPart(mapId, Row::table, storedForm(row), std::current_exception());
    } catch (const FormatException&) {
        throwDamagedPart(mapId, Row::table, storedForm(row), std::current_exception());
    }
}

template <class Record, class Row>
QList<Record> convertPart(const QList<Row>& rows, Record (*convert)(const Row&), const QString& mapId) {
    QList<Record> records;
    records.reserve(rows.size());
    for (const Row& row : rows) records << convertRow(row, convert, mapId);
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
    // In the order the rows were written: the layout stacks siblings in list order, and ids are random.
    auto read = nodes().select(rowsOfMap(QStringLiteral("nodes"), mapId), QStringLiteral("rowid ASC"));
    co_return co_await read;
}

namespace {

// The chosen rows in row order. They are put in order here, by sorting row numbers, since the
// engine would pass every whole row through a sorter of its own; of the rows that cannot be read,
// the first in row order fails the read, as when the engine sorts them. Given `links`, the read goes
// over every row of `mapId` once, takes each one's link to its parent and maps only the rows that
// `chosen` picks (none without it), so that a reader of both walks the table's pages once; given
// `tableLinks` too, it goes over every row of the table instead and gives each one's link there.
QCoro::Task<QList<DbNode>> nodeRowsInRowOrder(MapDatabase& database, std::optional<SqlFilter> chosen,
                                              QString mapId = {}, ParentLinks* links = nullptr,
                                              std::shared_ptr<const NodeLinksRead>* tableLinks = nullptr) {
    auto open = database.openConnection();
    SqliteConnection* connection = co_await open;
    const QString rowColumn = QStringLiteral("tw_row");
    const QString pickedColumn = QStringLiteral("tw_picked");
    const QString oursColumn = QStringLiteral("tw_ours");
    struct Unreadable {
        qint64 row;
        std::exception_ptr error;
    };
    std::vector<Unreadable> unreadable;
    auto setAside = [&](SqlRow stored, RowMappingException& error) {
        const qint64 row = storedInteger(stored.take(rowColumn));
        stored.remove(pickedColumn);
        stored.remove(oursColumn);
        error.setStoredRow(std::move(stored));
        unreadable.push_back({row, std::current_exception()});
    };
    struct Reader final : ResultReader {
        Reader(decltype(setAside) aside, bool linked, NodeLinksRead* whole)
            : mapping(std::move(aside)), withLinks(linked), table(whole) {}
        detail::RowMapping<DbNode, decltype(setAside)> mapping;
        bool withLinks;
        // Over the whole table: every row's link, and only the map's rows as its links and nodes.
        NodeLinksRead* table;
        std::vector<std::pair<qint64, qsizetype>> order;      // row number, place in the mapped rows
        std::vector<std::pair<qint64, qsizetype>> linkOrder;  // row number, place in the links
        ParentLinks links;
        void begin(const QStringList& columns) override { mapping.begin(columns); }
        void read(const ResultRow& row) override {
            if (withLinks) {
                const ResultCell id = row.cell(1);
                const ResultCell parent = row.cell(2);
                const qint64 rowid = row.cell(0).integer;
                const QString nodeId = id.type == ResultCell::Type::text ? fromUtf8(id.bytes) : QString();
                std::optional<QString> parentId;
                if (parent.type == ResultCell::Type::text) parentId = fromUtf8(parent.bytes);
                if (table) {
                    if (parentId) table->links.append({rowid, nodeId, *parentId});
                    if (row.cell(4).integer == 0) return;
                }
                linkOrder.emplace_back(rowid, links.size());
                links.append({nodeId, std::move(parentId)});
                const ResultCell picked = row.cell(3);
                if (!(picked.type == ResultCell::Type::integer && picked.integer != 0) &&
                    !(picked.type == ResultCell::Type::real && picked.real != 0))
                    return;
            }
            const qsizetype place = mapping.rows.size();
            mapping.read(row);
            if (mapping.rows.size() > place) order.emplace_back(row.cell(0).integer, place);
        }
    };
    std::shared_ptr<NodeLinksRead> table = tableLinks ? std::make_shared<NodeLinksRead>() : nullptr;
    Reader reader(setAside, links != nullptr, table.get());
    if (links && table) {
        // In row order, as the table is stored; only the map's rows are picked.
        const QString picked =
            QStringLiteral("(map_id = ?") + (chosen ? QString(QStringLiteral(" AND (") + chosen->sql + u')') : QString()) +
            QStringLiteral(") AS ") + pickedColumn + QStringLiteral(", map_id = ? AS ") + oursColumn;
        SqlArguments arguments{mapId};
        if (chosen) arguments << chosen->arguments;
        arguments << mapId;
        connection->queryInto(QStringLiteral("SELECT rowid AS ") + rowColumn + QStringLiteral(", id, parent_id, ") +
                                  picked + QStringLiteral(", * FROM nodes ORDER BY rowid"),
                              arguments, reader);
        // A read inside a transaction may be rolled back with it.
        const std::optional<ContentVersion> version = connection->contentVersion();
        if (version && !connection->inTransaction()) {
            table->version = *version;
            *tableLinks = std::move(table);
        }
    } else if (links) {
        // The links alone need no more than three columns of each row.
        const SqlFilter ofMap = rowsOfMap(QStringLiteral("nodes"), mapId);
        const QString picked =
            chosen ? QString(u'(' + chosen->sql + QStringLiteral(") AS ") + pickedColumn + QStringLiteral(", *"))
                   : QString(QStringLiteral("0 AS ") + pickedColumn);
        connection->queryInto(QStringLiteral("SELECT rowid AS ") + rowColumn + QStringLiteral(", id, parent_id, ") +
                                  picked + QStringLiteral(" FROM nodes WHERE ") + ofMap.sql,
                              (chosen ? chosen->arguments : SqlArguments()) + ofMap.arguments, reader);
    } else if (chosen) {
        connection->queryInto(
            QStringLiteral("SELECT rowid AS ") + rowColumn + QStringLiteral(", * FROM nodes WHERE ") + chosen->sql,
            chosen->arguments, reader);
    }
    if (!unreadable.empty())
        std::rethrow_exception(
            std::min_element(unreadable.cbegin(), unreadable.cend(), [](const auto& a, const auto& b) {
                return a.row < b.row;
            })->error);
    if (links) {
        std::sort(reader.linkOrder.begin(), reader.linkOrder.end());
        links->reserve(reader.links.size());
        for (const auto& [row, at] : reader.linkOrder) links->append(std::move(reader.links[at]));
    }
    std::sort(reader.order.begin(), reader.order.end());
    QList<DbNode> rows;
    rows.reserve(qsizetype(reader.order.size()));
    for (const auto& [row, place] : reader.order) rows.append(std::move(reader.mapping.rows[place]));
    co_return rows;
}

QList<NodeReading> readingsOf(QList<DbNode> rows, const QString& mapId) {
    QList<NodeReading> readings;
    readings.reserve(rows.size());
    for (DbNode& row : rows) {
        // Plain lists cannot fail to read, so leaving them unread changes no outcome of the read.
        const bool plain =
            row.attributesJson && forEachPlainAttribute(*row.attributesJson, [](QStringView, QStringView) {});
        std::optional<QString> text = plain ? std::exchange(row.attributesJson, std::nullopt) : std::nullopt;
        readings.append(NodeReading{convertRow(row, &nodeFromRow, mapId), std::move(text)});
    }
    return readings;
}

}  // namespace

QCoro::Task<QList<NodeReading>> MapDatabase::loadNodesWhere(QString mapId, SqlFilter chosen) {
    auto self = shared_from_this();
    const SqlFilter ofMap = rowsOfMap(QStringLiteral("nodes"), mapId);
    SqlFilter filter{ofMap.sql + QStringLiteral(" AND (") + chosen.sql + u')', ofMap.arguments + chosen.arguments};
    auto read = readPart(nodeRowsInRowOrder(*this, std::move(filter)), mapId, TableId::nodes);
    co_return readingsOf(co_await read, mapId);
}

QCoro::Task<ParentLinks> MapDatabase::parentLinksOfMap(QString mapId) {
    auto self = shared_from_this();
    ParentLinks links;
    auto read = nodeRowsInRowOrder(*this, std::nullopt, mapId, &links);
    co_await read;
    co_return links;
}

QCoro::Task<std::pair<ParentLinks, QList<NodeReading>>> MapDatabase::linksAndNodesWhere(
    QString mapId, SqlFilter chosen, std::shared_ptr<const NodeLinksRead>* tableLinks) {
    auto self = shared_from_this();
    ParentLinks links;
    auto read = readPart(nodeRowsInRowOrder(*this, std::move(chosen), mapId, &links, tableLinks), mapId, TableId::nodes);
    QList<NodeReading> readings = readingsOf(co_await read, mapId);
    co_return std::pair(std::move(links), std::move(readings));
}

namespace {

// The rows of one sheet of the map, found through the map's index: the sheet column has none, and a
// scan of the whole table would grow with every map of the library.
SqlFilter rowsOfSheet(const QString& table, const QString& mapId, const QString& sheetId) {
    const SqlFilter ofMap = rowsOfMap(table, mapId);
    const SqlFilter ofSheet = columnEquals("sheet_id", sheetId);
    return {ofMap.sql + QStringLiteral(" AND ") + ofSheet.sql, ofMap.arguments + ofSheet.arguments};
}

}  // namespace

QCoro::Task<QList<DbEdge>> MapDatabase::edgesOfSheet(QString mapId, QString sheetId) {
    auto self = shared_from_this();
    auto read = edges().select(rowsOfSheet(QStringLiteral("edges"), mapId, sheetId));
    co_return co_await read;
}

QCoro::Task<QList<DbBoundary>> MapDatabase::boundariesOfSheet(QString mapId, QString sheetId) {
    auto self = shared_from_this();
    auto read = boundaries().select(rowsOfSheet(QStringLiteral("boundaries"), mapId, sheetId));
    co_return co_await read;
}

QCoro::Task<QList<DbNamedStyle>> MapDatabase::namedStylesOfMap(QString mapId) {
    auto self = shared_from_this();
    auto read = namedStyles().select(columnEquals("map_id", mapId));
    co_return co_await read;
}

namespace {

// The node rows of one page of a load that lets the event loop turn.
constexpr qsizetype kNodeRowsPerTurn = 4096;

// The first row of a read that did not become a node, with what it held.
struct DamagedNode {
    SqlRow stored;
    std::exception_ptr cause;
};

// Maps the rows of a page straight into the map's nodes, one typed row reused for all. As when a
// page is mapped whole before its rows are converted, a row that cannot be mapped wins over an
// earlier one that cannot be converted.
class NodePageReader {
public:
    // A column of the page beside the node's own: not part of the stored row.
    static QString rowColumn() { return QStringLiteral("tw_row"); }

    // `rows`, when given, gets each node's row.
    explicit NodePageReader(QList<MapNode>& nodes, QList<qint64>* rows = nullptr) : nodes_(nodes), rows_(rows) {}

    // Once a page held a damaged row, the later pages are not read.
    void read(const PackedResult& page) {
        if (damaged()) return;
        mapping_.begin(page.columns);
        rowAt_ = int(page.columns.indexOf(rowColumn()));
        PackedRows rows(page);
        while (rows.next() && !unmapped_) readRow(rows);
    }
    // The first damaged row read, if any.
    std::optional<DamagedNode> damaged() const { return unmapped_ ? unmapped_ : unconverted_; }

private:
    static void neverSetAside(SqlRow, RowMappingException&) {}

    void readRow(const PackedRows& values) {
        try {
            mapping_.fill(values, row_);
        } catch (RowMappingException& error) {
            SqlRow stored = mapping_.storedRow(values);
            stored.remove(rowColumn());
            error.setStoredRow(std::move(stored));
            unmapped_ = DamagedNode{error.storedRow(), std::current_exception()};
            return;
        }
        if (unconverted_) return;
        try {
            nodes_.append(nodeFromRow(std::move(row_)));
            if (rows_) rows_->append(storedInteger(values.value(rowAt_)));
        } catch (const StoredJsonError&) {
            unconverted_ = DamagedNode{storedForm(row_), std::current_exception()};
        } catch (const FormatException&) {
            unconverted_ = DamagedNode{storedForm(row_), std::current_exception()};
        }
    }

    QList<MapNode>& nodes_;
    QList<qint64>* rows_;
    int rowAt_ = -1;
    detail::RowMapping<DbNode, void (*)(SqlRow, RowMappingException&)> mapping_{&neverSetAside};
    DbNode row_;
    std::optional<DamagedNode> unmapped_;
    std::optional<DamagedNode> unconverted_;
};

// Work handed to the shared pool that its giver runs itself when the pool has not begun it, so a
// full pool cannot leave the giver waiting for a thread.
class SharedWork {
public:
    explicit SharedWork(std::function<void()> work) : work_(std::move(work)) {}
    static std::shared_ptr<SharedWork> start(std::function<void()> work) {
        auto shared = std::make_shared<SharedWork>(std::move(work));
        QThreadPool::globalInstance()->start([shared] { shared->run(); });
        return shared;
    }
    // Runs it here unless a worker has; then waits for it to end. Gives its failure.
    std::exception_ptr finish() {
        run();
        done_.wait();
        return failure_;
    }

private:
    void run() {
        if (taken_.exchange(true)) return;
        try {
            work_();
        } catch (...) {
            failure_ = std::current_exception();
        }
        done_.count_down();
    }

    std::function<void()> work_;
    std::atomic<bool> taken_{false};
    std::latch done_{1};
    std::exception_ptr failure_;
};

// The rows of a map in the nodes table as its index tells them: how many, and the first and last
// rowid (none for a map without nodes).
struct NodeRowSpan {
    qint64 count = 0;
    std::optional<qint64> first;
    qint64 last = 0;
};

NodeRowSpan nodeRowSpan(SqliteConnection& connection, const QString& mapId) {
    const SqlResult read = connection.queryValues(
        QStringLiteral("SELECT count(*), min(rowid), max(rowid) FROM nodes WHERE map_id = ?"), {mapId});
    const QList<SqlValue>& values = read.rows.constFirst();
    if (isNull(values[1])) return {};
    return {storedInteger(values[0]), storedInteger(values[1]), storedInteger(values[2])};
}

// The map's nodes a page of rows at a time in row order (inside the caller's transaction, so every
// page is of one state of the file). A map of more than one page is read on a worker a page at a
// time while the event loop turns, each page's rows made nodes on another worker while the next
// page is read; a smaller one is read here, at once. A page is the next rows along the table's own
// key from the map's first rowid to its last, which the map's index gives in one step.
QCoro::Task<QList<MapNode>> nodesInTurns(MapDatabase& database, QString mapId, QList<qint64>* nodeRows) {
    auto open = database.openConnection();
    SqliteConnection* connection = co_await open;
    std::optional<NodeRowSpan> span;
    bool allRead = false;
    qsizetype pageBytes = 0;
    QList<MapNode> nodes;
    NodePageReader reader(nodes, nodeRows);
    // The unary plus keeps the engine off the map's index, which it would scan from the map's first
    // row for every page. The row's rowid comes last, for the next page to start after it.
    const QString sql = QStringLiteral("SELECT *, rowid AS ") + NodePageReader::rowColumn() +
                        QStringLiteral(" FROM nodes WHERE rowid BETWEEN ? AND ? AND +map_id = ? ORDER BY rowid "
                                       "LIMIT %1")
                            .arg(kNodeRowsPerTurn);
    const auto readPage = [&](SqliteConnection& on) {
        if (!span) {
            span = nodeRowSpan(on, mapId);
            nodes.reserve(span->count);
        }
        if (!span->first) {
            allRead = true;
            return PackedResult();
        }
        // Room for a page like the one before and some more.
        PackedResult page = on.queryPacked(sql, {*span->first, span->last, mapId}, pageBytes + pageBytes / 8);
        pageBytes = page.cells.size();
        const qint64 lastRead = page.rowCount == 0 ? span->last : storedInteger(page.lastRow().constLast());
        allRead = page.rowCount < kNodeRowsPerTurn || lastRead >= span->last;
        span->first = lastRead + 1;
        return page;
    };
    const bool onePage = connection
                             ->query(QStringLiteral("SELECT 1 FROM nodes WHERE map_id = ? LIMIT 1 OFFSET ?"),
                                     {mapId, qint64(kNodeRowsPerTurn)})
                             .isEmpty();
    if (onePage) {
        reader.read(readPage(*connection));
    } else {
        PackedResult page;
        while (!allRead) {
            auto turn = database.workOnWorkerInTransaction([&](SqliteConnection& on) {
                const auto made = SharedWork::start([&reader, done = std::exchange(page, {})] { reader.read(done); });
                std::exception_ptr readFailure;
                try {
                    page = readPage(on);
                } catch (...) {
                    readFailure = std::current_exception();
                }
                if (const std::exception_ptr failure = made->finish()) std::rethrow_exception(failure);
                // A damaged row of an earlier page is told first.
                if (readFailure && !reader.damaged()) std::rethrow_exception(readFailure);
                if (allRead) reader.read(std::exchange(page, {}));
            });
            co_await turn;
            if (reader.damaged()) break;
        }
    }
    if (const std::optional<DamagedNode> damaged = reader.damaged())
        throwDamagedPart(mapId, TableId::nodes, damaged->stored, damaged->cause);
    co_return nodes;
}

}  // namespace

QCoro::Task<MapDocument> MapDatabase::loadMapDocument(QString mapId, bool turns, QList<qint64>* nodeRows) {
    auto self = shared_from_this();
    if (turns) {
        auto load = inTransaction([this, mapId, nodeRows]() -> QCoro::Task<MapDocument> {
            auto read = readMapDocument(mapId, true, nodeRows);
            co_return co_await read;
        });
        co_return co_await load;
    }
    auto read = readMapDocument(mapId, false, nullptr);
    co_return co_await read;
}

QCoro::Task<MapDocument> MapDatabase::readMapDocument(QString mapId, bool turns, QList<qint64>* nodeRows) {
    auto self = shared_from_this();
    auto readMap = readPart(mapById(mapId), mapId, TableId::maps);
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
    auto readSheets = readPart(sheetsOfMap(mapId), mapId, TableId::sheets);
    const QList<DbSheet> sheetRows = co_await readSheets;
    QList<MapNode> nodes;
    if (turns) {
        auto read = nodesInTurns(*this, mapId, nodeRows);
        nodes = co_await read;
    } else {
        auto read = readPart(nodesOfMap(mapId), mapId, TableId::nodes);
        nodes = convertPart(co_await read, &nodeFromRow, mapId);
    }

    std::vector<QCoro::Task<QList<DbEdge>>> edgeReads;
    for (const DbSheet& sheet : sheetRows) edgeReads.push_back(readPart(edgesOfSheet(mapId, sheet.id), mapId, TableId::edges));
    QList<DbEdge> edgeRows;
    for (auto& read : edgeReads) edgeRows << co_await read;
    auto readStyles = readPart(namedStylesOfMap(mapId), mapId, TableId::namedStyles);
    const QList<DbNamedStyle> styleRows = co_await readStyles;
    std::vector<QCoro::Task<QList<DbBoundary>>> boundaryReads;
    for (const DbSheet& sheet : sheetRows)
        boundaryReads.push_back(readPart(boundariesOfSheet(mapId, sheet.id), mapId, TableId::boundaries));
    QList<DbBoundary> boundaryRows;
    for (auto& read : boundaryReads) boundaryRows << co_await read;

    MapDocument document;
    document.id = map->id;
    document.title = map->title;
    document.sourceFormat = fromName<SourceFormat>(QStringView(map->sourceFormat)).value_or(SourceFormat::native);
    document.createdAt = map->createdAt;
    document.modifiedAt = map->modifiedAt;
    document.lastOpened = map->lastOpened;
    document.sheets = convertPart(sheetRows, &sheetFromRow, mapId);
    document.nodes = std::move(nodes);
    document.edges = convertPart(edgeRows, &edgeFromRow, mapId);
    document.namedStyles = convertPart(styleRows, &namedStyleFromRow, mapId);
    document.boundaries = convertPart(boundaryRows, &boundaryFromRow, mapId);
    try {
        document.settings = settingsFromColumn(map->propertiesJson);
    } catch (const StoredJsonError&) {
        throwDamagedPart(mapId, TableId::maps, storedForm(*map), std::current_exception());
    }
    co_return document;
}

QCoro::Task<> MapDatabase::saveMapDocument(MapDocument document, bool turns) {
    auto self = shared_from_this();
    // The stand-in for a map the closed database could not read would blank the real row.
    if (isUnreadMapPlaceholder(document))
        throw StateError(QStringLiteral("Map ") + document.id + QStringLiteral(" was never read; not saved"));
    auto save = inTransaction([this, document, turns]() -> QCoro::Task<> {
        auto mapWrite = writeThenStamp({document.id}, document.id, TableId::maps, maps().upsert(mapsCompanion(document)));
        co_await mapWrite;
        for (const MapSheet& sheet : document.sheets) {
            auto sheetWrite =
                writeThenStamp({sheet.id}, sheet.mapId, TableId::sheets, sheets().upsert(sheetsCompanion(sheet)));
            co_await sheetWrite;
        }
        // Each row is made as it is written: a large map never holds its rows all at once.
        auto nodeWrite = upsertStampedRecords(*this, nodes(), document.nodes, &nodesCompanionFromNode, turns);
        co_await nodeWrite;
        auto edgeWrite = upsertStampedRecords(*this, edges(), document.edges, &edgesCompanionFromEdge);
        co_await edgeWrite;
        auto styleWrite = upsertStampedRecords(*this, namedStyles(), document.namedStyles, &namedStylesCompanion);
        co_await styleWrite;
        auto boundaryWrite = upsertStampedRecords(*this, boundaries(), document.boundaries, &boundariesCompanion);
        co_await boundaryWrite;
    });
    co_await save;
}

}  // namespace tarnwell
