#include "app/share/merge_apply.h"

#include "app/core/errors.h"
#include "app/core/link_targets.h"
#include "app/core/uuid.h"
#include "app/core/worker.h"
#include "app/share/share_snapshot.h"

#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace tarnwell {

namespace {

const QString kId = QStringLiteral("id");
const QString kMapId = QStringLiteral("map_id");
const QString kOriginId = QStringLiteral("origin_id");
const QString kMaps = QStringLiteral("maps");
const QString kExtJson = QStringLiteral("ext_json");
const QString kLink = QStringLiteral("link");
const QString kNodes = QStringLiteral("nodes");
const QString kParentId = QStringLiteral("parent_id");
constexpr std::chrono::milliseconds kWriteTurnInterval(10);

QString mapKeyColumn(const QString& table) { return table == kMaps ? kId : kMapId; }

QString referencedTable(const QString& column) {
    if (column == kMapId) return kMaps;
    if (column == QLatin1String("sheet_id")) return QStringLiteral("sheets");
    return QStringLiteral("nodes");
}

bool isRequiredReference(const QString& table, const QString& column) {
    static const QSet<QString> required{QStringLiteral("sheets/root_node_id"), QStringLiteral("nodes/sheet_id"),
                                        QStringLiteral("edges/source_id"),     QStringLiteral("edges/target_id"),
                                        QStringLiteral("ai_contributions/node_id"),
                                        QStringLiteral("node_chat_messages/node_id")};
    return required.contains(table + u'/' + column);
}

SqlValue mappedId(const OriginIdMap& idMap, const SqlValue& value) {
    const auto origin = sqlText(value);
    if (!origin) return {};
    const auto local = idMap.constFind(*origin);
    return local == idMap.cend() ? SqlValue() : SqlValue(*local);
}

// The ids of a received id list that this copy knows, in local form; none when the text is no
// JSON array, which then stays as it came.
std::optional<QString> localIdList(const OriginIdMap& idMap, const SqlValue& value) {
    const auto text = sqlText(value);
    // An empty list stays empty; most lists are.
    if (!text || text->isEmpty() || *text == QLatin1String("[]")) return std::nullopt;
    try {
        const OrderedJson list = parseJson(toUtf8(*text), 64);
        if (!list.is_array()) return std::nullopt;
        OrderedJson mapped = OrderedJson::array();
        for (const OrderedJson& element : list)
            if (element.is_string())
                if (const auto local = idMap.constFind(fromUtf8(element.get<std::string>())); local != idMap.cend())
                    mapped.push_back(toUtf8(*local));
        return fromUtf8(compactJson(mapped));
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

// A received link in local form: a node link to that node here (NULL when it is not here), any
// other link only when it is one that may be opened.
SqlValue localLink(const OriginIdMap& idMap, const SqlValue& link) {
    if (const auto node = parseNodeLink(link)) {
        const auto local = idMap.constFind(*node);
        return local == idMap.cend() ? SqlValue() : SqlValue(QStringLiteral("node:") + *local);
    }
    const auto safe = sanitizeIncomingNodeLink(sqlText(link));
    return safe ? SqlValue(*safe) : SqlValue();
}

QString rowJson(const SqlRow& row) {
    OrderedJson object = OrderedJson::object();
    for (auto column = row.cbegin(); column != row.cend(); ++column) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::monostate>) object[toUtf8(column.key())] = nullptr;
                else if constexpr (std::is_same_v<T, QString>) object[toUtf8(column.key())] = toUtf8(value);
                else if constexpr (std::is_same_v<T, QByteArray>) object[toUtf8(column.key())] = value.toBase64().toStdString();
                else object[toUtf8(column.key())] = value;
            },
            *column);
    }
    return fromUtf8(compactJson(object));
}

// The connection, at once when a statement may run on it now (inside a transaction, say).
QCoro::Task<SqliteConnection*> connectionOf(std::shared_ptr<MapDatabase> database) {
    if (SqliteConnection* connection = database->readyConnection()) co_return connection;
    auto open = database->openConnection();
    co_return co_await std::move(open);
}

// The rows planning read, while the file is as it was then and this is the connection that read
// them. The statement reads the file first, so that a commit of another connection since shows.
const LocalSyncSnapshot* unchangedReading(SqliteConnection& connection, const LocalSyncSnapshot* reading,
                                          const QString& mapId) {
    if (!reading || !reading->readMark) return nullptr;
    connection.queryValues(QStringLiteral("SELECT 1 FROM maps WHERE id = ?"), {mapId}, 1);
    return connection.contentVersion() == reading->readMark ? reading : nullptr;
}

// Adds what the reads of the map's ids would give, from the rows planning read; false when a row's
// id is no text (or empty), which those reads pass over.
bool addReadIds(const LocalSyncSnapshot& reading, OriginIdMap& idMap) {
    qsizetype count = idMap.size();
    for (const OriginIndex& rows : reading.rows) count += rows.size();
    idMap.reserve(count);
    for (const QString& table : syncedTableNames()) {
        const auto rows = reading.rows.constFind(table);
        if (rows == reading.rows.cend()) continue;
        for (const LocalRow& row : *rows) {
            // Planning files a row whose id is no text under an empty one.
            if (row.localId.isEmpty()) return false;
            idMap.insert(row.originId, row.localId);
        }
    }
    return true;
}

// Each row a statement gives for one map, as values in result order: a map per row would cost more
// than the read.
template <class Each>
void eachRow(SqliteConnection& connection, const QString& sql, const QString& mapId, Each each) {
    const SqlResult result = connection.queryValues(sql, {mapId});
    for (const QList<SqlValue>& values : result.rows) each(values);
}

// A row's references that name no row of the map, with their values before and after the repair.
struct ReferenceFix {
    ReferenceRepair repair;
    SqlRow after;
};

// A plan's rows in local form, made one after another on a thread of their own while the
// transaction writes them. Taking a row waits for it without giving the event loop a turn, so no
// statement from elsewhere joins the transaction meanwhile; the thread is its own, so whatever
// keeps the shared pool busy never holds the transaction up.
class LocalRows {
public:
    struct Row {
        std::optional<CompactRow> row;  // none when a reference the row cannot live without is unknown here
        QString id;
        bool fresh = false;  // its id was made here and names no row yet
    };
    using Make = std::function<void(LocalRows&)>;

    explicit LocalRows(qsizetype count) : rows_(std::size_t(count)) {}
    LocalRows(const LocalRows&) = delete;
    LocalRows& operator=(const LocalRows&) = delete;
    // An unfinished maker is asked to stop, and waited for: it reads what the caller holds.
    ~LocalRows() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // The maker runs before this returns.
    void makeHere(const Make& make) { run(make); }
    void makeOnThread(Make make) {
        thread_ = std::thread([this, make = std::move(make)] { run(make); });
    }

    // For the maker: rows are set in order.
    bool stopRequested() const { return stop_; }
    void set(qsizetype at, Row row) {
        rows_[std::size_t(at)] = std::move(row);
        // Handed over in batches: a lock per row would cost more than the rows.
        if ((at + 1) % kBatch == 0) publish(at + 1);
    }
    const std::vector<Row>& made() const { return rows_; }
    // A new map's repairs of dangling references, found once its rows are made.
    std::optional<QList<ReferenceFix>> fixes;

    // For the writer; each rethrows the maker's failure.
    // Blocks until the first rows are made, or the maker is done.
    void waitForFirstRows() {
        waitUntil([&] { return published_ > 0; });
    }
    const Row& at(qsizetype index) {
        if (index >= ready_) waitUntil([&] { return published_ > index; });
        return rows_[std::size_t(index)];
    }
    // Every row, and the fixes, once the maker is done.
    const std::vector<Row>& all() {
        waitUntil([] { return false; });
        return rows_;
    }
    // Lets the rows go on the shared pool, which nothing waits for; only once all() returned.
    void releaseOnPool() {
        QThreadPool::globalInstance()->start(
            [rows = std::exchange(rows_, {}), madeFixes = std::exchange(fixes, std::nullopt)]() mutable {
                rows = {};
                madeFixes.reset();
            });
    }

private:
    static constexpr qsizetype kBatch = 256;

    void run(const Make& make) {
        std::exception_ptr failure;
        try {
            make(*this);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        failure_ = failure;
        done_ = true;
        published_ = qsizetype(rows_.size());
        changed_.notify_one();
    }
    void publish(qsizetype count) {
        std::lock_guard lock(mutex_);
        published_ = count;
        changed_.notify_one();
    }
    template <class Ready>
    void waitUntil(const Ready& ready) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ || ready(); });
        ready_ = published_;
        if (failure_) std::rethrow_exception(failure_);
    }

    std::vector<Row> rows_;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    qsizetype published_ = 0;  // rows set, under the lock
    bool done_ = false;
    std::exception_ptr failure_;
    qsizetype ready_ = 0;  // rows the writer has seen published
    std::thread thread_;
};

// A stored row as the writing of overwritten rows in place looks at it.
struct StoredRow {
    qint64 rowid = 0;
    std::optional<QString> id;
    std::optional<QString> origin;
};
using StoredTails = QHash<QString, std::vector<StoredRow>>;

// For each table the plan updates, the map's last rows of it in write order, as many as it has
// updates: those the updates overwrite if they may be written where they stand. Read while the
// rows are still being made; which tables may be is only known once they are.
// With the rows planning read of an unchanged file, the map's index alone gives the row numbers and
// origins, and those rows the ids; and a table whose last row no update overwrites is left out at
// once, as its updates cannot be those last rows.
StoredTails lastStoredRows(SqliteConnection& connection, const QString& mapId, const MergePlan& plan,
                           const LocalSyncSnapshot* reading) {
    QHash<QString, std::size_t> updates;
    for (const RowChange& update : plan.updates) ++updates[update.table];
    StoredTails tails;
    for (auto table = updates.cbegin(); table != updates.cend(); ++table) {
        const std::size_t count = *table;
        const QString where = QStringLiteral(" FROM ") + table.key() + QStringLiteral(" WHERE ") +
                              mapKeyColumn(table.key()) + QStringLiteral(" = ?");
        std::vector<StoredRow>& rows = tails[table.key()];
        if (!reading) {
            eachRow(connection, QStringLiteral("SELECT rowid, id, origin_id") + where, mapId,
                    [&](const QList<SqlValue>& values) {
                        rows.push_back({std::get<qint64>(values[0]), sqlText(values[1]), sqlText(values[2])});
                    });
        } else {
            const SqlResult last = connection.queryValues(
                QStringLiteral("SELECT origin_id") + where + QStringLiteral(" ORDER BY rowid DESC LIMIT 1"), {mapId});
            const std::optional<QString> lastOrigin = last.rows.isEmpty() ? std::nullopt : sqlText(last.rows.first().value(0));
            if (!lastOrigin || std::none_of(plan.updates.cbegin(), plan.updates.cend(), [&](const RowChange& update) {
                    return update.originId == *lastOrigin && update.table == table.key();
                }))
                continue;
            eachRow(connection, QStringLiteral("SELECT rowid, origin_id") + where, mapId,
                    [&](const QList<SqlValue>& values) {
                        rows.push_back({std::get<qint64>(values[0]), std::nullopt, sqlText(values[1])});
                    });
        }
        std::sort(rows.begin(), rows.end(), [](const StoredRow& a, const StoredRow& b) { return a.rowid < b.rowid; });
        rows.erase(rows.begin(), rows.end() - std::ptrdiff_t(std::min(rows.size(), count)));
        if (!reading) continue;
        static const OriginIndex none;
        const auto read = reading->rows.constFind(table.key());
        const OriginIndex& known = read == reading->rows.cend() ? none : *read;
        for (StoredRow& row : rows)
            // Filed under its origin, unless a row without one has that id.
            if (const auto found = row.origin ? known.constFind(*row.origin) : known.cend();
                found != known.cend() && sqlText(found->values.value(kOriginId)) == row.origin)
                row.id = found->localId;
    }
    return tails;
}

// The row numbers of a table's overwritten rows, in the order its updates come, and the next to write.
struct RowsInPlace {
    std::vector<qint64> rowids;
    std::size_t next = 0;
};

// The tables whose overwritten rows may be written where they stand, with where each stands. An
// overwritten row is deleted and inserted again so that it comes after the map's other rows of its
// table in write order; when the overwritten rows already are those last rows, in the order they
// are written, and nothing is added to the table, they would land where they stand, so writing
// them in place gives the same rows in the same order. Their ids and origins must be the stored
// ones.
QHash<QString, RowsInPlace> tablesWrittenInPlace(const StoredTails& tails, const MergePlan& plan,
                                                 const std::vector<LocalRows::Row>& localRows) {
    QSet<QString> adding;
    // A table's updates that made rows, with those rows, whose ids are the ones stored for them.
    QHash<QString, std::vector<std::pair<const RowChange*, const LocalRows::Row*>>> updating;
    qsizetype next = 0;
    for (const RowChange& add : plan.adds)
        if (localRows[std::size_t(next++)].row) adding.insert(add.table);
    std::vector<std::pair<const RowChange*, const LocalRows::Row*>>* run = nullptr;  // the last row's table's
    for (const RowChange& update : plan.updates) {
        const LocalRows::Row& made = localRows[std::size_t(next++)];
        if (!made.row) continue;
        if (!run || run->back().first->table != update.table) run = &updating[update.table];
        run->emplace_back(&update, &made);
    }
    QHash<QString, RowsInPlace> tables;
    for (auto table = updating.cbegin(); table != updating.cend(); ++table) {
        const auto stored = tails.constFind(table.key());
        const std::size_t count = table->size();
        if (adding.contains(table.key()) || stored == tails.cend() || stored->size() < count) continue;
        std::vector<qint64> rowids;
        rowids.reserve(count);
        for (auto row = stored->cend() - std::ptrdiff_t(count); const auto& [change, made] : *table) {
            if (!row->id || !row->origin || *row->origin != change->originId || *row->id != made->id) break;
            rowids.push_back((row++)->rowid);
        }
        if (rowids.size() == count) tables.insert(table.key(), {std::move(rowids)});
    }
    return tables;
}

// The reference columns a repair looks at: the map a row names is always there.
QStringList repairedColumns(const QString& table) {
    QStringList columns = referenceColumns(table);
    columns.removeAll(kMapId);
    return columns;
}

// Finds the references of a map's rows that name no row of it and points them at the row the
// transfer meant, in local form, or clears them when the row is not one the transfer carried.
class DanglingReferences {
public:
    DanglingReferences(const OriginIdMap& idMap, const MergePlan& plan) : idMap_(idMap), plan_(plan) {}

    // One row: `originOf()` is its origin id, or its id when it has none, `valueOf(i)` its value of
    // columns[i], `exists(i, id)` whether the table that column names holds a row with the id.
    template <class OriginOf, class ValueOf, class Exists>
    void check(const QString& table, const QStringList& columns, const QString& id, const OriginOf& originOf,
               const ValueOf& valueOf, const Exists& exists) {
        std::optional<const CompactRow*> source;
        SqlRow before;
        SqlRow after;
        for (qsizetype i = 0; i < columns.size(); ++i) {
            const SqlValue& value = valueOf(i);
            const auto* text = std::get_if<QString>(&value);
            if (!text || exists(i, *text)) continue;
            if (!source) source = receivedRow(table, originOf());
            before.insert(columns[i], value);
            after.insert(columns[i], *source ? mappedId(idMap_, (*source)->value(columns[i])) : SqlValue());
        }
        if (!after.isEmpty()) fixes << ReferenceFix{{table, id, std::move(before)}, std::move(after)};
    }

    QList<ReferenceFix> fixes;

private:
    const CompactRow* receivedRow(const QString& table, const QString& origin) {
        // Made when the first dangling reference turns up; most imports have none.
        if (!received_) {
            received_.emplace();
            for (const TransferTable& carried : plan_.tables) {
                QHash<QString, const CompactRow*>& rows = (*received_)[carried.name];
                for (const CompactRow& row : carried.rows)
                    if (const auto carriedOrigin = sqlText(row.value(kOriginId))) rows.insert(*carriedOrigin, &row);
            }
        }
        return received_->value(table).value(origin);
    }

    const OriginIdMap& idMap_;
    const MergePlan& plan_;
    std::optional<QHash<QString, QHash<QString, const CompactRow*>>> received_;  // table to origin id
};

// A new map holds only the rows written here: their dangling references are found in the rows
// before they are written, instead of reading the whole map back after. `rows` are the local rows
// of the plan's adds, then its updates.
QList<ReferenceFix> danglingReferencesOfNewMap(const MergePlan& plan, const std::vector<LocalRows::Row>& rows,
                                               const OriginIdMap& idMap) {
    // Table to id to the last row written under it, which is the one the table keeps.
    QHash<QString, QHash<QString, qsizetype>> written;
    for (const QString& table : syncedTableNames()) written[table];
    const auto forEachRow = [&](const auto& visit) {
        qsizetype at = 0;
        for (const QList<RowChange>* changes : {&plan.adds, &plan.updates})
            for (const RowChange& change : *changes) {
                if (const std::optional<CompactRow>& row = rows[std::size_t(at)].row)
                    visit(change.table, *row, sqlText(row->value(kId)).value_or(QString()), at);
                ++at;
            }
    };
    // Looked up once per run of rows of one table, as they mostly come.
    const QString* lastTable = nullptr;
    QHash<QString, qsizetype>* keeping = nullptr;
    forEachRow([&](const QString& table, const CompactRow&, const QString& id, qsizetype at) {
        if (!lastTable || *lastTable != table) {
            lastTable = &table;
            const auto kept = written.find(table);
            keeping = kept == written.end() ? nullptr : &*kept;
        }
        if (keeping) keeping->insert(id, at);
    });
    DanglingReferences dangling(idMap, plan);
    QString table;
    QStringList columns;
    const QHash<QString, qsizetype>* kept = nullptr;
    QList<const QHash<QString, qsizetype>*> targets;
    forEachRow([&](const QString& rowTable, const CompactRow& row, const QString& id, qsizetype at) {
        if (rowTable != table) {
            table = rowTable;
            const auto found = written.constFind(table);
            kept = found == written.cend() ? nullptr : &*found;
            columns = kept ? repairedColumns(table) : QStringList();
            targets.clear();
            for (const QString& column : columns) targets << &*written.constFind(referencedTable(column));
        }
        if (columns.isEmpty() || kept->value(id, -1) != at) return;
        dangling.check(
            table, columns, id, [&] { return sqlText(row.value(kOriginId)).value_or(id); },
            [&](qsizetype i) -> SqlValue { return row.value(columns[i]); },
            [&](qsizetype i, const QString& target) { return targets[i]->contains(target); });
    });
    return std::move(dangling.fixes);
}

// The map's dangling references once the plan's rows are written, found in the rows planning read
// of an unchanged file and the rows written since, instead of in a read of the map; in the order
// that read gives them, by origin id. None when that order is not known, or when a written row
// leaves a reference to a default other than NULL. `rows` are the local rows of the plan's adds,
// then its updates.
std::optional<QList<ReferenceFix>> danglingReferencesAfterWrites(const LocalSyncSnapshot& reading, const MergePlan& plan,
                                                                 const std::vector<LocalRows::Row>& rows,
                                                                 const OriginIdMap& idMap,
                                                                 const QHash<QString, TableColumns>& columnsOf) {
    // Table to id to the row stored under it now, for the tables whose references are repaired;
    // the tables they name are among them.
    QHash<QString, QStringList> repaired;
    QHash<QString, QHash<QString, const CompactRow*>> stored;
    for (const QString& table : syncedTableNames()) {
        QStringList columns = repairedColumns(table);
        if (columns.isEmpty()) continue;
        repaired.insert(table, std::move(columns));
        QHash<QString, const CompactRow*>& ids = stored[table];
        if (const auto read = reading.rows.constFind(table); read != reading.rows.cend()) {
            ids.reserve(read->size());
            for (const LocalRow& row : *read) ids.insert(row.localId, &row.values);
        }
    }
    for (const RowDeletion& deletion : plan.deletions)
        if (const auto ids = stored.find(deletion.table); ids != stored.end()) ids->remove(deletion.localId);
    QString table;
    QHash<QString, const CompactRow*>* ids = nullptr;
    const QStringList* columns = nullptr;
    const TableColumns* defaults = nullptr;
    CompactRow::Columns checked;  // the last column names seen to carry or default to NULL every reference
    qsizetype at = 0;
    for (const QList<RowChange>* changes : {&plan.adds, &plan.updates})
        for (const RowChange& change : *changes) {
            const LocalRows::Row& made = rows[std::size_t(at++)];
            if (!made.row) continue;
            if (change.table != table) {
                table = change.table;
                const auto found = stored.find(table);
                ids = found == stored.end() ? nullptr : &*found;
                columns = ids ? &*repaired.constFind(table) : nullptr;
                defaults = &*columnsOf.constFind(table);
                checked.reset();
            }
            if (!ids) continue;
            if (made.row->columns() != checked) {
                for (const QString& column : *columns)
                    if (!made.row->contains(column) && defaults->value(column) != QLatin1String("NULL"))
                        return std::nullopt;
                checked = made.row->columns();
            }
            ids->insert(made.id, &*made.row);
        }
    QHash<QString, SqlValue> movedTo;  // node id to the parent a reparent gave it
    for (const NodeReparent& reparent : plan.reparents)
        movedTo.insert(reparent.localId, reparent.newParentId ? SqlValue(*reparent.newParentId) : SqlValue());

    DanglingReferences dangling(idMap, plan);
    for (const QString& name : syncedTableNames()) {
        const auto found = repaired.constFind(name);
        if (found == repaired.cend()) continue;
        const QStringList& referencing = *found;
        QList<const QHash<QString, const CompactRow*>*> targets;
        std::vector<CompactColumn> valuesOf;
        for (const QString& column : referencing) {
            targets << &*stored.constFind(referencedTable(column));
            valuesOf.emplace_back(column);
        }
        const qsizetype parentAt = name == kNodes ? referencing.indexOf(kParentId) : -1;
        CompactColumn originOf(kOriginId);
        const qsizetype first = dangling.fixes.size();
        QList<QByteArray> origins;  // of the rows fixed, as the read orders them
        const QHash<QString, const CompactRow*>& now = *stored.constFind(name);
        for (auto row = now.cbegin(); row != now.cend(); ++row) {
            const QString& id = row.key();
            const CompactRow& values = **row;
            const qsizetype before = dangling.fixes.size();
            dangling.check(
                name, referencing, id, [&] { return sqlText(originOf.of(values)).value_or(id); },
                [&](qsizetype i) -> SqlValue {
                    if (i == parentAt)
                        if (const auto moved = movedTo.constFind(id); moved != movedTo.cend()) return *moved;
                    return valuesOf[std::size_t(i)].of(values);
                },
                [&](qsizetype i, const QString& target) { return targets[i]->contains(target); });
            if (dangling.fixes.size() == before) continue;
            // A row without an origin comes by its row number, which is not known here.
            const auto origin = sqlText(originOf.of(values));
            if (!origin) return std::nullopt;
            origins << origin->toUtf8();
        }
        if (origins.size() < 2) continue;
        // Its read may go through its other index, in another order.
        if (name == QLatin1String("node_chat_messages")) return std::nullopt;
        std::vector<qsizetype> order(std::size_t(origins.size()));
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return origins[a] < origins[b]; });
        QList<ReferenceFix> sorted;
        sorted.reserve(origins.size());
        for (const qsizetype i : order) sorted << std::move(dangling.fixes[first + i]);
        std::move(sorted.begin(), sorted.end(), dangling.fixes.begin() + first);
    }
    return std::move(dangling.fixes);
}

QCoro::Task<QList<ReferenceRepair>> writeReferenceFixes(std::shared_ptr<MapDatabase> database,
                                                        QList<ReferenceFix> fixes) {
    QList<ReferenceRepair> repairs;
    repairs.reserve(fixes.size());
    for (ReferenceFix& fix : fixes) {
        QStringList sets;
        SqlArguments values;
        for (auto column = fix.after.cbegin(); column != fix.after.cend(); ++column) {
            sets << column.key() + QStringLiteral(" = ?");
            values << *column;
        }
        values << fix.repair.localId;
        auto update = database->runStatement(QStringLiteral("UPDATE ") + fix.repair.table + QStringLiteral(" SET ") +
                                                 sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id = ?"),
                                             values);
        co_await std::move(update);
        repairs << std::move(fix.repair);
    }
    co_return repairs;
}

}  // namespace

QCoro::Task<TableColumns> tableColumns(std::shared_ptr<MapDatabase> database, QString table) {
    // The schema does not change while the program runs.
    static QHash<QString, TableColumns> cache;
    if (const auto cached = cache.constFind(table); cached != cache.cend()) co_return *cached;
    auto read = database->selectRows(QStringLiteral("PRAGMA table_info(") + table + u')');
    const QList<SqlRow> rows = co_await std::move(read);
    TableColumns columns;
    for (const SqlRow& row : rows)
        if (const auto name = sqlText(row.value(QStringLiteral("name"))))
            columns.insert(*name, sqlText(row.value(QStringLiteral("dflt_value"))).value_or(QStringLiteral("NULL")));
    if (!columns.isEmpty()) cache.insert(table, columns);
    co_return columns;
}

std::optional<QString> sanitizeIncomingNodeLink(const std::optional<QString>& link) {
    if (!link) return std::nullopt;
    const QString trimmed = link->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("node") && !isOpenableLinkScheme(scheme)) return std::nullopt;
    return trimmed;
}

namespace {

void workOutShape(LocalRowShape& shape, const TableColumns& columns, const QString& table,
                  const CompactRow::Columns& received) {
    using Source = LocalRowShape::Source;
    shape.received = received;
    shape.columns.clear();
    shape.unknown.clear();
    const QStringList none;
    const QStringList& names = received ? *received : none;
    const QStringList references = referenceColumns(table);
    const std::optional<QString> idList = idListColumn(table);
    qsizetype origin = -1;
    QList<qsizetype> known;
    for (qsizetype at = 0; at < names.size(); ++at) {
        if (names[at] == kOriginId) origin = at;
        (columns.contains(names[at]) ? known : shape.unknown) << at;
    }
    // The columns this copy sets itself, in name order, take the places of received ones; a
    // received ext_json gives way to the one made of the columns this copy lacks, or to none.
    struct Own {
        const QString* name;
        Source source;
        bool present;
        qsizetype at = -1;
    };
    std::array<Own, 4> own{Own{&kExtJson, Source::extJson, !shape.unknown.isEmpty()}, Own{&kId, Source::id, true},
                           Own{&kMapId, Source::mapId, true}, Own{&kOriginId, Source::origin, true, origin}};
    if (table == kMaps) own[2] = own[3];
    const std::size_t ownCount = table == kMaps ? 3 : 4;
    std::size_t nextOwn = 0;

    QStringList local;
    const auto add = [&](const QString& name, Source source, qsizetype at) {
        local << name;
        shape.columns.append({source, at});
    };
    const auto addOwnBefore = [&](const QString* name) {
        for (; nextOwn < ownCount && (!name || *own[nextOwn].name < *name); ++nextOwn)
            if (own[nextOwn].present) add(*own[nextOwn].name, own[nextOwn].source, own[nextOwn].at);
    };
    for (const qsizetype at : known) {
        const QString& name = names[at];
        addOwnBefore(&name);
        if (nextOwn < ownCount && *own[nextOwn].name == name) {
            if (own[nextOwn].present) add(name, own[nextOwn].source, own[nextOwn].at);
            ++nextOwn;
        } else if (references.contains(name)) {
            add(name, isRequiredReference(table, name) ? Source::requiredReference : Source::reference, at);
        } else if (idList && name == *idList) {
            add(name, Source::idList, at);
        } else if (name == kLink) {
            add(name, Source::link, at);
        } else {
            add(name, Source::received, at);
        }
    }
    addOwnBefore(nullptr);
    shape.names = std::make_shared<const QStringList>(std::move(local));
}

}  // namespace

std::optional<CompactRow> buildLocalRow(const TableColumns& columns, const QString& localId, const QString& localMapId,
                                        const OriginIdMap& idMap, const QString& table, const CompactRow& received,
                                        LocalRowShape& shape) {
    using Source = LocalRowShape::Source;
    // Rows mostly share their names with the rows before; else they mostly name the same columns.
    if (!shape.received || *shape.received != received.columns()) {
        const CompactRow::Columns& names = received.columns();
        if (shape.received && *shape.received && names && **shape.received == *names)
            shape.received = names;
        else
            workOutShape(shape, columns, table, names);
    }
    const CompactRow::Values from = received.values();
    QList<SqlValue> values;
    values.reserve(shape.columns.size());
    for (const auto& [source, at] : shape.columns) {
        switch (source) {
            case Source::received:
                values.append(from[at]);
                break;
            case Source::reference:
            case Source::requiredReference:
                values.append(mappedId(idMap, from[at]));
                if (source == Source::requiredReference && isNull(values.last())) return std::nullopt;
                break;
            case Source::idList: {
                std::optional<QString> mapped = localIdList(idMap, from[at]);
                values.append(mapped ? SqlValue(std::move(*mapped)) : from[at]);
                break;
            }
            case Source::link:
                values.append(localLink(idMap, from[at]));
                break;
            case Source::id:
                values.append(localId);
                break;
            case Source::mapId:
                values.append(localMapId);
                break;
            case Source::origin:
                values.append(at < 0 ? SqlValue() : from[at]);
                break;
            case Source::extJson: {
                SqlRow extra;
                for (const qsizetype unknown : shape.unknown)
                    extra.insert(extra.cend(), (*received.columns())[unknown], from[unknown]);
                values.append(rowJson(extra));
                break;
            }
        }
    }
    return CompactRow(shape.names, std::move(values));
}

const QString& RowReplacement::sqlFor(const QString& table, const CompactRow& row) {
    if (table == table_ && (row.columns() == columns_ || (row.columns() && *row.columns() == rowColumns_))) {
        columns_ = row.columns();
        return insertSql_;
    }
    table_ = table;
    columns_ = row.columns();
    rowColumns_ = columns_ ? *columns_ : QStringList();
    updateSql_.clear();
    deleteSql_ = QStringLiteral("DELETE FROM ") + table + QStringLiteral(" WHERE id = ?");
    insertSql_ = QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") +
                 rowColumns_.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
                 QStringList(rowColumns_.size(), QStringLiteral("?")).join(QStringLiteral(", ")) + u')';
    return insertSql_;
}

void RowReplacement::write(SqliteConnection& connection, const QString& table, const CompactRow& row, bool fresh) {
    const QString& insert = sqlFor(table, row);
    // INSERT OR REPLACE would also delete any row clashing on a unique index, such as the map that
    // holds the same origin id; only the row with this id is replaced. The written row comes after
    // the others in write order, as a new row does.
    if (!fresh) connection.execute(deleteSql_, {row.value(kId)});
    connection.execute(insert, CompactRowArguments(row));
}

void RowReplacement::writeInPlace(SqliteConnection& connection, const QString& table, const CompactRow& row,
                                  const TableColumns& columns, qint64 rowid) {
    sqlFor(table, row);
    // The row number finds the row, and its id, map and origin id are those it already holds: left
    // out of the statement, they leave the table's indexes alone.
    if (updateSql_.isEmpty()) {
        const auto stays = [](const QString& column) {
            return column == kId || column == kMapId || column == kOriginId;
        };
        written_.clear();
        QStringList sets;
        for (qsizetype at = 0; at < rowColumns_.size(); ++at)
            if (!stays(rowColumns_[at])) {
                sets << rowColumns_[at] + QStringLiteral(" = ?");
                written_ << at;
            }
        QStringList defaults;
        for (auto column = columns.cbegin(); column != columns.cend(); ++column)
            if (!stays(column.key()) && !rowColumns_.contains(column.key()))
                defaults << column.key() + QStringLiteral(" = (") + *column + u')';
        defaults.sort();
        sets << defaults;
        updateSql_ = QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + sets.join(QStringLiteral(", ")) +
                     QStringLiteral(" WHERE rowid = ?");
    }
    values_.clear();
    values_.reserve(written_.size() + 1);
    const CompactRow::Values values = row.values();
    for (const qsizetype at : written_) values_ << values[at];
    values_ << rowid;
    connection.execute(updateSql_, values_);
}

QCoro::Task<> insertOrReplaceRow(std::shared_ptr<MapDatabase> database, QString table, CompactRow row) {
    RowReplacement replacement;
    const QString insert = replacement.sqlFor(table, row);
    auto remove = database->runStatement(replacement.deleteSql(), {row.value(kId)});
    co_await std::move(remove);
    auto write = database->runStatement(insert, SqlArguments(row.values().begin(), row.values().end()));
    co_await std::move(write);
}

QCoro::Task<QList<ReferenceRepair>> repairDanglingReferences(std::shared_ptr<MapDatabase> database, QString localMapId,
                                                             OriginIdMap idMap, const MergePlan& plan) {
    auto open = connectionOf(database);
    SqliteConnection* connection = co_await std::move(open);

    // Only what the repair reads: a whole row per row of the map costs more than the repair. The
    // ids a reference may name come from the same reads, or else from a read of the ids alone.
    struct Read {
        QString table;
        QStringList columns;
        SqlResult rows;
    };
    QList<Read> reads;
    QHash<QString, QSet<QString>> existing;
    for (const QString& table : syncedTableNames()) {
        QStringList columns = repairedColumns(table);
        if (columns.isEmpty()) continue;
        SqlResult rows =
            connection->queryValues(QStringLiteral("SELECT id, origin_id, ") + columns.join(QStringLiteral(", ")) +
                                        QStringLiteral(" FROM ") + table + QStringLiteral(" WHERE map_id = ?"),
                                    {localMapId});
        QSet<QString>& ids = existing[table];
        for (const QList<SqlValue>& row : rows.rows)
            if (const auto* id = std::get_if<QString>(&row[0])) ids.insert(*id);
        reads.append({table, std::move(columns), std::move(rows)});
    }
    for (const Read& read : reads)
        for (const QString& column : read.columns) {
            const QString table = referencedTable(column);
            if (existing.contains(table)) continue;
            QSet<QString>& ids = existing[table];
            eachRow(*connection,
                    QStringLiteral("SELECT id FROM ") + table + QStringLiteral(" WHERE ") + mapKeyColumn(table) +
                        QStringLiteral(" = ?"),
                    localMapId, [&](const QList<SqlValue>& values) {
                        if (const auto* id = std::get_if<QString>(&values[0])) ids.insert(*id);
                    });
        }

    DanglingReferences dangling(idMap, plan);
    for (const Read& read : reads) {
        QList<QSet<QString>> targets;
        for (const QString& column : read.columns) targets << existing.value(referencedTable(column));
        for (const QList<SqlValue>& row : read.rows.rows) {
            const QString id = sqlText(row[0]).value_or(QString());
            dangling.check(
                read.table, read.columns, id, [&] { return sqlText(row[1]).value_or(id); },
                [&](qsizetype i) -> const SqlValue& { return row[2 + i]; },
                [&](qsizetype i, const QString& target) { return targets[i].contains(target); });
        }
    }
    auto write = writeReferenceFixes(database, std::move(dangling.fixes));
    co_return co_await std::move(write);
}

QCoro::Task<AppliedTransfer> applyMergePlan(std::shared_ptr<MapDatabase> database, MergePlan plan) {
    if (plan.refusal) throw StateError(QStringLiteral("this plan was refused: ") + refusalText(*plan.refusal));
    const Timestamp syncTime = Timestamp::now(database->clock());
    AppliedTransfer applied;
    applied.localMapId = plan.localMapId.value_or(uuidV4());
    applied.mapCreated = plan.isNewMap;
    const QString mapId = applied.localMapId;
    std::shared_ptr<const LocalSyncSnapshot> reading = std::exchange(plan.localReading, nullptr);
    if (!plan.isNewMap) {
        auto readVector = loadMapVersionVector(database, mapId);
        applied.previousVector = co_await std::move(readVector);
        auto readPeers = database->syncPeersOfMap(mapId);
        const QList<DbSyncPeer> peers = co_await std::move(readPeers);
        for (const DbSyncPeer& peer : peers)
            if (peer.peerParticipantId == plan.senderParticipantId) {
                applied.previousPeerSyncedAt = peer.lastSyncedAt;
                applied.previousPeerVectorJson = peer.peerVectorJson;
            }
    }
    OriginIdMap idMap{{plan.scopeMapOriginId, mapId}};
    // Whether planning read the map as it still is; then the map need not be read again.
    bool readAsItIs = false;
    if (!plan.isNewMap) {
        auto open = connectionOf(database);
        SqliteConnection* connection = co_await std::move(open);
        if (const LocalSyncSnapshot* read = unchangedReading(*connection, reading.get(), mapId)) {
            readAsItIs = addReadIds(*read, idMap);
            if (!readAsItIs) idMap = {{plan.scopeMapOriginId, mapId}};
        }
        if (!readAsItIs)
            for (const QString& table : syncedTableNames())
                eachRow(*connection,
                        QStringLiteral("SELECT id, origin_id FROM ") + table + QStringLiteral(" WHERE ") +
                            mapKeyColumn(table) + QStringLiteral(" = ?"),
                        mapId, [&](const QList<SqlValue>& values) {
                            const auto* id = std::get_if<QString>(&values[0]);
                            if (!id) return;
                            const auto* origin = std::get_if<QString>(&values[1]);
                            idMap.insert(origin ? *origin : *id, *id);
                        });
    }
    QHash<QString, TableColumns> columnsOf;
    const QString* lastTable = nullptr;
    for (const QList<RowChange>* changes : {&plan.adds, &plan.updates})
        for (const RowChange& change : *changes) {
            // Rows come in runs of one table; a short name is slow to look up.
            if (lastTable && *lastTable == change.table) continue;
            lastTable = &change.table;
            if (!columnsOf.contains(change.table)) {
                auto readColumns = tableColumns(database, change.table);
                columnsOf.insert(change.table, co_await std::move(readColumns));
            }
        }
    // From here on the plan is only read, by the thread that makes the rows too.
    const MergePlan& planned = plan;
    const LocalSyncSnapshot* carried = readAsItIs ? reading.get() : nullptr;
    const auto makeRows = [&planned, &idMap, &columnsOf, &mapId, carried](LocalRows& rows) {
        // Ids made here name no row yet: the first write of each has nothing to replace. An add's
        // id is kept by its position, so the adds look no id up again.
        const auto addCount = std::size_t(planned.adds.size());
        std::vector<QString> addIds(addCount);
        std::vector<bool> mintedFor(addCount, false);
        idMap.reserve(idMap.size() + planned.adds.size());
        // Handed out in ascending order, as the rows are written: the table's id index then takes
        // them one after another instead of at random pages, which spill from the page cache and
        // are encrypted, read back and written again. Most adds need one.
        AscendingUuidsV4 fresh(planned.adds.size());
        for (std::size_t i = 0; i < addCount; ++i) {
            const qsizetype known = idMap.size();
            QString& id = idMap[planned.adds[qsizetype(i)].originId];
            if (idMap.size() != known) {
                id = fresh.next();
                mintedFor[i] = true;
            }
            addIds[i] = id;
        }
        // Made here for an add that made no row: the next add of that origin writes it first.
        QSet<QString> unwritten;
        QHash<QString, LocalRowShape> shapes;  // by table: the last rows', which the next mostly shares
        // Looked up once per run of rows of one table, as they mostly come.
        const QString* table = nullptr;
        LocalRowShape* shape = nullptr;
        const TableColumns* columns = nullptr;
        qsizetype at = 0;
        for (const bool adding : {true, false}) {
            std::size_t nextAdd = 0;
            for (const RowChange& change : adding ? planned.adds : planned.updates) {
                if (rows.stopRequested()) return;
                const std::size_t add = nextAdd++;
                const QString id = adding ? addIds[add] : idMap.value(change.originId);
                if (!table || *table != change.table) {
                    table = &change.table;
                    shape = &shapes[change.table];
                    columns = &*columnsOf.constFind(change.table);
                }
                std::optional<CompactRow> row =
                    buildLocalRow(*columns, id, mapId, idMap, change.table, change.values, *shape);
                if (row && change.table == kMaps && change.previous) {
                    SqlRow map = row->toSqlRow();
                    for (const char* column : {"participant_id", "rev_counter_next", "shared_at", "tombstone_horizon"})
                        map.insert(QString::fromLatin1(column), change.previous->value(QString::fromLatin1(column)));
                    if (!change.values.contains(QStringLiteral("properties_json")))
                        map.insert(QStringLiteral("properties_json"),
                                   change.previous->value(QStringLiteral("properties_json")));
                    row = CompactRow(map);
                }
                bool fresh = false;
                if (adding && mintedFor[add]) {
                    if (row)
                        fresh = true;
                    else
                        unwritten.insert(id);
                } else if (adding && row) {
                    fresh = unwritten.remove(id);
                }
                rows.set(at++, {std::move(row), id, fresh});
            }
        }
        if (planned.isNewMap)
            rows.fixes = danglingReferencesOfNewMap(planned, rows.made(), idMap);
        else if (carried)
            // Found meanwhile in what planning read, and kept only if the file is still as it was then.
            rows.fixes = danglingReferencesAfterWrites(*carried, planned, rows.made(), idMap, columnsOf);
    };
    // The rows of a large map take a while to rewrite into local form: a thread makes them while
    // the transaction writes them. Inside a caller's transaction (a redo) they are made in place
    // first.
    const SqliteConnection* ready = database->readyConnection();
    const bool nested = ready && ready->inTransaction();
    LocalRows local(planned.adds.size() + planned.updates.size());
    if (nested) {
        local.makeHere(makeRows);
    } else {
        local.makeOnThread(makeRows);
        // The ids come first and take a while: the event loop has that time, not the transaction.
        auto first = runOnWorker([&local] { local.waitForFirstRows(); });
        co_await std::move(first);
    }

    auto work = database->inTransaction([&]() -> QCoro::Task<> {
        // One statement text per table and column set, and no wait per row: a large map has tens
        // of thousands of rows.
        SqliteConnection* connection = database->readyConnection();
        if (!connection) {
            auto open = database->openConnection();
            connection = co_await std::move(open);
        }
        // Seen before this transaction writes anything.
        const LocalSyncSnapshot* read = readAsItIs ? unchangedReading(*connection, reading.get(), mapId) : nullptr;
        for (const RowDeletion& deletion : planned.deletions) {
            auto remove = database->runStatement(QStringLiteral("DELETE FROM ") + deletion.table + QStringLiteral(" WHERE id = ?"),
                                                 {deletion.localId});
            co_await std::move(remove);
        }
        RowReplacement replacement;
        // Read now, while the rows are still being made.
        const StoredTails storedTails = lastStoredRows(*connection, mapId, planned, read);
        QHash<QString, RowsInPlace> inPlace;
        QString inPlaceTable;
        RowsInPlace* inPlaceRows = nullptr;
        QString insertedTable;
        QStringList* inserted = nullptr;
        qsizetype next = 0;
        // The rows of a large map take a while to write: the event loop turns now and then, while
        // everything else waits for the transaction. Not inside a caller's transaction.
        auto lastTurn = std::chrono::steady_clock::now();
        for (const bool adding : {true, false}) {
            // Only overwritten rows may go in place, and whether they may is seen from all rows;
            // what the adds wrote is not among the rows it reads.
            if (!adding) inPlace = tablesWrittenInPlace(storedTails, planned, local.all());
            for (const RowChange& change : adding ? planned.adds : planned.updates) {
                if (!nested && std::chrono::steady_clock::now() - lastTurn >= kWriteTurnInterval) {
                    auto turn = database->turnEventLoopInTransaction();
                    co_await turn;
                    lastTurn = std::chrono::steady_clock::now();
                }
                const LocalRows::Row& made = local.at(next++);
                if (!made.row) continue;
                if (!adding && inPlaceTable != change.table) {
                    // Looked up once per run of rows of one table, as they mostly come.
                    inPlaceTable = change.table;
                    const auto found = inPlace.find(change.table);
                    inPlaceRows = found == inPlace.end() ? nullptr : &*found;
                }
                if (!adding && inPlaceRows)
                    replacement.writeInPlace(*connection, change.table, *made.row, *columnsOf.constFind(change.table),
                                             inPlaceRows->rowids[inPlaceRows->next++]);
                else
                    replacement.write(*connection, change.table, *made.row, made.fresh);
                if (adding) {
                    // Looked up once per run of rows of one table, as they mostly come.
                    if (!inserted || insertedTable != change.table) {
                        insertedTable = change.table;
                        inserted = &applied.insertedIds[change.table];
                    }
                    *inserted << made.id;
                }
                if (change.revivedTombstone) {
                    auto forget = database->runStatement(QStringLiteral("DELETE FROM deletions WHERE id = ?"),
                                                         {change.revivedTombstone->value(kId)});
                    co_await std::move(forget);
                }
            }
        }
        for (const NodeReparent& reparent : planned.reparents) {
            auto move = database->runStatement(QStringLiteral("UPDATE nodes SET parent_id = ? WHERE id = ?"),
                                               {reparent.newParentId ? SqlValue(*reparent.newParentId) : SqlValue(),
                                                reparent.localId});
            co_await std::move(move);
        }
        local.all();  // the maker is done, and with it the fixes
        if (!planned.isNewMap && !read) local.fixes.reset();
        if (local.fixes) {
            auto repair = writeReferenceFixes(database, std::move(*local.fixes));
            applied.repairs = co_await std::move(repair);
        } else {
            auto repair = repairDanglingReferences(database, mapId, idMap, plan);
            applied.repairs = co_await std::move(repair);
        }
        for (const auto& [participant, counter] : planned.mergedVector.entries()) {
            auto raise = database->runStatement(
                QStringLiteral("INSERT INTO map_version_vectors (map_id, participant_id, max_counter) VALUES (?, ?, ?) "
                               "ON CONFLICT(map_id, participant_id) DO UPDATE SET max_counter = MAX(max_counter, "
                               "excluded.max_counter)"),
                {mapId, participant, counter});
            co_await std::move(raise);
        }
        // The sender's tombstones stay here, so the deletions reach copies that still hold the rows.
        for (const TransferTombstone& tombstone : planned.tombstones) {
            const QString id = uuidV4();
            auto keep = database->runStatement(
                QStringLiteral("INSERT INTO deletions (id, map_id, table_name, origin_id, rev_author, rev_counter, deleted_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"),
                {id, mapId, tombstone.table, tombstone.originId, tombstone.stamp.author, tombstone.stamp.counter,
                 tombstone.deletedAt.secondsSinceEpoch()});
            co_await std::move(keep);
            applied.insertedTombstoneIds << id;
        }
        for (const MergePlan::TombstoneReplacement& replacement : planned.replacedTombstones) {
            const TransferTombstone& tombstone = replacement.incoming;
            auto replace = database->runStatement(
                QStringLiteral("UPDATE deletions SET rev_author = ?, rev_counter = ?, deleted_at = ? WHERE id = ?"),
                {tombstone.stamp.author, tombstone.stamp.counter, tombstone.deletedAt.secondsSinceEpoch(),
                 replacement.previous.value(QStringLiteral("id"))});
            co_await std::move(replace);
        }
        auto record = database->recordSyncPeer(syncTime, mapId, planned.senderParticipantId, planned.incomingVector);
        co_await std::move(record);
        auto mark = markMapShared(database, mapId, syncTime);
        co_await std::move(mark);
        // A vector that holds this copy's own writes beyond its counter (a copy restored from an
        // older file) would make its next edits look already seen.
        auto bump = database->runStatement(
            QStringLiteral("UPDATE maps SET rev_counter_next = (SELECT v.max_counter + 1 FROM map_version_vectors v "
                           "WHERE v.map_id = maps.id AND v.participant_id = maps.participant_id) WHERE id = ? AND "
                           "(SELECT v.max_counter FROM map_version_vectors v WHERE v.map_id = maps.id AND "
                           "v.participant_id = maps.participant_id) >= COALESCE(rev_counter_next, 1)"),
            {mapId});
        co_await std::move(bump);
    });
    co_await std::move(work);
    // Letting the written rows go takes a while too, and nothing needs to wait for it; so does
    // letting go what planning read.
    if (!nested) local.releaseOnPool();
    if (reading) QThreadPool::globalInstance()->start([reading = std::move(reading)]() mutable { reading.reset(); });
    applied.plan = std::move(plan);
    co_return applied;
}

QCoro::Task<> undoSharedImport(std::shared_ptr<MapDatabase> database, AppliedTransfer applied) {
    const QString mapId = applied.localMapId;
    const MergePlan& plan = applied.plan;
    auto work = database->inTransaction([&]() -> QCoro::Task<> {
        // Repairs first: rows the import added or overwrote are put back wholesale below.
        for (const ReferenceRepair& repair : applied.repairs) {
            QStringList sets;
            SqlArguments values;
            for (auto column = repair.before.cbegin(); column != repair.before.cend(); ++column) {
                sets << column.key() + QStringLiteral(" = ?");
                values << *column;
            }
            values << repair.localId;
            auto restore = database->runStatement(QStringLiteral("UPDATE ") + repair.table + QStringLiteral(" SET ") +
                                                      sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id = ?"),
                                                  values);
            co_await std::move(restore);
        }
        for (auto table = applied.insertedIds.cbegin(); table != applied.insertedIds.cend(); ++table)
            for (const QString& id : *table) {
                auto remove =
                    database->runStatement(QStringLiteral("DELETE FROM ") + table.key() + QStringLiteral(" WHERE id = ?"), {id});
                co_await std::move(remove);
            }
        for (const RowChange& update : plan.updates) {
            auto restore = insertOrReplaceRow(database, update.table, *update.previous);
            co_await std::move(restore);
        }
        for (const RowDeletion& deletion : plan.deletions) {
            auto restore = insertOrReplaceRow(database, deletion.table, deletion.row);
            co_await std::move(restore);
        }
        for (const NodeReparent& reparent : plan.reparents) {
            auto move = database->runStatement(QStringLiteral("UPDATE nodes SET parent_id = ? WHERE id = ?"),
                                               {reparent.oldParentId, reparent.localId});
            co_await std::move(move);
        }
        for (const QString& id : applied.insertedTombstoneIds) {
            auto forget = database->runStatement(QStringLiteral("DELETE FROM deletions WHERE id = ?"), {id});
            co_await std::move(forget);
        }
        for (const MergePlan::TombstoneReplacement& replacement : plan.replacedTombstones) {
            auto restore = insertOrReplaceRow(database, QStringLiteral("deletions"), CompactRow(replacement.previous));
            co_await std::move(restore);
        }
        for (const RowChange& add : plan.adds)
            if (add.revivedTombstone) {
                auto restore =
                    insertOrReplaceRow(database, QStringLiteral("deletions"), CompactRow(*add.revivedTombstone));
                co_await std::move(restore);
            }

        // This copy's own entry may have grown with edits made since; lowering it would let a
        // peer's file pass those edits off as already seen.
        auto readOwn = database->selectRows(
            QStringLiteral("SELECT v.participant_id, v.max_counter FROM map_version_vectors v JOIN maps m ON m.id = v.map_id "
                           "WHERE v.map_id = ? AND v.participant_id = m.participant_id"),
            {mapId});
        const QList<SqlRow> own = co_await std::move(readOwn);
        QList<std::pair<QString, qint64>> entries = applied.previousVector.entries();
        if (!own.isEmpty()) {
            const QString participant = *sqlText(own.first().value(QStringLiteral("participant_id")));
            const qint64 counter = std::get<qint64>(own.first().value(QStringLiteral("max_counter")));
            if (counter > applied.previousVector.counterOf(participant)) entries << std::pair{participant, counter};
        }
        auto clear = database->runStatement(QStringLiteral("DELETE FROM map_version_vectors WHERE map_id = ?"), {mapId});
        co_await std::move(clear);
        const VersionVector restored(entries);
        for (const auto& [participant, counter] : restored.entries()) {
            auto insert = database->runStatement(
                QStringLiteral("INSERT INTO map_version_vectors (map_id, participant_id, max_counter) VALUES (?, ?, ?)"),
                {mapId, participant, counter});
            co_await std::move(insert);
        }

        if (!applied.previousPeerSyncedAt) {
            auto forget = database->runStatement(
                QStringLiteral("DELETE FROM sync_peers WHERE map_id = ? AND peer_participant_id = ?"),
                {mapId, plan.senderParticipantId});
            co_await std::move(forget);
        } else {
            const OrderedJson json = parseJson(toUtf8(applied.previousPeerVectorJson.value_or(QStringLiteral("{}"))), 64);
            auto record = database->recordSyncPeer(*applied.previousPeerSyncedAt, mapId, plan.senderParticipantId,
                                                   VersionVector::fromJson(json));
            co_await std::move(record);
        }
        if (applied.mapCreated) {
            auto remove = database->deleteMapAndRows(mapId);
            co_await std::move(remove);
        }
    });
    co_await std::move(work);
}

}  // namespace tarnwell
