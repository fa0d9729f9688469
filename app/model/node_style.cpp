/*
 * Copies a node style with changes and lays one style over another. Overlaying is done by
 * translating the upper style into a set of changes, where a default value becomes a missing
 * change, and then running the ordinary copy. The order matters: where both styles set a colour,
 * the upper one wins.
 */
#include "app/model/node_style.h"

#include "app/model/copy_with.h"

namespace tarnwell {

using detail::replaceIfGiven;

namespace {

// Keeps a flag that over does not switch on.
std::optional<bool> onlyIfOn(bool flag) { return flag ? std::optional<bool>(true) : std::nullopt; }

}  // namespace

NodeStyle NodeStyle::copyWith(const NodeStyleChanges& changes) const {
    // Starting from the whole style is what carries along the fields that have no counterpart in
    // the changes.
    NodeStyle copy = *this;
    replaceIfGiven(copy.shape, changes.shape);
    replaceIfGiven(copy.color, changes.color);
    replaceIfGiven(copy.backgroundColor, changes.backgroundColor);
    replaceIfGiven(copy.borderColor, changes.borderColor);
    replaceIfGiven(copy.borderDash, changes.borderDash);
    replaceIfGiven(copy.borderWidth, changes.borderWidth);
    replaceIfGiven(copy.fontFamily, changes.fontFamily);
    replaceIfGiven(copy.fontSize, changes.fontSize);
    replaceIfGiven(copy.bold, changes.bold);
    replaceIfGiven(copy.italic, changes.italic);
    replaceIfGiven(copy.strikethrough, changes.strikethrough);
    replaceIfGiven(copy.underline, changes.underline);
    replaceIfGiven(copy.textAlign, changes.textAlign);
    replaceIfGiven(copy.maxWidth, changes.maxWidth);
    replaceIfGiven(copy.minWidth, changes.minWidth);
    return copy;
}

NodeStyle NodeStyle::overlay(const NodeStyle& over) const {
    // Shape, dash, alignment and flags have no unset state, so their defaults are read as "not
    // set". A bold bubble of size 12 under a plain fork of size 14 stays a bold bubble and takes
    // size 14.
    return copyWith({
        .shape = over.shape != NodeShape::fork ? std::optional(over.shape) : std::nullopt,
        .color = over.color,
        .backgroundColor = over.backgroundColor,
        .borderColor = over.borderColor,
        .borderDash = over.borderDash != DashPattern::solid ? std::optional(over.borderDash) : std::nullopt,
        .borderWidth = over.borderWidth,
        .fontFamily = over.fontFamily,
        .fontSize = over.fontSize,
        .bold = onlyIfOn(over.bold),
        .italic = onlyIfOn(over.italic),
        .strikethrough = onlyIfOn(over.strikethrough),
        .underline = onlyIfOn(over.underline),
        .textAlign = over.textAlign != TextAlign::left ? std::optional(over.textAlign) : std::nullopt,
        .maxWidth = over.maxWidth,
        .minWidth = over.minWidth,
    });
}

}  // namespace tarnwell
