#include "app/io/freeplane_reader.h"

#include "app/core/errors.h"
#include "app/core/shared_text_blocks.h"
#include "app/core/utf8_text.h"
#include "app/core/uuid.h"
#include "app/io/html_text.h"
#include "app/io/import_fault.h"
#include "app/io/import_helpers.h"
#include "app/io/xml_document.h"
#include "app/model/colour.h"
#include "app/model/model_errors.h"
#include "app/model/stored_json.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell {

namespace {

QString nodeTextFrom(QString textAttribute, pugi::xml_node element, qsizetype& leftOut);

QString attr(pugi::xml_node element, const char* name) { return attributeText(element, name).value_or(QString()); }

std::optional<QString> optionalAttr(pugi::xml_node element, const char* name) { return attributeText(element, name); }

// Kept as text, but in the model's digit order.
std::optional<QString> colourAttr(pugi::xml_node element, const char* name) {
    const std::optional<QString> text = attributeText(element, name);
    return text ? std::optional<QString>(colourTextFromFileOrder(*text)) : std::nullopt;
}

// The bytes as parsed, without a text made for the test: the document is well-formed UTF-8, so no
// other bytes read as "true".
bool flag(pugi::xml_node element, const char* name) {
    const char* value = attributeValue(element, name);
    return value && std::string_view(value) == "true";
}

std::optional<double> decimalAttr(pugi::xml_node element, const char* name) {
    const std::optional<QString> text = attributeText(element, name);
    return text ? readDecimal(*text) : std::nullopt;
}

std::optional<Timestamp> jsonMilliseconds(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned() && found->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    const qint64 ms = found->get<qint64>();
    constexpr qint64 limit = std::numeric_limits<qint64>::max() / 1000;
    if (ms > limit || ms < -limit) return std::nullopt;
    return Timestamp::fromMillisecondsSinceEpoch(ms);
}

const OrderedJson* jsonMember(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<QString> jsonString(const OrderedJson& object, const char* key) {
    const OrderedJson* value = jsonMember(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return fromUtf8(value->get_ref<const std::string&>());
}

// A style from the app data's JSON; a field of the wrong type drops the whole style.
std::optional<NodeStyle> jsonStyle(const OrderedJson& value) {
    if (!value.is_object()) return std::nullopt;
    try {
        return fromJson<NodeStyle>(value);
    } catch (const StoredJsonError&) {
        return std::nullopt;
    }
}

void appendTag(QStringList& tags, const QString& raw) {
    const QString tag = raw.trimmed();
    if (!tag.isEmpty() && !tags.contains(tag)) tags.append(tag);
}

pugi::xml_node findMapStyleHook(pugi::xml_node root, pugi::xml_node rootNode) {
    if (pugi::xml_node hook = firstChildElement(root, "hook", {{"NAME", "MapStyle"}})) return hook;
    return rootNode ? firstChildElement(rootNode, "hook", {{"NAME", "MapStyle"}}) : pugi::xml_node();
}

MapSettings settingsFrom(pugi::xml_node properties) {
    MapSettings settings;
    if (!properties) return settings;
    if (const std::optional<QString> colours = attributeText(properties, "edgeColorConfiguration"))
        for (const QString& colour : colours->split(u',', Qt::SkipEmptyParts))
            settings.edgeColorConfiguration.append(colourTextFromFileOrder(colour));
    settings.autoCompactLayout = flag(properties, "auto_compact_layout");
    settings.showNoteIcons = attributeText(properties, "show_note_icons") != QStringLiteral("false");
    settings.showIconsBesideNodes = attributeText(properties, "show_icons") != QStringLiteral("HIDE");
    settings.showTagsUnderNodes = attributeText(properties, "show_tags") != QStringLiteral("HIDE");
    settings.fitToViewport = flag(properties, "fit_to_viewport");
    return settings;
}

NodeStyle styleFromStylenode(pugi::xml_node stylenode) {
    NodeStyle style;
    style.shape = shapeFromStyle(attr(stylenode, "STYLE"));
    style.color = colourAttr(stylenode, "COLOR");
    style.backgroundColor = colourAttr(stylenode, "BACKGROUND_COLOR");
    if (pugi::xml_node font = firstChildElement(stylenode, "font")) {
        style.fontFamily = optionalAttr(font, "NAME");
        style.fontSize = readFontSize(attr(font, "SIZE"));
        style.bold = flag(font, "BOLD");
        style.italic = flag(font, "ITALIC");
    }
    return style;
}

// The HTML a NOTE or DETAILS richcontent holds, or none. A `text` element holds what its author
// typed (plain text, Markdown, or "auto", which is one of those), never markup.
std::optional<QString> richContentHtml(pugi::xml_node richcontent) {
    if (pugi::xml_node html = firstChildElement(richcontent, "html")) return htmlOfElement(html);
    if (pugi::xml_node text = firstChildElement(richcontent, "text")) {
        const QString content = textContent(text);
        if (!content.trimmed().isEmpty()) return plainNoteHtml(content);
    }
    return std::nullopt;
}

// The attributes of a node element that the reader takes.
// clang-format off
enum class Field {
    id, text, folded, link, styleRef, style, position, created, modified, color, backgroundColor, borderWidth,
    borderWidthLikeEdge, borderColor, borderColorLikeEdge, borderDash, borderDashLikeEdge, textAlign, maxWidth,
    minWidth, uniformShape, vgapQuantity, horizontalMargin, verticalMargin, iconSize, tags, count
};

constexpr std::array<std::string_view, size_t(Field::count)> kNodeAttributeNames{
    "ID", "TEXT", "FOLDED", "LINK", "LOCALIZED_STYLE_REF", "STYLE", "POSITION", "CREATED", "MODIFIED", "COLOR",
    "BACKGROUND_COLOR", "BORDER_WIDTH", "BORDER_WIDTH_LIKE_EDGE", "BORDER_COLOR", "BORDER_COLOR_LIKE_EDGE",
    "BORDER_DASH", "BORDER_DASH_LIKE_EDGE", "TEXT_ALIGN", "MAX_WIDTH", "MIN_WIDTH", "UNIFORM_SHAPE", "VGAP_QUANTITY",
    "SHAPE_HORIZONTAL_MARGIN", "SHAPE_VERTICAL_MARGIN", "ICON_SIZE", "TAGS"};
// clang-format on

// The attributes of a node's font element that the reader takes.
enum class FontField { name, size, bold, italic, strikethrough, underlined, count };

constexpr std::array<std::string_view, size_t(FontField::count)> kFontAttributeNames{
    "NAME", "SIZE", "BOLD", "ITALIC", "STRIKETHROUGH", "UNDERLINED"};

constexpr const auto& attributeNames(Field) { return kNodeAttributeNames; }
constexpr const auto& attributeNames(FontField) { return kFontAttributeNames; }

// Whether the name or value (as pugixml holds it, ended by a zero) is `wanted`, without measuring
// it first.
bool nameIs(const char* name, std::string_view wanted) {
    for (const char c : wanted)
        if (*name++ != c) return false;
    return *name == '\0';
}

// For each place in an element's attribute list, the field found there last, or none: editors
// write their attributes in one order, so that guess mostly spares the search of every name.
template <typename Which>
class FieldGuesses {
public:
    static constexpr std::uint8_t kNone = std::uint8_t(Which::count);

    FieldGuesses() { fields_.fill(kNone); }
    std::uint8_t at(size_t place) const { return place < fields_.size() ? fields_[place] : kNone; }
    void set(size_t place, std::uint8_t field) {
        if (place < fields_.size()) fields_[place] = field;
    }

private:
    std::array<std::uint8_t, 16> fields_;
};

// The attributes of an element that the reader takes, each the first of its name, found in one
// pass: looking each name up on its own walks the attribute list once per name.
template <typename Which>
class ElementAttributes {
public:
    ElementAttributes(pugi::xml_node element, FieldGuesses<Which>& guesses) {
        constexpr std::uint8_t none = FieldGuesses<Which>::kNone;
        constexpr const auto& names = attributeNames(Which::count);
        size_t place = 0;
        for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute(), ++place) {
            const char* name = a.name();
            std::uint8_t found = guesses.at(place);
            if (found == none || !nameIs(name, names[found])) {
                found = none;
                for (size_t i = 0; i < names.size(); ++i)
                    if (nameIs(name, names[i])) {
                        found = std::uint8_t(i);
                        break;
                    }
                guesses.set(place, found);
            }
            if (found != none && !(present_ & (std::uint32_t{1} << found))) {
                values_[found] = a.value();
                present_ |= std::uint32_t{1} << found;
            }
        }
    }

    // Whether the element has any of the attributes.
    bool hasAny(std::initializer_list<Which> which) const {
        std::uint32_t wanted = 0;
        for (const Which w : which) wanted |= std::uint32_t{1} << size_t(w);
        return (present_ & wanted) != 0;
    }

    const char* raw(Which which) const {
        return present_ & (std::uint32_t{1} << size_t(which)) ? values_[size_t(which)] : nullptr;
    }
    bool has(Which which) const { return raw(which) != nullptr; }
    bool is(Which which, std::string_view value) const { return raw(which) && nameIs(raw(which), value); }
    std::optional<QString> text(Which which) const {
        return raw(which) ? std::optional<QString>(qStringOf(raw(which))) : std::nullopt;
    }
    QString textOrEmpty(Which which) const { return raw(which) ? qStringOf(raw(which)) : QString(); }
    bool flag(Which which) const { return is(which, "true"); }
    std::optional<double> length(Which which) const {
        return raw(which) ? readLength(qStringOf(raw(which))) : std::nullopt;
    }
    std::optional<double> decimal(Which which) const {
        return raw(which) ? readDecimal(qStringOf(raw(which))) : std::nullopt;
    }

private:
    // One size for every kind: the compiler folds the kinds' identical accessors into one, which
    // must then read within either.
    static_assert(size_t(Which::count) <= size_t(Field::count) && size_t(Field::count) <= 32);
    // Set only where present_ has the field: clearing every place costs more than the few a node has.
    std::array<const char*, size_t(Field::count)> values_;
    std::uint32_t present_ = 0;
};

using NodeAttributes = ElementAttributes<Field>;
using FontAttributes = ElementAttributes<FontField>;

// Plain digits, as editors write their times, are read here; any other form the general way.
std::optional<Timestamp> millisecondsTimeOf(const char* text) {
    if (!text) return std::nullopt;
    qint64 value = 0;
    int digits = 0;
    for (; digits < 18 && text[digits] >= '0' && text[digits] <= '9'; ++digits)
        value = value * 10 + (text[digits] - '0');
    if (digits == 0 || text[digits] != '\0') return readMillisecondsTime(qStringOf(text));
    if (value < 1 || value > std::numeric_limits<qint64>::max() / 1000) return std::nullopt;
    return Timestamp::fromMillisecondsSinceEpoch(value);
}

// The text of the value last seen, made again only when the value changes: colours and style
// references repeat from node to node, and each text made is an allocation and a conversion.
template <QString (*make)(const char*)>
class RepeatedValue {
public:
    // Null without a value; the text stays until the next call.
    const QString* of(const char* raw) {
        if (!raw) return nullptr;
        if (!made_ || !nameIs(raw, raw_)) {
            raw_ = raw;
            text_ = make(raw);
            made_ = true;
        }
        return &text_;
    }

private:
    std::string raw_;
    QString text_;
    bool made_ = false;
};

QString textOfValue(const char* raw) { return qStringOf(raw); }
QString colourOfValue(const char* raw) { return colourTextFromFileOrder(qStringOf(raw)); }

class FreeplaneReading {
    // A node element with the place of its parent's (-1 for the root).
    struct NodeElement {
        pugi::xml_node element;
        qsizetype parent;
        // Its child elements other than nodes, in document order: a chain through otherChildren_,
        // noted as the walk passes them, so that reading the node looks at none of its child
        // nodes again (each a visit to memory far from the others).
        qsizetype firstOther = -1;
        qsizetype lastOther = -1;
    };
    struct OtherChild {
        pugi::xml_node element;
        qsizetype next;
    };

public:
    FreeplaneReading(QString mapId, Timestamp now) : mapId_(std::move(mapId)), now_(now) {}

    // Finds the node elements of the tree below a root once, in reading order, so that reading them
    // walks no tree again; each root's tree is one sheet.
    void collectNodes(pugi::xml_node rootNode, QString sheetId) {
        sheets_.push_back({qsizetype(nodeElements_.size()), std::move(sheetId)});
        // Depth first over the node elements alone, without a stack of its own.
        pugi::xml_node element = rootNode;
        qsizetype parent = -1;
        int depth = 0;
        while (true) {
            checkNestingDepth(depth);
            nodeElements_.push_back({element, parent});
            const qsizetype at = qsizetype(nodeElements_.size()) - 1;
            if (const pugi::xml_node child = nextNodeElement(element.first_child(), at)) {
                parent = at;
                element = child;
                ++depth;
                continue;
            }
            while (element != rootNode) {
                if (const pugi::xml_node sibling = nextNodeElement(element.next_sibling(), parent)) {
                    element = sibling;
                    break;
                }
                element = nodeElements_[size_t(parent)].element;
                parent = nodeElements_[size_t(parent)].parent;
                --depth;
            }
            if (element == rootNode) break;
        }
    }

    // Every id is made before the first node is read, since links point forward too, and across
    // the trees.
    void makeIds() {
        const qsizetype count = qsizetype(nodeElements_.size());
        nodeIds_.reserve(count);
        AscendingUuidsV4 ids(count);
        for (qsizetype i = 0; i < count; ++i) {
            ids.writeNext(texts_.room(36));
            nodeIds_.append(texts_.take(36));
        }
        // Growing a list of records this large moves every record on each step.
        reserveNodeRecords(nodes_, count);
    }

    // The nodes collectNodes found, each after its parent; gives the roots' places, one a sheet.
    std::vector<qsizetype> readNodes() {
        std::vector<qsizetype> roots;
        for (size_t sheet = 0; sheet < sheets_.size(); ++sheet) {
            sheetId_ = sheets_[sheet].id;
            const qsizetype end =
                sheet + 1 < sheets_.size() ? sheets_[sheet + 1].first : qsizetype(nodeElements_.size());
            for (qsizetype at = sheets_[sheet].first; at < end; ++at) readNodeElement(nodeElements_[size_t(at)]);
            roots.push_back(sheets_[sheet].first);
        }
        return roots;
    }

    QString translatedId(const QString& fileId) const {
        const QByteArray utf8 = fileId.toUtf8();
        return translated(std::string_view(utf8.constData(), size_t(utf8.size())));
    }
    QList<MapNode>& nodes() { return nodes_; }
    QList<MapEdge>& edges() { return edges_; }
    // Those the HTML of the titles referred to, which the file's parse took for text.
    qsizetype leftOutCharacters() const { return leftOutCharacters_; }

private:
    // The first element named "node" from `from` on among its siblings; the other elements passed
    // are noted as children of the node element at `owner`.
    pugi::xml_node nextNodeElement(pugi::xml_node from, qsizetype owner) {
        for (pugi::xml_node child = from; child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            if (nameIs(child.name(), "node")) return child;
            const qsizetype other = qsizetype(otherChildren_.size());
            otherChildren_.push_back({child, -1});
            NodeElement& found = nodeElements_[size_t(owner)];
            (found.lastOther < 0 ? found.firstOther : otherChildren_[size_t(found.lastOther)].next) = other;
            found.lastOther = other;
        }
        return {};
    }

    void readNodeElement(const NodeElement& found) {
        const pugi::xml_node element = found.element;
        const qsizetype parent = found.parent;
        const NodeAttributes attributes(element, fieldGuesses_);
        // Made in place: moving a finished record into the list costs as much as filling it.
        MapNode& node = nodes_.emplaceBack();
        node.id = std::move(nodeIds_[nodes_.size() - 1]);
        node.mapId = mapId_;
        node.sheetId = sheetId_;
        if (parent >= 0) node.parentId = nodes_[parent].id;
        const qsizetype firstEdge = edges_.size();

        const char* text = attributes.raw(Field::text);
        node.text = nodeTextFrom(text ? texts_.text(text) : QString(), element, leftOutCharacters_);
        node.collapsed = attributes.flag(Field::folded);
        if (const std::optional<QString> link = attributes.text(Field::link)) node.link = importLink(*link);
        if (const QString* styleRef = styleRefs_.of(attributes.raw(Field::styleRef)))
            node.localisedStyleRef = *styleRef;
        const std::optional<QString> styleName = attributes.text(Field::style);
        // FreeMind and older Freeplane write "left"/"right".
        node.positionSide = attributes.is(Field::position, "top_or_left") || attributes.is(Field::position, "left")
                                ? PositionSide::topOrLeft
                                : PositionSide::bottomOrRight;
        node.createdAt = millisecondsTimeOf(attributes.raw(Field::created)).value_or(now_);
        node.modifiedAt = millisecondsTimeOf(attributes.raw(Field::modified)).value_or(now_);
        if (const std::optional<QString> tags = attributes.text(Field::tags))
            for (const QString& tag : tags->split(u'\n')) appendTag(node.tags, tag);

        // One pass over the other children. The single ones are found by local name, the repeated ones
        // by full name, as firstChildElement and childElementsNamed find them.
        pugi::xml_node font;
        bool hasCloud = false;
        bool hasAppData = false;
        bool hasTags = false;
        bool hasImage = false;
        bool hasEdge = false;
        for (qsizetype other = found.firstOther; other >= 0; other = otherChildren_[size_t(other)].next) {
            const pugi::xml_node child = otherChildren_[size_t(other)].element;
            const std::string_view name = child.name();
            const std::string_view local = localNameOf(child);
            if (local == "font") {
                if (!font) font = child;
            } else if (local == "edge") {
                if (!hasEdge)
                    node.edgeStyle = NodeEdgeStyle{edgeStyleFromName(attr(child, "STYLE")), colourAttr(child, "COLOR"),
                                                   decimalAttr(child, "WIDTH"), dashFromName(attr(child, "DASH"))};
                hasEdge = true;
            } else if (local == "cloud") {
                if (!hasCloud)
                    node.cloud = CloudStyle{colourAttr(child, "COLOR"), cloudShapeFromName(attr(child, "SHAPE"))};
                hasCloud = true;
            } else if (local == "tags" && !hasTags) {
                hasTags = true;
                for (pugi::xml_node tag : childElementsNamed(child, "tag")) appendTag(node.tags, textContent(tag));
            } else if (local == "hook" && !hasImage) {
                if (const char* hookName = attributeValue(child, "NAME");
                    hookName && hookName == std::string_view("ExternalObject")) {
                    hasImage = true;
                    node.imageRef = optionalAttr(child, "URI");
                }
            } else if (local == "tarnwell") {
                hasAppData = true;
            }
            if (name == "icon") {
                const QString builtin = attr(child, "BUILTIN");
                if (builtin.isEmpty()) continue;
                if (const std::optional<QString> id = importIconName(builtin)) node.icons.append(*id);
            } else if (name == "attribute") {
                node.attributes.append(NodeAttribute{attr(child, "NAME"), attr(child, "VALUE")});
            } else if (name == "richcontent") {
                const char* type = attributeValue(child, "TYPE");
                if (!type) continue;
                if (type == std::string_view("NOTE"))
                    node.noteHtml = richContentHtml(child);
                else if (type == std::string_view("DETAILS"))
                    node.detailHtml = richContentHtml(child);
            } else if (name == "arrowlink") {
                readArrowLink(child, node.id);
            }
        }

        node.nodeType = styleName == QStringLiteral("fork") && node.cloud ? NodeType::floating : NodeType::normal;
        NodeStyle& style = node.style;
        if (styleName) style.shape = shapeFromStyle(*styleName);
        if (const QString* colour = colours_.of(attributes.raw(Field::color))) style.color = *colour;
        if (font) readFont(font, style);
        // Most nodes have none of the others, and one test passes over them all.
        if (attributes.hasAny({Field::backgroundColor, Field::borderWidth, Field::borderWidthLikeEdge,
                               Field::borderColor, Field::borderColorLikeEdge, Field::borderDash,
                               Field::borderDashLikeEdge, Field::textAlign, Field::maxWidth, Field::minWidth,
                               Field::uniformShape, Field::vgapQuantity, Field::horizontalMargin, Field::verticalMargin,
                               Field::iconSize}))
            readShapeAttributes(attributes, style);

        const std::optional<OrderedJson> appData = hasAppData ? readAppData(element) : std::nullopt;
        if (appData) {
            applyNodeAppData(node, *appData);
            applyArrowStyles(*appData, firstEdge);
        }
    }

    // The id of the first node (in reading order) whose file ID this is, or empty; a repeated ID
    // names its first node, the later ones keep ids of their own. The table is made on the first
    // lookup: most files link nowhere, and every node would pay for its entry.
    QString translated(std::string_view fileId) const {
        if (!indexed_) {
            indexed_ = true;
            fileIdIndex_.reserve(qsizetype(nodeElements_.size()));
            // Backwards, so that the first node of an ID is the one that stays.
            for (size_t i = nodeElements_.size(); i-- > 0;)
                if (const char* id = attributeValue(nodeElements_[i].element, "ID"))
                    fileIdIndex_.insert(QByteArrayView(id), qsizetype(i));
        }
        const auto found = fileIdIndex_.constFind(QByteArrayView(fileId.data(), qsizetype(fileId.size())));
        if (found == fileIdIndex_.cend()) return QString();
        return *found < nodes_.size() ? nodes_[*found].id : nodeIds_[*found];
    }

    // The style attributes beyond the colour; the style's defaults stand for those not there.
    void readShapeAttributes(const NodeAttributes& attributes, NodeStyle& style) {
        if (const QString* colour = backgroundColours_.of(attributes.raw(Field::backgroundColor)))
            style.backgroundColor = *colour;
        style.borderWidth = attributes.length(Field::borderWidth);
        style.borderWidthLikeEdge = attributes.flag(Field::borderWidthLikeEdge);
        if (const QString* colour = colours_.of(attributes.raw(Field::borderColor))) style.borderColor = *colour;
        style.borderColorLikeEdge = attributes.flag(Field::borderColorLikeEdge);
        if (attributes.has(Field::borderDash))
            style.borderDash = dashFromName(attributes.textOrEmpty(Field::borderDash));
        style.borderDashLikeEdge = attributes.flag(Field::borderDashLikeEdge);
        if (attributes.has(Field::textAlign)) {
            const QString align = attributes.textOrEmpty(Field::textAlign).toUpper();
            style.textAlign = align == u"CENTER"  ? TextAlign::center
                              : align == u"RIGHT" ? TextAlign::right
                                                  : TextAlign::left;
        }
        style.maxWidth = attributes.length(Field::maxWidth);
        style.minWidth = attributes.length(Field::minWidth);
        style.uniformShape = attributes.flag(Field::uniformShape);
        style.vgapQuantity = attributes.length(Field::vgapQuantity);
        style.horizontalMargin = attributes.length(Field::horizontalMargin);
        style.verticalMargin = attributes.length(Field::verticalMargin);
        style.iconSize = attributes.length(Field::iconSize);
    }

    void readFont(pugi::xml_node font, NodeStyle& style) {
        const FontAttributes attributes(font, fontGuesses_);
        style.fontFamily = attributes.text(FontField::name);
        style.fontSize =
            attributes.has(FontField::size) ? readFontSize(attributes.textOrEmpty(FontField::size)) : std::nullopt;
        style.bold = attributes.flag(FontField::bold);
        style.italic = attributes.flag(FontField::italic);
        style.strikethrough = attributes.flag(FontField::strikethrough);
        style.underline = attributes.flag(FontField::underlined);
    }

    QString importLink(const QString& link) const {
        if (link.startsWith(u'#')) {
            const QByteArray fileId = QStringView(link).mid(1).toUtf8();
            if (const QString id = translated(std::string_view(fileId.constData(), size_t(fileId.size())));
                !id.isEmpty())
                return QStringLiteral("node:") + id;
        }
        return link;
    }

    void readArrowLink(pugi::xml_node arrow, const QString& sourceId) {
        const std::optional<QString> destination = attributeText(arrow, "DESTINATION");
        if (!destination) return;
        MapEdge edge;
        edge.id = uuidV4();
        edge.mapId = mapId_;
        edge.sheetId = sheetId_;
        edge.sourceId = sourceId;
        const QString target = translated(attributeValue(arrow, "DESTINATION"));
        edge.targetId = target.isEmpty() ? *destination : target;
        edge.label = optionalAttr(arrow, "MIDDLE_LABEL");
        ArrowLinkStyle& style = edge.style;
        style.shape = arrowShapeFromName(attr(arrow, "SHAPE"));
        style.color = colourAttr(arrow, "COLOR");
        style.width = decimalAttr(arrow, "WIDTH");
        style.transparency = readInteger(attr(arrow, "TRANSPARENCY")).value_or(200);
        style.dash = arrowDashFromText(attr(arrow, "DASH"));
        style.startArrow = arrowTypeFromName(attr(arrow, "STARTARROW"));
        style.endArrow = arrowTypeFromName(attr(arrow, "ENDARROW"));
        style.labelFontSize = decimalAttr(arrow, "FONT_SIZE");
        style.labelFontFamily = optionalAttr(arrow, "FONT_FAMILY");
        edges_.append(std::move(edge));
    }

    void applyNodeAppData(MapNode& node, const OrderedJson& data) const {
        if (const auto text = jsonString(data, "text")) node.text = *text;
        if (const auto shape = jsonString(data, "shape"))
            if (const auto value = fromName<NodeShape>(QStringView(*shape))) node.style.shape = *value;
        if (const OrderedJson* x = jsonMember(data, "x"); x && x->is_number()) node.positionX = x->get<double>();
        if (const OrderedJson* y = jsonMember(data, "y"); y && y->is_number()) node.positionY = y->get<double>();
        if (const OrderedJson* manual = jsonMember(data, "manual");
            manual && manual->is_boolean() && manual->get<bool>())
            node.positionManual = true;
        if (const auto type = jsonString(data, "type"))
            if (const auto value = fromName<NodeType>(QStringView(*type))) node.nodeType = *value;
        if (const OrderedJson* task = jsonMember(data, "task"); task && task->is_object()) {
            try {
                node.task = fromJson<NodeTask>(*task);
            } catch (const StoredJsonError&) {
            }
        }
        if (const OrderedJson* summary = jsonMember(data, "summaryOf"); summary && summary->is_array()) {
            QStringList ids;
            for (const OrderedJson& entry : *summary) {
                if (!entry.is_string()) continue;
                const QString id = translated(entry.get_ref<const std::string&>());
                if (!id.isEmpty()) ids.append(id);
            }
            node.summaryOf = ids;
        }
        if (const auto styleRef = jsonString(data, "styleRef")) node.localisedStyleRef = *styleRef;
        if (const OrderedJson* icons = jsonMember(data, "icons"); icons && icons->is_array()) {
            QStringList list;
            bool allStrings = true;
            for (const OrderedJson& entry : *icons) {
                if (!entry.is_string()) {
                    allStrings = false;
                    break;
                }
                list.append(fromUtf8(entry.get_ref<const std::string&>()));
            }
            if (allStrings) node.icons = list;
        }
        if (const auto note = jsonString(data, "note")) node.noteHtml = *note;
        if (const auto detail = jsonString(data, "detail")) node.detailHtml = *detail;
    }

    void applyArrowStyles(const OrderedJson& data, qsizetype firstEdge) {
        const OrderedJson* arrows = jsonMember(data, "arrows");
        if (!arrows || !arrows->is_array()) return;
        const qsizetype count = edges_.size() - firstEdge;
        for (const OrderedJson& entry : *arrows) {
            if (!entry.is_object()) continue;
            const OrderedJson* index = jsonMember(entry, "i");
            if (!index || !index->is_number_integer()) continue;
            if (index->is_number_unsigned() ? index->get<quint64>() >= quint64(count)
                                            : (index->get<qint64>() < 0 || index->get<qint64>() >= count))
                continue;
            ArrowLinkStyle& style = edges_[firstEdge + index->get<qint64>()].style;
            if (const auto start = jsonString(entry, "s"))
                if (const auto value = fromName<ArrowType>(QStringView(*start))) style.startArrow = *value;
            if (const auto end = jsonString(entry, "e"))
                if (const auto value = fromName<ArrowType>(QStringView(*end))) style.endArrow = *value;
        }
    }

    // Where each root's nodes start among the node elements, and its sheet.
    struct SheetStart {
        qsizetype first;
        QString id;
    };

    QString mapId_;
    std::vector<SheetStart> sheets_;
    // The sheet of the nodes being read.
    QString sheetId_;
    Timestamp now_;
    FieldGuesses<Field> fieldGuesses_;
    FieldGuesses<FontField> fontGuesses_;
    RepeatedValue<textOfValue> styleRefs_;
    RepeatedValue<colourOfValue> colours_;
    RepeatedValue<colourOfValue> backgroundColours_;
    // Each node element and its id, in reading order. The document outlives the reading. An id
    // moves into its record when the node is read, which spares a second count of every id;
    // lookups then find it there.
    std::vector<NodeElement> nodeElements_;
    std::vector<OtherChild> otherChildren_;
    QStringList nodeIds_;
    SharedTextBlocks texts_;
    mutable QHash<QByteArrayView, qsizetype> fileIdIndex_;
    mutable bool indexed_ = false;
    QList<MapNode> nodes_;
    QList<MapEdge> edges_;
    qsizetype leftOutCharacters_ = 0;
};

}  // namespace

QString nodeTextOf(pugi::xml_node element) {
    // The map's title, read again from the root node, whose text counted them already.
    qsizetype counted = 0;
    return nodeTextFrom(attr(element, "TEXT"), element, counted);
}

namespace {

QString nodeTextFrom(QString textAttribute, pugi::xml_node element, qsizetype& leftOut) {
    // Read through const views: a changeable text copies itself out of its shared block. Most texts
    // have nothing to trim and are kept, where trimmed() would count another holder of the block.
    const QString& given = textAttribute;
    QString text = given.isEmpty() || (!given.front().isSpace() && !given.back().isSpace()) ? std::move(textAttribute)
                                                                                            : given.trimmed();
    if (const QString& read = text; !read.isEmpty()) {
        // The first unit spares most texts the comparison that ignores case.
        if (read.front() == u'<' && read.startsWith(QStringLiteral("<html>"), Qt::CaseInsensitive))
            // Older FreeMind and some Freeplane files keep a node's formatted text as HTML in TEXT.
            return textOfHtml(read, leftOut);
        return text;
    }
    for (pugi::xml_node rich : childElementsNamed(element, "richcontent")) {
        if (attributeText(rich, "TYPE") != QStringLiteral("NODE")) continue;
        if (const std::optional<QString> found = richNodeText(rich, leftOut); found && !found->isEmpty()) return *found;
    }
    return {};
}

}  // namespace

std::optional<QString> richNodeText(pugi::xml_node richcontent, qsizetype& leftOut) {
    if (pugi::xml_node html = firstChildElement(richcontent, "html")) {
        // Every run of white space one blank, Unicode's included: no-break spaces indent code in
        // rich titles.
        const QString text = htmlTextContent(html).simplified();
        if (!text.isEmpty()) return text;
        return std::nullopt;
    }
    const pugi::xml_node textElement = firstChildElement(richcontent, "text");
    if (!textElement) return std::nullopt;
    const QString text = textContent(textElement).trimmed();
    if (text.isEmpty()) return std::nullopt;
    if (!text.contains(u'<')) return text;
    if (const std::optional<XmlDocument> parsed =
            tryParseXml(withHtmlEntitiesAsReferences(QStringLiteral("<root>") + text + QStringLiteral("</root>")))) {
        leftOut += parsed->leftOutCharacters();
        const QString collapsed = htmlTextContent(parsed->root()).simplified();
        if (!collapsed.isEmpty()) return collapsed;
    }
    return text;
}

namespace {

std::optional<OrderedJson> mapAppDataOf(pugi::xml_node element) {
    std::optional<OrderedJson> appData = readAppData(element);
    if (!appData) return std::nullopt;
    const auto map = appData->find("map");
    if (map == appData->end() || !map->is_object()) return std::nullopt;
    return std::move(*map);
}

// The map object in the app data of the first element named exactly "node" under `documentRoot`,
// where this program's files keep the whole map; none when either is missing.
std::optional<OrderedJson> rootMapAppData(pugi::xml_node documentRoot) {
    for (pugi::xml_node child : documentRoot.children())
        if (child.type() == pugi::node_element && std::string_view(child.name()) == "node") return mapAppDataOf(child);
    return std::nullopt;
}

}  // namespace

MapDocument readFreeplaneMap(QByteArrayView bytes, const QString& fileName, const Clock& clock) {
    return readFreeplaneFile(bytes, fileName, clock).document;
}

FreeplaneFile readFreeplaneFile(QByteArrayView bytes, const QString& fileName, const Clock& clock) {
    const XmlDocument document = parseXmlUtf8(bytes);
    const pugi::xml_node root = document.root();
    // The root node goes by its local name, what the file says of itself by the exact one: a
    // prefixed root node reads but marks nothing.
    const pugi::xml_node rootNode = firstChildElement(root, "node");

    const std::optional<OrderedJson> map = rootNode ? mapAppDataOf(rootNode) : std::nullopt;
    const std::optional<FreeplaneSheetMeta> meta = map ? parseSheetMeta(*map) : std::nullopt;
    FreeplaneFile file;
    file.leftOutCharacters = document.leftOutCharacters();
    if (rootNode && std::string_view(rootNode.name()) == "node") {
        file.sheetMeta = meta;
        file.hasMapAppData = map.has_value();
    } else if (rootNode) {
        const std::optional<OrderedJson> named = rootMapAppData(root);
        file.sheetMeta = named ? parseSheetMeta(*named) : std::nullopt;
        file.hasMapAppData = named.has_value();
    }

    const QString mapId = meta ? meta->mapId : uuidV4();
    const Timestamp now = Timestamp::now(clock);

    QList<NamedStyle> namedStyles;
    MapSettings settings;
    if (const pugi::xml_node hook = findMapStyleHook(root, rootNode)) {
        settings = settingsFrom(firstChildElement(hook, "properties"));
        for (pugi::xml_node stylenode : descendantElementsNamed(hook, "stylenode")) {
            const std::optional<QString> name = attributeText(stylenode, "LOCALIZED_TEXT");
            if (!name) continue;
            namedStyles.append(NamedStyle{uuidV4(), mapId, *name, styleFromStylenode(stylenode)});
        }
    }
    if (!rootNode) throw MapFileError(ImportFault::noRootNode, QStringLiteral("No root node in .mm file"));

    // A second root (no editor writes one) is a tree of the file all the same: it becomes a sheet
    // of its own after the first.
    std::vector<pugi::xml_node> roots{rootNode};
    for (pugi::xml_node other = rootNode.next_sibling(); other; other = other.next_sibling())
        if (other.type() == pugi::node_element && localNameOf(other) == "node") roots.push_back(other);
    const QString sheetId = uuidV4();
    FreeplaneReading reading(mapId, now);
    for (size_t at = 0; at < roots.size(); ++at) reading.collectNodes(roots[at], at == 0 ? sheetId : uuidV4());
    reading.makeIds();
    const std::vector<qsizetype> rootPlaces = reading.readNodes();
    QSet<QString> rootIds;
    for (const qsizetype place : rootPlaces) rootIds.insert(reading.nodes()[place].id);
    const QString rootId = reading.nodes()[rootPlaces.front()].id;
    file.leftOutCharacters += reading.leftOutCharacters();

    QString title;
    if (const auto metaTitle = map ? jsonString(*map, "title") : std::nullopt)
        title = *metaTitle;
    else if (const QString text = nodeTextOf(rootNode); !text.isEmpty())
        title = text;
    else
        title = titleFromFileName(fileName);
    const QString sheetTitle = (map ? jsonString(*map, "sheetTitle") : std::nullopt).value_or(title);

    MapDocument& result = file.document;
    result.id = mapId;
    result.title = title;
    const qint64 firstOrder = meta ? meta->sheetOrder : 0;
    result.sheets = {MapSheet{sheetId, mapId, sheetTitle, rootId, firstOrder}};
    for (size_t at = 1; at < rootPlaces.size(); ++at) {
        const MapNode& root = std::as_const(reading.nodes())[rootPlaces[at]];
        const QString otherTitle = root.text.simplified().isEmpty() ? title : root.text.simplified();
        result.sheets.append(MapSheet{root.sheetId, mapId, otherTitle, root.id, firstOrder + qint64(at)});
    }
    result.edges = std::move(reading.edges());
    result.settings = settings;
    result.sourceFormat = SourceFormat::freeplane;
    result.createdAt = now;
    result.modifiedAt = now;
    if (!map) {
        balanceRootSides(reading.nodes(), rootIds);
        result.nodes = std::move(reading.nodes());
        result.namedStyles = std::move(namedStyles);
        return file;
    }

    if (const auto format = jsonString(*map, "sourceFormat"))
        result.sourceFormat = fromName<SourceFormat>(QStringView(*format)).value_or(SourceFormat::freeplane);
    result.createdAt = jsonMilliseconds(*map, "createdAt").value_or(now);
    result.modifiedAt = jsonMilliseconds(*map, "modifiedAt").value_or(now);
    if (const OrderedJson* styles = jsonMember(*map, "namedStyles"); styles && styles->is_array()) {
        for (const OrderedJson& entry : *styles) {
            if (!entry.is_object()) continue;
            const auto name = jsonString(entry, "name");
            const OrderedJson* style = jsonMember(entry, "style");
            if (!name || !style) continue;
            if (const auto parsed = jsonStyle(*style)) namedStyles.append(NamedStyle{uuidV4(), mapId, *name, *parsed});
        }
    }
    result.namedStyles = std::move(namedStyles);
    if (const OrderedJson* boundaries = jsonMember(*map, "boundaries"); boundaries && boundaries->is_array()) {
        for (const OrderedJson& entry : *boundaries) {
            if (!entry.is_object()) continue;
            MapBoundary boundary;
            boundary.id = uuidV4();
            boundary.mapId = mapId;
            boundary.sheetId = sheetId;
            if (const OrderedJson* ids = jsonMember(entry, "nodeIds"); ids && ids->is_array())
                for (const OrderedJson& id : *ids)
                    if (id.is_string())
                        if (const QString translated =
                                reading.translatedId(fromUtf8(id.get_ref<const std::string&>()));
                            !translated.isEmpty())
                            boundary.nodeIds.append(translated);
            boundary.title = jsonString(entry, "title");
            if (const OrderedJson* style = jsonMember(entry, "style")) boundary.style = jsonStyle(*style);
            result.boundaries.append(std::move(boundary));
        }
    }
    // Last: the boundaries' node ids are looked up in the records.
    result.nodes = std::move(reading.nodes());
    return file;
}

}  // namespace tarnwell
