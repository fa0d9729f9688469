#include "app/chat/chat_prompt.h"

#include "app/chat/chat_messages.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/token_estimate.h"
#include "app/model/reserved_attributes.h"
#include "app/settings/provider_presets.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

namespace tarnwell {
namespace {

QString quotedText(const QString& text) { return u'"' + text + u'"'; }

// The white space of \s in an expression without Unicode properties.
bool isAsciiSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// `<br\s*/?>`, `</p>` or `</div>` in any case at `at` (a '<'): the index past it, or -1.
qsizetype breakTagEnd(QStringView text, qsizetype at) {
    const qsizetype n = text.size();
    const auto letter = [&](qsizetype k, char16_t lower) { return k < n && (text[k].unicode() | 0x20) == lower; };
    const auto is = [&](qsizetype k, char16_t c) { return k < n && text[k].unicode() == c; };
    if (letter(at + 1, u'b') && letter(at + 2, u'r')) {
        qsizetype k = at + 3;
        while (k < n && isAsciiSpace(text[k].unicode())) ++k;
        if (is(k, u'/')) ++k;
        return is(k, u'>') ? k + 1 : -1;
    }
    if (!is(at + 1, u'/')) return -1;
    if (letter(at + 2, u'p') && is(at + 3, u'>')) return at + 4;
    if (letter(at + 2, u'd') && letter(at + 3, u'i') && letter(at + 4, u'v') && is(at + 5, u'>')) return at + 6;
    return -1;
}

// Appends to a string through its buffer, grown in large steps: the outline writes several short
// pieces for each node, and an append call for each cost more than the copying. The string holds
// what was written once the writer goes; nothing else may append to it meanwhile.
class PromptWriter {
public:
    // `expected`: about how much will be written, so that the buffer rarely grows.
    explicit PromptWriter(QString& out, qsizetype expected = 0) : out_(out), end_(out.size()) { grow(end_ + expected); }
    ~PromptWriter() { out_.truncate(end_); }
    PromptWriter(const PromptWriter&) = delete;
    PromptWriter& operator=(const PromptWriter&) = delete;

    // A run of blanks, as a piece.
    struct Blanks {
        int width;
    };

    // Pieces one after another (text, characters, runs of blanks), with one check for room.
    template <typename... Pieces>
    [[gnu::always_inline]] void add(const Pieces&... pieces) {
        QChar* at = room((length(pieces) + ...));
        ((at = put(at, pieces)), ...);
    }
    // Space for `count` characters at the end, to be written before anything else is added.
    [[gnu::always_inline]] QChar* room(qsizetype count) {
        if (end_ + count > limit_) grow(std::max(end_ + count, limit_ * 2 + 256));
        QChar* at = buffer_ + end_;
        end_ += count;
        return at;
    }
    qsizetype size() const { return end_; }
    void truncate(qsizetype size) { end_ = size; }
    // Drops the trailing white space written since `start`.
    void trimEndTo(qsizetype start) {
        while (end_ > start && buffer_[end_ - 1].isSpace()) --end_;
    }
    // Scratch space for a piece that is joined before it is added.
    QString& scratch() { return scratch_; }

private:
    // Pieces are copied in whole words: a copy call for each cost more than the copying. Blanks
    // go sixteen at a time and may run past their piece, only into this slack, which the next
    // piece or the end overwrites.
    static constexpr qsizetype kSlack = 16;

    static qsizetype length(QStringView text) { return text.size(); }
    template <qsizetype N>
    static constexpr qsizetype length(const char16_t (&)[N]) {
        return N - 1;
    }
    static constexpr qsizetype length(QChar) { return 1; }
    static qsizetype length(Blanks blanks) { return blanks.width; }

    // The last word overlaps the one before, so that no word reads past the text.
    [[gnu::always_inline]] static QChar* put(QChar* at, QStringView text) {
        const qsizetype n = text.size();
        const QChar* from = text.data();
        if (n > 32) {
            std::copy(from, from + n, at);
        } else if (n >= 8) {
            for (qsizetype i = 0; i + 8 < n; i += 8) std::memcpy(at + i, from + i, 16);
            std::memcpy(at + n - 8, from + n - 8, 16);
        } else if (n >= 4) {
            std::memcpy(at, from, 8);
            std::memcpy(at + n - 4, from + n - 4, 8);
        } else if (n >= 2) {
            std::memcpy(at, from, 4);
            std::memcpy(at + n - 2, from + n - 2, 4);
        } else if (n == 1) {
            *at = *from;
        }
        return at + n;
    }
    template <qsizetype N>
    [[gnu::always_inline]] static QChar* put(QChar* at, const char16_t (&text)[N]) {
        return put(at, QStringView(text, N - 1));
    }
    static QChar* put(QChar* at, QChar c) {
        *at = c;
        return at + 1;
    }
    // Most indents are no wider than the first store.
    [[gnu::always_inline]] static QChar* put(QChar* at, Blanks blanks) {
        static constexpr char16_t sixteen[16] = {u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ',
                                                 u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' '};
        std::memcpy(static_cast<void*>(at), sixteen, sizeof sixteen);
        for (int i = 16; i < blanks.width; i += 8) std::memcpy(static_cast<void*>(at + i), sixteen, 16);
        return at + blanks.width;
    }

    void grow(qsizetype size) {
        if (size + kSlack > out_.size()) out_.resize(size + kSlack);
        buffer_ = out_.data();
        limit_ = out_.size() - kSlack;
    }

    QString& out_;
    qsizetype end_;
    qsizetype limit_ = 0;
    QChar* buffer_ = nullptr;
    QString scratch_;
};

// A piece written straight into the prompt as clipPromptText has it: white space runs folded to
// one blank, trimmed, cut to 220 characters and "…".
class ClippedPiece {
public:
    // `most`: the most characters written before the piece ends.
    ClippedPiece(PromptWriter& out, qsizetype most)
        : out_(out), start_(out.size()), first_(out.room(most)), end_(first_) {}

    // Every blank written is a folded run, so a run already written is seen here.
    void blank() {
        if (end_ != first_ && end_[-1] != u' ') *end_++ = u' ';
    }
    void put(QChar c) { *end_++ = c; }
    // Copies the characters at `from` up to the first of eight that needs a look of its own:
    // white space other than one blank after a character, a character outside ASCII, a tag's or
    // an entity's start. Returns how many were copied. Most text is words between single blanks,
    // which a character at a time cost several times as much. All eight are written: the piece
    // never runs ahead of the text it is read from, whose eight characters are still to come.
    [[gnu::always_inline]] int putPlain(const char16_t* from) {
        // The bytes below are read as one number, first character lowest.
        if constexpr (std::endian::native != std::endian::little) return 0;
        using Lanes = short __attribute__((vector_size(16)));
        using Bytes = signed char __attribute__((vector_size(8)));
        const auto bitsOf = [](Bytes bytes) {
            quint64 bits;
            std::memcpy(&bits, &bytes, sizeof bits);
            return bits;
        };
        Lanes text;
        std::memcpy(&text, from, sizeof text);
        // A byte a character, all ones where the character has the property; a character outside
        // ASCII is either above 0x7F or, read as signed, below the blank. The characters compared
        // with are lane-typed: clang crashes on a vector compared with a char16_t.
        const quint64 blanks = bitsOf(__builtin_convertvector(text == short(u' '), Bytes));
        const quint64 after = end_ == first_ || end_[-1] == u' ' ? 0xFF : 0;
        const Lanes special = (text < 0x20) | (text > 0x7F) | (text == short(u'<')) | (text == short(u'&'));
        const quint64 look = bitsOf(__builtin_convertvector(special, Bytes)) | (blanks & ((blanks << 8) | after));
        std::memcpy(static_cast<void*>(end_), &text, sizeof text);
        const int plain = look ? std::countr_zero(look) / 8 : 8;
        end_ += plain;
        return plain;
    }
    void end() {
        if (end_ != first_ && end_[-1] == u' ') --end_;
        const qsizetype written = end_ - first_;
        out_.truncate(start_ + std::min<qsizetype>(written, 220));
        if (written > 220) out_.add(QChar(0x2026));
    }
    // Drops the piece for `text`, already clipped.
    void replace(const QString& text) {
        out_.truncate(start_);
        out_.add(text);
    }

private:
    PromptWriter& out_;
    qsizetype start_;
    QChar* first_;
    QChar* end_;
};

// As add(clipPromptText(text)) without its copies.
void addClipped(PromptWriter& out, QStringView text) {
    const char16_t* const from = text.utf16();
    const qsizetype n = text.size();
    ClippedPiece piece(out, n);
    for (qsizetype i = 0; i < n;) {
        if (n - i >= 8) {
            const int plain = piece.putPlain(from + i);
            i += plain;
            if (plain == 8) continue;
        }
        const char16_t c = from[i++];
        if (c <= u' ' && isAsciiSpace(c))
            piece.blank();
        else if (c >= 0x80 && QChar::isSpace(c))
            return piece.replace(clipPromptText(text.toString()));
        else
            piece.put(c);
    }
    piece.end();
}

// As add(clipPromptText(htmlToPromptText(html))), in one scan for a note with none of the cases
// that need the conversion's stages: no entity, no surrogate, no white space outside ASCII, every
// tag closed before the next opens.
void addNoteText(PromptWriter& out, const QString& html) {
    const qsizetype n = html.size();
    // A break tag's blank is shorter than the tag, so the text never outgrows the HTML.
    ClippedPiece piece(out, n);
    const auto staged = [&] { piece.replace(clipPromptText(htmlToPromptText(html))); };
    const char16_t* const from = QStringView(html).utf16();
    for (qsizetype i = 0; i < n;) {
        if (n - i >= 8) {
            const int plain = piece.putPlain(from + i);
            i += plain;
            if (plain == 8) continue;
        }
        const char16_t c = from[i];
        if (c <= u' ' && isAsciiSpace(c)) {
            piece.blank();
            ++i;
            continue;
        }
        if (c == u'&' || (c >= 0x80 && (QChar::isSurrogate(c) || QChar::isSpace(c)))) return staged();
        if (c != u'<' || (i + 1 < n && from[i + 1] == u'>')) {
            piece.put(c);
            ++i;
            continue;
        }
        qsizetype close = i + 1;
        for (; close < n && from[close] != u'>'; ++close)
            if (from[close] == u'<' || QChar::isSurrogate(from[close])) return staged();
        if (close == n) return staged();
        if (breakTagEnd(html, i) == close + 1) piece.blank();
        i = close + 1;
    }
    piece.end();
}

void addJoined(PromptWriter& out, const QStringList& items) {
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0) out.add(u", ");
        out.add(items[i]);
    }
}

void writeNodeDetails(PromptWriter& out, const MapNode& node, int indent) {
    const PromptWriter::Blanks blanks{indent};
    out.add(blanks, u"Node ID: [", QStringView(node.id).left(8), u"]\n");
    if (node.noteHtml && isNotBlank(*node.noteHtml)) {
        out.add(blanks, u"Note: ");
        addNoteText(out, *node.noteHtml);
        out.add(u'\n');
    }
    if (node.detailHtml && isNotBlank(*node.detailHtml)) {
        out.add(blanks, u"Details: ");
        addNoteText(out, *node.detailHtml);
        out.add(u'\n');
    }
    if (!node.tags.isEmpty()) {
        out.add(blanks, u"Tags: ");
        addJoined(out, node.tags);
        out.add(u'\n');
    }
    if (!node.attributes.isEmpty()) {
        // Emptied without letting its buffer go, which the next node reuses.
        QString& pairs = out.scratch();
        pairs.truncate(0);
        for (const NodeAttribute& attribute : node.attributes) {
            if (isReservedAttributeKey(attribute.key)) continue;
            if (!pairs.isEmpty()) pairs += u", ";
            pairs += attribute.key + u'=' + attribute.value;
        }
        if (!pairs.isEmpty()) {
            out.add(blanks, u"Attributes: ");
            addClipped(out, pairs);
            out.add(u'\n');
        }
    }
    if (node.link && isNotBlank(*node.link)) {
        out.add(blanks, u"Link: ");
        addClipped(out, *node.link);
        out.add(u'\n');
    }
    if (!node.icons.isEmpty()) {
        out.add(blanks, u"Icons: ");
        addJoined(out, node.icons);
        out.add(u'\n');
    }
}

void writeNodeDetails(QString& out, const MapNode& node, int indent) {
    PromptWriter writer(out);
    writeNodeDetails(writer, node, indent);
}

QString trimmedEnd(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    text.truncate(end);
    return text;
}

// Id text → a number from 0 in the order first met. Open addressing with a cheap hash: the
// outline looks up each node's id and its parent's, and QHash's hashing of them was a fifth of
// the prompt's time.
class IdNumbers {
public:
    explicit IdNumbers(qsizetype expected) {
        qsizetype capacity = 16;
        while (capacity < expected * 2) capacity *= 2;
        slots_.assign(std::size_t(capacity), Slot{});
        mask_ = quint64(capacity - 1);
        keys_.reserve(std::size_t(expected));
    }

    // The id's number; a new id takes the next.
    [[gnu::always_inline]] int add(QStringView id) {
        const quint64 hash = hashOf(id);
        Slot& slot = slots_[slotOf(id, hash)];
        if (slot.number < 0) {
            slot = Slot{quint32(hash), int(keys_.size())};
            keys_.push_back(id);
            if (keys_.size() * 2 > slots_.size()) grow();
        }
        return slot.number;
    }
    // -1 for an id not added.
    int find(QStringView id) const { return slots_[slotOf(id, hashOf(id))].number; }
    int size() const { return int(keys_.size()); }

private:
    struct Slot {
        quint32 hash = 0;
        int number = -1;
    };

    [[gnu::always_inline]] static quint64 hashOf(QStringView id) {
        constexpr quint64 k = 0x9E3779B97F4A7C15ull;
        quint64 hash = quint64(id.size()) * k;
        const char16_t* at = id.utf16();
        qsizetype left = id.size();
        for (; left >= 4; left -= 4, at += 4) {
            quint64 word;
            std::memcpy(&word, at, sizeof word);
            hash = (hash ^ word) * k;
            hash ^= hash >> 29;
        }
        quint64 tail = 0;
        for (; left > 0; --left) tail = (tail << 16) | *at++;
        hash = (hash ^ tail) * k;
        return hash ^ (hash >> 32);
    }

    [[gnu::always_inline]] std::size_t slotOf(QStringView id, quint64 hash) const {
        for (quint64 at = hash & mask_;; at = (at + 1) & mask_) {
            const Slot& slot = slots_[at];
            if (slot.number < 0 || (slot.hash == quint32(hash) && keys_[std::size_t(slot.number)] == id))
                return std::size_t(at);
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = quint64(slots_.size() - 1);
        for (const Slot& slot : old) {
            if (slot.number < 0) continue;
            quint64 at = hashOf(keys_[std::size_t(slot.number)]) & mask_;
            while (slots_[at].number >= 0) at = (at + 1) & mask_;
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::vector<QStringView> keys_;
    quint64 mask_ = 0;
};

// The nodes by id: the last node with each id, as a map filled in list order keeps it.
struct NodeIndex {
    explicit NodeIndex(const QList<MapNode>& nodes) : numbers(nodes.size()) {
        lastWithId.reserve(std::size_t(nodes.size()));
        for (const MapNode& node : nodes) {
            const int id = numbers.add(node.id);
            if (id == int(lastWithId.size()))
                lastWithId.push_back(&node);
            else
                lastWithId[std::size_t(id)] = &node;
        }
    }
    IdNumbers numbers;
    std::vector<const MapNode*> lastWithId;
};

// As pathFromRoot, as pointers: the selected node and the nodes of the list above it.
std::vector<const MapNode*> pathTo(const MapNode& selected, const NodeIndex& index) {
    std::vector<const MapNode*> path{&selected};
    std::vector<char> met(index.lastWithId.size(), 0);
    for (const std::optional<QString>* parent = &selected.parentId; *parent;) {
        const int id = index.numbers.find(**parent);
        if (id < 0 || met[std::size_t(id)] || **parent == selected.id) break;
        met[std::size_t(id)] = 1;
        path.push_back(index.lastWithId[std::size_t(id)]);
        parent = &path.back()->parentId;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

template <typename Visit>
void walkTree(const MapDocument& map, const MapSheet& sheet, Visit&& visit) {
    // Nodes that share an id count as one: they share their children, and only the first reached
    // is visited. The root is the last node with the root's id. The nodes are read once before
    // the walk, into a compact list: a node is large, and each pass over them cost a pass through memory.
    struct Seen {
        const MapNode* node;
        int id;
        int parent;  // -1: none, or not on the sheet
        bool collapsed;
        QStringView parentText;
    };
    std::vector<Seen> seen;
    seen.reserve(std::size_t(map.nodes.size()));
    std::vector<int> lastWithId;  // index in `seen`
    lastWithId.reserve(std::size_t(map.nodes.size()));
    IdNumbers numbers(map.nodes.size());
    for (const MapNode& node : map.nodes) {
        if (node.sheetId != sheet.id) continue;
        const int id = numbers.add(node.id);
        if (id == int(lastWithId.size()))
            lastWithId.push_back(int(seen.size()));
        else
            lastWithId[std::size_t(id)] = int(seen.size());
        seen.push_back({&node, id, -1, node.collapsed, node.parentId ? QStringView(*node.parentId) : QStringView()});
    }
    const int rootId = numbers.find(sheet.rootNodeId);
    if (rootId < 0) return;

    const int ids = numbers.size();
    std::vector<int> childStart(std::size_t(ids) + 1, 0);
    // Siblings mostly stand together: the last parent found is tried first.
    QStringView lastParent;
    int lastParentId = -1;
    for (Seen& entry : seen) {
        if (!entry.node->parentId) continue;
        if (lastParentId < 0 || entry.parentText != lastParent) {
            lastParent = entry.parentText;
            lastParentId = numbers.find(entry.parentText);
            if (lastParentId < 0) continue;
        }
        entry.parent = lastParentId;
        ++childStart[std::size_t(lastParentId) + 1];
    }
    for (int id = 0; id < ids; ++id) childStart[std::size_t(id) + 1] += childStart[std::size_t(id)];
    std::vector<int> children(std::size_t(childStart.back()));
    std::vector<int> fill(childStart.begin(), childStart.end() - 1);
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].parent >= 0) children[std::size_t(fill[std::size_t(seen[i].parent)]++)] = int(i);

    // The order first, from the compact list alone, so that the nodes themselves can be fetched
    // ahead of their turn: in depth-first order they lie all over memory.
    std::vector<std::pair<const MapNode*, int>> order;  // node, depth
    order.reserve(seen.size());
    std::vector<char> written(std::size_t(ids), 0);
    // Depth first without recursion: a long chain of nodes must not exhaust the stack.
    std::vector<std::pair<int, int>> stack{{lastWithId[std::size_t(rootId)], 0}};  // index in `seen`, depth
    while (!stack.empty()) {
        const auto [index, depth] = stack.back();
        stack.pop_back();
        const Seen& entry = seen[std::size_t(index)];
        if (written[std::size_t(entry.id)]) continue;
        written[std::size_t(entry.id)] = 1;
        order.emplace_back(entry.node, depth);
        if (entry.collapsed) continue;
        for (int k = childStart[std::size_t(entry.id) + 1] - 1; k >= childStart[std::size_t(entry.id)]; --k)
            stack.emplace_back(children[std::size_t(k)], depth + 1);
    }
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + kAhead < order.size()) {
            const MapNode& next = *order[i + kAhead].first;
            for (const void* field :
                 {static_cast<const void*>(&next.id), static_cast<const void*>(&next.text),
                  static_cast<const void*>(&next.detailHtml), static_cast<const void*>(&next.link),
                  static_cast<const void*>(&next.icons), static_cast<const void*>(&next.attributes)})
                __builtin_prefetch(field);
        }
        if (i + kAhead / 2 < order.size()) {
            const MapNode& soon = *order[i + kAhead / 2].first;
            __builtin_prefetch(soon.text.constData());
            __builtin_prefetch(soon.id.constData());
            if (soon.noteHtml) __builtin_prefetch(soon.noteHtml->constData());
        }
        visit(*order[i].first, order[i].second);
    }
}

// The outline after `out`'s text, with no white space at its end.
void writeMapOutline(QString& out, const MapDocument& map) {
    const qsizetype start = out.size();
    out += QStringLiteral("## Map context: ") + quotedText(map.title) + u'\n';
    const bool several = map.sheets.size() >= 2;
    if (several) {
        QStringList titles;
        for (const MapSheet& sheet : map.sheets) titles << sheet.title;
        out += QStringLiteral("Sheets: ") + titles.join(QStringLiteral(", ")) + u'\n';
    }
    // About what a node with a short text writes, so the text is rarely copied as it grows.
    PromptWriter writer(out, map.nodes.size() * 64);
    for (const MapSheet& sheet : map.sheets) {
        if (several) {
            writer.add(u"\n### ", sheet.title, u'\n');
        }
        walkTree(map, sheet, [&writer](const MapNode& node, int depth) {
            const PromptWriter::Blanks indent{depth * 2};
            if (depth == 0)
                writer.add(indent, u"- Root: \"", node.text, u"\"\n");
            else if (depth == 1)
                writer.add(indent, u"- Branch: \"", node.text, u"\"\n");
            else
                writer.add(indent, u"- \"", node.text, u"\"\n");
            writeNodeDetails(writer, node, depth * 2 + 2);
        });
    }
    writer.trimEndTo(start);
}

}  // namespace

void walkSheetTree(const MapDocument& map, const MapSheet& sheet,
                   const std::function<void(const MapNode& node, int depth)>& visit) {
    walkTree(map, sheet, visit);
}

QString buildMapOutlineContext(const MapDocument& map) {
    QString out;
    writeMapOutline(out, map);
    return out;
}

QList<MapNode> pathFromRoot(const MapNode& selected, const QList<MapNode>& nodes) {
    QList<MapNode> path;
    for (const MapNode* node : pathTo(selected, NodeIndex(nodes))) path << *node;
    return path;
}

QString buildConnectedContext(const MapNode& selected, const QList<MapNode>& nodes, const QString& heading) {
    const NodeIndex index(nodes);
    const std::vector<const MapNode*> path = pathTo(selected, index);
    // Only the children of the parents named below are gathered, in the list's order: each path
    // node's parent, for its siblings, and the selected node. A parent id no node has is matched
    // by its text.
    std::vector<QStringView> parents;
    for (const MapNode* node : path)
        if (node->parentId) parents.push_back(*node->parentId);
    parents.push_back(selected.id);
    std::vector<int> groupOfId(index.lastWithId.size(), -1);
    std::vector<std::pair<QStringView, int>> groupOfText;
    int groups = 0;
    for (QStringView parent : parents) {
        const int id = index.numbers.find(parent);
        int* group = nullptr;
        if (id >= 0) {
            group = &groupOfId[std::size_t(id)];
        } else {
            const auto known = std::find_if(groupOfText.begin(), groupOfText.end(),
                                            [parent](const auto& entry) { return entry.first == parent; });
            group = known != groupOfText.end() ? &known->second : &groupOfText.emplace_back(parent, -1).second;
        }
        if (*group < 0) *group = groups++;
    }
    const auto groupOf = [&](QStringView parent) {
        if (const int id = index.numbers.find(parent); id >= 0) return groupOfId[std::size_t(id)];
        for (const auto& [text, group] : groupOfText)
            if (text == parent) return group;
        return -1;
    };
    std::vector<std::vector<const MapNode*>> children(static_cast<std::size_t>(groups));
    // Siblings mostly stand together: the last parent's group is tried first.
    QStringView lastParent;
    int lastGroup = -1;
    bool looked = false;
    for (const MapNode& node : nodes) {
        if (!node.parentId) continue;
        if (!looked || QStringView(*node.parentId) != lastParent) {
            lastParent = *node.parentId;
            lastGroup = groupOf(lastParent);
            looked = true;
        }
        if (lastGroup >= 0) children[std::size_t(lastGroup)].push_back(&node);
    }

    QString out = heading + u'\n';
    QStringList texts;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const MapNode& node = *path[i];
        texts << node.text;
        const QString label = i == path.size() - 1 ? QStringLiteral("Selected")
                              : i == 0             ? QStringLiteral("Root")
                                                   : QStringLiteral("Ancestor");
        out += QStringLiteral("- ") + label + QStringLiteral(": ") + quotedText(node.text) + u'\n';
        writeNodeDetails(out, node, 2);
        if (!node.parentId) continue;
        QStringList siblings;
        int count = 0;
        for (const MapNode* sibling : children[std::size_t(groupOf(*node.parentId))]) {
            if (sibling->id == node.id) continue;
            if (++count <= 10) siblings << quotedText(sibling->text);
        }
        if (count == 0) continue;
        out += QStringLiteral("  Siblings: ") + siblings.join(QStringLiteral(", ")) +
               (count > 10 ? QStringLiteral(", …") : QString()) + u'\n';
    }
    out += QStringLiteral("Path from root: ") + texts.join(QStringLiteral(" > ")) + u'\n';
    out += QStringLiteral("\nImmediate children:\n");
    const std::vector<const MapNode*>& kids = children[std::size_t(groupOf(selected.id))];
    for (const MapNode* child : kids) {
        out += QStringLiteral("- ") + quotedText(child->text) + u'\n';
        writeNodeDetails(out, *child, 2);
    }
    if (kids.empty()) out += QStringLiteral("- none\n");
    return trimmedEnd(std::move(out));
}

QString buildChatSystemPrompt(const ChatPromptContext& context) {
    (void)budgetProfileFor(context.settings);  // the profile does not change the text
    QString prompt;
    if (!context.selectedNode) {
        prompt = QStringLiteral("You are an expert assistant focused on the mind map ") +
                 quotedText(context.map.title) +
                 QStringLiteral(
                     ". Your goal is to help the user understand, research, and expand the knowledge in "
                     "this mind map.");
        if (context.settings.useMapContext) {
            prompt += QStringLiteral("\n\n");
            writeMapOutline(prompt, context.map);
            prompt += u'\n';
        }
        prompt += QStringLiteral("\n\n");
    } else {
        prompt = QStringLiteral("You are an expert assistant focused on the node ") +
                 quotedText(context.selectedNode->text) + QStringLiteral(" within the mind map ") +
                 quotedText(context.map.title) +
                 QStringLiteral(
                     ". Your goal is to help the user understand, research, and expand the knowledge "
                     "related to this specific node.");
        prompt += QStringLiteral("\n\n") + buildConnectedContext(*context.selectedNode, context.nodes) + u'\n';
        prompt += u'\n';
    }
    if (context.groundingBlock) prompt += *context.groundingBlock + QStringLiteral("\n\n");
    prompt += QStringLiteral(
        "Write every formula, equation and mathematical symbol as LaTeX: inline between $ and $, a displayed "
        "equation on its own line between $$ and $$. Never write mathematics as ASCII and never put a formula in "
        "backticks (no m_i, sqrt(x), x^2, <=).");
    return prompt;
}

QString clipPromptText(const QString& text) {
    const QString simple = text.simplified();
    return simple.size() > 220 ? simple.left(220) + QChar(0x2026) : simple;
}

namespace {

// In this order, so "&amp;lt;" ends as "<".
QString decodeEntities(QString text) {
    if (!text.contains(u'&')) return text;
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    return text;
}

const QRegularExpression& anyTag() {
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    return tag;
}

// The expressions refuse malformed UTF-16 whole; text with any surrogate is left to them so that
// the scans below need not tell well-formed pairs from broken ones.
bool hasSurrogate(QStringView text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSurrogate(); });
}

// As replacing `<br\s*/?>|</p>|</div>` (any case) with `with`, one scan.
QString replaceBreakTags(const QString& text, QStringView with) {
    QString out;
    qsizetype kept = 0;
    for (qsizetype open = text.indexOf(u'<'); open >= 0; open = text.indexOf(u'<', open + 1)) {
        const qsizetype end = breakTagEnd(text, open);
        if (end < 0) continue;
        out += QStringView(text).sliced(kept, open - kept);
        out += with;
        kept = end;
        open = end - 1;
    }
    if (kept == 0) return text;
    out += QStringView(text).sliced(kept);
    return out;
}

// As removing every `<[^>]+>`, one scan.
QString removeTags(const QString& text) {
    QString out;
    qsizetype kept = 0;
    for (qsizetype open = text.indexOf(u'<'); open >= 0; open = text.indexOf(u'<', open + 1)) {
        if (open + 1 >= text.size() || text[open + 1] == u'>') continue;
        const qsizetype close = text.indexOf(u'>', open + 2);
        if (close < 0) break;
        out += QStringView(text).sliced(kept, open - kept);
        kept = close + 1;
        open = close;
    }
    if (kept == 0) return text;
    out += QStringView(text).sliced(kept);
    return out;
}

// As replacing `\s+` with one blank, one scan.
QString foldAsciiSpaces(const QString& text) {
    QString out(text.size(), Qt::Uninitialized);
    QChar* end = out.data();
    bool inRun = false;
    for (QChar c : text) {
        const bool space = isAsciiSpace(c.unicode());
        if (!space)
            *end++ = c;
        else if (!inRun)
            *end++ = u' ';
        inRun = space;
    }
    out.truncate(end - out.constData());
    return out;
}

}  // namespace

QString htmlToPromptText(const QString& html) {
    if (hasSurrogate(html)) {
        static const QRegularExpression breaks(QStringLiteral(R"(<br\s*/?>|</p>|</div>)"),
                                               QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
        QString text = html;
        text.replace(breaks, QStringLiteral(" "));
        text.remove(anyTag());
        text = decodeEntities(std::move(text));
        text.replace(spaces, QStringLiteral(" "));
        return text.trimmed();
    }
    return foldAsciiSpaces(decodeEntities(removeTags(replaceBreakTags(html, u" ")))).trimmed();
}

QString htmlToPlainText(const QString& html) {
    static const QRegularExpression lineBreak(QStringLiteral(R"(<br\s*/?>)"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression blockEnd(QStringLiteral(R"(</p>|</div>)"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression manyBreaks(QStringLiteral(R"(\n{3,})"));
    QString text = html;
    text.replace(lineBreak, QStringLiteral("\n"));
    text.replace(blockEnd, QStringLiteral("\n\n"));
    text.remove(anyTag());
    text = decodeEntities(std::move(text));
    text.replace(manyBreaks, QStringLiteral("\n\n"));
    return text.trimmed();
}

QList<ChatMessage> trimHistory(const QList<ChatMessage>& history, qint64 budget) {
    const auto cost = [](const ChatMessage& message) { return (qint64(message.text.size()) + 2) / 3; };
    qint64 all = 0;
    for (const ChatMessage& message : history) all += cost(message);
    if (all <= budget || history.isEmpty()) return history;
    qsizetype start = history.size() - 1;
    for (qsizetype i = history.size() - 1; i >= 0; --i)
        if (history[i].role == MessageRole::user) {
            start = i;
            break;
        }
    qint64 total = 0;
    for (qsizetype i = start; i < history.size(); ++i) total += cost(history[i]);
    while (start > 0) {
        total += cost(history[start - 1]);
        if (total > budget) break;
        --start;
    }
    while (history[start].role != MessageRole::user && start < history.size() - 1) ++start;
    return history.mid(start);
}

std::optional<qint64> chatContextWindow(const AiSettings& settings, const ContextLimitStore* limits) {
    if (isCloudProvider(settings.providerId))
        return settings.cloudPromptLimit > 0 ? std::optional(settings.cloudPromptLimit) : std::nullopt;
    if (!limits) return std::nullopt;
    const auto entry = limits->lookup(modelLimitKey(settings.providerId, settings.baseUrl, settings.model));
    if (!entry) return std::nullopt;
    std::optional<qint64> window;
    for (const auto& value : {entry->ceiling, entry->affordable})
        if (value && (!window || *value < *window)) window = *value;
    return window;
}

qint64 historyBudget(qint64 window, const AiSettings& settings, const QString& systemPrompt, const QString& question) {
    return window - estimateTokens(systemPrompt) - estimateTokens(question) -
           budgetProfileFor(settings).outputBudget(AiFeature::chat);
}

QList<GroundingQuery> pathSearchQueries(const MapNode& selected, const QList<MapNode>& nodes) {
    const QList<MapNode> path = pathFromRoot(selected, nodes);
    QList<GroundingQuery> queries;
    for (qsizetype position = 0; position < path.size(); ++position) {
        const QString text = path[path.size() - 1 - position].text.trimmed();
        if (text.isEmpty()) continue;
        queries << GroundingQuery{text, position == 0 ? 1.0 : position == 1 ? 0.5 : 0.25};
    }
    return queries;
}

QList<GroundingQuery> groundingQueriesFor(const MapDocument& map, const std::optional<MapNode>& selected,
                                          const std::optional<QList<MapNode>>& nodes) {
    if (selected) return pathSearchQueries(*selected, nodes ? *nodes : map.nodes);
    QList<GroundingQuery> queries;
    if (const QString title = map.title.trimmed(); !title.isEmpty()) queries << GroundingQuery{title, 1.0};
    for (const MapSheet& sheet : map.sheets)
        for (const MapNode& node : map.nodes)
            if (node.id == sheet.rootNodeId) {
                if (const QString text = node.text.trimmed(); !text.isEmpty()) queries << GroundingQuery{text, 1.0};
                break;
            }
    return queries;
}

QString promptTranscript(const QList<ChatMessage>& messages) {
    QStringList parts;
    for (const ChatMessage& message : messages)
        parts << QStringLiteral("### ") + name(message.role) + u'\n' + message.text;
    return parts.join(QStringLiteral("\n\n"));
}

ChatMessage systemPromptMessage(const QString& text) {
    ChatMessage message = ChatMessage::user(text);
    message.id = QStringLiteral("sys");
    message.role = MessageRole::system;
    return message;
}

ResearchQuestionStart startResearchQuestion(const MapNode& node, const QList<MapNode>& nodes) {
    ResearchQuestionStart start;
    start.question = QStringLiteral("Tell me about ") + quotedText(node.text);
    start.queries = pathSearchQueries(node, nodes);
    start.pair = QuestionPair{start.question, std::nullopt};
    if (node.noteHtml && !node.noteHtml->isEmpty()) {
        start.noteHtml = node.noteHtml;
        start.notePlainText = htmlToPlainText(*node.noteHtml);
    }
    return start;
}

}  // namespace tarnwell
