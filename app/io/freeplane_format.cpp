/*
 * Translates single values between the text of `.mm` files and the model's types, one small
 * function per kind of value, with readers first and writers after them. Readers of numbers,
 * lengths, times and app data answer bad input with none, while the enum readers fall back to a
 * default value. Writing is not the exact inverse of reading: several file names can lead to one
 * value, and several shapes share one name. The only state is constant tables and patterns built
 * on first use, so the functions need no order of calls.
 */
#include "app/io/freeplane_format.h"

#include "app/core/errors.h"
#include "app/core/utf8_text.h"
#include "app/io/xml_document.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwell {

namespace {

// App data is small; a deeper object is not ours and is ignored like any other bad DATA.
constexpr int kMaxAppDataDepth = 32;

// Every name written here is also a key of importIconTable that leads back to the same id. Keep
// that when adding an icon, or an exported map loses or changes it on the way back in.
const QHash<QString, QString>& exportIconTable() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t{{"checkmark", "button_ok"}, {"warning", "messagebox_warning"},
                                  {"help", "help"},           {"idea", "idea"},
                                  {"flag", "flag"},           {"link", "forward"},
                                  {"stop", "button_cancel"},  {"bookmark", "bookmark"},
                                  {"thumbs_up", "positive"},  {"thumbs_down", "neutral"},
                                  {"star", "star"},           {"important", "important"},
                                  {"coffee", "coffee"}};
        for (int i = 1; i <= 9; ++i) t.insert(QStringLiteral("priority_%1").arg(i), QStringLiteral("full-%1").arg(i));
        return t;
    }();
    return table;
}

// Several file names may share one icon: "yes" and "button_ok" both read as "checkmark", which
// goes out again as "button_ok". Keys must be lower case, because importIconName lowers the name
// before it looks it up.
const QHash<QString, QString>& importIconTable() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t{
            {"yes", "checkmark"},        {"button_ok", "checkmark"},   {"messagebox_warning", "warning"},
            {"dialog-warning", "warning"}, {"help", "help"},           {"idea", "idea"},
            {"flag", "flag"},            {"forward", "link"},          {"back", "link"},
            {"negative", "stop"},        {"button_cancel", "stop"},    {"clanbomber", "stop"},
            {"very_positive", "thumbs_up"}, {"positive", "thumbs_up"}, {"neutral", "thumbs_down"},
            {"very_negative", "thumbs_down"}, {"broken-line", "thumbs_down"}, {"star", "star"},
            {"important", "important"},  {"kaddressbook", "bookmark"}, {"bookmark", "bookmark"},
            {"coffee", "coffee"},        {"password", "bookmark"}};
        for (int i = 1; i <= 9; ++i) t.insert(QStringLiteral("full-%1").arg(i), QStringLiteral("priority_%1").arg(i));
        return t;
    }();
    return table;
}

}  // namespace

// All or nothing: one missing, mistyped or out-of-range field discards the whole metadata, and the
// file then reads as one without any.
std::optional<FreeplaneSheetMeta> parseSheetMeta(const OrderedJson& value) {
    if (!value.is_object()) return std::nullopt;
    const auto mapId = value.find("mapId");
    const auto count = value.find("sheetCount");
    const auto order = value.find("sheetOrder");
    // The order of the tests matters: the iterator is dereferenced only once it is known to be
    // valid, and get_ref needs a string.
    if (mapId == value.end() || !mapId->is_string() || mapId->get_ref<const std::string&>().empty()) return std::nullopt;
    if (count == value.end() || !count->is_number_integer() || order == value.end() || !order->is_number_integer())
        return std::nullopt;
    const qint64 sheetCount = count->get<qint64>();
    const qint64 sheetOrder = order->get<qint64>();
    // Orders count from 0, so a sheetCount of 3 admits 0, 1 and 2 and refuses 3.
    if (sheetCount <= 0 || sheetOrder < 0 || sheetOrder >= sheetCount) return std::nullopt;
    return FreeplaneSheetMeta{fromUtf8(mapId->get_ref<const std::string&>()), sheetCount, sheetOrder};
}

std::optional<OrderedJson> readAppData(pugi::xml_node element) {
    const pugi::xml_node appData = firstChildElement(element, "tarnwell");
    if (!appData) return std::nullopt;
    const std::optional<QString> data = attributeText(appData, "DATA");
    if (!data) return std::nullopt;
    try {
        OrderedJson value = parseJson(data->toStdString(), kMaxAppDataDepth);
        // Valid JSON that is an array or a bare value is refused too, so callers may look up
        // members without checking the type again.
        if (!value.is_object()) return std::nullopt;
        return value;
    } catch (const FormatException&) {
        // Damaged app data costs only what it held; the element's ordinary attributes are still
        // read.
        return std::nullopt;
    }
}

// Gives points: "2.54 cm" and "1 in" both become 72. A number with another unit, or with none,
// comes back unchanged, so "5 px" reads as 5.
std::optional<double> readLength(const QString& text) {
    // The exponent is read too: this program's files once wrote "1e-07 pt".
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*(-?\\d+(?:\\.\\d+)?(?:[eE][-+]?\\d+)?)\\s*([a-zA-Z]*)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    // The pattern checks only the form; a number too large for a double, such as "1e999", matches
    // it and is refused here.
    const std::optional<double> value = readDecimal(match.captured(1));
    if (!value) return std::nullopt;
    const QString unit = match.captured(2).toLower();
    if (unit == u"cm") return *value * 72 / 2.54;
    if (unit == u"mm") return *value * 72 / 25.4;
    if (unit == u"in") return *value * 72;
    return value;
}

std::optional<double> readDecimal(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    // "inf" and "nan" convert with ok set, so the finiteness test is what keeps them out of the
    // model.
    if (!ok || !std::isfinite(value)) return std::nullopt;
    // "-0" reads as 0, as it is written.
    return value + 0.0;
}

std::optional<double> readFontSize(const QString& text) {
    const std::optional<double> size = readDecimal(text);
    if (!size || *size <= 0) return std::nullopt;
    return std::min(*size, kMaxFontSize);
}

// Takes whole numbers only: "12.0", an empty text or a value beyond 64 bits gives none, never a
// rounded or clipped number.
std::optional<qint64> readInteger(const QString& text) {
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

std::optional<Timestamp> readMillisecondsTime(const QString& text) {
    const std::optional<qint64> ms = readInteger(text);
    // Beyond this the microseconds of a Timestamp would overflow.
    if (!ms || *ms < 1 || *ms > std::numeric_limits<qint64>::max() / 1000) return std::nullopt;
    return Timestamp::fromMillisecondsSinceEpoch(*ms);
}

// Anything unknown, an empty text included, becomes fork, which is also why shapeStyleName can
// write fork as an empty name.
NodeShape shapeFromStyle(const QString& value) {
    const QString v = value.toLower();
    if (v == u"oval") return NodeShape::oval;
    if (v == u"bubble" || v == u"round_rect") return NodeShape::roundRect;
    if (v == u"wide_hexagon") return NodeShape::hexagon;
    if (v == u"narrow_hexagon" || v == u"diamond") return NodeShape::diamond;
    return NodeShape::fork;
}

DashPattern dashFromName(const QString& value) {
    const QString v = value.toUpper();
    if (v == u"DASHES" || v == u"DOTS_AND_DASHES" || v == u"DASHED") return DashPattern::dashed;
    if (v == u"DISTANT_DOTS" || v == u"DOTTED") return DashPattern::dotted;
    if (v == u"CLOSE_DOTS") return DashPattern::closeDots;
    return DashPattern::solid;
}

// Arrow dashes come in two forms, a list of lengths such as "3 3" or a name such as "CLOSE_DOTS";
// whatever is not purely digits and blanks is read as a name.
DashPattern arrowDashFromText(const QString& value) {
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty()) return DashPattern::solid;
    static const QRegularExpression numbers(QStringLiteral("^\\d+(?:\\s+\\d+)*$"));
    if (!numbers.match(trimmed).hasMatch()) return dashFromName(trimmed);
    // Runs of white space shrink to one blank, so that "3   3" still equals the "3 3" compared
    // below.
    const QString normalised = trimmed.split(QRegularExpression(QStringLiteral("\\s+"))).join(u' ');
    if (normalised == u"3 3") return DashPattern::closeDots;
    if (normalised == u"2 7") return DashPattern::dotted;
    // Any other list of numbers counts as dashed, including the "7 7" that arrowDashText writes.
    return DashPattern::dashed;
}

EdgeStyleType edgeStyleFromName(const QString& value) {
    const QString v = value.toLower();
    if (v == u"bezier") return EdgeStyleType::bezier;
    if (v == u"sharp_linear" || v == u"sharp") return EdgeStyleType::sharp;
    if (v == u"hide_edge") return EdgeStyleType::hidden;
    return EdgeStyleType::linear;
}

CloudShape cloudShapeFromName(const QString& value) {
    const QString v = value.toUpper();
    if (v == u"ROUND_RECT") return CloudShape::roundRect;
    if (v == u"RECT") return CloudShape::rect;
    if (v == u"STAR") return CloudShape::star;
    return CloudShape::arc;
}

ArrowLinkShape arrowShapeFromName(const QString& value) {
    const QString v = value.toUpper();
    if (v == u"LINE") return ArrowLinkShape::straight;
    if (v == u"LINEAR_PATH") return ArrowLinkShape::linearPath;
    return ArrowLinkShape::cubicCurve;
}

// An absent or unknown arrow type means no arrowhead, so "NONE" needs no case of its own.
ArrowType arrowTypeFromName(const QString& value) {
    const QString v = value.toUpper();
    if (v == u"DEFAULT") return ArrowType::defaultArrow;
    if (v == u"CIRCLE") return ArrowType::circle;
    if (v == u"SQUARE") return ArrowType::square;
    return ArrowType::none;
}

std::optional<QString> importIconName(const QString& builtin) {
    const auto found = importIconTable().constFind(builtin.toLower());
    if (found == importIconTable().cend()) return std::nullopt;
    return *found;
}

QString formatNumberText(double value) {
    // The bound keeps the cast within the range of qint64, and NaN and infinities never reach it.
    // Whole values lose their fraction, so 3.0 gives "3", and -0.0 gives "0".
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.007199254740992e15)
        return QString::number(static_cast<qint64>(value));
    // Plain decimals, which every reader of lengths takes, never an exponent ("1e-07").
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

// Several shapes share a name: a callout goes out as "bubble" and reads back as roundRect, and
// "rectangle" reads back as fork. The reader restores the exact shape from the app data's "shape"
// where that is present.
QString shapeStyleName(NodeShape shape) {
    switch (shape) {
    case NodeShape::fork: return {};
    case NodeShape::oval: return QStringLiteral("oval");
    case NodeShape::roundRect:
    case NodeShape::bubble:
    case NodeShape::callout: return QStringLiteral("bubble");
    case NodeShape::hexagon: return QStringLiteral("wide_hexagon");
    case NodeShape::diamond: return QStringLiteral("narrow_hexagon");
    case NodeShape::parallelogram: return QStringLiteral("rectangle");
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new shape has no name; the switches below work the same way.
    return {};
}

// dashFromName reads each of these names back to the same pattern, and the empty text to solid.
QString dashName(DashPattern dash) {
    switch (dash) {
    case DashPattern::solid: return {};
    case DashPattern::dashed: return QStringLiteral("DASHES");
    case DashPattern::dotted: return QStringLiteral("DISTANT_DOTS");
    case DashPattern::closeDots: return QStringLiteral("CLOSE_DOTS");
    }
    return {};
}

// arrowDashFromText recognises "2 7" and "3 3" by their exact text, so a change to either must be
// made in both functions.
QString arrowDashText(DashPattern dash) {
    switch (dash) {
    case DashPattern::solid: return {};
    case DashPattern::dashed: return QStringLiteral("7 7");
    case DashPattern::dotted: return QStringLiteral("2 7");
    case DashPattern::closeDots: return QStringLiteral("3 3");
    }
    return {};
}

QString edgeStyleName(EdgeStyleType style) {
    switch (style) {
    case EdgeStyleType::linear: return QStringLiteral("linear");
    case EdgeStyleType::bezier: return QStringLiteral("bezier");
    case EdgeStyleType::sharp: return QStringLiteral("sharp_linear");
    case EdgeStyleType::hidden: return QStringLiteral("hide_edge");
    }
    return {};
}

// cloudShapeFromName has no case for "ARC" and reaches arc through its fallback; "CUBIC_CURVE" and
// "linear" likewise rely on the fallbacks of their readers.
QString cloudShapeName(CloudShape shape) {
    switch (shape) {
    case CloudShape::arc: return QStringLiteral("ARC");
    case CloudShape::roundRect: return QStringLiteral("ROUND_RECT");
    case CloudShape::rect: return QStringLiteral("RECT");
    case CloudShape::star: return QStringLiteral("STAR");
    }
    return {};
}

QString arrowShapeName(ArrowLinkShape shape) {
    switch (shape) {
    case ArrowLinkShape::cubicCurve: return QStringLiteral("CUBIC_CURVE");
    case ArrowLinkShape::straight: return QStringLiteral("LINE");
    case ArrowLinkShape::linearPath: return QStringLiteral("LINEAR_PATH");
    }
    return {};
}

// Looks the id up exactly as stored, without the lowering of case that importIconName does.
std::optional<QString> exportIconName(const QString& iconId) {
    const auto found = exportIconTable().constFind(iconId);
    if (found == exportIconTable().cend()) return std::nullopt;
    return *found;
}

namespace {

// Each UTF-16 unit of a stored id gives one character of its file id.
char freeplaneIdChar(char16_t u) {
    // Only ASCII letters, digits and the underscore stay, which makes the narrowing cast below
    // lossless. A character outside the basic plane is two units and gives two underscores.
    const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
    return kept ? char(u) : '_';
}

}  // namespace

// For example "a-b.1" becomes "ID_a_b_1". Ids that differ only in replaced characters would share
// one file id; UUIDs stay distinct, as their hyphens stand at fixed places.
QString freeplaneNodeId(const QString& id) {
    QString out = QStringLiteral("ID_");
    out.reserve(3 + id.size());
    for (const QChar c : id) out += QLatin1Char(freeplaneIdChar(c.unicode()));
    return out;
}

// Must spell an id exactly as freeplaneNodeId does, or links would miss their nodes; both go
// through freeplaneIdChar for that reason.
void appendFreeplaneNodeId(XmlOutput& out, QStringView id) {
    const qsizetype start = out.size();
    out.resize(start + 3 + id.size());
    // Taken after the resize, once there is room for the prefix and one byte per UTF-16 unit,
    // which is exactly what the writes below fill.
    char* at = out.data() + start;
    *at++ = 'I';
    *at++ = 'D';
    *at++ = '_';
    for (const QChar c : id) *at++ = freeplaneIdChar(c.unicode());
}

QString exportLink(const QString& link, const std::function<bool(QStringView id)>& isSheetNode) {
    if (!link.startsWith(u"node:")) return link;
    const QString id = link.mid(5);
    // The view passed to the callback points into the local id, so the callback must not keep it.
    // A node outside the sheet leaves the link in its "node:" form.
    return isSheetNode(id) ? QLatin1Char('#') + freeplaneNodeId(id) : link;
}

QString htmlOfElement(pugi::xml_node html) {
    const auto children = childElementsNamed(html, "*");
    bool onlyElementChild = children.size() == 1;
    if (onlyElementChild) {
        // Text beside the body, other than the blanks that lay the element out, keeps the whole element.
        for (pugi::xml_node child : html.children())
            if ((child.type() == pugi::node_pcdata && !qStringOf(child.value()).trimmed().isEmpty()) ||
                child.type() == pugi::node_cdata)
                onlyElementChild = false;
    }
    // onlyElementChild is tested before children[0] is touched, since the list may be empty. An
    // attribute on either element also keeps the whole element, because the inner XML alone would
    // lose it.
    if (html.first_attribute() || !onlyElementChild || std::string_view(children[0].name()) != "body" ||
        children[0].first_attribute())
        return qStringOf(serializeXml(html));
    // The pieces are joined as UTF-8 and converted once; an empty body gives an empty text.
    std::string inner;
    for (pugi::xml_node child : children[0].children()) inner += serializeXml(child);
    return qStringOf(inner);
}

}  // namespace tarnwell
