/*
 * Gives the link curve between two points as a path, as polylines limited to an area, and as the x
 * at a given height. All three start from linkCurve, so a change of the curve's control points
 * reaches each of them, but linkXAtY also relies on their heights. Dashing flattens a path and
 * cuts each contour by distance, with appendPiece adding one dash at a time. The colour readers
 * share colourFromText and differ only in trimming.
 */
#include "app/editor/canvas_paths.h"

#include "app/model/colour.h"

#include <QLineF>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

// Appends the piece of a polyline between two distances along it. `segment` walks forward with
// the distances, so cutting a whole contour stays linear in its length.
void appendPiece(QPainterPath& out, const QPolygonF& polyline, const QList<double>& startOf, qsizetype& segment,
                 double from, double to) {
    // A segment of no length, left by repeated points, gives its start instead of a division by
    // zero.
    const auto pointAt = [&](qsizetype index, double distance) {
        const QLineF line(polyline[index], polyline[index + 1]);
        const double length = startOf[index + 1] - startOf[index];
        return length > 0 ? line.pointAt((distance - startOf[index]) / length) : line.p1();
    };
    // The index of the last segment. The polyline needs at least two points, which dashPath checks
    // before it cuts.
    const qsizetype last = polyline.size() - 2;
    while (segment < last && startOf[segment + 1] <= from) ++segment;
    out.moveTo(pointAt(segment, from));
    // Corners inside the dash are kept, so it bends with the line. With corners at distances 0, 3
    // and 10, a dash from 0 to 8 runs through the corner at 3 and ends 5/7 along the second
    // segment.
    while (segment < last && startOf[segment + 1] < to) {
        ++segment;
        out.lineTo(polyline[segment]);
    }
    out.lineTo(pointAt(segment, to));
}

}  // namespace

namespace {

struct Cubic {
    QPointF p0, p1, p2, p3;
};

// Each control point sits at its own end's height, which makes both tangents level. The signed dx
// mirrors the curve for links to the left: from x 0 to 100 the control points are at 60 and 40,
// from 0 to -100 at -60 and -40.
Cubic linkCurve(QPointF from, QPointF to) {
    const double dx = to.x() - from.x();
    return {from, QPointF(from.x() + 0.6 * dx, from.y()), QPointF(to.x() - 0.6 * dx, to.y()), to};
}

// Measures to the endless line through a and b, by cross product over length, or to the point a
// when both coincide.
double distanceToLine(QPointF p, QPointF a, QPointF b) {
    const QPointF d = b - a;
    const double length = std::hypot(d.x(), d.y());
    if (length == 0) return std::hypot(p.x() - a.x(), p.y() - a.y());
    return std::abs(d.x() * (a.y() - p.y()) - d.y() * (a.x() - p.x())) / length;
}

// The curve lies inside its control points' hull: parts whose hull misses the area are skipped,
// the rest is halved until each piece is flat.
void flattenWithin(const Cubic& c, const QRectF& area, double tolerance, int depth, QList<QPolygonF>& runs,
                   QPolygonF& run) {
    const double left = std::min({c.p0.x(), c.p1.x(), c.p2.x(), c.p3.x()});
    const double right = std::max({c.p0.x(), c.p1.x(), c.p2.x(), c.p3.x()});
    const double top = std::min({c.p0.y(), c.p1.y(), c.p2.y(), c.p3.y()});
    const double bottom = std::max({c.p0.y(), c.p1.y(), c.p2.y(), c.p3.y()});
    if (right < area.left() || left > area.right() || bottom < area.top() || top > area.bottom()) {
        // A skipped part ends the run, or the pieces on both sides of it would be joined by a
        // straight line. A run of one point draws nothing and is dropped.
        if (run.size() > 1) runs.append(run);
        run.clear();
        return;
    }
    // The depth limit ends the halving even where the tolerance is never met.
    const bool flat = std::max(distanceToLine(c.p1, c.p0, c.p3), distanceToLine(c.p2, c.p0, c.p3)) <= tolerance;
    if (flat || depth >= 24) {
        // A piece starts where the one before it ended, so its first point is added only when it
        // opens a run.
        if (run.isEmpty()) run.append(c.p0);
        run.append(c.p3);
        return;
    }
    // Repeated midpoints split the curve exactly in two at `mid`. The first half must be visited
    // first, as the run grows in order from p0 to p3.
    const QPointF a = (c.p0 + c.p1) / 2, b = (c.p1 + c.p2) / 2, d = (c.p2 + c.p3) / 2;
    const QPointF ab = (a + b) / 2, bd = (b + d) / 2, mid = (ab + bd) / 2;
    flattenWithin({c.p0, a, ab, mid}, area, tolerance, depth + 1, runs, run);
    flattenWithin({mid, bd, d, c.p3}, area, tolerance, depth + 1, runs, run);
}

}  // namespace

QPainterPath linkPath(QPointF from, QPointF to) {
    const Cubic c = linkCurve(from, to);
    QPainterPath path(c.p0);
    path.cubicTo(c.p1, c.p2, c.p3);
    return path;
}

QList<QPolygonF> linkPolylinesWithin(QPointF from, QPointF to, const QRectF& area, double tolerance) {
    QList<QPolygonF> runs;
    QPolygonF run;
    // A tolerance of zero, below zero or NaN fails the comparison and becomes 1e-6.
    flattenWithin(linkCurve(from, to), area, tolerance > 1e-6 ? tolerance : 1e-6, 0, runs, run);
    // flattenWithin closes a run only at a gap, so one that reaches the end of the curve is still
    // open here.
    if (run.size() > 1) runs.append(run);
    return runs;
}

double linkXAtY(QPointF from, QPointF to, double y) {
    const Cubic c = linkCurve(from, to);
    // The ends' tangents are level, so the height runs 3t² - 2t³ of the way, which inverts in closed form.
    const double dy = to.y() - from.y();
    // The clamp holds a y beyond the ends at the nearer end and keeps the asin argument within -1
    // to 1. A level link has no height to invert and gives its middle.
    const double v = dy == 0 ? 0.5 : std::clamp((y - from.y()) / dy, 0.0, 1.0);
    // A quarter of the way down, v = 0.25: asin(0.5) is 30 degrees, a third of it 10, so t is
    // about 0.326, and 3t² - 2t³ is 0.25 again.
    const double t = 0.5 - std::sin(std::asin(1 - 2 * v) / 3);
    const double u = 1 - t;
    return u * u * u * c.p0.x() + 3 * u * u * t * c.p1.x() + 3 * u * t * t * c.p2.x() + t * t * t * c.p3.x();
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
        // Carried from dash to dash, as distances only grow within a contour; the next contour
        // starts again at 0.
        qsizetype segment = 0;
        double distance = 0;
        bool dash = true;
        // Dashed over a contour 20 long draws 0 to 8 and 13 to 20, the last dash cut short. A
        // contour of no length draws nothing.
        while (distance < total) {
            const double stop = std::min(distance + (dash ? on : off), total);
            if (dash) appendPiece(out, polyline, startOf, segment, distance, stop);
            distance = stop;
            dash = !dash;
        }
    }
    return out;
}

std::optional<QColor> parseHexColor(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const auto argb = colourFromText(*text);
    if (!argb) return std::nullopt;
    return QColor::fromRgba(*argb);
}

std::optional<QColor> colorFromHex(const std::optional<QString>& text) {
    return text ? parseHexColor(text->trimmed()) : std::nullopt;
}

}  // namespace tarnwell
