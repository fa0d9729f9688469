#include "app/io/freeplane_reader.h"

#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "app/io/import_helpers.h"
#include "app/io/xml_document.h"
#include "app/model/colour.h"
#include "app/model/model_errors.h"
#include "app/model/stored_json.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <limits>
#include <vector>

namespace tarnwell {

namespace {

QString attr(pugi::xml_node element, const char* name) { return attributeText(element, name).value_or(QString()); }

std::optional<QString> optionalAttr(pugi::xml_node element, const char* name) { return attributeText(element, name); }

// Kept as text, but in the model's digit order.
std::optional<QString> colourAttr(pugi::xml_node element, const char* name) {
    const std::optional<QString> text = attributeText(element, name);
    return text ? std::optional<QString>(colourTextFromFileOrder(*text)) : std::nullopt;
}

bool flag(pugi::xml_node element, const char* name) { return attributeText(element, name) == QStringLiteral("true"); }

std::optional<double> lengthAttr(pugi::xml_node element, const char* name) {
    const std::optional<QString> text = attributeText(element, name);
    return text ? readLength(*text) : std::nullopt;
}

std::optional<double> decimalAttr(pugi::xml_node element, const char* name) {
    const std::optional<QString> text = attributeText(element, name);
    return text ? readDecimal(*text) : std::nullopt;
}

QString collapseWhiteSpace(const QString& text) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return QString(text).replace(blanks, QStringLiteral(" ")).trimmed();
}

// Older FreeMind and some Freeplane files keep a node's formatted text as HTML in TEXT. A line
// break separates words there, so it becomes a blank rather than vanishing with the tag.
QString textOfHtmlAttribute(const QString& html) {
    static const QRegularExpression lineBreaks(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    const QString text = QString(html).replace(lineBreaks, QStringLiteral("\n"));
    if (const std::optional<XmlDocument> parsed = tryParseXml(text)) return collapseWhiteSpace(textContent(parsed->root()));
    static const QRegularExpression tags(QStringLiteral("</?[A-Za-z][^<>]*>"));
    return collapseWhiteSpace(QString(text).remove(tags));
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
    return QString::fromStdString(value->get<std::string>());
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
        style.fontSize = decimalAttr(font, "SIZE");
        style.bold = flag(font, "BOLD");
        style.italic = flag(font, "ITALIC");
    }
    return style;
}

// The HTML a NOTE or DETAILS richcontent holds, or none.
std::optional<QString> richContentHtml(pugi::xml_node richcontent) {
    if (pugi::xml_node html = firstChildElement(richcontent, "html")) return htmlOfElement(html);
    if (pugi::xml_node text = firstChildElement(richcontent, "text")) {
        const QString content = textContent(text).trimmed();
        if (!content.isEmpty()) return content;
    }
    return std::nullopt;
}

class FreeplaneReading {
public:
    FreeplaneReading(QString mapId, QString sheetId, Timestamp now)
        : mapId_(std::move(mapId)), sheetId_(std::move(sheetId)), now_(now) {}

    void collectNodeIds(pugi::xml_node rootNode) {
        std::vector<std::pair<pugi::xml_node, int>> pending{{rootNode, 0}};
        qsizetype count = 0;
        while (!pending.empty()) {
            const auto [element, depth] = pending.back();
            pending.pop_back();
            checkNestingDepth(depth);
            ++count;
            if (const std::optional<QString> id = attributeText(element, "ID"); id && !idMap_.contains(*id))
                idMap_.insert(*id, uuidV4());
            const auto children = childElementsNamed(element, "node");
            for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(*it, depth + 1);
        }
        // Growing a list of records this large moves every record on each step.
        nodes_.reserve(count);
    }

    // Recursion is bounded: collectNodeIds has already refused anything deeper than 512.
    QString readNodeElement(pugi::xml_node element, int depth, const std::optional<QString>& parentId) {
        checkNestingDepth(depth);
        // Made in place: moving a finished record into the list costs as much as filling it.
        MapNode& node = nodes_.emplaceBack();
        node.id = nodeIdFor(element);
        node.mapId = mapId_;
        node.sheetId = sheetId_;
        node.parentId = parentId;
        const qsizetype firstEdge = edges_.size();

        node.text = nodeTextOf(element);
        node.collapsed = flag(element, "FOLDED");
        if (const std::optional<QString> link = attributeText(element, "LINK")) node.link = importLink(*link);
        node.localisedStyleRef = optionalAttr(element, "LOCALIZED_STYLE_REF");
        const std::optional<QString> styleName = attributeText(element, "STYLE");
        const QString position = attr(element, "POSITION");
        // FreeMind and older Freeplane write "left"/"right".
        node.positionSide = position == u"top_or_left" || position == u"left" ? PositionSide::topOrLeft
                                                                               : PositionSide::bottomOrRight;
        node.createdAt = readMillisecondsTime(attr(element, "CREATED")).value_or(now_);
        node.modifiedAt = readMillisecondsTime(attr(element, "MODIFIED")).value_or(now_);

        const pugi::xml_node font = firstChildElement(element, "font");
        if (pugi::xml_node edge = firstChildElement(element, "edge")) {
            node.edgeStyle = NodeEdgeStyle{edgeStyleFromName(attr(edge, "STYLE")), colourAttr(edge, "COLOR"),
                                           decimalAttr(edge, "WIDTH"), dashFromName(attr(edge, "DASH"))};
        }
        if (pugi::xml_node cloud = firstChildElement(element, "cloud"))
            node.cloud = CloudStyle{colourAttr(cloud, "COLOR"), cloudShapeFromName(attr(cloud, "SHAPE"))};

        for (pugi::xml_node icon : childElementsNamed(element, "icon")) {
            const QString builtin = attr(icon, "BUILTIN");
            if (builtin.isEmpty()) continue;
            if (const std::optional<QString> id = importIconName(builtin)) node.icons.append(*id);
        }
        for (pugi::xml_node attribute : childElementsNamed(element, "attribute"))
            node.attributes.append(NodeAttribute{attr(attribute, "NAME"), attr(attribute, "VALUE")});
        if (const std::optional<QString> tags = attributeText(element, "TAGS"))
            for (const QString& tag : tags->split(u'\n')) appendTag(node.tags, tag);
        if (pugi::xml_node tags = firstChildElement(element, "tags"))
            for (pugi::xml_node tag : childElementsNamed(tags, "tag")) appendTag(node.tags, textContent(tag));

        for (pugi::xml_node rich : childElementsNamed(element, "richcontent")) {
            const QString type = attr(rich, "TYPE");
            if (type == u"NOTE") node.noteHtml = richContentHtml(rich);
            else if (type == u"DETAILS") node.detailHtml = richContentHtml(rich);
        }
        if (pugi::xml_node hook = firstChildElement(element, "hook", {{"NAME", "ExternalObject"}}))
            node.imageRef = optionalAttr(hook, "URI");

        for (pugi::xml_node arrow : childElementsNamed(element, "arrowlink")) {
            const std::optional<QString> destination = attributeText(arrow, "DESTINATION");
            if (!destination) continue;
            MapEdge edge;
            edge.id = uuidV4();
            edge.mapId = mapId_;
            edge.sheetId = sheetId_;
            edge.sourceId = node.id;
            edge.targetId = idMap_.value(*destination, *destination);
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

        node.nodeType = styleName == QStringLiteral("fork") && node.cloud ? NodeType::floating : NodeType::normal;
        NodeStyle& style = node.style;
        style.shape = shapeFromStyle(styleName.value_or(QString()));
        style.color = colourAttr(element, "COLOR");
        style.backgroundColor = colourAttr(element, "BACKGROUND_COLOR");
        style.borderWidth = lengthAttr(element, "BORDER_WIDTH");
        style.borderWidthLikeEdge = flag(element, "BORDER_WIDTH_LIKE_EDGE");
        style.borderColor = colourAttr(element, "BORDER_COLOR");
        style.borderColorLikeEdge = flag(element, "BORDER_COLOR_LIKE_EDGE");
        style.borderDash = dashFromName(attr(element, "BORDER_DASH"));
        style.borderDashLikeEdge = flag(element, "BORDER_DASH_LIKE_EDGE");
        if (font) {
            style.fontFamily = optionalAttr(font, "NAME");
            style.fontSize = decimalAttr(font, "SIZE");
            style.bold = flag(font, "BOLD");
            style.italic = flag(font, "ITALIC");
            style.strikethrough = flag(font, "STRIKETHROUGH");
            style.underline = flag(font, "UNDERLINED");
        }
        const QString align = attr(element, "TEXT_ALIGN").toUpper();
        style.textAlign = align == u"CENTER" ? TextAlign::center : align == u"RIGHT" ? TextAlign::right : TextAlign::left;
        style.maxWidth = lengthAttr(element, "MAX_WIDTH");
        style.minWidth = lengthAttr(element, "MIN_WIDTH");
        style.uniformShape = flag(element, "UNIFORM_SHAPE");
        style.vgapQuantity = lengthAttr(element, "VGAP_QUANTITY");
        style.horizontalMargin = lengthAttr(element, "SHAPE_HORIZONTAL_MARGIN");
        style.verticalMargin = lengthAttr(element, "SHAPE_VERTICAL_MARGIN");
        style.iconSize = lengthAttr(element, "ICON_SIZE");

        const std::optional<OrderedJson> appData = readAppData(element);
        if (appData) applyNodeAppData(node, *appData);
        const QString id = node.id;
        if (appData) applyArrowStyles(*appData, firstEdge);

        for (pugi::xml_node child : childElementsNamed(element, "node")) readNodeElement(child, depth + 1, id);
        return id;
    }

    QString translatedId(const QString& fileId) const { return idMap_.value(fileId); }
    QList<MapNode>& nodes() { return nodes_; }
    QList<MapEdge>& edges() { return edges_; }

private:
    QString nodeIdFor(pugi::xml_node element) {
        const std::optional<QString> fileId = attributeText(element, "ID");
        if (!fileId) return uuidV4();
        QString id = idMap_.value(*fileId);
        if (id.isEmpty()) id = idMap_.insert(*fileId, uuidV4()).value();
        // A repeated ID: links resolve to the first node carrying it, the later one gets its own id.
        if (usedIds_.contains(id)) return uuidV4();
        usedIds_.insert(id);
        return id;
    }

    QString importLink(const QString& link) const {
        if (link.startsWith(u'#')) {
            const auto found = idMap_.constFind(link.mid(1));
            if (found != idMap_.cend()) return QStringLiteral("node:") + *found;
        }
        return link;
    }

    void applyNodeAppData(MapNode& node, const OrderedJson& data) const {
        if (const auto text = jsonString(data, "text")) node.text = *text;
        if (const auto shape = jsonString(data, "shape"))
            if (const auto value = fromName<NodeShape>(QStringView(*shape))) node.style.shape = *value;
        if (const OrderedJson* x = jsonMember(data, "x"); x && x->is_number()) node.positionX = x->get<double>();
        if (const OrderedJson* y = jsonMember(data, "y"); y && y->is_number()) node.positionY = y->get<double>();
        if (const OrderedJson* manual = jsonMember(data, "manual"); manual && manual->is_boolean() && manual->get<bool>())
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
                const QString id = idMap_.value(QString::fromStdString(entry.get<std::string>()));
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
                list.append(QString::fromStdString(entry.get<std::string>()));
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

    QString mapId_;
    QString sheetId_;
    Timestamp now_;
    QHash<QString, QString> idMap_;
    QSet<QString> usedIds_;
    QList<MapNode> nodes_;
    QList<MapEdge> edges_;
};

}  // namespace

QString nodeTextOf(pugi::xml_node element) {
    const QString text = attr(element, "TEXT").trimmed();
    if (!text.isEmpty()) {
        if (text.startsWith(QStringLiteral("<html>"), Qt::CaseInsensitive)) return textOfHtmlAttribute(text);
        return text;
    }
    for (pugi::xml_node rich : childElementsNamed(element, "richcontent")) {
        if (attributeText(rich, "TYPE") != QStringLiteral("NODE")) continue;
        if (const std::optional<QString> found = richNodeText(rich); found && !found->isEmpty()) return *found;
    }
    return {};
}

std::optional<QString> richNodeText(pugi::xml_node richcontent) {
    if (pugi::xml_node html = firstChildElement(richcontent, "html")) {
        const QString text = collapseWhiteSpace(textContent(html));
        if (!text.isEmpty()) return text;
        return std::nullopt;
    }
    const pugi::xml_node textElement = firstChildElement(richcontent, "text");
    if (!textElement) return std::nullopt;
    const QString text = textContent(textElement).trimmed();
    if (text.isEmpty()) return std::nullopt;
    if (!text.contains(u'<')) return text;
    if (const std::optional<XmlDocument> parsed = tryParseXml(QStringLiteral("<root>") + text + QStringLiteral("</root>"))) {
        const QString collapsed = collapseWhiteSpace(textContent(parsed->root()));
        if (!collapsed.isEmpty()) return collapsed;
    }
    return text;
}

std::optional<FreeplaneSheetMeta> readFreeplaneSheetMeta(QByteArrayView bytes) {
    try {
        const XmlDocument document = parseXmlUtf8(bytes);
        const auto rootNodes = childElementsNamed(document.root(), "node");
        if (rootNodes.empty()) return std::nullopt;
        const std::optional<OrderedJson> appData = readAppData(rootNodes.front());
        if (!appData) return std::nullopt;
        const OrderedJson* map = jsonMember(*appData, "map");
        return map ? parseSheetMeta(*map) : std::nullopt;
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

MapDocument readFreeplaneMap(QByteArrayView bytes, const QString& fileName, const Clock& clock) {
    const XmlDocument document = parseXmlUtf8(bytes);
    const pugi::xml_node root = document.root();
    const pugi::xml_node rootNode = firstChildElement(root, "node");

    std::optional<OrderedJson> map;
    if (rootNode)
        if (const std::optional<OrderedJson> appData = readAppData(rootNode))
            if (const OrderedJson* value = jsonMember(*appData, "map"); value && value->is_object()) map = *value;
    const std::optional<FreeplaneSheetMeta> meta = map ? parseSheetMeta(*map) : std::nullopt;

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
    if (!rootNode) throw FormatException(QStringLiteral("No root node in .mm file"));

    const QString sheetId = uuidV4();
    FreeplaneReading reading(mapId, sheetId, now);
    reading.collectNodeIds(rootNode);
    const QString rootId = reading.readNodeElement(rootNode, 0, std::nullopt);

    QString title;
    if (const auto metaTitle = map ? jsonString(*map, "title") : std::nullopt) title = *metaTitle;
    else if (const QString text = nodeTextOf(rootNode); !text.isEmpty()) title = text;
    else title = titleFromFileName(fileName);
    const QString sheetTitle = (map ? jsonString(*map, "sheetTitle") : std::nullopt).value_or(title);

    MapDocument result;
    result.id = mapId;
    result.title = title;
    result.sheets = {MapSheet{sheetId, mapId, sheetTitle, rootId, meta ? meta->sheetOrder : 0}};
    result.edges = std::move(reading.edges());
    result.settings = settings;
    result.sourceFormat = SourceFormat::freeplane;
    result.createdAt = now;
    result.modifiedAt = now;
    if (!map) {
        balanceRootSides(reading.nodes(), {rootId});
        result.nodes = std::move(reading.nodes());
        result.namedStyles = std::move(namedStyles);
        return result;
    }

    result.nodes = std::move(reading.nodes());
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
                        if (const QString translated = reading.translatedId(QString::fromStdString(id.get<std::string>()));
                            !translated.isEmpty())
                            boundary.nodeIds.append(translated);
            boundary.title = jsonString(entry, "title");
            if (const OrderedJson* style = jsonMember(entry, "style")) boundary.style = jsonStyle(*style);
            result.boundaries.append(std::move(boundary));
        }
    }
    return result;
}

}  // namespace tarnwell
