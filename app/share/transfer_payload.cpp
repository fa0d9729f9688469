#include "app/share/transfer_payload.h"

#include "app/core/shared_text_blocks.h"
#include "app/share/quick_json_reader.h"
#include "app/share/share_errors.h"

#include <QSet>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell {

namespace {

// Timestamp holds microseconds in 64 bits; a millisecond count beyond this does not fit.
constexpr qint64 kLargestMilliseconds = std::numeric_limits<qint64>::max() / 1000;

[[noreturn]] void malformed(const QString& message) { throw ShareMalformed(message); }

QString keyName(const char* key) { return QString::fromLatin1(key); }

// The member, or null when it is missing or JSON null.
const OrderedJson* present(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const OrderedJson& objectOrEmpty(const OrderedJson& object, const char* key, const QString& where) {
    static const OrderedJson empty = OrderedJson::object();
    const OrderedJson* value = present(object, key);
    if (!value) return empty;
    if (!value->is_object()) malformed(where + keyName(key) + QStringLiteral(" is not an object"));
    return *value;
}

const OrderedJson& arrayOrEmpty(const OrderedJson& object, const char* key, const QString& where) {
    static const OrderedJson empty = OrderedJson::array();
    const OrderedJson* value = present(object, key);
    if (!value) return empty;
    if (!value->is_array()) malformed(where + keyName(key) + QStringLiteral(" is not an array"));
    return *value;
}

QString textOr(const OrderedJson& object, const char* key, const QString& fallback, const QString& where) {
    const OrderedJson* value = present(object, key);
    if (!value) return fallback;
    if (!value->is_string()) malformed(where + keyName(key) + QStringLiteral(" is not a string"));
    return fromUtf8(value->get<std::string>());
}

// A JSON integer that fits 64 bits, or none for any other value.
std::optional<qint64> integerValue(const OrderedJson& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<quint64>();
        if (number > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(number);
    }
    if (value.is_number_integer()) return value.get<qint64>();
    return std::nullopt;
}

bool isOutOfRangeInteger(const OrderedJson& value) {
    return value.is_number_unsigned() && !integerValue(value);
}

qint64 requiredInteger(const OrderedJson& object, const char* key, const QString& where) {
    const OrderedJson* value = present(object, key);
    if (!value) malformed(where + keyName(key) + QStringLiteral(" is missing"));
    const auto number = integerValue(*value);
    if (!number) malformed(where + keyName(key) + QStringLiteral(" is not an integer"));
    return *number;
}

QString requiredText(const OrderedJson& object, const char* key, const QString& where) {
    const OrderedJson* value = present(object, key);
    if (!value) malformed(where + keyName(key) + QStringLiteral(" is missing"));
    if (!value->is_string()) malformed(where + keyName(key) + QStringLiteral(" is not a string"));
    return fromUtf8(value->get<std::string>());
}

void requireExactCounter(qint64 counter, const QString& where) {
    if (counter > kLargestExactCounter) malformed(where + QStringLiteral(" has a counter above 2^53"));
}

Timestamp millisecondsAsTime(qint64 milliseconds, const QString& where) {
    if (milliseconds > kLargestMilliseconds || milliseconds < -kLargestMilliseconds)
        malformed(where + QStringLiteral(" is outside the range of dates"));
    return Timestamp::fromMillisecondsSinceEpoch(milliseconds, /*isUtc=*/true);
}

// A time in milliseconds when the value is an integer; none for other values.
std::optional<Timestamp> optionalTime(const OrderedJson& object, const char* key) {
    const OrderedJson* value = present(object, key);
    if (!value) return std::nullopt;
    if (isOutOfRangeInteger(*value)) malformed(keyName(key) + QStringLiteral(" is outside the range of dates"));
    const auto milliseconds = integerValue(*value);
    if (!milliseconds) return std::nullopt;
    return millisecondsAsTime(*milliseconds, keyName(key));
}

VersionVector vectorFrom(const OrderedJson& json, const QString& where) {
    if (!json.is_null() && !json.is_object()) malformed(where + QStringLiteral(" is not an object"));
    for (const auto& [participant, counter] : json.items()) {
        if (isOutOfRangeInteger(counter)) malformed(where + QStringLiteral(" has a counter above 2^53"));
        if (const auto value = integerValue(counter)) requireExactCounter(*value, where);
    }
    return VersionVector::fromJson(json);
}

// Ids of a scope list; the sets keep the first of duplicates.
QStringList idList(const OrderedJson& scope, const char* key, bool asSet) {
    const QString where = QStringLiteral("scope.");
    const OrderedJson& elements = arrayOrEmpty(scope, key, where);
    QStringList ids;
    ids.reserve(qsizetype(elements.size()));
    QSet<QString> seen;
    if (asSet) seen.reserve(qsizetype(elements.size()));
    for (const OrderedJson& element : elements) {
        if (!element.is_string()) malformed(where + keyName(key) + QStringLiteral(" holds a value that is not a string"));
        const QString id = fromUtf8(element.get_ref<const std::string&>());
        if (asSet) {
            const qsizetype known = seen.size();
            seen.insert(id);
            if (seen.size() == known) continue;
        }
        ids << id;
    }
    return ids;
}

SqlValue rowValue(const OrderedJson& value, const QString& table, const std::string& column) {
    if (auto scalar = jsonScalar(value)) return std::move(*scalar);
    if (value.is_number()) malformed(QStringLiteral("%1.%2 holds a number out of range").arg(table, fromUtf8(column)));
    malformed(QStringLiteral("%1.%2 holds a value that is not a text, number or null").arg(table, fromUtf8(column)));
}

OrderedJson valueJson(const SqlValue& value) {
    return std::visit(
        [](const auto& alternative) -> OrderedJson {
            using T = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
            else if constexpr (std::is_same_v<T, QString>) return toUtf8(alternative);
            // A text column may hold a blob; it travels as the text it reads as.
            else if constexpr (std::is_same_v<T, QByteArray>) return alternative.toStdString();
            else return alternative;
        },
        value);
}

OrderedJson stringArray(const QStringList& texts) {
    OrderedJson array = OrderedJson::array();
    for (const QString& text : texts) array.push_back(toUtf8(text));
    return array;
}

// Every row names the same few columns: one shared text per name instead of one per cell.
class ColumnNames {
public:
    const QString& of(std::string_view column) { return entry(column).second; }
    // The same for the column at that position of its row. Rows mostly name their columns in the
    // same order, so the name the last row had there is tried first.
    const QString& at(std::size_t position, std::string_view column) {
        if (position < byPosition_.size() && byPosition_[position]->first == column)
            return byPosition_[position]->second;
        const Entry& found = entry(column);
        if (position < byPosition_.size())
            byPosition_[position] = &found;
        else
            byPosition_.push_back(&found);
        return found.second;
    }

private:
    using Names = std::map<std::string, QString, std::less<>>;
    using Entry = Names::value_type;

    const Entry& entry(std::string_view column) {
        auto found = names_.find(column);
        if (found == names_.end()) found = names_.emplace(std::string(column), fromUtf8(column)).first;
        return *found;
    }

    Names names_;
    std::vector<const Entry*> byPosition_;  // into names_, whose entries stay put
};

// A row's values, each under a name ColumnNames holds; a column without a value is left out.
using RowValues = std::vector<std::pair<const QString*, std::optional<SqlValue>>>;

// Rows that name the same columns share one list of the names.
class ColumnSets {
public:
    // The names must be distinct; they are sorted here.
    CompactRow row(RowValues& values) {
        const auto byName = [](const auto& a, const auto& b) { return *a.first < *b.first; };
        // Rows mostly name their columns in the order the row before named them: whether that
        // order is sorted is known then, without comparing names.
        given_.clear();
        for (const auto& value : values) given_.push_back(value.first);
        if (given_ != lastGiven_) {
            lastGiven_.swap(given_);
            lastGivenSorted_ = std::is_sorted(values.cbegin(), values.cend(), byName);
        }
        if (!lastGivenSorted_) std::sort(values.begin(), values.end(), byName);
        names_.clear();
        for (const auto& value : values)
            if (value.second) names_.push_back(value.first);
        // Rows mostly name the columns the row before them named.
        if (!last_ || names_ != lastNames_) {
            auto found = sets_.find(names_);
            if (found == sets_.end()) {
                QStringList columns;
                columns.reserve(qsizetype(names_.size()));
                for (const QString* name : names_) columns << *name;
                found = sets_.emplace(names_, std::make_shared<const QStringList>(std::move(columns))).first;
            }
            lastNames_ = names_;
            last_ = found->second;
        }
        SqlValue* out = rows_.room(last_);
        for (auto& value : values)
            if (value.second) *out++ = std::move(*value.second);
        return rows_.take();
    }

private:
    std::map<std::vector<const QString*>, CompactRow::Columns> sets_;
    std::vector<const QString*> given_;  // the row's names in the order given
    std::vector<const QString*> lastGiven_;
    bool lastGivenSorted_ = false;
    std::vector<const QString*> names_;
    std::vector<const QString*> lastNames_;
    CompactRow::Columns last_;
    CompactRowMaker rows_;
};

TransferPayload readPayload(OrderedJson json, std::optional<TransferPayloadText::Tables> readTables,
                            std::optional<TransferPayloadText::Tombstones> readTombstones, bool tablesRepeated);

// Builds TransferPayloadText from the parser's events. Outside "tables" and "tombstones" every
// event goes to a document builder; inside "tables", rows are built as they come, and a refusal the
// document reader would raise is noted against its table (a later duplicate key replaces what an
// earlier one said, as in a document, where it keeps its first place and its last value). Each
// tombstone gets a document of its own, read and let go as soon as it ends.
class PayloadEvents {
public:
    explicit PayloadEvents(TransferPayloadText& read) : read_(read), document_(read.rest) {}

    bool null() {
        return scalar([](DomBuilder& builder) { return builder.null(); }, SqlValue(std::monostate()));
    }
    bool boolean(bool value) {
        return scalar([&](DomBuilder& builder) { return builder.boolean(value); }, SqlValue(qint64(value ? 1 : 0)));
    }
    bool number_integer(OrderedJson::number_integer_t value) {
        return scalar([&](DomBuilder& builder) { return builder.number_integer(value); }, SqlValue(qint64(value)));
    }
    bool number_unsigned(OrderedJson::number_unsigned_t value) {
        const auto toBuilder = [&](DomBuilder& builder) { return builder.number_unsigned(value); };
        if (value > quint64(std::numeric_limits<qint64>::max()))
            return scalar(toBuilder, std::nullopt, "%1.%2 holds a number out of range");
        return scalar(toBuilder, SqlValue(qint64(value)));
    }
    bool number_float(OrderedJson::number_float_t value, const std::string& text) {
        return scalar([&](DomBuilder& builder) { return builder.number_float(value, text); }, SqlValue(value));
    }
    // Texts come as views: most are row values and column names, which need no string of their own.
    bool string(std::string_view value) {
        const auto toBuilder = [&](DomBuilder& builder) {
            std::string text(value);
            return builder.string(text);
        };
        return scalar(toBuilder, std::nullopt, nullptr, &value);
    }
    bool binary(OrderedJson::binary_t& value) { return document_.binary(value); }

    bool start_object(std::size_t size) { return start(true, size); }
    bool start_array(std::size_t size) { return start(false, size); }
    bool end_object() { return end(true); }
    bool end_array() { return end(false); }

    bool key(std::string_view key) {
        switch (place_) {
            case Place::document: {
                if (depth_ == 1) {
                    tablesNext_ = key == "tables";
                    if (tablesNext_ && std::exchange(tablesSeen_, true)) read_.tablesRepeated = true;
                    tombstonesNext_ = key == "tombstones";
                }
                std::string text(key);
                return document_.key(text);
            }
            case Place::tables: {
                const QString name = fromUtf8(key);
                table_ = -1;
                for (qsizetype i = 0; i < read_.tables->tables.size() && table_ < 0; ++i)
                    if (read_.tables->tables[i].name == name) table_ = i;
                if (table_ < 0) {
                    table_ = read_.tables->tables.size();
                    read_.tables->tables.append({name, {}});
                    read_.tables->faults.append(QString());
                } else {
                    read_.tables->tables[table_].rows.clear();
                    read_.tables->faults[table_].clear();
                }
                return true;
            }
            case Place::row:
                column_ = &columnNames_.at(rowColumns_, key);
                noteKeyOrder();
                ++rowColumns_;
                return true;
            case Place::tombstone: {
                std::string text(key);
                return tombstone_->key(text);
            }
            default:
                return true;
        }
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return document_.parse_error(position, token, error);
    }

private:
    using DomBuilder = nlohmann::detail::json_sax_dom_parser<OrderedJson>;
    enum class Place { document, tables, table, row, skipped, tombstones, tombstone };

    const QString& tableName() const { return read_.tables->tables[table_].name; }
    void fault(const QString& message) {
        QString& fault = read_.tables->faults[table_];
        if (fault.isEmpty()) fault = message;
    }

    // A value where a document or a row takes one; `refusal` names what makes it unfit for a row.
    template <class ToBuilder>
    bool scalar(ToBuilder toBuilder, std::optional<SqlValue> value, const char* refusal = nullptr,
                const std::string_view* text = nullptr) {
        switch (place_) {
            case Place::document:
                if (depth_ == 1 && std::exchange(tablesNext_, false)) read_.tables.reset();
                if (depth_ == 1 && std::exchange(tombstonesNext_, false)) read_.tombstones.reset();
                return toBuilder(document_);
            case Place::tombstones:
                beginTombstone();
                return toBuilder(*tombstone_) && endTombstone();
            case Place::tombstone:
                return toBuilder(*tombstone_);
            case Place::tables:
                if (!value || !isNull(*value)) fault(QStringLiteral("tables.%1 is not an array").arg(tableName()));
                return true;
            case Place::table:
                fault(QStringLiteral("a row of %1 is not an object").arg(tableName()));
                return true;
            case Place::row:
                if (text)
                    rowValue(SqlValue(rowText(*text)));
                else if (value)
                    rowValue(std::move(*value));
                else
                    rowRefusal(QString::fromLatin1(refusal).arg(tableName(), *column_));
                return true;
            case Place::skipped:
                return true;
        }
        return true;
    }

    bool start(bool object, std::size_t size) {
        switch (place_) {
            case Place::document:
                if (depth_ == 1 && std::exchange(tablesNext_, false)) {
                    if (object) {
                        // The rows are read here; the document keeps an empty object in their place.
                        read_.tables.emplace();
                        place_ = Place::tables;
                        return document_.start_object(0) && document_.end_object();
                    }
                    read_.tables.reset();
                }
                if (depth_ == 1 && std::exchange(tombstonesNext_, false)) {
                    if (!object) {
                        read_.tombstones.emplace();
                        place_ = Place::tombstones;
                        return document_.start_array(0) && document_.end_array();
                    }
                    read_.tombstones.reset();
                }
                ++depth_;
                return object ? document_.start_object(size) : document_.start_array(size);
            case Place::tables:
                if (object) fault(QStringLiteral("tables.%1 is not an array").arg(tableName()));
                if (object) return skip(Place::tables);
                place_ = Place::table;
                return true;
            case Place::table:
                if (!object) {
                    fault(QStringLiteral("a row of %1 is not an object").arg(tableName()));
                    return skip(Place::table);
                }
                rowValues_.clear();
                rowIndex_.reset();
                rowColumns_ = 0;
                rowKeys_.clear();
                keyOrder_.clear();
                rising_ = 0;
                risingAsBefore_ = true;
                rowRefusals_.clear();
                place_ = Place::row;
                return true;
            case Place::row:
                rowRefusal(QStringLiteral("%1.%2 holds a value that is not a text, number or null")
                               .arg(tableName(), *column_));
                return skip(Place::row);
            case Place::skipped:
                ++skipped_;
                return true;
            case Place::tombstones:
                beginTombstone();
                place_ = Place::tombstone;
                return object ? tombstone_->start_object(size) : tombstone_->start_array(size);
            case Place::tombstone:
                ++tombstoneDepth_;
                return object ? tombstone_->start_object(size) : tombstone_->start_array(size);
        }
        return true;
    }

    bool end(bool object) {
        switch (place_) {
            case Place::document:
                --depth_;
                return object ? document_.end_object() : document_.end_array();
            case Place::tables:
                place_ = Place::document;
                return true;
            case Place::table:
                place_ = Place::tables;
                return true;
            case Place::row:
                endRow();
                lastKeyOrder_.swap(keyOrder_);
                lastRising_ = rising_;
                place_ = Place::table;
                return true;
            case Place::skipped:
                if (--skipped_ == 0) place_ = resume_;
                return true;
            case Place::tombstones:
                place_ = Place::document;
                return true;
            case Place::tombstone:
                if (!(object ? tombstone_->end_object() : tombstone_->end_array())) return false;
                if (--tombstoneDepth_ > 0) return true;
                place_ = Place::tombstones;
                return endTombstone();
        }
        return true;
    }

    void beginTombstone() {
        tombstoneJson_ = OrderedJson();
        tombstone_.emplace(tombstoneJson_);
        tombstoneDepth_ = 1;
    }
    // Only the first refusal counts, as reading them in order would stop there.
    bool endTombstone() {
        tombstone_.reset();
        TransferPayloadText::Tombstones& read = *read_.tombstones;
        if (!read.fault) {
            try {
                TransferTombstone tombstone = TransferTombstone::fromJson(tombstoneJson_);
                tombstone.originId = sharedText(tombstone.originId);
                read.tombstones.append(tombstone);
            } catch (const ShareMalformed& error) {
                read.fault = error.message();
            }
        }
        tombstoneJson_ = OrderedJson();
        return true;
    }

    // Each tombstone names a row of its own: its id laid beside the others costs no allocation of its own.
    QString sharedText(const QString& text) {
        char16_t* out = texts_.room(text.size());
        std::copy_n(text.utf16(), text.size(), out);
        return texts_.take(text.size());
    }

    bool skip(Place resume) {
        resume_ = resume;
        skipped_ = 1;
        place_ = Place::skipped;
        return true;
    }

    // Many columns hold one text in row after row (the sheet, the author, a style): the text the
    // column held last is shared instead of made again.
    const QString& rowText(std::string_view text) {
        auto& [bytes, last] = lastTexts_[column_];
        if (bytes != text || last.isNull()) {
            bytes = text;
            last = texts_.text(text);
        }
        return last;
    }

    // Rows mostly give their keys in the order of the row before, rising: a key where the row before
    // had it, after keys that were all where the row before had them, rises too, which is known
    // without comparing names.
    void noteKeyOrder() {
        const std::size_t position = keyOrder_.size();
        risingAsBefore_ = risingAsBefore_ && position < lastRising_ && lastKeyOrder_[position] == column_;
        if (risingAsBefore_ || (rising_ == position && (position == 0 || *keyOrder_.back() < *column_))) ++rising_;
        keyOrder_.push_back(column_);
    }

    // Where the row holds the key, or the end. Keys mostly come in order, each greater than the one
    // before, and such a key is new; only a row whose keys come out of order is indexed.
    RowValues::iterator heldValue() {
        if (!rowIndex_) {
            if (risingAsBefore_ || rowValues_.empty() || *rowValues_.back().first < *column_) return rowValues_.end();
            rowIndex_.emplace();
            for (std::size_t at = 0; at < rowValues_.size(); ++at) rowIndex_->emplace(rowValues_[at].first, at);
        }
        const auto found = rowIndex_->find(column_);
        return found == rowIndex_->end() ? rowValues_.end() : rowValues_.begin() + std::ptrdiff_t(found->second);
    }

    // A key is placed where it first appeared; its last value decides.
    void rowValue(SqlValue value) {
        bool first = true;
        if (const auto held = heldValue(); held != rowValues_.end()) {
            first = !held->second;
            held->second = std::move(value);
        } else {
            if (rowIndex_) rowIndex_->emplace(column_, rowValues_.size());
            rowValues_.emplace_back(column_, std::move(value));
        }
        if (!rowRefusals_.empty()) {
            const auto refused = std::find_if(rowRefusals_.begin(), rowRefusals_.end(),
                                              [&](const auto& entry) { return entry.first == column_; });
            if (refused != rowRefusals_.end()) {
                rowRefusals_.erase(refused);
                first = false;
            }
        }
        if (first) rowKeys_.push_back(column_);
    }
    void rowRefusal(QString message) {
        bool seen = false;
        if (const auto held = heldValue(); held != rowValues_.end()) {
            seen = held->second.has_value();
            held->second.reset();
        }
        const auto refused = std::find_if(rowRefusals_.begin(), rowRefusals_.end(),
                                          [&](const auto& entry) { return entry.first == column_; });
        if (refused != rowRefusals_.end()) {
            refused->second = std::move(message);
            seen = true;
        } else {
            rowRefusals_.emplace_back(column_, std::move(message));
        }
        if (!seen) rowKeys_.push_back(column_);
    }
    void endRow() {
        if (rowRefusals_.empty()) {
            read_.tables->tables[table_].rows.append(columnSets_.row(rowValues_));
            return;
        }
        for (const QString* key : rowKeys_)
            for (const auto& [column, message] : rowRefusals_)
                if (column == key) return fault(message);
    }

    TransferPayloadText& read_;
    DomBuilder document_;
    Place place_ = Place::document;
    Place resume_ = Place::document;
    int depth_ = 0;  // of the document's containers
    int skipped_ = 0;
    bool tablesNext_ = false;
    bool tablesSeen_ = false;
    bool tombstonesNext_ = false;
    qsizetype table_ = -1;
    ColumnNames columnNames_;
    std::map<const QString*, std::pair<std::string, QString>> lastTexts_;  // by column: its last text
    // Texts of the rows and tombstones.
    SharedTextBlocks texts_;
    ColumnSets columnSets_;
    const QString* column_ = nullptr;
    std::size_t rowColumns_ = 0;  // keys read so far in the row
    std::vector<const QString*> keyOrder_;      // the row's keys as given
    std::vector<const QString*> lastKeyOrder_;  // the row before's
    std::size_t rising_ = 0;                    // leading keys of the row, each greater than the one before
    std::size_t lastRising_ = 0;                // the same for the row before
    bool risingAsBefore_ = true;                // every key so far rises as the row before's did
    RowValues rowValues_;
    std::optional<std::map<const QString*, std::size_t>> rowIndex_;  // key to its place in rowValues_
    std::vector<const QString*> rowKeys_;
    std::vector<std::pair<const QString*, QString>> rowRefusals_;
    OrderedJson tombstoneJson_;
    std::optional<DomBuilder> tombstone_;  // builds tombstoneJson_
    int tombstoneDepth_ = 0;  // of the tombstone's containers
};

}  // namespace

std::optional<SqlValue> jsonScalar(const OrderedJson& value) {
    switch (value.type()) {
    case OrderedJson::value_t::null:
        return SqlValue(std::monostate());
    case OrderedJson::value_t::string:
        return SqlValue(fromUtf8(value.get<std::string>()));
    case OrderedJson::value_t::boolean:
        return SqlValue(qint64(value.get<bool>() ? 1 : 0));
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
        if (const auto number = integerValue(value)) return SqlValue(*number);
        return std::nullopt;
    case OrderedJson::value_t::number_float:
        return SqlValue(value.get<double>());
    default:
        return std::nullopt;
    }
}

const QStringList& syncedTableNames() {
    static const QStringList names{
        QStringLiteral("maps"),         QStringLiteral("sheets"),           QStringLiteral("nodes"),
        QStringLiteral("edges"),        QStringLiteral("named_styles"),     QStringLiteral("boundaries"),
        QStringLiteral("ai_contributions"), QStringLiteral("node_chat_messages"), QStringLiteral("map_chat_messages"),
    };
    return names;
}

OrderedJson ShareScope::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["mapOriginId"] = toUtf8(mapOriginId);
    json["sheetOriginIds"] = stringArray(sheetOriginIds);
    json["anchorOriginIds"] = stringArray(anchorOriginIds);
    json["ancestorOriginIds"] = stringArray(ancestorOriginIds);
    json["memberOriginIds"] = stringArray(memberOriginIds);
    json["whole"] = whole;
    return json;
}

ShareScope ShareScope::fromJson(const OrderedJson& json) {
    if (!json.is_object()) malformed(QStringLiteral("scope is not an object"));
    ShareScope scope;
    scope.mapOriginId = textOr(json, "mapOriginId", QString(), QStringLiteral("scope."));
    scope.sheetOriginIds = idList(json, "sheetOriginIds", true);
    scope.anchorOriginIds = idList(json, "anchorOriginIds", true);
    scope.ancestorOriginIds = idList(json, "ancestorOriginIds", false);
    scope.memberOriginIds = idList(json, "memberOriginIds", true);
    if (const OrderedJson* whole = present(json, "whole")) {
        if (!whole->is_boolean()) malformed(QStringLiteral("scope.whole is not a boolean"));
        scope.whole = whole->get<bool>();
    }
    return scope;
}

OrderedJson TransferTombstone::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["table"] = toUtf8(table);
    json["originId"] = toUtf8(originId);
    json["revAuthor"] = toUtf8(stamp.author);
    json["revCounter"] = stamp.counter;
    json["deletedAt"] = deletedAt.millisecondsSinceEpoch();
    return json;
}

TransferTombstone TransferTombstone::fromJson(const OrderedJson& json) {
    const QString where = QStringLiteral("a tombstone's ");
    if (!json.is_object()) malformed(QStringLiteral("a tombstone is not an object"));
    TransferTombstone tombstone;
    tombstone.table = requiredText(json, "table", where);
    tombstone.originId = requiredText(json, "originId", where);
    tombstone.stamp.author = requiredText(json, "revAuthor", where);
    if (const OrderedJson* counter = present(json, "revCounter"); counter && isOutOfRangeInteger(*counter))
        malformed(QStringLiteral("a tombstone has a counter above 2^53"));
    tombstone.stamp.counter = requiredInteger(json, "revCounter", where);
    requireExactCounter(tombstone.stamp.counter, QStringLiteral("a tombstone"));
    if (const OrderedJson* deletedAt = present(json, "deletedAt"); deletedAt && isOutOfRangeInteger(*deletedAt))
        malformed(QStringLiteral("a tombstone's deletedAt is outside the range of dates"));
    tombstone.deletedAt = millisecondsAsTime(requiredInteger(json, "deletedAt", where),
                                             QStringLiteral("a tombstone's deletedAt"));
    return tombstone;
}

const QList<CompactRow>* TransferPayload::rowsOf(const QString& table) const {
    for (const TransferTable& carried : tables)
        if (carried.name == table) return &carried.rows;
    return nullptr;
}

qsizetype TransferPayload::rowCount(const QString& table) const {
    const QList<CompactRow>* rows = rowsOf(table);
    return rows ? rows->size() : 0;
}

OrderedJson TransferPayload::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["schema"] = kTransferSchema;
    json["kind"] = toUtf8(kind);
    json["requires"] = OrderedJson::array({kCausalityCapability});
    OrderedJson app = OrderedJson::object();
    app["name"] = "tarnwell";
    app["version"] = toUtf8(appVersion);
    app["dbSchemaVersion"] = dbSchemaVersion;
    json["app"] = std::move(app);
    json["exportedAt"] = exportedAt.millisecondsSinceEpoch();
    json["senderParticipantId"] = toUtf8(senderParticipantId);
    json["context"] = context.toJson();
    json["since"] = since ? since->toJson() : OrderedJson(nullptr);
    json["scope"] = scope.toJson();
    OrderedJson counts = OrderedJson::object();
    OrderedJson tablesJson = OrderedJson::object();
    for (const TransferTable& table : tables) {
        counts[toUtf8(table.name)] = table.rows.size();
        OrderedJson rows = OrderedJson::array();
        for (const CompactRow& row : table.rows) {
            OrderedJson object = OrderedJson::object();
            for (auto column = row.cbegin(); column != row.cend(); ++column) object[toUtf8(column.key())] = valueJson(*column);
            rows.push_back(std::move(object));
        }
        tablesJson[toUtf8(table.name)] = std::move(rows);
    }
    json["counts"] = std::move(counts);
    json["tables"] = std::move(tablesJson);
    OrderedJson tombstonesJson = OrderedJson::array();
    for (const TransferTombstone& tombstone : tombstones) tombstonesJson.push_back(tombstone.toJson());
    json["tombstones"] = std::move(tombstonesJson);
    json["tombstoneHorizon"] = tombstoneHorizon ? OrderedJson(tombstoneHorizon->millisecondsSinceEpoch()) : OrderedJson(nullptr);
    json["notes"] = OrderedJson{{"embeddingOmitted", true}};
    return json;
}

TransferPayload TransferPayload::fromJson(OrderedJson json) {
    return readPayload(std::move(json), std::nullopt, std::nullopt, false);
}

TransferPayload TransferPayload::fromJson(TransferPayloadText text) {
    return readPayload(std::move(text.rest), std::move(text.tables), std::move(text.tombstones), text.tablesRepeated);
}

namespace {

TransferPayload readPayload(OrderedJson json, std::optional<TransferPayloadText::Tables> readTables,
                            std::optional<TransferPayloadText::Tombstones> readTombstones, bool tablesRepeated) {
    if (!json.is_object()) malformed(QStringLiteral("the payload is not an object"));
    const QString top;

    const OrderedJson* schemaValue = present(json, "schema");
    const auto schema = schemaValue ? integerValue(*schemaValue) : std::nullopt;
    if (!schema) {
        if (schemaValue && isOutOfRangeInteger(*schemaValue))
            throw ShareUnsupported(QStringLiteral("this file uses payload format %1; this build reads up to %2")
                                       .arg(fromUtf8(schemaValue->dump()))
                                       .arg(kTransferSchema));
        malformed(QStringLiteral("no wire-contract version"));
    }
    if (*schema > kTransferSchema)
        throw ShareUnsupported(
            QStringLiteral("this file uses payload format %1; this build reads up to %2").arg(*schema).arg(kTransferSchema));

    QStringList missing;
    for (const OrderedJson& capability : arrayOrEmpty(json, "requires", top)) {
        if (!capability.is_string()) malformed(QStringLiteral("requires holds a value that is not a string"));
        const QString name = fromUtf8(capability.get<std::string>());
        if (name != QLatin1String(kCausalityCapability)) missing << name;
    }
    if (!missing.isEmpty())
        throw ShareUnsupported(QStringLiteral("this file needs ") + missing.join(QStringLiteral(", ")) +
                               QStringLiteral(", which this version of the app does not implement"));

    const OrderedJson& app = objectOrEmpty(json, "app", top);
    TransferPayload payload;
    if (tablesRepeated) malformed(QStringLiteral("tables is given more than once"));
    objectOrEmpty(json, "tables", top);
    if (readTables) {
        for (const QString& fault : readTables->faults)
            if (!fault.isEmpty()) malformed(fault);
        payload.tables = std::move(readTables->tables);
    } else if (const auto tables = json.find("tables"); tables != json.end() && tables->is_object()) {
        ColumnNames columnNames;
        ColumnSets columnSets;
        RowValues values;
        for (auto&& [name, rowsJson] : tables->items()) {
            TransferTable table{fromUtf8(name), {}};
            if (!rowsJson.is_null() && !rowsJson.is_array())
                malformed(QStringLiteral("tables.%1 is not an array").arg(table.name));
            if (rowsJson.is_array()) {
                table.rows.reserve(qsizetype(rowsJson.size()));
                for (OrderedJson& rowJson : rowsJson) {
                    if (!rowJson.is_object()) malformed(QStringLiteral("a row of %1 is not an object").arg(table.name));
                    values.clear();
                    for (const auto& [column, value] : rowJson.items())
                        values.emplace_back(&columnNames.of(column), rowValue(value, table.name, column));
                    rowJson = nullptr;
                    table.rows << columnSets.row(values);
                }
            }
            payload.tables << std::move(table);
        }
    }

    for (const auto& [name, count] : objectOrEmpty(json, "counts", top).items()) {
        const auto stated = integerValue(count);
        if (!stated) continue;
        const QString table = fromUtf8(name);
        const qsizetype carried = payload.rowCount(table);
        if (*stated != carried)
            malformed(QStringLiteral("the file says %1 has %2 rows but carries %3").arg(table).arg(*stated).arg(carried));
    }

    payload.appVersion = textOr(app, "version", QString(), QStringLiteral("app."));
    if (const OrderedJson* version = present(app, "dbSchemaVersion")) {
        const auto number = integerValue(*version);
        if (!number) malformed(QStringLiteral("app.dbSchemaVersion is not an integer"));
        payload.dbSchemaVersion = *number;
    }
    payload.exportedAt = optionalTime(json, "exportedAt").value_or(Timestamp::fromMillisecondsSinceEpoch(0, true));
    payload.senderParticipantId = textOr(json, "senderParticipantId", QString(), top);
    payload.context = vectorFrom(json.value("context", OrderedJson()), QStringLiteral("context"));
    if (const OrderedJson* since = present(json, "since")) payload.since = vectorFrom(*since, QStringLiteral("since"));
    payload.kind = textOr(json, "kind", QString::fromLatin1(kSnapshotKind), top);
    const OrderedJson* scope = present(json, "scope");
    payload.scope = ShareScope::fromJson(scope ? *scope : OrderedJson::object());
    for (const OrderedJson& tombstone : arrayOrEmpty(json, "tombstones", top))
        payload.tombstones << TransferTombstone::fromJson(tombstone);
    if (readTombstones) {
        if (readTombstones->fault) malformed(*readTombstones->fault);
        payload.tombstones = std::move(readTombstones->tombstones);
    }
    payload.tombstoneHorizon = optionalTime(json, "tombstoneHorizon");
    return payload;
}

}  // namespace

namespace {

TransferPayloadText parseWithErrors(std::string_view text, int maxDepth) {
    TransferPayloadText read;
    PayloadEvents events(read);
    parseJsonEvents(text, maxDepth, events);
    return read;
}

// Hands a reader's events, a block at a time, from the thread that reads the text to the thread
// that builds what it says, so that the two go on side by side. The handler is told every event in
// order, as the reader would tell it; where it stops (or throws), the reader is stopped at its next
// event.
template <class Sax>
class EventRelay {
public:
    // Every block is made here, on the handler's thread, which frees them: blocks the reader made
    // would stay with its thread's heap, and each read would leave more of them behind.
    explicit EventRelay(Sax& sax) : sax_(sax), spare_(kBlocksAhead + 1) {
        filling_.bytes.resize(kBlockRoom);
        for (Block& block : spare_) block.bytes.resize(kBlockRoom);
    }
    EventRelay(const EventRelay&) = delete;
    EventRelay& operator=(const EventRelay&) = delete;

    // For the reader.
    bool null() { return put(Event::null); }
    bool boolean(bool value) { return put(value ? Event::yes : Event::no); }
    bool number_integer(std::int64_t value) { return put(Event::integer, value); }
    bool number_unsigned(std::uint64_t value) { return put(Event::unsignedInteger, value); }
    bool number_float(double value, const std::string& text) { return put(Event::real, value, text); }
    bool string(std::string_view text) { return put(Event::string, 0, text); }
    bool key(std::string_view text) { return put(Event::key, 0, text); }
    bool start_object(std::size_t size) { return put(Event::startObject, size); }
    bool start_array(std::size_t size) { return put(Event::startArray, size); }
    bool end_object() { return put(Event::endObject); }
    bool end_array() { return put(Event::endArray); }
    // No more events come; those not handed over yet are wanted only when the whole text was read.
    void end(bool whole) {
        if (whole) hand();
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // For the handler's thread: tells the handler every event until the reader ends, and whether
    // it took them all. However it returns, the reader stops at its next event.
    bool handle() {
        struct Stop {
            EventRelay& relay;
            ~Stop() { relay.stop(); }
        } stop{*this};
        Block block;
        std::string real;  // the text of the last real number
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (!block.bytes.empty()) {
                    block.used = 0;
                    spare_.push_back(std::move(block));
                }
                changed_.wait(lock, [&] { return !queued_.empty() || ended_; });
                if (queued_.empty()) return true;
                block = std::move(queued_.front());
                queued_.pop_front();
                changed_.notify_all();
            }
            if (!replay(block, real)) return false;
        }
    }

private:
    enum class Event : char {
        null,
        yes,
        no,
        integer,
        unsignedInteger,
        real,
        string,
        key,
        startObject,
        startArray,
        endObject,
        endArray
    };
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    static constexpr std::size_t kBlockRoom = kBlockBytes + kBlockBytes / 4;
    static constexpr std::size_t kBlocksAhead = 8;

    // Events as bytes: the kind, then the number, then the text's length and bytes, where it has them.
    struct Block {
        std::string bytes;  // its room, written up to `used`
        std::size_t used = 0;
    };

    template <class Number = std::size_t>
    bool put(Event event, Number number = 0, std::optional<std::string_view> text = std::nullopt) {
        const std::size_t size = text ? text->size() : 0;
        const std::size_t needed = 1 + sizeof number + sizeof size + size;
        if (filling_.used + needed > filling_.bytes.size())
            filling_.bytes.resize(std::max(2 * filling_.bytes.size(), filling_.used + needed));
        char* out = filling_.bytes.data() + filling_.used;
        *out++ = char(event);
        if (event == Event::integer || event == Event::unsignedInteger || event == Event::real ||
            event == Event::startObject || event == Event::startArray) {
            std::memcpy(out, &number, sizeof number);
            out += sizeof number;
        }
        if (text) {
            std::memcpy(out, &size, sizeof size);
            out += sizeof size;
            std::memcpy(out, text->data(), size);
            out += size;
        }
        filling_.used = std::size_t(out - filling_.bytes.data());
        if (filling_.used >= kBlockBytes) hand();
        return !stopped_.load(std::memory_order_relaxed);
    }

    // Queues the block being filled and takes an empty one, waiting while the handler is behind.
    void hand() {
        if (filling_.used == 0) return;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.size() < kBlocksAhead || stopped_; });
        if (stopped_) {
            filling_.used = 0;
            return;
        }
        queued_.push_back(std::move(filling_));
        filling_ = Block();
        if (!spare_.empty()) {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        }
        changed_.notify_all();
        lock.unlock();
        if (filling_.bytes.empty()) filling_.bytes.resize(kBlockRoom);
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    bool replay(const Block& block, std::string& real) {
        const char* at = block.bytes.data();
        const char* const end = at + block.used;
        const auto take = [&](auto& value) {
            std::memcpy(&value, at, sizeof value);
            at += sizeof value;
        };
        // Handed on where it lies in the block.
        const auto takeText = [&] {
            std::size_t size = 0;
            take(size);
            const std::string_view text(at, size);
            at += size;
            return text;
        };
        while (at != end) {
            const auto event = Event(*at++);
            bool going = true;
            switch (event) {
                case Event::null:
                    going = sax_.null();
                    break;
                case Event::yes:
                    going = sax_.boolean(true);
                    break;
                case Event::no:
                    going = sax_.boolean(false);
                    break;
                case Event::integer: {
                    std::int64_t value = 0;
                    take(value);
                    going = sax_.number_integer(value);
                    break;
                }
                case Event::unsignedInteger: {
                    std::uint64_t value = 0;
                    take(value);
                    going = sax_.number_unsigned(value);
                    break;
                }
                case Event::real: {
                    double value = 0;
                    take(value);
                    real.assign(takeText());
                    going = sax_.number_float(value, real);
                    break;
                }
                case Event::string:
                    going = sax_.string(takeText());
                    break;
                case Event::key:
                    going = sax_.key(takeText());
                    break;
                case Event::startObject:
                case Event::startArray: {
                    std::size_t size = 0;
                    take(size);
                    going = event == Event::startObject ? sax_.start_object(size) : sax_.start_array(size);
                    break;
                }
                case Event::endObject:
                    going = sax_.end_object();
                    break;
                case Event::endArray:
                    going = sax_.end_array();
                    break;
            }
            if (!going) return false;
        }
        return true;
    }

    Sax& sax_;
    Block filling_;  // the reader's
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> queued_;
    std::vector<Block> spare_;           // emptied blocks, which keep their room
    bool ended_ = false;                 // no more blocks come
    std::atomic<bool> stopped_ = false;  // the handler takes no more
};

// Gives the whole pages between `from` (on a page boundary already, or the buffer's start) and
// `to` back to the system; they read as zeros after. Returns where the next release starts.
char* releasePages(char* from, char* to) {
    static const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (std::uintptr_t(from) + page - 1) / page * page;
    const std::uintptr_t end = std::uintptr_t(to) / page * page;
    if (end <= begin) return from;
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    return reinterpret_cast<char*>(end);
}

}  // namespace

TransferPayloadText TransferPayloadText::parse(QByteArray& text, const std::function<bool()>& more, int maxDepth,
                                               const std::function<QByteArray()>& again) {
    {
        // The buffer is this text's alone, so no one else reads the pages given back.
        char* const start = text.data();
        char* released = start;
        TransferPayloadText read;
        PayloadEvents events(read);
        const auto readBehind = [&](const char* upTo) { released = releasePages(released, start + (upTo - start)); };
        const auto grow = [&](const char*& end) {
            if (!more()) return false;
            end = start + text.size();
            return true;
        };
        // Rows take about as long to build as their text takes to read: the text is read on a thread
        // of its own, and the rows are built here, where they are let go later, as they come.
        EventRelay relay(events);
        bool whole = false;
        std::exception_ptr readFailure;
        std::thread reading([&] {
            try {
                whole = readJsonQuickly(std::string_view(start, std::size_t(text.size())), maxDepth, relay, readBehind,
                                        grow);
            } catch (...) {
                readFailure = std::current_exception();
            }
            relay.end(whole);
        });
        bool handled = false;
        try {
            handled = relay.handle();
        } catch (...) {
            reading.join();
            throw;
        }
        reading.join();
        // The reader's failure comes after every event it gave; a handler that stopped before it
        // never saw it.
        if (readFailure && handled) std::rethrow_exception(readFailure);
        if (whole && handled) return read;
    }
    text = QByteArray();
    const QByteArray whole = again();
    return parseWithErrors(std::string_view(whole.constData(), std::size_t(whole.size())), maxDepth);
}

}  // namespace tarnwell
