/*
 * Holds the fixed lists the node style controls offer and maps stored values onto them. Each list
 * is built on first call and returned by reference to a static.
 */
#include "app/editor/node_style_choices.h"

namespace tarnwell {

const QList<ShapeChoice>& shapeChoices() {
    static const QList<ShapeChoice> choices{
        {NodeShape::fork, QStringLiteral("Rectangular")}, {NodeShape::roundRect, QStringLiteral("Rounded")},
        {NodeShape::oval, QStringLiteral("Oval")},        {NodeShape::diamond, QStringLiteral("Diamond")},
        {NodeShape::hexagon, QStringLiteral("Hexagon")},
    };
    return choices;
}

const QList<double>& fontSizeChoices() {
    static const QList<double> sizes{9, 10, 11, 12, 13, 14, 16, 18, 20, 24, 28, 32};
    return sizes;
}

const QList<double>& borderWidthChoices() {
    static const QList<double> widths{0.5, 1.0, 1.5, 2.0, 3.0};
    return widths;
}

// The match is exact: a stored 14 shows as 14, while 15 or an unset size shows as 13. The fallback
// must stay in fontSizeChoices(), or the drop-down finds no entry to select.
double shownFontSize(std::optional<double> fontSize) {
    return fontSize && fontSizeChoices().contains(*fontSize) ? *fontSize : 13;
}

double shownBorderWidth(std::optional<double> borderWidth) {
    return borderWidth && borderWidthChoices().contains(*borderWidth) ? *borderWidth : 1;
}

QString borderWidthLabel(double width) { return QString::number(width, 'f', 1) + QStringLiteral("px"); }

QStringList toggledIconSelection(const QStringList& selection, const QString& id) {
    QStringList next = selection;
    // removeAll also drops repeats of the id, and its count tells a removal from an addition. With
    // five others chosen, a new id leaves the list unchanged.
    if (next.removeAll(id) > 0) return next;
    if (next.size() < kMaxNodeIcons) next.append(id);
    return next;
}

QString iconSelectionStatus(qsizetype count) {
    if (count == 0) return QStringLiteral("No icons — click below to add (max %1)").arg(kMaxNodeIcons);
    return QStringLiteral("Selected (%1/%2) — click to remove").arg(count).arg(kMaxNodeIcons);
}

}  // namespace tarnwell
