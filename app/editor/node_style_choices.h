#pragma once
// What the node style controls and the icon picker offer, and how a stored value is shown among
// their choices.

#include "app/model/model_enums.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

struct ShapeChoice {
    NodeShape shape;
    QString label;
};

// The shapes a user can pick, in order; the others are kept on nodes that have them but not offered.
const QList<ShapeChoice>& shapeChoices();

const QList<double>& fontSizeChoices();
const QList<double>& borderWidthChoices();

// The choice shown for a stored value: the value itself when offered, else the default (13 and 1).
double shownFontSize(std::optional<double> fontSize);
double shownBorderWidth(std::optional<double> borderWidth);

// "0.5px", "1.0px", ...
QString borderWidthLabel(double width);

inline constexpr int kMaxNodeIcons = 5;

// A tap on an icon tile: a chosen id is removed; another is appended only while fewer than the
// limit are chosen. A list already over the limit can only shrink.
QStringList toggledIconSelection(const QStringList& selection, const QString& id);

// "Selected (2/5) — tap to remove", or the hint for an empty selection.
QString iconSelectionStatus(qsizetype count);

}  // namespace tarnwell
