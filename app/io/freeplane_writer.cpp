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
#include <cmath>
#include <tuple>
#include <vector>

namespace tarnwell {

namespace {

using Attributes = std::vector<std::pair<const char*, QString>>;

qint64 floorMilliseconds(const Timestamp& time) {
    const qint64 micros = time.microsecondsSinceEpoch();
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

QString millisecondsText(const Timestamp& time) { return QString::number(floorMilliseconds(time)); }

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

// Whether TEXT alone would not read back as the node's text.
bool textNeedsJsonCopy(const QString& text) {
    return text != text.trimmed() || text.startsWith(QStringLiteral("<html>"), Qt::CaseInsensitive);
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

class SheetWriter {
public:
    SheetWriter(const MapDocument& document, const MapSheet& sheet) : document_(document), sheet_(sheet) {}

    std::string write() {
        // The sheet's nodes where the document holds them: a copy of every record costs more than
        // writing it.
        std::vector<const MapNode*> nodes;
        nodes.reserve(size_t(document_.nodes.size()));
        for (const MapNode& node : document_.nodes)
            if (node.sheetId == sheet_.id) nodes.push_back(&node);
        ids_.reserve(qsizetype(nodes.size()));
        written_.reserve(qsizetype(nodes.size()));
        const MapNode* root = nullptr;
        for (const MapNode* node : nodes) {
            ids_.insert(node->id);
            if (!root && node->id == sheet_.rootNodeId) root = node;
        }
        if (!root)
            throw ArgumentError(QStringLiteral("sheet \"%1\" has no root node").arg(sheet_.id));
        for (const MapNode* node : nodes)
            if (node->parentId) children_[*node->parentId].append(node);
        for (auto it = children_.begin(); it != children_.end(); ++it) {
            const bool rootChildren = it.key() == root->id;
            std::stable_sort(it->begin(), it->end(), [rootChildren](const MapNode* a, const MapNode* b) {
                return shownBefore(*a, *b, rootChildren);
            });
        }
        for (const MapEdge& edge : edgesOfSheet(document_, sheet_.id))
            if (ids_.contains(edge.sourceId) && ids_.contains(edge.targetId)) relations_[edge.sourceId].append(edge);

        out_ += "<map version=\"";
        out_ += kFreeplaneVersion;
        out_ += "\">\n";
        writeNode(*root, 1, true);
        out_ += "</map>\n";
        return std::move(out_);
    }

private:
    void indent(int level) { out_.append(static_cast<size_t>(level) * 2, ' '); }

    void startTag(int level, const char* name, const Attributes& attributes) {
        indent(level);
        out_ += '<';
        out_ += name;
        for (const auto& [key, value] : attributes) {
            out_ += ' ';
            out_ += key;
            out_ += "=\"";
            appendXmlAttributeValue(out_, utf8Of(value));
            out_ += '"';
        }
    }

    // Most values are ASCII, which needs no conversion: their bytes go through a buffer kept
    // from one value to the next.
    std::string_view utf8Of(const QString& value) {
        const char16_t* chars = reinterpret_cast<const char16_t*>(value.constData());
        const qsizetype size = value.size();
        if (std::any_of(chars, chars + size, [](char16_t c) { return c >= 0x80; })) {
            scratch_ = toUtf8(value);
        } else {
            scratch_.resize(size_t(size));
            std::copy(chars, chars + size, scratch_.begin());
        }
        return scratch_;
    }

    void emptyElement(int level, const char* name, const Attributes& attributes) {
        startTag(level, name, attributes);
        out_ += "/>\n";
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

    Attributes nodeAttributes(const MapNode& node, bool isRoot) const {
        Attributes a;
        const NodeStyle& s = node.style;
        a.emplace_back("TEXT", node.text);
        a.emplace_back("ID", freeplaneNodeId(node.id));
        a.emplace_back("CREATED", millisecondsText(node.createdAt));
        a.emplace_back("MODIFIED", millisecondsText(node.modifiedAt));
        if (!isRoot || node.positionSide == PositionSide::topOrLeft)
            a.emplace_back("POSITION", node.positionSide == PositionSide::topOrLeft ? QStringLiteral("top_or_left")
                                                                                     : QStringLiteral("bottom_or_right"));
        if (node.collapsed) a.emplace_back("FOLDED", QStringLiteral("true"));
        if (node.link) a.emplace_back("LINK", exportLink(*node.link, ids_));
        if (s.color) a.emplace_back("COLOR", colourTextToFileOrder(*s.color));
        if (s.backgroundColor) a.emplace_back("BACKGROUND_COLOR", colourTextToFileOrder(*s.backgroundColor));
        if (const QString shape = shapeStyleName(s.shape); !shape.isEmpty()) a.emplace_back("STYLE", shape);
        const auto likeEdge = [&a](const char* name, bool set, bool valueWritten) {
            if (set) a.emplace_back(name, QStringLiteral("true"));
            else if (valueWritten) a.emplace_back(name, QStringLiteral("false"));
        };
        if (s.borderWidth) a.emplace_back("BORDER_WIDTH", formatNumberText(*s.borderWidth) + QStringLiteral(" px"));
        likeEdge("BORDER_WIDTH_LIKE_EDGE", s.borderWidthLikeEdge, s.borderWidth.has_value());
        if (s.borderColor) a.emplace_back("BORDER_COLOR", colourTextToFileOrder(*s.borderColor));
        likeEdge("BORDER_COLOR_LIKE_EDGE", s.borderColorLikeEdge, s.borderColor.has_value());
        const QString dash = dashName(s.borderDash);
        if (!dash.isEmpty()) a.emplace_back("BORDER_DASH", dash);
        likeEdge("BORDER_DASH_LIKE_EDGE", s.borderDashLikeEdge, !dash.isEmpty());
        if (s.textAlign == TextAlign::center) a.emplace_back("TEXT_ALIGN", QStringLiteral("CENTER"));
        if (s.textAlign == TextAlign::right) a.emplace_back("TEXT_ALIGN", QStringLiteral("RIGHT"));
        const auto length = [&a](const char* name, const std::optional<double>& value) {
            if (value) a.emplace_back(name, formatNumberText(*value) + QStringLiteral(" pt"));
        };
        length("MAX_WIDTH", s.maxWidth);
        length("MIN_WIDTH", s.minWidth);
        if (s.uniformShape) a.emplace_back("UNIFORM_SHAPE", QStringLiteral("true"));
        length("VGAP_QUANTITY", s.vgapQuantity);
        length("SHAPE_HORIZONTAL_MARGIN", s.horizontalMargin);
        length("SHAPE_VERTICAL_MARGIN", s.verticalMargin);
        length("ICON_SIZE", s.iconSize);
        if (!node.tags.isEmpty()) a.emplace_back("TAGS", node.tags.join(u'\n'));
        return a;
    }

    void writeMapStyle(int level) {
        const MapSettings& settings = document_.settings;
        const MapSettings defaults;
        if (settings.edgeColorConfiguration.isEmpty() && settings.autoCompactLayout == defaults.autoCompactLayout &&
            settings.showNoteIcons == defaults.showNoteIcons &&
            settings.showIconsBesideNodes == defaults.showIconsBesideNodes &&
            settings.showTagsUnderNodes == defaults.showTagsUnderNodes && settings.fitToViewport == defaults.fitToViewport)
            return;
        const auto boolText = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
        Attributes properties;
        if (!settings.edgeColorConfiguration.isEmpty()) {
            QStringList colours;
            for (const QString& colour : settings.edgeColorConfiguration) colours.append(colourTextToFileOrder(colour));
            properties.emplace_back("edgeColorConfiguration", colours.join(u','));
        }
        properties.emplace_back("auto_compact_layout", boolText(settings.autoCompactLayout));
        properties.emplace_back("show_note_icons", boolText(settings.showNoteIcons));
        properties.emplace_back("show_icons",
                                settings.showIconsBesideNodes ? QStringLiteral("BESIDE_NODES") : QStringLiteral("HIDE"));
        properties.emplace_back("show_tags",
                                settings.showTagsUnderNodes ? QStringLiteral("UNDER_NODES") : QStringLiteral("HIDE"));
        properties.emplace_back("fit_to_viewport", boolText(settings.fitToViewport));
        startTag(level, "hook", {{"NAME", QStringLiteral("MapStyle")}});
        out_ += ">\n";
        emptyElement(level + 1, "properties", properties);
        indent(level);
        out_ += "</hook>\n";
    }

    void writeRichContent(int level, const char* type, const std::optional<QString>& html) {
        if (!html || isBlank(*html)) return;
        startTag(level, "richcontent", {{"TYPE", QString::fromLatin1(type)}});
        out_ += '>';
        // Written exactly as produced: indentation inside would change the HTML.
        out_ += toUtf8(toXhtmlDocument(*html));
        out_ += "</richcontent>\n";
    }

    void writeNode(const MapNode& node, int level, bool isRoot) {
        if (written_.contains(node.id)) return;  // a parent cycle must not loop
        written_.insert(node.id);
        startTag(level, "node", nodeAttributes(node, isRoot));
        out_ += ">\n";
        const int inner = level + 1;
        const NodeStyle& s = node.style;
        if (isRoot) writeMapStyle(inner);
        if (s.fontFamily || s.fontSize || s.bold || s.italic || s.strikethrough || s.underline) {
            Attributes font;
            if (s.fontFamily) font.emplace_back("NAME", *s.fontFamily);
            if (s.fontSize) font.emplace_back("SIZE", formatNumberText(*s.fontSize));
            if (s.bold) font.emplace_back("BOLD", QStringLiteral("true"));
            if (s.italic) font.emplace_back("ITALIC", QStringLiteral("true"));
            if (s.strikethrough) font.emplace_back("STRIKETHROUGH", QStringLiteral("true"));
            if (s.underline) font.emplace_back("UNDERLINED", QStringLiteral("true"));
            emptyElement(inner, "font", font);
        }
        if (node.edgeStyle) {
            Attributes edge{{"STYLE", edgeStyleName(node.edgeStyle->style)}};
            if (node.edgeStyle->color) edge.emplace_back("COLOR", colourTextToFileOrder(*node.edgeStyle->color));
            if (node.edgeStyle->width) edge.emplace_back("WIDTH", formatNumberText(*node.edgeStyle->width));
            if (const QString dash = dashName(node.edgeStyle->dash); !dash.isEmpty()) edge.emplace_back("DASH", dash);
            emptyElement(inner, "edge", edge);
        }
        if (node.cloud) {
            Attributes cloud;
            if (node.cloud->color) cloud.emplace_back("COLOR", colourTextToFileOrder(*node.cloud->color));
            cloud.emplace_back("SHAPE", cloudShapeName(node.cloud->shape));
            emptyElement(inner, "cloud", cloud);
        }
        for (const QString& icon : node.icons)
            if (const auto builtin = exportIconName(icon)) emptyElement(inner, "icon", {{"BUILTIN", *builtin}});
        for (const NodeAttribute& attribute : node.attributes)
            emptyElement(inner, "attribute", {{"NAME", attribute.key}, {"VALUE", attribute.value}});
        if (node.imageRef)
            emptyElement(inner, "hook", {{"NAME", QStringLiteral("ExternalObject")}, {"URI", *node.imageRef}});
        writeRichContent(inner, "DETAILS", node.detailHtml);
        writeRichContent(inner, "NOTE", node.noteHtml);
        const QList<MapEdge> relations = relations_.value(node.id);
        for (const MapEdge& edge : relations) {
            const ArrowLinkStyle& style = edge.style;
            Attributes arrow{{"DESTINATION", freeplaneNodeId(edge.targetId)}};
            if (edge.label) arrow.emplace_back("MIDDLE_LABEL", *edge.label);
            arrow.emplace_back("SHAPE", arrowShapeName(style.shape));
            if (style.color) arrow.emplace_back("COLOR", colourTextToFileOrder(*style.color));
            if (style.width) arrow.emplace_back("WIDTH", formatNumberText(*style.width));
            arrow.emplace_back("TRANSPARENCY", QString::number(style.transparency));
            if (const QString dash = arrowDashText(style.dash); !dash.isEmpty()) arrow.emplace_back("DASH", dash);
            const auto head = [](ArrowType type) {
                return type == ArrowType::none ? QStringLiteral("NONE") : QStringLiteral("DEFAULT");
            };
            arrow.emplace_back("STARTARROW", head(style.startArrow));
            arrow.emplace_back("ENDARROW", head(style.endArrow));
            if (style.labelFontSize) arrow.emplace_back("FONT_SIZE", formatNumberText(*style.labelFontSize));
            if (style.labelFontFamily) arrow.emplace_back("FONT_FAMILY", *style.labelFontFamily);
            emptyElement(inner, "arrowlink", arrow);
        }
        OrderedJson appData = nodeAppData(node, relations);
        if (isRoot) appData["map"] = mapMetadata();
        if (!appData.empty())
            emptyElement(inner, "tarnwell", {{"DATA", QString::fromStdString(compactJson(appData))}});
        for (const MapNode* child : children_.value(node.id)) writeNode(*child, inner, false);
        indent(level);
        out_ += "</node>\n";
    }

    const MapDocument& document_;
    const MapSheet& sheet_;
    QSet<QString> ids_;
    QSet<QString> written_;
    QHash<QString, QList<const MapNode*>> children_;
    QHash<QString, QList<MapEdge>> relations_;
    std::string out_;
    std::string scratch_;
};

}  // namespace

QString writeFreeplaneSheet(const MapDocument& document, const QString& sheetId) {
    if (document.sheets.isEmpty()) throw ArgumentError(QStringLiteral("the map has no sheet"));
    const auto sheet = std::find_if(document.sheets.cbegin(), document.sheets.cend(),
                                    [&sheetId](const MapSheet& s) { return s.id == sheetId; });
    if (sheet == document.sheets.cend()) throw ArgumentError(QStringLiteral("the map has no sheet \"%1\"").arg(sheetId));
    return QString::fromStdString(SheetWriter(document, *sheet).write());
}

OrderedJson nodeAppData(const MapNode& node, const QList<MapEdge>& relations) {
    OrderedJson data = OrderedJson::object();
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
    if (htmlNeedsJsonCopy(node.noteHtml)) data["note"] = toUtf8(*node.noteHtml);
    if (htmlNeedsJsonCopy(node.detailHtml)) data["detail"] = toUtf8(*node.detailHtml);
    OrderedJson arrows = OrderedJson::array();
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

QString toXhtmlDocument(const QString& html) {
    const QString s = html.trimmed();
    // Plain names: the file declares no namespaces, so a prefix copied with the note (XMind 8 keeps
    // its notes as xhtml:p) would make the whole file unreadable to a strict parser.
    if (const std::optional<XmlDocument> parsed = tryParseXml(s); parsed && localNameOf(parsed->root()) == "html")
        return qStringOf(serializeXml(parsed->root(), XmlNames::plain));
    static const QRegularExpression br(QStringLiteral("<br\\s*>"), QRegularExpression::CaseInsensitiveOption);
    for (const QString& candidate : {s, QString(s).replace(br, QStringLiteral("<br/>"))}) {
        if (const std::optional<XmlDocument> parsed =
                tryParseXml(QStringLiteral("<html><body>") + candidate + QStringLiteral("</body></html>")))
            return qStringOf(serializeXml(parsed->root(), XmlNames::plain));
    }
    static const QRegularExpression tags(QStringLiteral("</?[A-Za-z][^<>]*>"));
    std::string out = "<html><body><p>";
    appendXmlText(out, toUtf8(QString(s).remove(tags)));
    out += "</p></body></html>";
    return qStringOf(out);
}

bool htmlNeedsJsonCopy(const std::optional<QString>& html) {
    if (!html) return false;
    if (isBlank(*html)) return true;
    const std::optional<XmlDocument> parsed = tryParseXml(toXhtmlDocument(*html));
    return !parsed || htmlOfElement(parsed->root()) != *html;
}

}  // namespace tarnwell
