#pragma once
// The FreeMind/Freeplane `.mm` dialect both ways: value tables, number and length forms, node ids
// and links, the app-data element and the sheet metadata of files this program wrote.

#include "app/core/json.h"
#include "app/model/map_document.h"

#include <QString>
#include <QStringView>

#include <pugixml.hpp>

#include <functional>
#include <optional>
#include <string>

namespace tarnwell {

class XmlOutput;

inline constexpr auto kFreeplaneVersion = "freeplane 1.12.1";
inline constexpr int kMaxFreeplaneNodeDepth = 512;

// Identifies the exported files of one map; valid only as parseSheetMeta checks it.
struct FreeplaneSheetMeta {
    QString mapId;
    qint64 sheetCount = 0;
    qint64 sheetOrder = 0;
};

std::optional<FreeplaneSheetMeta> parseSheetMeta(const OrderedJson& value);

// The DATA of the first `tarnwell` child as a JSON object; none when absent or not an object.
std::optional<OrderedJson> readAppData(pugi::xml_node element);

// Reading values.
std::optional<double> readLength(const QString& text);
std::optional<double> readDecimal(const QString& text);
// The largest font size a title is read in: far past any editor's sizes, yet a title at it still
// lays out and shows.
inline constexpr double kMaxFontSize = 1000;
// A zero or negative size is no size: the node keeps the default; one past kMaxFontSize is read as it.
std::optional<double> readFontSize(const QString& text);
std::optional<qint64> readInteger(const QString& text);
// A millisecond time that fits a Timestamp, read as local time; none when unparsable or below 1.
std::optional<Timestamp> readMillisecondsTime(const QString& text);
NodeShape shapeFromStyle(const QString& value);
DashPattern dashFromName(const QString& value);
DashPattern arrowDashFromText(const QString& value);
EdgeStyleType edgeStyleFromName(const QString& value);
CloudShape cloudShapeFromName(const QString& value);
ArrowLinkShape arrowShapeFromName(const QString& value);
ArrowType arrowTypeFromName(const QString& value);
// The app's icon id for a BUILTIN name (any case), or none.
std::optional<QString> importIconName(const QString& builtin);

// Writing values.
QString formatNumberText(double value);
QString shapeStyleName(NodeShape shape);  // empty for fork
QString dashName(DashPattern dash);       // empty for solid
QString arrowDashText(DashPattern dash);  // empty for solid
QString edgeStyleName(EdgeStyleType style);
QString cloudShapeName(CloudShape shape);
QString arrowShapeName(ArrowLinkShape shape);
std::optional<QString> exportIconName(const QString& iconId);

QString freeplaneNodeId(const QString& id);
// The same id appended to UTF-8 text (it is ASCII, with nothing to escape).
void appendFreeplaneNodeId(XmlOutput& out, QStringView id);
// "node:<id>" of a node among the sheet's becomes "#" + its file id; every other link is unchanged.
QString exportLink(const QString& link, const std::function<bool(QStringView id)>& isSheetNode);

// The model's HTML of a `richcontent` html element: the inner XML of a bare `body` that is the
// only child of a bare `html`, else the whole element.
QString htmlOfElement(pugi::xml_node html);

}  // namespace tarnwell
