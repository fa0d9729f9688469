// The content.xml form of XMind files (XMind 8) and the styles.xml of both forms.

#include "app/core/uuid.h"
#include "app/io/freeplane_format.h"
#include "app/io/import_helpers.h"
#include "app/io/xmind_parts.h"
#include "app/io/xml_document.h"

namespace tarnwell {

namespace {

// Treats an empty attribute like a missing one, so that elements with id="" are not entered under
// one shared empty id.
std::optional<QString> nonEmptyAttribute(pugi::xml_node element, std::string_view name) {
    std::optional<QString> value = attributeText(element, name);
    if (value && value->isEmpty()) return std::nullopt;
    return value;
}

// Without a title element this gives an empty string, as textContent of an empty node finds
// nothing. Text inside nested markup is joined in document order.
QString titleTextOf(pugi::xml_node element) { return textContent(firstChildElement(element, "title")); }

std::optional<QString> trimmedOrNone(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

// Every element with an id, in document order, so links may point forward, and room for every
// topic. Walked without recursion.
void enterAllIds(pugi::xml_node root, XmindRead& read) {
    // Counts by local name, so a prefixed topic counts too. The number serves only to reserve
    // room, not to decide what is read.
    qsizetype topics = 0;
    pugi::xml_node node = root;
    while (node) {
        if (node.type() == pugi::node_element) {
            if (std::optional<QString> id = nonEmptyAttribute(node, "id")) read.enter(*id);
            if (localNameOf(node) == "topic") ++topics;
        }
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            continue;
        }
        while (node && node != root && !node.next_sibling()) node = node.parent();
        // The climb ends at `root` or at an ancestor with a next sibling. Stopping at `root` keeps
        // the walk from going on to what follows it, and also ends it when `root` has no children.
        if (!node || node == root) break;
        node = node.next_sibling();
    }
    read.reserveNodes(topics);
}

// The ids of the attached children as written, which ranges index into.
QStringList attachedIdsOf(pugi::xml_node topic) {
    QStringList ids;
    for (pugi::xml_node topics : childElementsNamed(firstChildElement(topic, "children"), "topics")) {
        if (attributeText(topics, "type") != QStringLiteral("attached")) continue;
        for (pugi::xml_node child : childElementsNamed(topics, "topic"))
            if (std::optional<QString> id = nonEmptyAttribute(child, "id")) ids.append(*id);
        // Only the first group of type "attached" counts; ids of a later one would lengthen the
        // list that ranges are cut from.
        break;
    }
    return ids;
}

class XmlSheetReader {
public:
    // Keeps a reference, so the XmindRead must outlive the reader. The sheet id is fixed here,
    // hence one reader for each sheet.
    XmlSheetReader(XmindRead& read, QString sheetId) : read_(read), sheetId_(std::move(sheetId)) {}

    // Adds the topic, then its children by recursion, then the summaries and boundaries over them,
    // and returns the node's id, which becomes the parent id one level down. The root comes in
    // with depth 0 and no parent; the depth check stands first so that deep nesting is refused
    // before it costs more stack.
    QString readTopic(pugi::xml_node topic, const std::optional<QString>& parentId, NodeType type, int depth) {
        checkNestingDepth(depth);
        const std::optional<QString> xmindId = nonEmptyAttribute(topic, "id");
        const QString id = read_.takeNodeId(xmindId);
        // `node` refers into storage that the recursion below adds to. Its fields are therefore
        // all set before the children are read; a write after that loop would rely on the reserved
        // room having sufficed.
        MapNode& node = read_.addNode(id, sheetId_, parentId, type,
                                      parseWholeNumber(attributeText(topic, "timestamp").value_or(QString())));
        node.text = titleTextOf(topic).trimmed();
        // An html note wins over a plain one and is stored with its html element as the outer tag.
        // A plain note of blanks alone is passed over, but any other keeps its outer blanks.
        const pugi::xml_node notes = firstChildElement(topic, "notes");
        if (pugi::xml_node html = firstChildElement(notes, "html"))
            node.noteHtml = qStringOf(serializeXml(html));
        else if (pugi::xml_node plain = firstChildElement(notes, "plain"))
            if (const QString text = textContent(plain); !text.trimmed().isEmpty()) node.noteHtml = plainNoteHtml(text);
        const std::vector<pugi::xml_node> images = childElementsNamed(topic, "img");
        if (!images.empty()) {
            QString source = attributeText(images.front(), "src").value_or(QString());
            // Drops the four characters of the scheme: "xap:attachments/a.png" becomes
            // "attachments/a.png". A bare "xap:" leaves nothing, and the node then gets no image.
            if (source.startsWith(QLatin1String("xap:"))) source = source.mid(4);
            if (!source.isEmpty()) node.imageRef = source;
        }
        node.link = attributeText(topic, "xlink:href");
        // Links of this scheme are dropped, which leaves the node without a link; others stay as
        // written.
        if (node.link && node.link->startsWith(QLatin1String("xmind:"))) node.link.reset();
        if (attributeText(topic, "structure-class").value_or(QString()).contains(QLatin1String("curve")))
            node.edgeStyle = NodeEdgeStyle{EdgeStyleType::bezier, std::nullopt, std::nullopt, DashPattern::solid};
        // A marker without a matching icon is skipped, and the rest keep their order.
        for (pugi::xml_node marker : childElementsNamed(firstChildElement(topic, "marker-refs"), "marker-ref"))
            if (std::optional<QString> icon = xmindMarkerIcon(attributeText(marker, "marker-id").value_or(QString())))
                node.icons.append(*icon);
        for (pugi::xml_node label : childElementsNamed(firstChildElement(topic, "labels"), "label"))
            if (std::optional<QString> tag = trimmedOrNone(textContent(label))) node.tags.append(*tag);
        // The style id of the file, untranslated: readXmindStyles stores the same text in each
        // NamedStyle beside its fresh id, and that text is what joins the two.
        node.localisedStyleRef = attributeText(topic, "style-id");

        for (pugi::xml_node topics : childElementsNamed(firstChildElement(topic, "children"), "topics")) {
            // Any type other than "summary", or none at all, makes normal nodes, so groups that
            // are not attached become children as well.
            const NodeType childType =
                attributeText(topics, "type") == QStringLiteral("summary") ? NodeType::summary : NodeType::normal;
            for (pugi::xml_node child : childElementsNamed(topics, "topic")) readTopic(child, id, childType, depth + 1);
        }
        // Comes after the recursion, so that a summary's topic, itself read from a group of type
        // "summary" above, already has its node when it is marked.
        const QStringList attachedIds = attachedIdsOf(topic);
        for (pugi::xml_node summary : childElementsNamed(firstChildElement(topic, "summaries"), "summary")) {
            const std::optional<QString> topicId = attributeText(summary, "topic-id");
            if (!topicId) continue;
            // A summary whose range yields no children is left out, whereas a boundary below is
            // appended even then.
            const QStringList summarised = slice(summary, attachedIds);
            if (!summarised.isEmpty()) read_.markSummary(read_.translateOrKeep(*topicId), summarised);
        }
        for (pugi::xml_node boundary : childElementsNamed(firstChildElement(topic, "boundaries"), "boundary")) {
            const std::optional<QString> xmindId = nonEmptyAttribute(boundary, "id");
            // The lookup finds the id that enterAllIds gave this element, so that other references
            // to it agree; without an id in the file a fresh one is made.
            const std::optional<QString> known = xmindId ? read_.lookup(*xmindId) : std::nullopt;
            read_.appendBoundary(known.value_or(uuidV4()), sheetId_, slice(boundary, attachedIds),
                                 trimmedOrNone(titleTextOf(boundary)));
        }
        return id;
    }

    // Call it once the sheet's topics are read. Since enterAllIds covered the whole file, an end
    // may also name a topic of another sheet; a relation lacking either end is skipped.
    void readRelationships(pugi::xml_node sheet) {
        for (pugi::xml_node relation :
             childElementsNamed(firstChildElement(sheet, "relationships"), "relationship")) {
            const std::optional<QString> source = attributeText(relation, "end1");
            const std::optional<QString> target = attributeText(relation, "end2");
            if (!source || !target) continue;
            const std::optional<QString> xmindId = nonEmptyAttribute(relation, "id");
            const std::optional<QString> known = xmindId ? read_.lookup(*xmindId) : std::nullopt;
            read_.appendEdge(known.value_or(uuidV4()), sheetId_, read_.translateOrKeep(*source),
                             read_.translateOrKeep(*target), trimmedOrNone(titleTextOf(relation)));
        }
    }

private:
    QStringList slice(pugi::xml_node entry, const QStringList& attachedIds) const {
        // Cuts first and translates afterwards, because a range counts positions among the ids as
        // written. A missing range is passed on as empty text.
        return read_.translateAll(rangeTextSlice(attributeText(entry, "range").value_or(QString()), attachedIds));
    }

    XmindRead& read_;
    QString sheetId_;
};

NodeStyle xmindTopicStyle(pugi::xml_node properties) {
    NodeStyle style;
    style.color = attributeText(properties, "fo:color");
    style.backgroundColor = attributeText(properties, "svg:fill");
    style.fontFamily = attributeText(properties, "fo:font-family");
    QString size = attributeText(properties, "fo:font-size").value_or(QString());
    // Strips the unit: "14pt" becomes "14" and "10.5pt" becomes "10.5". QChar::isDigit also
    // accepts digits of other scripts, hence the bound of 128.
    size.removeIf([](QChar c) { return !(c.isDigit() && c.unicode() < 128) && c != u'.'; });
    style.fontSize = readFontSize(size);
    return style;
}

}  // namespace

void readXmindXml(const QByteArray& content, XmindRead& read) {
    const XmlDocument document = parseXmlUtf8(content);
    read.leftOutCharacters += document.leftOutCharacters();
    // The document node above the root element. descendantElementsNamed looks only below the node
    // it is given, so starting at the root would miss a root that is itself a sheet.
    const pugi::xml_node top = document.root().parent();
    // Has to run before any sheet is read, as the lookups below and in the reader rest on it.
    enterAllIds(document.root(), read);
    qint64 n = 0;
    for (pugi::xml_node sheet : descendantElementsNamed(top, "sheet")) {
        // Counted before the test for a root topic, so a skipped sheet still uses up its number:
        // if the second of three has no topic, the third keeps position 2 and, when untitled, the
        // name "Sheet 3".
        ++n;
        const pugi::xml_node root = firstChildElement(sheet, "topic");
        if (!root) continue;
        const std::optional<QString> xmindId = nonEmptyAttribute(sheet, "id");
        const std::optional<QString> known = xmindId ? read.lookup(*xmindId) : std::nullopt;
        // Settled before the first topic is read, because the nodes, boundaries, relations and the
        // MapSheet all have to carry the same sheet id.
        const QString sheetId = read.uniqueSheetId(known.value_or(uuidV4()));
        // The root topic's title takes precedence over the sheet's own. simplified() also folds
        // inner line breaks, so "Plan\n  A" becomes "Plan A" on one line.
        QString title = titleTextOf(root).simplified();
        if (title.isEmpty()) title = titleTextOf(sheet).simplified();
        if (title.isEmpty()) title = QStringLiteral("Sheet %1").arg(n);
        XmlSheetReader reader(read, sheetId);
        const QString rootId = reader.readTopic(root, std::nullopt, NodeType::normal, 0);
        reader.readRelationships(sheet);
        read.sheets.append(MapSheet{sheetId, read.mapId, title, rootId, n - 1});
    }
}

XmindStyles readXmindStyles(const QByteArray& content, const QString& mapId) {
    const XmlDocument document = parseXmlUtf8(content);
    XmindStyles styles;
    styles.leftOutCharacters = document.leftOutCharacters();
    // Only the first style of type "map" sets the colours. A later one falls through to the topic
    // test below and is skipped there.
    bool settingsRead = false;
    for (pugi::xml_node style : descendantElementsNamed(document.root().parent(), "style")) {
        const std::optional<QString> type = attributeText(style, "type");
        if (type == QStringLiteral("map") && !settingsRead) {
            settingsRead = true;
            const pugi::xml_node properties = firstChildElement(style, "map-properties");
            const QString colours = attributeText(properties, "multi-line-colors").value_or(QString());
            // Repeated or trailing blanks add no empty colours: "#f00  #0f0 " gives two entries. A
            // missing attribute gives an empty list.
            styles.settings.edgeColorConfiguration = colours.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            continue;
        }
        const std::optional<QString> id = attributeText(style, "id");
        const pugi::xml_node properties = firstChildElement(style, "topic-properties");
        // A style needs its id, as topics refer to it by that, and its properties; without either
        // it is skipped and the remaining styles are still read.
        if (!id || type != QStringLiteral("topic") || !properties) continue;
        // Fresh ids: the style ids of a file would collide when it is imported twice.
        styles.namedStyles.append(NamedStyle{uuidV4(), mapId, *id, xmindTopicStyle(properties)});
    }
    return styles;
}

}  // namespace tarnwell
