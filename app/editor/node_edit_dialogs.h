#pragma once
// The dialogs that the field edits of a node open, as plain functions so that the canvas state
// stays free of widgets and tests answer them by hand. Each gets the field's current value and a
// callback that runs only with a confirmed answer; a dismissed dialog never calls it. A dialog left
// unset makes its edit do nothing.

#include "app/model/map_node.h"

#include <QMargins>
#include <QSize>
#include <QStringList>

#include <functional>
#include <optional>

namespace tarnwell {

template <class Value>
using DialogAnswer = std::function<void(Value)>;

struct NodeEditDialogs {
    // The node's text; answers the text as typed.
    std::function<void(QString, DialogAnswer<QString>)> text;
    // The node's icons; answers the new icon list.
    std::function<void(QStringList, DialogAnswer<QStringList>)> icons;
    // The note HTML and whether the note is new (absent or blank); answers HTML, the empty text
    // clearing the note. Saving without changes answers nothing.
    std::function<void(std::optional<QString>, bool, DialogAnswer<QString>)> note;
    // The link or the empty text; answers the text as typed.
    std::function<void(QString, DialogAnswer<QString>)> link;
    // The tags as text; answers the text as typed.
    std::function<void(QString, DialogAnswer<QString>)> tags;
    // The user attributes as text; answers the text as typed.
    std::function<void(QString, DialogAnswer<QString>)> attributes;
    // The detail HTML; answers like the note.
    std::function<void(std::optional<QString>, DialogAnswer<QString>)> details;
    // The node's style; answers the edited style.
    std::function<void(NodeStyle, DialogAnswer<NodeStyle>)> style;
};

// Space kept around a field editor in a window of `window` size whose bottom `bottomInset` px are
// taken (the on-screen keyboard): 40 left and right, 24 above and below, or only 4 when less than
// 200 px of height are left.
QMargins editorDialogInsets(QSize window, int bottomInset);

}  // namespace tarnwell
