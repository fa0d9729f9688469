// The content.json form of XMind files (XMind Zen and later).

#include "app/core/checked_number.h"
#include "app/core/errors.h"
#include "app/core/map_file_characters.h"
#include "app/core/utf8_text.h"
#include "app/core/uuid.h"
#include "app/io/import_fault.h"
#include "app/io/import_helpers.h"
#include "app/io/xmind_parts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell {

namespace {

// The parsed content lives in blocks taken for one read and given back whole: the tree of a large
// map is millions of small pieces, and making and freeing each on the heap costs more than the
// parse. Nothing of the tree may outlive the read's arena.
class ParseArena {
public:
    // Makes this arena the thread's current one and remembers the one before, so that arenas may
    // nest. They must end in reverse order, on the thread that made them.
    ParseArena() : previous_(current) { current = this; }
    ~ParseArena() { current = previous_; }
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    // Blocks start aligned for any type the document holds.
    void* take(std::size_t size, std::size_t alignment) {
        // Rounds the fill level up to the alignment, which must be a power of two: with 13 bytes
        // used and an alignment of 8, (13 + 7) & ~7 gives 16.
        std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
        // The test for no blocks covers a request of size 0 on a fresh arena, which would
        // otherwise reach blocks_.back() of an empty list.
        if (blocks_.empty() || at + size > blockSize_) {
            // Blocks grow 64 KiB, 128 KiB and so on up to 4 MiB. A larger request gets a block of
            // just its size: after one of 10 MiB the next is clamped back to 4 MiB. What was left
            // in the block before stays unused.
            blockSize_ = std::max(std::clamp(blockSize_ * 2, kFirstBlock, kLargestBlock), size);
            blocks_.emplace_back(new std::byte[blockSize_]);
            at = 0;
        }
        used_ = at + size;
        return blocks_.back().get() + at;
    }

    // The arena of the read under way on this thread; none outside a read.
    static inline thread_local ParseArena* current = nullptr;

private:
    static constexpr std::size_t kFirstBlock = std::size_t{1} << 16;
    // Bounds what a read holds beyond its tree, and blocks this size come back from the heap.
    static constexpr std::size_t kLargestBlock = std::size_t{1} << 22;
    ParseArena* previous_;
    // Taken pieces point into these blocks. The list itself may grow, since that moves the owning
    // pointers and not the bytes.
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    // The size of the newest block, the only one still being filled; used_ is the fill level of
    // that same block.
    std::size_t blockSize_ = 0;
    std::size_t used_ = 0;
};

// Lets the standard containers draw on the thread's current arena, or on the heap when there is
// none. Which of the two applies is looked up at each call and not remembered, so a container must
// be made and destroyed on the same side. One made within a read and destroyed after it would hand
// arena memory to the heap; one made before and destroyed within would never be freed.
template <typename T>
struct ArenaAllocator {
    using value_type = T;
    ArenaAllocator() = default;
    // Containers convert the allocator to their inner node types. It holds no state, so there is
    // nothing to carry over.
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (ParseArena* arena = ParseArena::current) return static_cast<T*>(arena->take(n * sizeof(T), alignof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        // Within a read nothing is given back: a list that grows leaves its smaller buffers in the
        // blocks until the arena ends.
        if (!ParseArena::current) std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ArenaAllocator<U>&) const {
        // Equal allocators let containers take over each other's buffers on a move. Allocators
        // that compared unequal would make them move element by element.
        return true;
    }
};

// Texts live in the arena too, so that the whole tree is in its blocks and goes with them.
using ArenaString = std::basic_string<char, std::char_traits<char>, ArenaAllocator<char>>;
using Json =
    nlohmann::basic_json<std::map, std::vector, ArenaString, bool, std::int64_t, std::uint64_t, double, ArenaAllocator>;

// The value must be a string: get_ref throws on any other type, so the callers test is_string()
// first.
QString textOf(const Json& value) {
    const ArenaString& text = value.get_ref<const ArenaString&>();
    return fromUtf8(text);
}

const Json* field(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    // Looked up with find, as the const operator[] of nlohmann must not be used with a key that is
    // absent. The pointer given back leads into the tree and is good only as long as the arena.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> stringOf(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return textOf(*value);
}

std::optional<QString> stringField(const Json& object, const char* key) { return stringOf(field(object, key)); }

// The first of the values that is a string.
std::optional<QString> firstStringOf(std::initializer_list<const Json*> values) {
    for (const Json* value : values)
        if (std::optional<QString> text = stringOf(value)) return text;
    return std::nullopt;
}

// The value of the first key that holds a string.
std::optional<QString> firstString(const Json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (std::optional<QString> text = stringField(object, key)) return text;
    return std::nullopt;
}

// These four treat a value of the wrong type like an absent one, so callers need a single null
// test: "children": 5 reads the same as no children.
const Json* objectOf(const Json* value) { return value && value->is_object() ? value : nullptr; }
const Json* listOf(const Json* value) { return value && value->is_array() ? value : nullptr; }
const Json* objectField(const Json& object, const char* key) { return objectOf(field(object, key)); }
const Json* listField(const Json& object, const char* key) { return listOf(field(object, key)); }

// The members of a topic that the reader takes, found in one pass over its keys: looking each
// name up on its own searches the object once per name, two dozen times a topic.
struct TopicFields {
    // Null means that the key is absent. A key written with a JSON null still gives a pointer, so
    // each use has to check the type as well.
    const Json* id = nullptr;
    const Json* timestamp = nullptr;
    const Json* title = nullptr;
    const Json* notes = nullptr;
    const Json* image = nullptr;
    const Json* imageRef = nullptr;
    const Json* href = nullptr;
    const Json* link = nullptr;
    const Json* xlinkHref = nullptr;
    const Json* markers = nullptr;
    const Json* labels = nullptr;
    const Json* styleId = nullptr;
    const Json* styleIdDashed = nullptr;
    const Json* summaries = nullptr;
    const Json* boundaries = nullptr;
    const Json* children = nullptr;
};

// clang-format off
constexpr std::pair<std::string_view, const Json* TopicFields::*> kTopicFieldNames[] = {
    {"id", &TopicFields::id}, {"timestamp", &TopicFields::timestamp}, {"title", &TopicFields::title},
    {"notes", &TopicFields::notes}, {"image", &TopicFields::image}, {"imageRef", &TopicFields::imageRef},
    {"href", &TopicFields::href}, {"link", &TopicFields::link}, {"xlink:href", &TopicFields::xlinkHref},
    {"markers", &TopicFields::markers}, {"labels", &TopicFields::labels}, {"styleId", &TopicFields::styleId},
    {"style-id", &TopicFields::styleIdDashed}, {"summaries", &TopicFields::summaries},
    {"boundaries", &TopicFields::boundaries}, {"children", &TopicFields::children}};
// clang-format on

TopicFields topicFields(const Json& topic) {
    TopicFields fields;
    if (!topic.is_object()) return fields;
    // The object is taken as its underlying std::map, whose entries stay in place, so the
    // addresses kept here hold while the tree is unchanged. Keys that the table does not name are
    // passed over.
    for (const auto& [key, value] : topic.get_ref<const Json::object_t&>()) {
        for (const auto& [name, member] : kTopicFieldNames) {
            if (name != key) continue;
            fields.*member = &value;
            break;
        }
    }
    return fields;
}

// An integer, another number cut towards zero, or a text holding a whole number.
WholeNumber wholeNumberOf(const Json* value) {
    if (!value) return {};
    // Asked before is_number_integer(), which is true for unsigned numbers too. Read as signed,
    // 9223372036854775808 would turn negative; here it is reported as overflowing.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max())) return WholeNumber::overflowing();
        return WholeNumber::of(qint64(number));
    }
    if (value->is_number_integer()) return WholeNumber::of(value->get<std::int64_t>());
    if (value->is_number_float()) {
        const std::optional<qint64> number = int64FromDouble(value->get<double>());
        return number ? WholeNumber::of(*number) : WholeNumber::overflowing();
    }
    if (value->is_string()) return parseWholeNumber(textOf(*value));
    // Null, true, a list or an object counts as no number, just like a missing value.
    return {};
}

std::optional<QString> nonBlank(std::optional<QString> text) {
    // The trimming is only for the test; a text that holds more than white space is given back
    // with its outer spaces.
    if (text && text->trimmed().isEmpty()) return std::nullopt;
    return text;
}

std::optional<QString> noteHtmlOf(const Json* notes) {
    if (!notes) return std::nullopt;
    if (notes->is_string()) return textOf(*notes);
    if (!notes->is_object()) return std::nullopt;
    // A blank part counts as missing, so the search goes on to the next kind: with "plain" holding
    // only spaces and "html" holding "<p>a</p>", the HTML is taken.
    const auto contentOf = [&](const char* kind) -> std::optional<QString> {
        const Json* part = objectField(*notes, kind);
        return part ? nonBlank(firstString(*part, {"content", "text"})) : std::nullopt;
    };
    // Plain and Markdown notes hold text with line breaks, not markup.
    if (std::optional<QString> plain = contentOf("plain")) return plainNoteHtml(*plain);
    if (std::optional<QString> html = contentOf("html")) return html;
    // Later versions write their HTML under this name.
    if (std::optional<QString> html = contentOf("realHTML")) return html;
    if (std::optional<QString> markdown = contentOf("markdown")) return plainNoteHtml(*markdown);
    // Reached when none of the named parts has text; some notes hold their text directly in the
    // object.
    return firstString(*notes, {"content", "text"});
}

std::optional<QString> withoutXapPrefix(std::optional<QString> reference) {
    if (!reference) return std::nullopt;
    // "xap:resources/a.png" becomes "resources/a.png". A bare "xap:" leaves nothing and so counts
    // as no reference.
    if (reference->startsWith(QLatin1String("xap:"))) reference = reference->mid(4);
    if (reference->isEmpty()) return std::nullopt;
    return reference;
}

// A marker is either a bare id or an object with the id under one of three names. Items without an
// id, and ids for which xmindMarkerIcon has no icon, are skipped; the rest keep the order of the
// file.
QStringList iconsOf(const Json* markers) {
    QStringList icons;
    markers = listOf(markers);
    if (!markers) return icons;
    for (const Json& item : *markers) {
        std::optional<QString> id;
        if (item.is_string())
            id = textOf(item);
        else
            id = firstString(item, {"markerId", "marker-id", "id"});
        if (!id) continue;
        if (std::optional<QString> icon = xmindMarkerIcon(*id)) icons.append(*icon);
    }
    return icons;
}

// Labels come as bare texts or as objects. Each is trimmed and blank ones are dropped, so "
// urgent " gives the tag "urgent".
QStringList tagsOf(const Json* labels) {
    QStringList tags;
    labels = listOf(labels);
    if (!labels) return tags;
    for (const Json& item : *labels) {
        std::optional<QString> label;
        if (item.is_string())
            label = textOf(item);
        else
            label = firstString(item, {"text", "title", "label"});
        if (label && !label->trimmed().isEmpty()) tags.append(label->trimmed());
    }
    return tags;
}

// The ids that a range picks out of `ids`. A range may be a text, a list of two numbers or an
// object with start and end; a list of fewer than two values, or a missing bound, picks nothing.
QStringList rangeSliceOf(const Json* range, const QStringList& ids) {
    if (!range) return {};
    if (range->is_string()) return rangeTextSlice(textOf(*range), ids);
    std::optional<qint64> start;
    std::optional<qint64> end;
    if (range->is_array() && range->size() >= 2) {
        start = wholeNumberOf(&(*range)[0]).valueIfAny();
        end = wholeNumberOf(&(*range)[1]).valueIfAny();
    } else if (range->is_object()) {
        start = wholeNumberOf(field(*range, "start")).valueIfAny();
        end = wholeNumberOf(field(*range, "end")).valueIfAny();
    }
    if (!start || !end) return {};
    // Bounds are put in order before slicing: a start of -2 becomes 0, and an end before the start
    // is raised to it, so 3 to 1 is passed on as 3 to 3.
    const qint64 first = std::max<qint64>(*start, 0);
    return sliceIds(ids, first, std::max(*end, first));
}

// The lists of a topic's children, in reading order, and the kind of node each holds.
constexpr std::pair<const char*, NodeType> kChildGroups[] = {
    {"attached", NodeType::normal}, {"detached", NodeType::normal}, {"summary", NodeType::summary}};

// The topics that will be read from the root down, counted without recursion.
qsizetype topicCount(const Json& root) {
    qsizetype count = 0;
    // A stack of its own, since this runs before readTopic has checked the depth: recursing into a
    // file nested without limit could exhaust the thread's stack.
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json* topic = pending.back();
        pending.pop_back();
        ++count;
        const Json* children = objectField(*topic, "children");
        if (!children) continue;
        // Walks the same groups as readTopic and, like it, takes only objects, so that the count
        // matches the nodes that will be added. A change to one belongs in the other.
        for (const auto& group : kChildGroups)
            if (const Json* list = listField(*children, group.first))
                for (const Json& child : *list)
                    if (child.is_object()) pending.push_back(&child);
    }
    return count;
}

// Reads one sheet into the XmindRead that all sheets of the file share, which must outlive the
// reader. readTopic is called once for the root and descends by itself; readRelationships follows
// when the sheet's topics have been read.
class JsonSheetReader {
public:
    JsonSheetReader(XmindRead& read, QString sheetId) : read_(read), sheetId_(std::move(sheetId)) {}

    QString readTopic(const Json& topic, const std::optional<QString>& parentId, NodeType type, int depth) {
        // Comes before anything is added and before the recursion, so the depth of the calls is
        // bounded as well: a topic at depth 513 ends the read.
        checkNestingDepth(depth);
        const TopicFields fields = topicFields(topic);
        const std::optional<QString> xmindId = sharedStringOf(fields.id);
        const QString id = read_.takeNodeId(xmindId);
        // The node is filled in completely before the children are read, because they add nodes of
        // their own. Do not use this reference after the recursion below. Adding the node first
        // also puts a parent ahead of its children.
        MapNode& node = read_.addNode(id, sheetId_, parentId, type, wholeNumberOf(fields.timestamp));
        node.text = sharedStringOf(fields.title).value_or(QString()).trimmed();
        node.noteHtml = noteHtmlOf(fields.notes);
        // An image object decides alone, even when it names no source; imageRef is looked at only
        // when there is no such object.
        if (const Json* image = objectOf(fields.image))
            node.imageRef = withoutXapPrefix(firstString(*image, {"src", "source"}));
        else
            node.imageRef = withoutXapPrefix(stringOf(fields.imageRef));
        node.link = firstStringOf({fields.href, fields.link, fields.xlinkHref});
        if (node.link && node.link->startsWith(QLatin1String("xmind:"))) node.link.reset();
        node.icons = iconsOf(fields.markers);
        node.tags = tagsOf(fields.labels);
        node.localisedStyleRef = firstStringOf({fields.styleId, fields.styleIdDashed});

        // Only ranges read the attached children's ids.
        const bool readsRanges = listOf(fields.summaries) || listOf(fields.boundaries);
        QStringList attachedIds;
        if (const Json* children = objectOf(fields.children)) {
            // Counted by index because group 0, the attached children, is the one that ranges
            // refer to; "attached" must stay first in kChildGroups.
            for (std::size_t group = 0; group < std::size(kChildGroups); ++group) {
                const Json* list = listField(*children, kChildGroups[group].first);
                if (!list) continue;
                for (const Json& child : *list) {
                    if (!child.is_object()) continue;
                    // Ranges index into the attached children as written.
                    if (group == 0 && readsRanges)
                        if (std::optional<QString> childId = stringField(child, "id")) attachedIds.append(*childId);
                    // Children of each group get this topic as their parent; only the node type
                    // differs from group to group.
                    readTopic(child, id, kChildGroups[group].second, depth + 1);
                }
            }
        }
        // Both follow the loop: attachedIds is complete only now, and the summary topics that the
        // entries name are among the children just read.
        readSummaries(fields.summaries, attachedIds);
        readBoundaries(fields.boundaries, attachedIds);
        return id;
    }

    void readRelationships(const Json& sheet) {
        // Both names are read, one after the other, so a sheet that has both lists gives the
        // relations of both.
        for (const char* key : {"relationships", "associations"}) {
            const Json* list = listField(sheet, key);
            if (!list) continue;
            for (const Json& relation : *list) {
                if (!relation.is_object()) continue;
                const std::optional<QString> source = firstString(relation, {"end1", "end1Id", "sourceId", "source"});
                const std::optional<QString> target = firstString(relation, {"end2", "end2Id", "targetId", "target"});
                // A relation needs both ends; one that names a single end is skipped without
                // failing the file.
                if (!source || !target) continue;
                const std::optional<QString> xmindId = stringField(relation, "id");
                // Without an id in the file a fresh one is made, so that each edge has an id.
                const QString id = xmindId ? read_.enter(*xmindId) : uuidV4();
                const QString label = firstString(relation, {"title", "label"}).value_or(QString()).trimmed();
                read_.appendEdge(id, sheetId_, read_.enter(*source), read_.enter(*target),
                                 label.isEmpty() ? std::nullopt : std::optional(label));
            }
        }
    }

private:
    QStringList slice(const Json& entry, const QStringList& attachedIds) const {
        // Ranges are resolved to the file's own topic ids first; translateAll then turns these
        // into the ids used in this read.
        return read_.translateAll(rangeSliceOf(field(entry, "range"), attachedIds));
    }

    void readSummaries(const Json* summaries, const QStringList& attachedIds) {
        summaries = listOf(summaries);
        if (!summaries) return;
        for (const Json& entry : *summaries) {
            if (!entry.is_object()) continue;
            const std::optional<QString> topicId = firstString(entry, {"topicId", "topic-id"});
            if (!topicId) continue;
            const std::optional<QString> nodeId = read_.lookup(*topicId);
            // An entry whose topic is not known to the read is skipped, as is one whose range
            // turns out empty below.
            if (!nodeId) continue;
            const QStringList summarised = slice(entry, attachedIds);
            if (!summarised.isEmpty()) read_.markSummary(*nodeId, summarised);
        }
    }

    void readBoundaries(const Json* boundaries, const QStringList& attachedIds) {
        boundaries = listOf(boundaries);
        if (!boundaries) return;
        for (const Json& entry : *boundaries) {
            if (!entry.is_object()) continue;
            const std::optional<QString> xmindId = stringField(entry, "id");
            const QString title = stringField(entry, "title").value_or(QString()).trimmed();
            // Unlike a summary, a boundary is handed on even when its range picks no topics. A
            // blank title is passed as none.
            read_.appendBoundary(xmindId ? read_.enter(*xmindId) : uuidV4(), sheetId_, slice(entry, attachedIds),
                                 title.isEmpty() ? std::nullopt : std::optional(title));
        }
    }

    // The string as the read's text, laid beside the others where it can be.
    std::optional<QString> sharedStringOf(const Json* value) {
        if (!value || !value->is_string()) return std::nullopt;
        const ArenaString& text = value->get_ref<const ArenaString&>();
        return read_.text(std::string_view(text.data(), text.size()));
    }

    // Shared with the readers of the file's other sheets, so ids and nodes gather in one place.
    XmindRead& read_;
    QString sheetId_;
};

// The sheet entries of the file, in the shapes different versions wrote.
std::vector<const Json*> sheetEntries(const Json& content) {
    // Three shapes are known: a list of sheets, an object with the list under "sheet" or "sheets",
    // or one object that is itself the sheet. For anything else the result is empty. The pointers
    // lead into `content`.
    std::vector<const Json*> entries;
    const Json* list = nullptr;
    if (content.is_array()) {
        list = &content;
    } else if (content.is_object()) {
        for (const char* key : {"sheet", "sheets"}) {
            const Json* candidate = listField(content, key);
            // An empty list does not end the search: with "sheet": [] and "sheets": [a], the sheet
            // a is found.
            if (candidate && !candidate->empty()) {
                list = candidate;
                break;
            }
        }
        // Only without a usable list is the object itself tried as the single sheet.
        if (!list && (field(content, "rootTopic") || field(content, "topic"))) entries.push_back(&content);
    }
    if (list)
        for (const Json& entry : *list) entries.push_back(&entry);
    return entries;
}

// The first of the names that holds an object; a "rootTopic" of another type is passed over for
// the next. Null tells the callers to skip the entry, which may not even be an object.
const Json* rootTopicOf(const Json& sheet) {
    if (!sheet.is_object()) return nullptr;
    for (const char* key : {"rootTopic", "topic", "root"})
        if (const Json* root = objectField(sheet, key)) return root;
    return nullptr;
}

}  // namespace

// Works in four steps: forbidden characters are cut from the bytes, the rest is parsed into the
// arena, the topics of all sheets are counted, and then each sheet is read into `read`. Bytes that
// are not JSON throw MapFileError; content without any sheet adds nothing and does not throw.
void readXmindJson(const QByteArray& content, XmindRead& read) {
    // Declared first, so that it outlives every piece of the document.
    ParseArena arena;
    // Made in the arena and never taken apart: everything it holds is in the arena's blocks, which
    // go back whole, while a walk ending each of its millions of pieces costs a tenth of the parse.
    // The characters map files may not hold leave the text before it is parsed, escaped or not, so
    // that no text of the document holds one.
    const std::string_view bytes(content.constData(), size_t(content.size()));
    const TextCuts cuts = forbiddenCharacterCuts(bytes, EscapedAs::json);
    if (cuts.tooMany())
        throw MapFileError(ImportFault::notJson,
                           QStringLiteral("Malformed JSON in content.json: more than %1 characters that map files "
                                          "may not hold")
                               .arg(kMaxLeftOutCharacters),
                           qsizetype(cuts.lastAt));
    // Cuts are allowed only inside values. Taken out elsewhere, a character could make broken JSON
    // well-formed: a control character between 1 and 2 would leave the number 12.
    if (const std::optional<TextCut> cut = cutOutsideJsonValues(bytes, cuts))
        throw MapFileError(ImportFault::notJson,
                           QStringLiteral("Malformed JSON in content.json: a character that JSON does not allow "
                                          "outside its texts"),
                           qsizetype(cut->at));
    read.leftOutCharacters += qsizetype(cuts.characters);
    // The bytes are copied only when something was cut. `text` is a view of either buffer, so
    // `kept` has to stay alive until the parse is over.
    const std::string kept = cuts.empty() ? std::string() : withoutCuts(bytes, cuts);
    const std::string_view text = cuts.empty() ? bytes : std::string_view(kept);
    Json* parsed = nullptr;
    try {
        parsed = new (arena.take(sizeof(Json), alignof(Json))) Json(Json::parse(text.begin(), text.end()));
    } catch (const Json::parse_error& error) {
        throw MapFileError(ImportFault::notJson,
                           QStringLiteral("Malformed JSON in content.json: ") + QString::fromUtf8(error.what()),
                           // nlohmann counts the bytes from 1.
                           positionBeforeCuts(cuts, qsizetype(error.byte) - 1));
    } catch (const Json::exception& error) {
        // A number beyond the range of a double ("1e400") is nlohmann's out_of_range.
        throw MapFileError(ImportFault::notJson,
                           QStringLiteral("Malformed JSON in content.json: ") + QString::fromUtf8(error.what()));
    }
    const Json& document = *parsed;
    const std::vector<const Json*> sheets = sheetEntries(document);
    // Counted over all sheets before the first is read, so that room is made once for the whole
    // file.
    qsizetype topics = 0;
    for (const Json* sheet : sheets)
        if (const Json* root = rootTopicOf(*sheet)) topics += topicCount(*root);
    read.reserveNodes(topics);
    qint64 n = 0;
    for (const Json* entry : sheets) {
        // Counts entries without a root topic as well: if the first of two entries has none, the
        // second is still "Sheet 2" when untitled, and its order is 1.
        ++n;
        const Json& sheet = *entry;
        const Json* root = rootTopicOf(sheet);
        if (!root) continue;
        const std::optional<QString> xmindId = stringField(sheet, "id");
        const QString sheetId = read.uniqueSheetId(xmindId ? read.enter(*xmindId) : uuidV4());
        // The map's title comes from the root topic, then from the sheet, then from the number.
        // simplified() also folds inner line breaks, so "Plan\n A" becomes "Plan A", while the
        // node itself keeps its breaks.
        QString title = stringField(*root, "title").value_or(QString()).simplified();
        if (title.isEmpty()) title = stringField(sheet, "title").value_or(QString()).simplified();
        if (title.isEmpty()) title = QStringLiteral("Sheet %1").arg(n);
        JsonSheetReader reader(read, sheetId);
        const QString rootId = reader.readTopic(*root, std::nullopt, NodeType::normal, 0);
        reader.readRelationships(sheet);
        // Appended last, as the sheet needs the id that its root was given during the read.
        read.sheets.append(MapSheet{sheetId, read.mapId, title, rootId, n - 1});
    }
}

}  // namespace tarnwell
