/*
 * Stores query rows as two-word values laid side by side in reference-counted blocks, with one
 * sorted list of column names shared by many rows. queryCompactRows() reads each result row into
 * the staging list of a CompactRowMaker, which then packs it into the block being filled for that
 * list of names. Rows point into their block and keep it alive, so a block never moves and is
 * freed with its last holder. Lookups are binary searches and comparisons go by position, so both
 * depend on the names being sorted.
 */
#include "app/db/compact_row.h"

#include "app/core/utf8_text.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

namespace {

// Handed out by reference for a column a row lacks, so it has to outlive every call.
const CompactValue kNull;

// The most values one block of a list of names holds, unless a single row needs more.
constexpr qsizetype kBlockValues = 2048;

// Where the data lies from its header, and how much of it, as one word; none when either is too
// large for its half.
template <class DataPointer>
std::optional<quint64> placeInHeader(DataPointer& data) {
    // The offset is in bytes but the size in elements. Five UTF-16 units starting 16 bytes past
    // the header give 0x0000000500000010. A negative distance would wrap to a huge number and be
    // refused below.
    const auto offset = quint64(reinterpret_cast<const char*>(data.data()) - reinterpret_cast<const char*>(data.d_ptr()));
    const auto size = quint64(data.size);
    if (offset > 0xffffffffu || size > 0xffffffffu) return std::nullopt;
    return offset | (size << 32);
}

}  // namespace

// Packs the value into two words, with the kind in the low three bits of head_. NULL leaves both
// words 0, which operator== relies on. Text and bytes share the source's data instead of copying
// it.
CompactValue::CompactValue(const SqlValue& value) {
    const auto withData = [&](const auto& data, Kind inHeader, Kind raw) {
        // Read only: neither type reads its header through a const object.
        auto& pointer = const_cast<std::remove_cvref_t<decltype(data)>&>(data).data_ptr();
        // Without a header there is no count to raise: like the source, this value only points at
        // the data, which must outlive it. Five units of raw text give head_ = (5 << 3) | 5 = 45.
        if (!pointer.d_ptr()) {
            head_ = (quintptr(pointer.size) << 3) | quintptr(raw);
            body_ = quint64(reinterpret_cast<quintptr>(pointer.data()));
            return true;
        }
        const auto place = placeInHeader(pointer);
        if (!place) return false;
        // Header addresses are multiples of more than 7, so their low three bits are free for the
        // kind.
        static_assert(alignof(QArrayData) > kKindBits);
        // Makes this value one more owner of the data; release() gives the count back. While it is
        // held, a QString sharing the data copies it before changing it.
        pointer.d_ptr()->ref();
        head_ = reinterpret_cast<quintptr>(pointer.d_ptr()) | quintptr(inHeader);
        body_ = *place;
        return true;
    };
    switch (value.index()) {
        case 0:
            return;
        case 1:
            head_ = quintptr(Kind::integer);
            body_ = quint64(std::get<qint64>(value));
            return;
        case 2:
            head_ = quintptr(Kind::real);
            body_ = std::bit_cast<quint64>(std::get<double>(value));
            return;
        case 3:
            if (withData(std::get<QString>(value), Kind::text, Kind::rawText)) return;
            break;
        case 4:
            if (withData(std::get<QByteArray>(value), Kind::bytes, Kind::rawBytes)) return;
            break;
    }
    // Data too far into its header or too large for a half word: held in a value of its own.
    head_ = reinterpret_cast<quintptr>(new SqlValue(value)) | quintptr(Kind::boxed);
}

// Called once both words have been copied from another value, to make the copy an owner in its own
// right. Numbers, NULL and raw data need nothing.
void CompactValue::hold() const {
    switch (kind()) {
        case Kind::text:
        case Kind::bytes:
            header()->ref();
            break;
        case Kind::boxed:
            // A copy of a boxed value boxes a copy: the box has one owner.
            const_cast<CompactValue*>(this)->head_ =
                reinterpret_cast<quintptr>(new SqlValue(boxed())) |
                quintptr(Kind::boxed);
            break;
        default:
            break;
    }
}

// For text and bytes, a temporary data pointer takes over this value's count without adding one,
// and its destructor drops it. The null address and size 0 suffice because characters need no
// destruction. head_ is left as it was, so this may run only once for a value.
void CompactValue::release() {
    switch (kind()) {
        case Kind::text:
            // Freed as the texts it lies in free it, when this was the last of them.
            QString::DataPointer(static_cast<QTypedArrayData<char16_t>*>(header()), nullptr, 0);
            break;
        case Kind::bytes:
            QByteArray::DataPointer(static_cast<QTypedArrayData<char>*>(header()), nullptr, 0);
            break;
        case Kind::boxed:
            delete reinterpret_cast<SqlValue*>(head_ & ~kKindBits);
            break;
        default:
            break;
    }
}

bool CompactValue::isText() const {
    return kind() == Kind::text || kind() == Kind::rawText ||
           (kind() == Kind::boxed && std::holds_alternative<QString>(boxed()));
}

// The view borrows the data and is good only while this value, or another owner, holds it.
QStringView CompactValue::textView() const {
    if (kind() == Kind::boxed) return std::get<QString>(boxed());
    if (kind() == Kind::rawText) return {reinterpret_cast<const char16_t*>(quintptr(body_)), qsizetype(head_ >> 3)};
    // The offset counts bytes, so it is added to a char pointer before the cast to UTF-16 units.
    return {reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(header()) + (body_ & 0xffffffffu)),
            qsizetype(body_ >> 32)};
}

SqlValue CompactValue::toSqlValue() const {
    // Raises the count as well as finding the address: the QString or QByteArray built from the
    // header takes over that count and drops it when it goes.
    const auto data = [&]() -> char* {
        header()->ref();
        return reinterpret_cast<char*>(header()) + (body_ & 0xffffffffu);
    };
    switch (kind()) {
        case Kind::null:
            return {};
        case Kind::integer:
            return qint64(body_);
        case Kind::real:
            return std::bit_cast<double>(body_);
        case Kind::text:
            return QString(QString::DataPointer(static_cast<QTypedArrayData<char16_t>*>(header()),
                                                reinterpret_cast<char16_t*>(data()), qsizetype(body_ >> 32)));
        case Kind::bytes:
            return QByteArray(QByteArray::DataPointer(static_cast<QTypedArrayData<char>*>(header()), data(),
                                                      qsizetype(body_ >> 32)));
        case Kind::rawText:
            return QString(QString::DataPointer(nullptr, reinterpret_cast<char16_t*>(quintptr(body_)), qsizetype(head_ >> 3)));
        case Kind::rawBytes:
            return QByteArray(QByteArray::DataPointer(nullptr, reinterpret_cast<char*>(quintptr(body_)), qsizetype(head_ >> 3)));
        case Kind::boxed:
            return boxed();
    }
    return {};
}

// The stored words cannot decide every case: 0.0 equals -0.0 with different bits, equal bytes may
// lie at different addresses, and a boxed text may equal an unboxed one. Such kinds are compared
// as SqlValues and texts by content.
bool operator==(const CompactValue& a, const CompactValue& b) {
    using Kind = CompactValue::Kind;
    const Kind left = a.kind();
    const Kind right = b.kind();
    if (left == Kind::boxed || right == Kind::boxed || left == Kind::real || right == Kind::real ||
        left == Kind::bytes || right == Kind::bytes || left == Kind::rawBytes || right == Kind::rawBytes)
        return a.toSqlValue() == b.toSqlValue();
    if (a.isText() || b.isText()) return a.isText() && b.isText() && a.textView() == b.textView();
    // Only NULL and integers get here. The kinds must match too, since NULL and the integer 0 both
    // have a body_ of 0.
    return left == right && a.body_ == b.body_;
}

// One allocation holds the block and room for its values right behind it; the assertion keeps
// those aligned. The values are raw memory until add() constructs them. The caller owns the first
// hold, as ref starts at 1.
CompactRow::Block* CompactRow::Block::make(Columns columns, qsizetype room) {
    static_assert(sizeof(Block) % alignof(CompactValue) == 0);
    void* memory = ::operator new(sizeof(Block) + std::size_t(room) * sizeof(CompactValue));
    Block* block = new (memory) Block;
    block->room = room;
    block->columns = std::move(columns);
    return block;
}

// The caller must have checked that made + count stays within room. The count rises only after
// construction, so destroy() touches no raw memory.
CompactValue* CompactRow::Block::add(qsizetype count) {
    CompactValue* first = values() + made;
    std::uninitialized_value_construct_n(first, count);
    made += count;
    return first;
}

// The values go first, while made can still be read. The memory came from plain operator new, so
// it is given back the same way after the destructor.
void CompactRow::Block::destroy(Block* block) {
    std::destroy_n(block->values(), block->made);
    block->~Block();
    ::operator delete(block);
}

// Adds a hold for the row; the caller's own hold is untouched.
CompactRow::CompactRow(Block* block, CompactValue* values) : block_(block), values_(values) { block_->hold(); }

CompactRow::CompactRow(Columns columns, const QList<SqlValue>& values) {
    Q_ASSERT(columns ? columns->size() == values.size() : values.isEmpty());
    if (!columns) return;
    // The hold that make() starts with becomes this row's, so none is added.
    block_ = Block::make(std::move(columns), values.size());
    values_ = block_->add(values.size());
    for (qsizetype at = 0; at < values.size(); ++at) values_[at] = CompactValue(values[at]);
}

CompactRow::CompactRow(const SqlRow& row) : CompactRow(std::make_shared<const QStringList>(row.keys()), row.values()) {}

CompactRow::CompactRow(const SqlRow& row, Columns& shared) {
    // Equal sizes are checked first, which keeps the index into the shared names in range in the
    // loop below.
    bool same = shared && shared->size() == row.size();
    qsizetype at = 0;
    for (auto column = row.cbegin(); same && column != row.cend(); ++column) same = column.key() == (*shared)[at++];
    if (!same) shared = std::make_shared<const QStringList>(row.keys());
    *this = CompactRow(shared, row.values());
}

qsizetype CompactRow::indexOf(const QString& column) const {
    if (!block_) return -1;
    const QStringList& names = *block_->columns;
    const auto found = std::lower_bound(names.cbegin(), names.cend(), column);
    return found != names.cend() && *found == column ? found - names.cbegin() : -1;
}

SqlValue CompactRow::value(const QString& column) const {
    const qsizetype at = indexOf(column);
    return at < 0 ? SqlValue() : values_[at].toSqlValue();
}

// Replaces a value in place only if this row is the block's sole holder. A CompactRowMaker filling
// the block counts as a holder too. Otherwise the values are copied to a new block, so other rows
// keep theirs.
void CompactRow::insert(const QString& column, const SqlValue& value) {
    const qsizetype at = indexOf(column);
    // A block no other row holds is this row's to change.
    if (at >= 0 && block_->ref.load(std::memory_order_acquire) == 1) {
        values_[at] = CompactValue(value);
        return;
    }
    QStringList names = block_ ? *block_->columns : QStringList();
    // Only a view into the current block, so the values are copied out before the assignments
    // below can free it.
    const Values held = values();
    QList<SqlValue> changed(held.begin(), held.end());
    if (at >= 0) {
        changed[at] = value;
        *this = CompactRow(block_->columns, changed);
        return;
    }
    // Keeps the names sorted for indexOf(): adding b to a, c gives place 1, and the value goes to
    // the same place.
    const qsizetype place = std::lower_bound(names.cbegin(), names.cend(), column) - names.cbegin();
    names.insert(place, column);
    changed.insert(place, value);
    *this = CompactRow(std::make_shared<const QStringList>(std::move(names)), changed);
}

qsizetype CompactRowArguments::textUnits() const {
    qsizetype units = 0;
    for (qsizetype at = 0; at < values_.size(); ++at)
        if (values_.compact(at).isText()) units += values_.compact(at).textView().size();
    return units;
}

// Texts are bound as views, without building a QString. The arguments do not hold the row's block,
// so the row must outlive them unchanged.
void CompactRowArguments::bindTo(ArgumentBinder& binder) const {
    for (qsizetype at = 0; at < values_.size(); ++at) {
        const CompactValue& value = values_.compact(at);
        if (value.isText())
            binder.bind(value.textView());
        else
            binder.bind(value.toSqlValue());
    }
}

// Drops only the maker's holds; rows already taken keep their blocks alive.
CompactRowMaker::~CompactRowMaker() {
    for (const auto& [names, block] : filling_) CompactRow::Block::release(block);
}

SqlValue* CompactRowMaker::room(const CompactRow::Columns& columns) {
    if (staging_ != columns) staging_ = columns;
    const qsizetype count = columns->size();
    if (staged_.size() != count) staged_.resize(count);
    return staged_.data();
}

CompactRow CompactRowMaker::take() {
    // Each entry's block holds its names, so the address used as key cannot pass to another list.
    // Map entries stay put when others are added, so last_ remains valid.
    const CompactRow::Columns& columns = staging_;
    const qsizetype count = columns->size();
    // Rows mostly name the columns of the row before.
    if (!last_ || !*last_ || (*last_)->columns.get() != columns.get()) last_ = &filling_[columns.get()];
    CompactRow::Block*& held = *last_;
    if (!held || held->made + count > held->room) {
        // Blocks grow as their list of names proves common, so that a list a few rows name holds
        // little room they never fill.
        const qsizetype rows = held ? 2 * (held->room / std::max<qsizetype>(count, 1)) : 4;
        // With three columns the blocks hold 12, 24, 48 and so on up to 1536 values, then 2048. A
        // row of 3000 columns gets a block of 3000 for itself.
        const qsizetype room = std::max(count, std::min(rows * count, kBlockValues));
        CompactRow::Block* block = CompactRow::Block::make(columns, room);
        CompactRow::Block::release(held);
        held = block;
    }
    CompactValue* out = held->add(count);
    for (qsizetype at = 0; at < count; ++at) {
        out[at] = CompactValue(staged_[at]);
        // Lets go of the staged value's share of its data and leaves NULL for the next row.
        staged_[at] = SqlValue();
    }
    return CompactRow(held, out);
}

// The place is kept for as long as rows bring the same list object; an equal list at another
// address only costs a new search. The result refers into the row's block, or to kNull.
const CompactValue& CompactColumn::compact(const CompactRow& row) {
    const CompactRow::Columns& names = row.columns();
    if (!columns_ || names != columns_) {
        columns_ = names;
        at_ = row.indexOf(name_);
    }
    return at_ < 0 ? kNull : row.values_[at_];
}

SqlRow CompactRow::toSqlRow() const {
    SqlRow row;
    // The names are sorted, so each belongs at the end and the hint spares a search.
    for (qsizetype at = 0; at < size(); ++at) row.insert(row.cend(), (*columns())[at], values_[at].toSqlValue());
    return row;
}

bool operator==(const CompactRow& a, const CompactRow& b) {
    if (a.size() != b.size()) return false;
    if (!std::equal(a.values_, a.values_ + a.size(), b.values_)) return false;
    if (a.columns() == b.columns()) return true;
    // Two rows without columns are equal even if only one has a block. Otherwise equal names in
    // separate lists still match.
    return a.size() == 0 || (a.columns() && b.columns() && *a.columns() == *b.columns());
}

QList<CompactRow> queryCompactRows(SqliteConnection& connection, const QString& sql, const SqlArguments& arguments) {
    struct Collect final : ResultReader {
        CompactRow::Columns columns;
        QList<int> resultColumnOf;  // by position in columns
        QList<CompactRow> rows;
        CompactRowMaker maker;
        void begin(const QStringList& names) override {
            QList<int> order(names.size());
            std::iota(order.begin(), order.end(), 0);
            // Stable, so repeated names stay in result order and the last one wins below. For
            // columns b, a, b the order is 1, 0, 2, the names become a, b and resultColumnOf
            // becomes 1, 2.
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return names[a] < names[b]; });
            QStringList sorted;
            for (const int column : order) {
                if (!sorted.isEmpty() && sorted.last() == names[column]) {
                    resultColumnOf.last() = column;
                    continue;
                }
                sorted << names[column];
                resultColumnOf << column;
            }
            columns = std::make_shared<const QStringList>(std::move(sorted));
        }
        void read(const ResultRow& row) override {
            const qsizetype count = resultColumnOf.size();
            if (lastTexts.empty()) lastTexts.resize(std::size_t(count));
            // Filled in place: appending one value after another costs more than reading most of them.
            const CompactValue* const before = rows.isEmpty() ? nullptr : rows.last().values().data();
            SqlValue* const out = maker.room(columns);
            for (qsizetype at = 0; at < count; ++at) {
                const ResultCell cell = row.cell(resultColumnOf[at]);
                if (cell.type != ResultCell::Type::text) {
                    out[at] = cell.value();
                    continue;
                }
                // Many columns hold one text in row after row (the map, the sheet, the author): the
                // row before's is shared instead of read again.
                std::string& last = lastTexts[std::size_t(at)];
                const std::string_view bytes(cell.bytes.data(), std::size_t(cell.bytes.size()));
                // The last test matters after a gap: for "x", NULL, "x" the remembered bytes match
                // in the third row, but the row before holds NULL there, so the text is read anew.
                if (before && last == bytes && before[at].isText()) {
                    out[at] = before[at].toSqlValue();
                    continue;
                }
                last.assign(bytes);
                out[at] = fromUtf8(cell.bytes);
            }
            rows.append(maker.take());
        }
        std::vector<std::string> lastTexts;  // by position in columns: the last text read there
    } collect;
    connection.queryInto(sql, arguments, collect);
    // A member is not moved from implicitly, so without std::move the list would be copied. The
    // maker then drops its holds and the rows keep the blocks.
    return std::move(collect.rows);
}

}  // namespace tarnwell
