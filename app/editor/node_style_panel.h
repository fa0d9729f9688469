#pragma once
// "Node style": edits a copy of a node's style with the shape, colour, font and border controls,
// and hands it back on "Apply". Nothing is written while it is open.

#include "app/model/node_style.h"

#include <QWidget>

class QScrollArea;

#include <functional>

namespace tarnwell {

class BorderStyleRow;
class ColorSettingRow;
class FontStyleRow;
class ShapePicker;

class NodeStylePanel : public QWidget {
    Q_OBJECT
public:
    // asDialog: the header has a close button, which cancels.
    NodeStylePanel(NodeStyle style, bool asDialog, std::function<void(const NodeStyle&)> onApply,
                   std::function<void()> onCancel, QWidget* parent = nullptr);
    const NodeStyle& workingStyle() const { return style_; }
    // The height that shows every control without scrolling at the panel's current width; the
    // panel must have been laid out.
    int naturalHeight() const;

private:
    void change(const std::function<void(NodeStyle&)>& edit);
    void showStyle();

    NodeStyle style_;
    QWidget* body_;
    QScrollArea* scroll_;
    ShapePicker* shape_;
    QList<std::pair<ColorSettingRow*, std::optional<QString> NodeStyle::*>> colours_;
    FontStyleRow* font_;
    BorderStyleRow* border_;
};

// A dialog when the window of `parent` is at least 600 px wide, else a bottom sheet. onApply gets
// the edited style on "Apply" only, even when nothing was changed.
void showNodeStylePanel(QWidget* parent, NodeStyle style, std::function<void(NodeStyle)> onApply);

}  // namespace tarnwell
