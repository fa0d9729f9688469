#include "app/editor/canvas_paths.h"

#include "app/model/colour.h"

#include <QLineF>
#include <QPolygonF>

#include <algorithm>

namespace tarnwell {

namespace {

// Appends the piece of a polyline between two distances along it. `segment` walks forward with
// the distances, so cutting a whole contour stays linear in its length.
void appendPiece(QPainterPath& out, const QPolygonF& polyline, const QList<double>& startOf, qsizetype& segment,
                 double from, double to) {
    const auto pointAt = [&](qsizetype index, double distance) {
        const QLineF line(polyline[index], polyline[index + 1]);
        const double length = startOf[index + 1] - startOf[index];
        return length > 0 ? line.pointAt((distance - startOf[index]) / length) : line.p1();
    };
    const qsizetype last = polyline.size() - 2;
    while (segment < last && startOf[segment + 1] <= from) ++segment;
    out.moveTo(pointAt(segment, from));
    while (segment < last && startOf[segment + 1] < to) {
        ++segment;
        out.lineTo(polyline[segment]);
    }
    out.lineTo(pointAt(segment, to));
}

}  // namespace

QPainterPath linkPath(QPointF from, QPointF to) {
    const double dx = to.x() - from.x();
    QPainterPath path(from);
    path.cubicTo(QPointF(from.x() + 0.6 * dx, from.y()), QPointF(to.x() - 0.6 * dx, to.y()), to);
    return path;
}

std::optional<std::pair<double, double>> dashLengths(DashPattern pattern) {
    switch (pattern) {
        case DashPattern::solid:
            return std::nullopt;
        case DashPattern::dashed:
            return std::pair{8.0, 5.0};
        case DashPattern::dotted:
            return std::pair{2.0, 4.0};
        case DashPattern::closeDots:
            return std::pair{2.0, 2.0};
    }
    return std::nullopt;
}

QPainterPath dashPath(const QPainterPath& path, DashPattern pattern) {
    const auto lengths = dashLengths(pattern);
    if (!lengths) return path;
    const auto [on, off] = *lengths;
    QPainterPath out;
    for (const QPolygonF& polyline : path.toSubpathPolygons()) {
        if (polyline.size() < 2) continue;
        QList<double> startOf(polyline.size(), 0.0);
        for (qsizetype i = 1; i < polyline.size(); ++i)
            startOf[i] = startOf[i - 1] + QLineF(polyline[i - 1], polyline[i]).length();
        const double total = startOf.last();
        qsizetype segment = 0;
        double distance = 0;
        bool dash = true;
        while (distance < total) {
            const double stop = std::min(distance + (dash ? on : off), total);
            if (dash) appendPiece(out, polyline, startOf, segment, distance, stop);
            distance = stop;
            dash = !dash;
        }
    }
    return out;
}

std::optional<QColor> colorFromHex(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const auto argb = colourFromText(QStringView(*text).trimmed());
    if (!argb) return std::nullopt;
    return QColor::fromRgba(*argb);
}

}  // namespace tarnwell
