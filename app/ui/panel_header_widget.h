#pragma once
// The header row of dialogs and side panels, and the small pieces that sit in panels.

#include "app/ui/plain_label.h"

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <functional>

namespace tarnwell {

class PanelHeader : public QWidget {
    Q_OBJECT
public:
    // onClose empty: the close button closes the window the header is in.
    PanelHeader(QWidget* title, QWidget* leading = nullptr, const QList<QWidget*>& actions = {}, bool closable = false,
                std::function<void()> onClose = {}, QWidget* parent = nullptr);
};


// A panel's title in bold over a one-line subtitle cut with an ellipsis; keys "<prefix>-title" and
// "<prefix>-subtitle".
QWidget* panelTitleWithSubtitle(const QString& title, const QString& subtitle, const QString& keyPrefix);

// Shows "Restore size" while expanded, "Expand to window" otherwise; reports the opposite state.
class ExpandToggleButton : public QToolButton {
    Q_OBJECT
public:
    ExpandToggleButton(bool expanded, std::function<void(bool)> onChanged, int iconSize = 18, QWidget* parent = nullptr);
    void setExpanded(bool expanded);

private:
    bool expanded_;
};

// A section title in the label style and the primary colour, 8 px above what follows.
class PanelSectionLabel : public QLabel {
    Q_OBJECT
public:
    explicit PanelSectionLabel(const QString& title, QWidget* parent = nullptr);
};

// A compact icon button; when selected its icon takes the primary colour.
class ToolbarIconButton : public QToolButton {
    Q_OBJECT
public:
    ToolbarIconButton(const QIcon& icon, const QString& tooltip, bool selected, std::function<void()> onPressed,
                      QWidget* parent = nullptr);
};

}  // namespace tarnwell
