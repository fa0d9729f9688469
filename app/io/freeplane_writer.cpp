#include "app/io/freeplane_writer.h"

#include "app/core/errors.h"
#include "app/io/freeplane_format.h"
#include "app/io/xml_document.h"
#include "app/model/colour.h"
#include "app/model/stored_json.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarnwell {

namespace {

qint64 floorMilliseconds(const Timestamp& time) {
    const qint64 micros = time.microsecondsSinceEpoch();
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

// Whether TEXT alone would not read back as the node's text.
bool textNeedsJsonCopy(const QString& text) {
    const bool trimmable = !text.isEmpty() && (text.front().isSpace() || text.back().isSpace());
    return trimmable || (text.startsWith(u'<') && text.startsWith(QStringLiteral("<html>"), Qt::CaseInsensitive));
}

bool isHeadOnlyInAppData(ArrowType type) { return type == ArrowType::circle || type == ArrowType::square; }

std::optional<double> finite(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? value : std::nullopt;
}

// Whether sibling `a` comes before `b` as the map shows them: the root's children on the right
// side first, then by stored y, then x (placed nodes before unplaced ones). The map's node list
// follows its stored ids, which are fresh on every import, so it cannot give the order.
bool shownBefore(const MapNode& a, const MapNode& b, bool rootChildren) {
    if (rootChildren && a.positionSide != b.positionSide) return a.positionSide == PositionSide::bottomOrRight;
    for (const auto& [first, second] : {std::pair(finite(a.positionY), finite(b.positionY)),
                                        std::pair(finite(a.positionX), finite(b.positionX))}) {
        if (first.has_value() != second.has_value()) return first.has_value();
        if (first && *first != *second) return *first < *second;
    }
    return false;
}

// A note's or detail's `richcontent` document, and whether the HTML also needs its copy in the
// app data; both come from one parse of the HTML.
struct RichContent {
    std::string document;
    bool needsJsonCopy = false;
};

std::string xhtmlDocumentUtf8(const QString& html);

bool htmlChangesThrough(const QString& html, const std::string& document) {
    try {
        const XmlDocument parsed = parseXmlUtf8(QByteArrayView(document.data(), qsizetype(document.size())));
        return htmlOfElement(parsed.root()) != html;
    } catch (const FormatException&) {
        return true;
    }
}

// Past this length a note's HTML goes into the file once, as the richcontent's XHTML, which keeps
// every word: its copy would double the file and make an attribute too long for XML checkers.
constexpr qsizetype kLargestCopiedHtml = qsizetype{1} << 20;

std::optional<RichContent> richContentOf(const std::optional<QString>& html) {
    if (!html) return std::nullopt;
    if (isBlank(*html)) return RichContent{{}, true};
    RichContent content{xhtmlDocumentUtf8(*html), false};
    content.needsJsonCopy = html->size() <= kLargestCopiedHtml && htmlChangesThrough(*html, content.document);
    return content;
}

// What the Freeplane vocabulary cannot carry for one node; null when it carries everything.
// `relations` are the node's written arrow links, in order.
OrderedJson nodeAppData(const MapNode& node, const QList<MapEdge>& relations, const std::optional<RichContent>& note,
                        const std::optional<RichContent>& detail) {
    // Null until a field goes in: most nodes have none, and an empty object is an allocation.
    OrderedJson data;
    if (textNeedsJsonCopy(node.text)) data["text"] = toUtf8(node.text);
    if (node.style.shape == NodeShape::bubble || node.style.shape == NodeShape::parallelogram ||
        node.style.shape == NodeShape::callout)
        data["shape"] = std::string(nameView(node.style.shape));
    if (node.positionX) data["x"] = *node.positionX;
    if (node.positionY) data["y"] = *node.positionY;
    if (node.positionManual) data["manual"] = true;
    if (node.nodeType != NodeType::normal) data["type"] = std::string(nameView(node.nodeType));
    if (node.task) data["task"] = toJson(*node.task);
    if (!node.summaryOf.isEmpty()) {
        OrderedJson ids = OrderedJson::array();
        for (const QString& id : node.summaryOf) ids.push_back(toUtf8(freeplaneNodeId(id)));
        data["summaryOf"] = std::move(ids);
    }
    if (node.localisedStyleRef) data["styleRef"] = toUtf8(*node.localisedStyleRef);
    if (std::any_of(node.icons.cbegin(), node.icons.cend(), [](const QString& icon) { return !exportIconName(icon); }))
        data["icons"] = toJson(node.icons);
    if (note && note->needsJsonCopy) data["note"] = toUtf8(*node.noteHtml);
    if (detail && detail->needsJsonCopy) data["detail"] = toUtf8(*node.detailHtml);
    OrderedJson arrows;
    for (qsizetype i = 0; i < relations.size(); ++i) {
        const ArrowLinkStyle& style = relations[i].style;
        if (!isHeadOnlyInAppData(style.startArrow) && !isHeadOnlyInAppData(style.endArrow)) continue;
        arrows.push_back(OrderedJson{{"i", i},
                                     {"s", std::string(nameView(style.startArrow))},
                                     {"e", std::string(nameView(style.endArrow))}});
    }
    if (!arrows.empty()) data["arrows"] = std::move(arrows);
    return data;
}

// The position of the first of the sheet's nodes with each id. A slot keeps bits of the id's hash
// beside the position, so a probe reads the text of another node's id only when they agree: QHash
// compares the key of every slot it passes, each time reading a text elsewhere in memory.
class IdPositions {
public:
    explicit IdPositions(const std::vector<const MapNode*>& nodes) : nodes_(nodes) {
        // Eight bytes a slot, up to two in three taken: probes land anywhere in the table, so its
        // staying in the cache counts for more than shorter runs of taken slots.
        size_t capacity = 16;
        while (2 * capacity < 3 * nodes.size()) capacity *= 2;
        slots_.assign(capacity, Slot{});
    }

    // The position of the first node with the id, which becomes `position` when the id is new.
    qsizetype firstOrAdd(QStringView id, qsizetype position) {
        const size_t hash = qHash(id, seed_);
        Slot& slot = slots_[slotOf(id, hash)];
        if (slot.position < 0) slot = Slot{tagOf(hash), qint32(position)};
        return slot.position;
    }

    // -1 when no node has the id.
    qsizetype find(QStringView id) const { return slots_[slotOf(id, qHash(id, seed_))].position; }
    bool contains(QStringView id) const { return find(id) >= 0; }

private:
    // A sheet holds far fewer than 2^31 nodes: each takes hundreds of bytes.
    struct Slot {
        quint32 tag = 0;
        qint32 position = -1;
    };

    // The high bits of the hash: the low ones choose the slot.
    static quint32 tagOf(size_t hash) { return quint32(quint64(hash) >> 32); }

    // The slot of the id, or the empty one where it would go; a third of the slots stay empty.
    size_t slotOf(QStringView id, size_t hash) const {
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (slot.position < 0 ||
                (slot.tag == tagOf(hash) && QStringView(nodes_[size_t(slot.position)]->id) == id))
                return at;
        }
    }

    const std::vector<const MapNode*>& nodes_;
    const size_t seed_ = QHashSeed::globalSeed();
    std::vector<Slot> slots_;
};

// Tags go straight into the text as UTF-8: a list of attribute texts per tag costs more than
// writing them.
class SheetWriter {
public:
    SheetWriter(const MapDocument& document, const MapSheet& sheet) : document_(document), sheet_(sheet) {}

    QByteArray write() {
        const qsizetype count = qsizetype(nodes_.size());
        // Each node is known by the first of the sheet's nodes with its id; the rest of a repeated
        // id are never written, as the id of a written node.
        std::vector<qsizetype> first(size_t(count), 0);
        for (qsizetype i = 0; i < count; ++i) first[size_t(i)] = index_.firstOrAdd(nodes_[size_t(i)]->id, i);
        qsizetype root = -1;
        for (qsizetype i = 0; i < count && root < 0; ++i)
            if (nodes_[size_t(i)]->id == sheet_.rootNodeId) root = i;
        if (root < 0) throw ArgumentError(QStringLiteral("sheet \"%1\" has no root node").arg(sheet_.id));
        // Children by parent, in the order of the list, each parent's run then sorted as shown.
        // Siblings mostly follow one another in the list, so the parent found last is tried first.
        std::vector<qsizetype> parentOf(size_t(count), -1);
        childStart_.assign(size_t(count) + 1, 0);
        QStringView lastParentId;
        qsizetype lastParent = -1;
        for (qsizetype i = 0; i < count; ++i) {
            const std::optional<QString>& parentId = nodes_[size_t(i)]->parentId;
            if (!parentId) continue;
            if (lastParent < 0 || QStringView(*parentId) != lastParentId) {
                const qsizetype parent = index_.find(*parentId);
                if (parent < 0) continue;
                lastParentId = *parentId;
                lastParent = parent;
            }
            parentOf[size_t(i)] = lastParent;
            ++childStart_[size_t(lastParent) + 1];
        }
        for (size_t i = 1; i < childStart_.size(); ++i) childStart_[i] += childStart_[i - 1];
        children_.resize(size_t(childStart_.back()));
        std::vector<qsizetype> filled(childStart_.begin(), childStart_.end() - 1);
        for (qsizetype i = 0; i < count; ++i)
            if (const qsizetype parent = parentOf[size_t(i)]; parent >= 0)
                children_[size_t(filled[size_t(parent)]++)] = i;
        for (qsizetype parent = 0; parent < count; ++parent) {
            const bool rootChildren = first[size_t(root)] == parent;
            const auto shown = [this, rootChildren](qsizetype a, qsizetype b) {
                return shownBefore(*nodes_[size_t(a)], *nodes_[size_t(b)], rootChildren);
            };
            // A run already in order (unplaced siblings are) stays as it is, without the sort's buffer.
            const auto begin = children_.begin() + childStart_[size_t(parent)];
            const auto end = children_.begin() + childStart_[size_t(parent) + 1];
            if (!std::is_sorted(begin, end, shown)) std::stable_sort(begin, end, shown);
        }
        first_ = std::move(first);
        written_.assign(size_t(count), false);
        for (const MapEdge& edge : edgesOfSheet(document_, sheet_.id))
            if (index_.contains(edge.sourceId) && index_.contains(edge.targetId))
                relations_[edge.sourceId].append(edge);

        // Room for a typical node's text up front: growing copies all that came before.
        out_ = XmlOutput(count * 192 + 4096);
        out_ += "<map version=\"";
        out_ += kFreeplaneVersion;
        out_ += "\">\n";
        writeNode(root, 1, true);
        out_ += "</map>\n";
        return out_.take();
    }

private:
    void indent(int level) {
        const qsizetype at = out_.size();
        out_.resize(at + qsizetype(level) * 2);
        std::memset(out_.data() + at, ' ', size_t(level) * 2);
    }

    void openTag(int level, std::string_view name) {
        indent(level);
        out_ += '<';
        out_ += name;
    }

    // One step for the blank, the name and the opening quote: each append is a call of its own.
    void attributeName(std::string_view name) {
        const qsizetype start = out_.size();
        out_.resize(start + qsizetype(name.size()) + 3);
        char* at = out_.data() + start;
        *at++ = ' ';
        std::memcpy(at, name.data(), name.size());
        at += name.size();
        *at++ = '=';
        *at = '"';
    }

    void attribute(std::string_view name, QStringView value) {
        attributeName(name);
        appendXmlAttributeValue(out_, value);
        out_ += '"';
    }

    void attribute(std::string_view name, qint64 value) {
        char digits[24];
        char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        *end++ = '"';
        attributeName(name);
        out_.append(digits, end - digits);
    }

    void closeEmpty() { out_ += "/>\n"; }

    void writeFreeplaneId(std::string_view name, const QString& id) {
        attributeName(name);
        appendFreeplaneNodeId(out_, id);
        out_ += '"';
    }

    OrderedJson mapMetadata() const {
        QList<MapSheet> ordered = document_.sheets;
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const MapSheet& a, const MapSheet& b) { return a.displayOrder < b.displayOrder; });
        qint64 order = 0;
        for (qsizetype i = 0; i < ordered.size(); ++i)
            if (ordered[i].id == sheet_.id) {
                order = i;
                break;
            }
        OrderedJson meta = OrderedJson::object();
        meta["v"] = 1;
        meta["mapId"] = toUtf8(document_.id);
        meta["sheetCount"] = document_.sheets.size();
        meta["sheetOrder"] = order;
        meta["title"] = toUtf8(document_.title);
        meta["sheetTitle"] = toUtf8(sheet_.title);
        meta["sourceFormat"] = std::string(nameView(document_.sourceFormat));
        meta["createdAt"] = floorMilliseconds(document_.createdAt);
        meta["modifiedAt"] = floorMilliseconds(document_.modifiedAt);
        OrderedJson boundaries = OrderedJson::array();
        for (const MapBoundary& boundary : document_.boundaries) {
            if (boundary.sheetId != sheet_.id) continue;
            OrderedJson entry = OrderedJson::object();
            OrderedJson ids = OrderedJson::array();
            for (const QString& id : boundary.nodeIds) ids.push_back(toUtf8(freeplaneNodeId(id)));
            entry["nodeIds"] = std::move(ids);
            if (boundary.title) entry["title"] = toUtf8(*boundary.title);
            if (boundary.style) entry["style"] = toJson(*boundary.style);
            boundaries.push_back(std::move(entry));
        }
        meta["boundaries"] = std::move(boundaries);
        // By name, then style: the map's list comes in the order of its stored ids, which are fresh
        // on every import.
        struct Named {
            QString name;
            OrderedJson style;
            std::string styleText;
        };
        std::vector<Named> named;
        for (const NamedStyle& style : document_.namedStyles) {
            OrderedJson json = toJson(style.style);
            std::string text = compactJson(json);
            named.push_back(Named{style.name, std::move(json), std::move(text)});
        }
        std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
            return std::tie(a.name, a.styleText) < std::tie(b.name, b.styleText);
        });
        OrderedJson styles = OrderedJson::array();
        for (const Named& style : named)
            styles.push_back(OrderedJson{{"name", toUtf8(style.name)}, {"style", style.style}});
        meta["namedStyles"] = std::move(styles);
        return meta;
    }

    void writeNodeAttributes(const MapNode& node, bool isRoot) {
        const NodeStyle& s = node.style;
        attribute("TEXT", node.text);
        writeFreeplaneId("ID", node.id);
        attribute("CREATED", floorMilliseconds(node.createdAt));
        attribute("MODIFIED", floorMilliseconds(node.modifiedAt));
        if (!isRoot || node.positionSide == PositionSide::topOrLeft)
            attribute("POSITION", node.positionSide == PositionSide::topOrLeft ? u"top_or_left" : u"bottom_or_right");
        if (node.collapsed) attribute("FOLDED", u"true");
        if (node.link)
            attribute("LINK", exportLink(*node.link, [this](QStringView id) { return index_.contains(id); }));
        if (s.color) attribute("COLOR", colourTextToFileOrder(*s.color));
        if (s.backgroundColor) attribute("BACKGROUND_COLOR", colourTextToFileOrder(*s.backgroundColor));
        if (const QString shape = shapeStyleName(s.shape); !shape.isEmpty()) attribute("STYLE", shape);
        const auto likeEdge = [this](std::string_view name, bool set, bool valueWritten) {
            if (set) attribute(name, u"true");
            else if (valueWritten) attribute(name, u"false");
        };
        if (s.borderWidth) attribute("BORDER_WIDTH", QString(formatNumberText(*s.borderWidth) + u" px"));
        likeEdge("BORDER_WIDTH_LIKE_EDGE", s.borderWidthLikeEdge, s.borderWidth.has_value());
        if (s.borderColor) attribute("BORDER_COLOR", colourTextToFileOrder(*s.borderColor));
        likeEdge("BORDER_COLOR_LIKE_EDGE", s.borderColorLikeEdge, s.borderColor.has_value());
        const QString dash = dashName(s.borderDash);
        if (!dash.isEmpty()) attribute("BORDER_DASH", dash);
        likeEdge("BORDER_DASH_LIKE_EDGE", s.borderDashLikeEdge, !dash.isEmpty());
        if (s.textAlign == TextAlign::center) attribute("TEXT_ALIGN", u"CENTER");
        if (s.textAlign == TextAlign::right) attribute("TEXT_ALIGN", u"RIGHT");
        const auto length = [this](std::string_view name, const std::optional<double>& value) {
            if (value) attribute(name, QString(formatNumberText(*value) + u" pt"));
        };
        length("MAX_WIDTH", s.maxWidth);
        length("MIN_WIDTH", s.minWidth);
        if (s.uniformShape) attribute("UNIFORM_SHAPE", u"true");
        length("VGAP_QUANTITY", s.vgapQuantity);
        length("SHAPE_HORIZONTAL_MARGIN", s.horizontalMargin);
        length("SHAPE_VERTICAL_MARGIN", s.verticalMargin);
        length("ICON_SIZE", s.iconSize);
        if (!node.tags.isEmpty()) attribute("TAGS", node.tags.join(u'\n'));
    }

    void writeMapStyle(int level) {
        const MapSettings& settings = document_.settings;
        const MapSettings defaults;
        if (settings.edgeColorConfiguration.isEmpty() && settings.autoCompactLayout == defaults.autoCompactLayout &&
            settings.showNoteIcons == defaults.showNoteIcons &&
            settings.showIconsBesideNodes == defaults.showIconsBesideNodes &&
            settings.showTagsUnderNodes == defaults.showTagsUnderNodes && settings.fitToViewport == defaults.fitToViewport)
            return;
        const auto boolText = [](bool value) { return value ? u"true" : u"false"; };
        openTag(level, "hook");
        attribute("NAME", u"MapStyle");
        out_ += ">\n";
        openTag(level + 1, "properties");
        if (!settings.edgeColorConfiguration.isEmpty()) {
            QStringList colours;
            for (const QString& colour : settings.edgeColorConfiguration) colours.append(colourTextToFileOrder(colour));
            attribute("edgeColorConfiguration", colours.join(u','));
        }
        attribute("auto_compact_layout", boolText(settings.autoCompactLayout));
        attribute("show_note_icons", boolText(settings.showNoteIcons));
        attribute("show_icons", settings.showIconsBesideNodes ? u"BESIDE_NODES" : u"HIDE");
        attribute("show_tags", settings.showTagsUnderNodes ? u"UNDER_NODES" : u"HIDE");
        attribute("fit_to_viewport", boolText(settings.fitToViewport));
        closeEmpty();
        indent(level);
        out_ += "</hook>\n";
    }

    void writeRichContent(int level, QStringView type, const std::optional<RichContent>& content) {
        if (!content || content->document.empty()) return;
        openTag(level, "richcontent");
        attribute("TYPE", type);
        out_ += '>';
        // Written exactly as produced: indentation inside would change the HTML.
        out_ += content->document;
        out_ += "</richcontent>\n";
    }

    void writeNode(qsizetype at, int level, bool isRoot) {
        const qsizetype known = first_[size_t(at)];
        if (written_[size_t(known)]) return;  // a parent cycle must not loop
        written_[size_t(known)] = true;
        const MapNode& node = *nodes_[size_t(at)];
        openTag(level, "node");
        writeNodeAttributes(node, isRoot);
        out_ += ">\n";
        const int inner = level + 1;
        const NodeStyle& s = node.style;
        if (isRoot) writeMapStyle(inner);
        if (s.fontFamily || s.fontSize || s.bold || s.italic || s.strikethrough || s.underline) {
            openTag(inner, "font");
            if (s.fontFamily) attribute("NAME", *s.fontFamily);
            if (s.fontSize) attribute("SIZE", formatNumberText(*s.fontSize));
            if (s.bold) attribute("BOLD", u"true");
            if (s.italic) attribute("ITALIC", u"true");
            if (s.strikethrough) attribute("STRIKETHROUGH", u"true");
            if (s.underline) attribute("UNDERLINED", u"true");
            closeEmpty();
        }
        if (node.edgeStyle) {
            openTag(inner, "edge");
            attribute("STYLE", edgeStyleName(node.edgeStyle->style));
            if (node.edgeStyle->color) attribute("COLOR", colourTextToFileOrder(*node.edgeStyle->color));
            if (node.edgeStyle->width) attribute("WIDTH", formatNumberText(*node.edgeStyle->width));
            if (const QString dash = dashName(node.edgeStyle->dash); !dash.isEmpty()) attribute("DASH", dash);
            closeEmpty();
        }
        if (node.cloud) {
            openTag(inner, "cloud");
            if (node.cloud->color) attribute("COLOR", colourTextToFileOrder(*node.cloud->color));
            attribute("SHAPE", cloudShapeName(node.cloud->shape));
            closeEmpty();
        }
        for (const QString& icon : node.icons)
            if (const auto builtin = exportIconName(icon)) {
                openTag(inner, "icon");
                attribute("BUILTIN", *builtin);
                closeEmpty();
            }
        for (const NodeAttribute& entry : node.attributes) {
            openTag(inner, "attribute");
            attribute("NAME", entry.key);
            attribute("VALUE", entry.value);
            closeEmpty();
        }
        if (node.imageRef) {
            openTag(inner, "hook");
            attribute("NAME", u"ExternalObject");
            attribute("URI", *node.imageRef);
            closeEmpty();
        }
        const std::optional<RichContent> detail = richContentOf(node.detailHtml);
        const std::optional<RichContent> note = richContentOf(node.noteHtml);
        writeRichContent(inner, u"DETAILS", detail);
        writeRichContent(inner, u"NOTE", note);
        const QList<MapEdge> relations = relations_.isEmpty() ? QList<MapEdge>() : relations_.value(node.id);
        for (const MapEdge& edge : relations) {
            const ArrowLinkStyle& style = edge.style;
            openTag(inner, "arrowlink");
            writeFreeplaneId("DESTINATION", edge.targetId);
            if (edge.label) attribute("MIDDLE_LABEL", *edge.label);
            attribute("SHAPE", arrowShapeName(style.shape));
            if (style.color) attribute("COLOR", colourTextToFileOrder(*style.color));
            if (style.width) attribute("WIDTH", formatNumberText(*style.width));
            attribute("TRANSPARENCY", style.transparency);
            if (const QString dash = arrowDashText(style.dash); !dash.isEmpty()) attribute("DASH", dash);
            const auto head = [](ArrowType type) { return type == ArrowType::none ? u"NONE" : u"DEFAULT"; };
            attribute("STARTARROW", head(style.startArrow));
            attribute("ENDARROW", head(style.endArrow));
            if (style.labelFontSize) attribute("FONT_SIZE", formatNumberText(*style.labelFontSize));
            if (style.labelFontFamily) attribute("FONT_FAMILY", *style.labelFontFamily);
            closeEmpty();
        }
        OrderedJson appData = nodeAppData(node, relations, note, detail);
        if (isRoot) appData["map"] = mapMetadata();
        if (!appData.empty()) {
            openTag(inner, "tarnwell");
            attributeName("DATA");
            appendXmlAttributeValue(out_, compactJson(appData));
            out_ += '"';
            closeEmpty();
        }
        for (qsizetype i = childStart_[size_t(known)]; i < childStart_[size_t(known) + 1]; ++i)
            writeNode(children_[size_t(i)], inner, false);
        indent(level);
        out_ += "</node>\n";
    }

    // The sheet's nodes where the document holds them: a copy of every record costs more than
    // writing it.
    static std::vector<const MapNode*> nodesOfSheet(const MapDocument& document, const QString& sheetId) {
        std::vector<const MapNode*> nodes;
        for (const MapNode& node : document.nodes)
            if (node.sheetId == sheetId) nodes.push_back(&node);
        return nodes;
    }

    const MapDocument& document_;
    const MapSheet& sheet_;
    const std::vector<const MapNode*> nodes_ = nodesOfSheet(document_, sheet_.id);
    IdPositions index_{nodes_};
    // For each node, the position of the first node with its id.
    std::vector<qsizetype> first_;
    std::vector<bool> written_;
    // The children of the node at p are children_[childStart_[p]] to children_[childStart_[p + 1] - 1].
    std::vector<qsizetype> childStart_;
    std::vector<qsizetype> children_;
    QHash<QString, QList<MapEdge>> relations_;
    XmlOutput out_{0};
};

}  // namespace

QByteArray writeFreeplaneSheet(const MapDocument& document, const QString& sheetId) {
    if (document.sheets.isEmpty()) throw ArgumentError(QStringLiteral("the map has no sheet"));
    const auto sheet = std::find_if(document.sheets.cbegin(), document.sheets.cend(),
                                    [&sheetId](const MapSheet& s) { return s.id == sheetId; });
    if (sheet == document.sheets.cend()) throw ArgumentError(QStringLiteral("the map has no sheet \"%1\"").arg(sheetId));
    return SheetWriter(document, *sheet).write();
}

namespace {

std::string xhtmlDocumentOf(const QString& html) {
    const QString s = html.trimmed();
    // Plain names: the file declares no namespaces, so a prefix copied with the note (XMind 8 keeps
    // its notes as xhtml:p) would make the whole file unreadable to a strict parser. Names are
    // written out (a DOCTYPE is refused), so without "html" in the text no parse can find the root.
    if (s.contains(QLatin1String("html")))
        if (const std::optional<XmlDocument> parsed = tryParseXml(s); parsed && localNameOf(parsed->root()) == "html")
            return serializeXml(parsed->root(), XmlNames::plain);
    const auto inBody = [](const QString& html) {
        return tryParseXml(QStringLiteral("<html><body>") + html + QStringLiteral("</body></html>"));
    };
    if (const std::optional<XmlDocument> parsed = inBody(s)) return serializeXml(parsed->root(), XmlNames::plain);
    // Only then with unclosed line breaks closed: the pattern costs more than the parse.
    static const QRegularExpression br(QStringLiteral("<br\\s*>"), QRegularExpression::CaseInsensitiveOption);
    if (const std::optional<XmlDocument> parsed = inBody(QString(s).replace(br, QStringLiteral("<br/>"))))
        return serializeXml(parsed->root(), XmlNames::plain);
    static const QRegularExpression tags(QStringLiteral("</?[A-Za-z][^<>]*>"));
    std::string out = "<html><body><p>";
    appendXmlText(out, toUtf8(QString(s).remove(tags)));
    out += "</p></body></html>";
    return out;
}

std::string xhtmlDocumentUtf8(const QString& html) {
    std::string document = xhtmlDocumentOf(html);
    // A character reference to a lone surrogate parses to bytes that are not UTF-8; as text they
    // become replacement characters.
    if (!isWellFormedUtf8(QByteArrayView(document.data(), qsizetype(document.size()))))
        document = qStringOf(document).toStdString();
    return document;
}

}  // namespace

QString toXhtmlDocument(const QString& html) { return qStringOf(xhtmlDocumentUtf8(html)); }

bool htmlNeedsJsonCopy(const std::optional<QString>& html) {
    const std::optional<RichContent> content = richContentOf(html);
    return content && content->needsJsonCopy;
}

}  // namespace tarnwell
