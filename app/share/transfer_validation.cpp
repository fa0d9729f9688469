#include "app/share/transfer_validation.h"

#include "app/core/map_file_characters.h"
#include "app/db/db_errors.h"
#include "app/db/stored_value.h"
#include "app/db/table_schema.h"
#include "app/share/merge_plan.h"
#include "app/share/quick_json_reader.h"
#include "app/share/share_errors.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarnwell {

namespace {

// JSON held in row texts is read with this depth limit; deeper text counts as unreadable.
constexpr int kRowJsonDepthLimit = 64;
// Payloads from schemas before this one carry rows in an older shape.
constexpr qint64 kCurrentRowShapeVersion = 10;

const QString kOriginId = QStringLiteral("origin_id");
const QString kParentId = QStringLiteral("parent_id");
const QString kSheetId = QStringLiteral("sheet_id");

struct JsonColumn {
    const char* table;
    const char* column;
    bool expectsObject;
};

// Columns whose text must hold JSON of one kind.
constexpr JsonColumn kJsonColumns[] = {
    {"maps", "properties_json", true},       {"nodes", "style_json", true},
    {"nodes", "edge_style_json", true},      {"nodes", "cloud_json", true},
    {"nodes", "task_json", true},            {"nodes", "icons_json", false},
    {"nodes", "tags_json", false},           {"nodes", "attributes_json", false},
    {"nodes", "summary_of_json", false},     {"edges", "style_json", true},
    {"named_styles", "style_json", true},    {"boundaries", "style_json", true},
    {"boundaries", "node_ids_json", false},
};

std::optional<OrderedJson> parsedText(const SqlValue& value) {
    const auto text = sqlText(value);
    if (!text || text->isEmpty()) return std::nullopt;
    try {
        return parseJson(toUtf8(*text), kRowJsonDepthLimit);
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

// Follows a text's events only to learn what kind of value it holds, without building it.
class JsonKind {
public:
    std::optional<OrderedJson::value_t> kind;

    bool null() { return note(OrderedJson::value_t::null); }
    bool boolean(bool) { return note(OrderedJson::value_t::boolean); }
    bool number_integer(OrderedJson::number_integer_t) { return note(OrderedJson::value_t::number_integer); }
    bool number_unsigned(OrderedJson::number_unsigned_t) { return note(OrderedJson::value_t::number_unsigned); }
    bool number_float(OrderedJson::number_float_t, const std::string&) {
        return note(OrderedJson::value_t::number_float);
    }
    bool string(std::string_view) { return note(OrderedJson::value_t::string); }
    bool binary(OrderedJson::binary_t&) { return note(OrderedJson::value_t::binary); }
    bool start_object(std::size_t) { return note(OrderedJson::value_t::object); }
    bool start_array(std::size_t) { return note(OrderedJson::value_t::array); }
    bool end_object() { return true; }
    bool end_array() { return true; }
    bool key(std::string_view) { return true; }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    bool note(OrderedJson::value_t value) {
        if (!kind) kind = value;
        return true;
    }
};

// The kind of value the text holds, when it reads as parsedText would read it.
std::optional<OrderedJson::value_t> parsedKind(const SqlValue& value) {
    const auto text = sqlText(value);
    if (!text || text->isEmpty()) return std::nullopt;
    const std::string utf8 = toUtf8(*text);
    if (JsonKind quick; readJsonQuickly(utf8, kRowJsonDepthLimit, quick)) return quick.kind;
    JsonKind kind;
    try {
        parseJsonEvents(utf8, kRowJsonDepthLimit, kind);
    } catch (const FormatException&) {
        return std::nullopt;
    }
    return kind.kind;
}

// Leaves out of JSON text the characters map files may not hold, written or as escapes ("\u0000"),
// as they are left out of any text; gives how many. Read as JSON first, so that none left out
// makes JSON of what was not (a backslash escaping the quote after it).
qsizetype leaveOutForbiddenCharactersOfJson(QString& json) {
    // Most texts hold neither an escape nor such a character, and are not copied.
    if (QString plain = json; !json.contains(u'\\') && leaveOutForbiddenCharacters(plain) == 0) return 0;
    const std::string utf8 = toUtf8(json);
    const TextCuts cuts = forbiddenCharacterCuts(utf8, EscapedAs::json);
    if (cuts.tooMany())
        throw ShareMalformed(QStringLiteral("a JSON column holds more than %1 characters map files may not hold")
                                 .arg(kMaxLeftOutCharacters));
    if (cutOutsideJsonValues(utf8, cuts))
        throw ShareMalformed(QStringLiteral("a JSON column holds a character map files may not hold outside its texts"));
    if (!cuts.empty()) json = fromUtf8(withoutCuts(utf8, cuts));
    return qsizetype(cuts.characters);
}

// Every text of the transfer's rows and scope without the characters map files may not hold,
// those of the JSON columns' texts included; gives how many were left out.
qsizetype leaveOutForbiddenCharactersOfTransfer(TransferPayload& payload) {
    qsizetype leftOut = 0;
    for (QStringList* ids : {&payload.scope.sheetOriginIds, &payload.scope.anchorOriginIds,
                             &payload.scope.ancestorOriginIds, &payload.scope.memberOriginIds})
        for (QString& id : *ids) leftOut += leaveOutForbiddenCharacters(id);
    leftOut += leaveOutForbiddenCharacters(payload.scope.mapOriginId);
    for (TransferTable& table : payload.tables) {
        QSet<QString> jsonColumns;
        for (const JsonColumn& json : kJsonColumns)
            if (table.name == QLatin1String(json.table)) jsonColumns.insert(QString::fromLatin1(json.column));
        std::vector<std::pair<QString, QString>> changed;
        // Origins that lost characters, as written and as kept, and their rows: two rows must not
        // become one.
        QSet<QString> originsWritten;
        QSet<QString> originsKept;
        QSet<qsizetype> rowsKept;
        for (qsizetype at = 0; at < table.rows.size(); ++at) {
            CompactRow& row = table.rows[at];
            changed.clear();
            for (auto it = row.cbegin(); it != row.cend(); ++it) {
                // Left out of a column's name, it would make the name of another column ("node_text"
                // of "node_text" and a NUL), or else the value goes under a name no column has.
                if (QString name = it.key(); leaveOutForbiddenCharacters(name) > 0)
                    throw ShareMalformed(QStringLiteral("a column name holds a character map files may not hold"));
                const SqlValue value = *it;
                const QString* text = std::get_if<QString>(&value);
                if (!text) continue;
                QString kept = *text;
                qsizetype count = jsonColumns.contains(it.key()) ? leaveOutForbiddenCharactersOfJson(kept) : 0;
                count += leaveOutForbiddenCharacters(kept);
                if (count == 0) continue;
                leftOut += count;
                if (it.key() == kOriginId) {
                    originsWritten.insert(*text);
                    originsKept.insert(kept);
                    rowsKept.insert(at);
                }
                changed.emplace_back(it.key(), std::move(kept));
            }
            for (const auto& [column, kept] : changed) row.insert(column, SqlValue(kept));
        }
        bool merged = originsKept.size() < originsWritten.size();
        for (qsizetype at = 0; !merged && !rowsKept.isEmpty() && at < table.rows.size(); ++at)
            if (const auto origin = sqlText(std::as_const(table.rows)[at].value(kOriginId));
                origin && !rowsKept.contains(at))
                merged = originsKept.contains(*origin);
        if (merged)
            throw ShareMalformed(QStringLiteral("two of its ids differ only by characters map files may not hold"));
    }
    return leftOut;
}

QList<CompactRow>* rowsIn(QList<TransferTable>& tables, const QString& name) {
    for (TransferTable& table : tables)
        if (table.name == name) return &table.rows;
    return nullptr;
}

void checkRowCount(const TransferPayload& payload, const char* table, qsizetype limit) {
    const QString name = QString::fromLatin1(table);
    const qsizetype count = payload.rowCount(name);
    if (count > limit) throw ShareTooLarge(QStringLiteral("%1 has %2 rows; the limit is %3").arg(name).arg(count).arg(limit));
}

const TableSchema* syncedSchema(const QString& name) {
    if (!syncedTableNames().contains(name)) return nullptr;
    for (const SqlTable& table : allTables())
        if (table.tableName() == name) return &table.schema();
    return nullptr;
}

// Stamps and times beyond what a copy can hold would make rows unreadable or counters wrap.
void requireStorableStamps(const TransferPayload& payload) {
    for (const TransferTable& table : payload.tables) {
        const TableSchema* schema = syncedSchema(table.name);
        if (!schema) continue;
        CompactColumn counterColumn(QStringLiteral("rev_counter"));
        std::vector<std::pair<const ColumnDefinition*, CompactColumn>> timeColumns;
        for (const ColumnDefinition& column : schema->columns)
            if (column.kind == ValueKind::time) timeColumns.emplace_back(&column, CompactColumn(column.name));
        for (const CompactRow& row : table.rows) {
            const SqlValue& counter = counterColumn.of(row);
            const auto* integer = std::get_if<qint64>(&counter);
            const auto* real = std::get_if<double>(&counter);
            if ((integer && *integer > kLargestExactCounter) || (real && !(*real <= double(kLargestExactCounter))))
                throw ShareMalformed(table.name + QStringLiteral(" has a counter above 2^53"));
            for (auto& [column, timeColumn] : timeColumns) {
                const SqlValue& value = timeColumn.of(row);
                if (isNull(value)) continue;
                try {
                    storedTime(value);
                } catch (const RowMappingException&) {
                    throw ShareMalformed(table.name + u'.' + column->name +
                                         QStringLiteral(" is outside the range of dates"));
                }
            }
        }
    }
}

struct SheetRoot {
    QString root;
    std::optional<QString> sheet;  // the origin id of the sheet that names the root
};

class NodeTreeRepair {
public:
    NodeTreeRepair(QList<CompactRow>& nodes, const QList<SheetRoot>& roots, QStringList& warnings)
        : nodes_(nodes), warnings_(warnings) {
        const auto count = std::size_t(nodes_.size());
        index_.reserve(nodes_.size());
        rowOf_.resize(count, kNone);
        for (qsizetype i = 0; i < nodes_.size(); ++i) {
            const SqlValue origin = originOf_.of(std::as_const(nodes_)[i]);
            if (const auto* text = std::get_if<QString>(&origin)) {
                const qsizetype known = index_.size();
                index_.insert(*text, i);
                repeated_ = repeated_ || index_.size() == known;
                rowOf_[std::size_t(i)] = i;
            }
        }
        for (const SheetRoot& root : roots) {
            roots_.insert(root.root);
            if (!firstRoot_ && index_.contains(root.root)) {
                firstRoot_ = root.root;
                firstRootSheet_ = root.sheet;
            }
        }
        // Each id is looked up once here; the walks up go by position.
        parentAt_.resize(count, kNone);
        isRoot_.resize(count, false);
        // Where every origin names one row, the roots mark their rows, and no node's id is looked up
        // among the roots.
        if (!repeated_)
            for (const QString& root : std::as_const(roots_))
                if (const auto row = index_.constFind(root); row != index_.cend()) isRoot_[std::size_t(*row)] = true;
        for (qsizetype i = 0; i < nodes_.size(); ++i) {
            const CompactRow& node = std::as_const(nodes_)[i];
            if (repeated_) {
                const SqlValue originValue = originOf_.of(node);
                if (const auto* origin = std::get_if<QString>(&originValue)) {
                    rowOf_[std::size_t(i)] = index_.value(*origin);
                    isRoot_[std::size_t(i)] = roots_.contains(*origin);
                }
            }
            // Looked up where the text lies: a copy of it for every node costs more than the lookup.
            const CompactValue& parent = parentOf_.compact(node);
            if (!parent.isText()) {
                if (!isNull(parent.toSqlValue())) parentAt_[std::size_t(i)] = kOther;
                continue;
            }
            const QStringView view = parent.textView();
            const QString parentId = QString::fromRawData(reinterpret_cast<const QChar*>(view.data()), view.size());
            const auto row = index_.constFind(parentId);
            parentAt_[std::size_t(i)] = row != index_.cend()        ? *row
                                        : roots_.contains(parentId) ? kAbsentRoot
                                                                    : kAbsent;
        }
    }

    // Rows are written only where they move: the list stays shared with the payload it came from
    // until then.
    void run() {
        for (current_ = 0; current_ < nodes_.size(); ++current_) {
            const auto at = std::size_t(current_);
            if (rowOf_[at] == kNone) continue;
            const qsizetype parent = parentAt_[at];
            if (isRoot_[at]) {
                if (parent != kNone) moveTo(std::monostate(), kNone, "The root node had a parent; it was detached.");
                continue;
            }
            if (parent == kNone) continue;
            if (parent < 0) {
                moveToRoot("A node pointed at a parent that is not in the file; it was moved to the root.");
                continue;
            }
            walkUp(rowOf_[at], parent);
        }
        carryIntoRootSheet();
    }

    const QHash<QString, qsizetype>& index() const { return index_; }

    // After run(): the rows in the order orderNodesParentsFirst gives them, from the parents the
    // repair knows by row; none where an origin id names more than one row, which that order
    // files by origin.
    std::optional<QList<qsizetype>> parentsFirstRows() const {
        if (repeated_) return std::nullopt;
        // Where every row has an origin id, the places are the rows; otherwise only rows with one
        // are placed, and every parent the walks know is one of them.
        if (std::find(rowOf_.cbegin(), rowOf_.cend(), kNone) == rowOf_.cend()) return parentsFirst(parentAt_);
        std::vector<qsizetype> rowAt;
        std::vector<qsizetype> placeOf(std::size_t(nodes_.size()), -1);
        for (qsizetype i = 0; i < nodes_.size(); ++i)
            if (rowOf_[std::size_t(i)] != kNone) {
                placeOf[std::size_t(i)] = qsizetype(rowAt.size());
                rowAt.push_back(i);
            }
        std::vector<qsizetype> parentAt(rowAt.size(), -1);
        for (std::size_t place = 0; place < rowAt.size(); ++place)
            if (const qsizetype parent = parentAt_[std::size_t(rowAt[place])]; parent >= 0)
                parentAt[place] = placeOf[std::size_t(parent)];
        QList<qsizetype> rows = parentsFirst(parentAt);
        for (qsizetype& at : rows) at = rowAt[std::size_t(at)];
        return rows;
    }

private:
    // A parent as parentAt_ holds it when it is no carried row.
    static constexpr qsizetype kNone = -1;        // NULL
    static constexpr qsizetype kOther = -2;       // not a text
    static constexpr qsizetype kAbsent = -3;      // an id the file does not carry
    static constexpr qsizetype kAbsentRoot = -4;  // the same, naming a sheet's root

    void walkUp(qsizetype self, qsizetype parent) {
        // Each row a walk meets is marked with the walk's number; meeting a marked row closes a loop.
        // Every id met is carried, else the walk ends there, so marking rows marks the ids.
        if (metOn_.empty()) metOn_.resize(std::size_t(nodes_.size()), 0);
        ++walk_;
        metOn_[std::size_t(self)] = walk_;
        int steps = 0;
        for (qsizetype current = parent;;) {
            if (current >= 0 && metOn_[std::size_t(current)] == walk_) {
                moveToRoot("A loop in the node structure was broken by moving a node to the root.");
                return;
            }
            if (current >= 0 ? isRoot_[std::size_t(current)] : current == kAbsentRoot) return;
            if (steps >= kNodeDepthLimit) {
                moveToRoot("A node was nested too deeply; it was moved to the root.");
                return;
            }
            if (current < 0) return;
            metOn_[std::size_t(current)] = walk_;
            current = parentAt_[std::size_t(current)];
            ++steps;
            if (current == kNone || current == kOther) return;
        }
    }

    void moveToRoot(const char* warning) {
        if (firstRoot_)
            moveTo(*firstRoot_, index_.value(*firstRoot_), warning);
        else
            moveTo(std::monostate(), kNone, warning);
        if (firstRoot_) movedToRoot_ << current_;
    }

    // A node moved below the first root belongs to that root's sheet, and so does everything that
    // hangs below it; else the sheet it names would show it without its parent, and the sheet it
    // hangs in would not show it at all.
    void carryIntoRootSheet() {
        if (movedToRoot_.isEmpty() || !firstRootSheet_) return;
        QHash<QString, QList<qsizetype>> children;
        for (qsizetype i = 0; i < nodes_.size(); ++i)
            if (const auto parent = sqlText(parentOf_.of(std::as_const(nodes_)[i]))) children[*parent] << i;
        QSet<qsizetype> carried;
        QList<qsizetype> pending = movedToRoot_;
        while (!pending.isEmpty()) {
            const qsizetype i = pending.takeLast();
            if (carried.contains(i)) continue;
            carried.insert(i);
            nodes_[i].insert(kSheetId, *firstRootSheet_);
            if (const auto origin = sqlText(originOf_.of(nodes_[i]))) pending << children.value(*origin);
        }
    }

    // Moves the current row; later walks that pass it go on from its new parent.
    void moveTo(SqlValue parent, qsizetype parentRow, const char* warning) {
        parentAt_[std::size_t(current_)] = parentRow;
        nodes_[current_].insert(kParentId, std::move(parent));
        warnings_ << QString::fromLatin1(warning);
    }

    QList<CompactRow>& nodes_;
    QStringList& warnings_;
    CompactColumn originOf_{kOriginId};
    CompactColumn parentOf_{kParentId};
    QHash<QString, qsizetype> index_;  // a later row with the same origin id wins
    bool repeated_ = false;            // whether an origin id names more than one row
    QSet<QString> roots_;
    std::optional<QString> firstRoot_;
    std::optional<QString> firstRootSheet_;
    qsizetype current_ = 0;  // the row the run is at
    // By row: the row its origin id names (kNone without one), whether that id is a sheet's root,
    // and its parent's row or what else the parent is.
    std::vector<qsizetype> rowOf_;
    std::vector<qsizetype> parentAt_;
    std::vector<bool> isRoot_;
    std::vector<quint64> metOn_;  // by row: the last walk that met it
    quint64 walk_ = 0;
    QList<qsizetype> movedToRoot_;
};

void dropDanglingEdges(QList<TransferTable>& tables, const QHash<QString, qsizetype>& carried, QStringList& warnings) {
    QList<CompactRow>* edges = rowsIn(tables, QStringLiteral("edges"));
    if (!edges) return;
    CompactColumn source(QStringLiteral("source_id"));
    CompactColumn target(QStringLiteral("target_id"));
    const auto inSet = [&](const CompactRow& edge, CompactColumn& column) {
        const auto id = sqlText(column.of(edge));
        return id && carried.contains(*id);
    };
    const qsizetype dropped =
        edges->removeIf([&](const CompactRow& edge) { return !inSet(edge, source) || !inSet(edge, target); });
    if (dropped > 0) warnings << QString::number(dropped) + QStringLiteral(" link(s) pointed outside the transfer and were dropped.");
}

void dropDanglingBoundaries(QList<TransferTable>& tables, const QHash<QString, qsizetype>& carried,
                            QStringList& warnings) {
    QList<CompactRow>* boundaries = rowsIn(tables, QStringLiteral("boundaries"));
    if (!boundaries) return;
    const QString column = QStringLiteral("node_ids_json");
    qsizetype dropped = 0;
    QList<CompactRow> kept;
    for (CompactRow& boundary : *boundaries) {
        OrderedJson ids = OrderedJson::array();
        if (const auto list = parsedText(boundary.value(column)); list && list->is_array())
            for (const OrderedJson& id : *list)
                if (id.is_string() && carried.contains(fromUtf8(id.get<std::string>()))) ids.push_back(id);
        if (ids.empty()) {
            ++dropped;
            continue;
        }
        // A boundary written as it stands stays shared with the payload it came from.
        if (QString written = fromUtf8(compactJson(ids)); sqlText(boundary.value(column)) != written)
            boundary.insert(column, std::move(written));
        kept << std::move(boundary);
    }
    *boundaries = std::move(kept);
    if (dropped > 0)
        warnings << QString::number(dropped) +
                        QStringLiteral(" grouping(s) referred to nodes that are not in the transfer and were dropped.");
}

void clearUnreadableFormatting(QList<TransferTable>& tables, QStringList& warnings) {
    qsizetype cleared = 0;
    // The columns of one table are checked in one pass over its rows.
    for (const JsonColumn* first = std::begin(kJsonColumns); first != std::end(kJsonColumns);) {
        const JsonColumn* const end = std::find_if(first, std::end(kJsonColumns), [&](const JsonColumn& json) {
            return std::strcmp(json.table, first->table) != 0;
        });
        QList<CompactRow>* rows = rowsIn(tables, QString::fromLatin1(first->table));
        struct Checked {
            QString column;
            CompactColumn values;
            OrderedJson::value_t expected;
            // A row mostly repeats the text of the row before (the default style, an empty list),
            // which reads alike: the last text read, and whether it was readable.
            std::optional<std::pair<QString, bool>> last;
        };
        std::vector<Checked> columns;
        for (const JsonColumn* json = first; json != end; ++json) {
            const QString column = QString::fromLatin1(json->column);
            columns.push_back({column,
                               CompactColumn(column),
                               json->expectsObject ? OrderedJson::value_t::object : OrderedJson::value_t::array,
                               {}});
        }
        first = end;
        if (!rows) continue;
        for (qsizetype i = 0; i < rows->size(); ++i)
            for (Checked& checked : columns) {
                // Read through a const row: a row written to stops sharing its values with the
                // payload it came from, and most rows are left as they are. A text is compared
                // where it lies, without a copy for every row and column.
                const CompactValue& held = checked.values.compact(std::as_const(*rows)[i]);
                bool readable = false;
                if (held.isText() && checked.last && checked.last->first == held.textView()) {
                    readable = checked.last->second;
                } else {
                    const SqlValue value = held.toSqlValue();
                    if (isNull(value)) continue;
                    readable = parsedKind(value) == checked.expected;
                    if (const auto* text = std::get_if<QString>(&value)) checked.last.emplace(*text, readable);
                }
                if (readable) continue;
                (*rows)[i].insert(checked.column, std::monostate());
                ++cleared;
            }
    }
    if (cleared > 0)
        warnings << QString::number(cleared) +
                        QStringLiteral(" piece(s) of formatting could not be read and were cleared. The content itself is intact.");
}

}  // namespace

TransferPayload upgradeTransferPayload(TransferPayload payload) {
    // No older schema stored rows in another shape, so only the version moves.
    if (payload.dbSchemaVersion < kCurrentRowShapeVersion) payload.dbSchemaVersion = kCurrentRowShapeVersion;
    return payload;
}

void checkTransferLimits(const TransferPayload& payload) {
    checkRowCount(payload, "nodes", kTransferNodeLimit);
    checkRowCount(payload, "edges", kTransferEdgeLimit);
    checkRowCount(payload, "boundaries", kTransferBoundaryLimit);
    checkRowCount(payload, "named_styles", kTransferNamedStyleLimit);
    if (payload.tombstones.size() > kTransferTombstoneLimit) throw ShareTooLarge(QStringLiteral("too many deletion records"));
    const qsizetype chats = payload.rowCount(QStringLiteral("node_chat_messages")) +
                            payload.rowCount(QStringLiteral("map_chat_messages")) +
                            payload.rowCount(QStringLiteral("ai_contributions"));
    if (chats > kTransferChatLimit) throw ShareTooLarge(QStringLiteral("too many chat and contribution rows"));
    for (const TransferTable& table : payload.tables)
        for (const CompactRow& row : table.rows) {
            const CompactRow::Values values = row.values();
            for (qsizetype at = 0; at < values.size(); ++at)
                if (const CompactValue& value = values.compact(at);
                    value.isText() && value.textView().size() > kTransferTextLimit)
                    throw ShareTooLarge(QStringLiteral("a single field is %1 characters; the limit is %2")
                                            .arg(value.textView().size())
                                            .arg(kTransferTextLimit));
        }
}

ValidatedTransfer validateTransfer(const TransferPayload& received) {
    ValidatedTransfer result{received, {}};
    result.leftOutCharacters = leaveOutForbiddenCharactersOfTransfer(result.payload);
    const TransferPayload& payload = result.payload;
    const qsizetype maps = payload.rowCount(QStringLiteral("maps"));
    if (maps != 1)
        throw ShareMalformed(QStringLiteral("a transfer must contain exactly one map; this one has %1").arg(maps));
    if (payload.rowCount(QStringLiteral("sheets")) < 1)
        throw ShareMalformed(QStringLiteral("a transfer must contain at least one sheet"));
    checkTransferLimits(payload);
    // A map row under another origin would be filed as, or overwrite, a different map.
    const SqlValue mapOrigin = payload.rowsOf(QStringLiteral("maps"))->first().value(kOriginId);
    if (const auto origin = sqlText(mapOrigin); !origin || *origin != payload.scope.mapOriginId)
        throw ShareMalformed(QStringLiteral("the map row's origin id is not the one the transfer names"));
    requireStorableStamps(payload);

    QList<TransferTable>& tables = result.payload.tables;
    QList<SheetRoot> roots;
    for (const CompactRow& sheet : *payload.rowsOf(QStringLiteral("sheets")))
        if (const auto root = sqlText(sheet.value(QStringLiteral("root_node_id"))))
            roots << SheetRoot{*root, sqlText(sheet.value(kOriginId))};

    QHash<QString, qsizetype> carried;  // the carried node ids, with their rows
    if (QList<CompactRow>* nodes = rowsIn(tables, QStringLiteral("nodes"))) {
        NodeTreeRepair repair(*nodes, roots, result.warnings);
        repair.run();
        carried = repair.index();
        result.nodesParentsFirst = repair.parentsFirstRows();
    }
    dropDanglingEdges(tables, carried, result.warnings);
    dropDanglingBoundaries(tables, carried, result.warnings);
    clearUnreadableFormatting(tables, result.warnings);
    return result;
}

}  // namespace tarnwell
