/*
 * Builds a floating row of buttons for one node and folds what does not fit into a More menu. New
 * inputs replace the whole row: old buttons are dropped, and fresh ones are made from the inputs
 * and from the callbacks that are set. Each control is recorded together with a function that adds
 * its counterpart to a menu, so the row and the More menu come from one list. A fitting pass then
 * splits that list at the current width, and it runs again on every resize.
 */
#include "app/editor/node_action_bar_widget.h"

#include "app/editor/node_context_menu.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/themed_icon.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QStyle>
#include <QToolButton>

#include <algorithm>

namespace tarnwell {

namespace {

constexpr int kSideMargin = 8;
constexpr int kControlSide = 40;

// The width the row's layout gives the control.
int itemWidth(const QWidget* widget) {
    // std::clamp needs a minimum no larger than the maximum. A control with a fixed size has both
    // equal, so its size hint plays no part: a 40 wide button counts as 40 whatever its icon asks
    // for.
    return std::clamp(widget->sizeHint().width(), widget->minimumWidth(), widget->maximumWidth());
}

// Serves both the row's menu buttons and their submenus under More. `context` bounds the life of
// the connections: once it is destroyed, the actions no longer call into the callbacks.
void addMenuEntries(QMenu* menu, const QList<NodeActionMenuEntry>& entries, QObject* context) {
    for (const NodeActionMenuEntry& entry : entries) {
        const QString text = entry.subtitle.isEmpty() ? entry.title : entry.title + QStringLiteral("\n") + entry.subtitle;
        QAction* action = menu->addAction(themedIcon(entry.icon, QPalette::Text), text);
        // The key wins as the object name and the value stands in when there is no key, while the
        // action's data is the value in both cases.
        action->setObjectName(entry.key.isEmpty() ? entry.value : entry.key);
        action->setData(entry.value);
        action->setEnabled(entry.enabled);
        // Copies the function out of the entry, because the caller's list may be gone by the time
        // the action is triggered.
        QObject::connect(action, &QAction::triggered, context, [run = entry.run] { run(); });
    }
}

QToolButton* makeMenuButton(const char* icon, const QString& tooltip, const QList<NodeActionMenuEntry>& entries,
                            QWidget* parent) {
    auto* button = new QToolButton(parent);
    setIconOnly(button, QString::fromLatin1(icon), tooltip);
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    // QToolButton::setMenu does not take ownership, so the button is made the menu's parent and
    // the menu is deleted along with it.
    auto* menu = new QMenu(button);
    addMenuEntries(menu, entries, button);
    button->setMenu(menu);
    return button;
}

}  // namespace

NodeActionBar::NodeActionBar(NodeActionCallbacks callbacks, QWidget* parent)
    : QFrame(parent), callbacks_(std::move(callbacks)) {
    // The style sheet below selects by this name, which keeps the background and rounding off the
    // child widgets. Change both together.
    setObjectName(QStringLiteral("node_action_bar"));
    setStyleSheet(QStringLiteral("#node_action_bar { background: palette(base); border-radius: 28px; }"));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 3);
    setGraphicsEffect(shadow);
    // Created without a parent; adding it to the outer layout below makes the bar its parent.
    row_ = new QWidget;
    row_->setAutoFillBackground(false);
    rowLayout_ = new QHBoxLayout(row_);
    rowLayout_->setContentsMargins(0, 0, 0, 0);
    rowLayout_->setSpacing(0);
    more_ = new QToolButton(this);
    more_->setObjectName(QStringLiteral("node-action-more"));
    setIconOnly(more_, QStringLiteral("more_horiz"), QStringLiteral("More"));
    more_->setAutoRaise(true);
    more_->setFixedSize(kControlSide, kControlSide);
    more_->setPopupMode(QToolButton::InstantPopup);
    // The three dots already say that a menu opens; the style's arrow would crowd them.
    more_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    more_->setMenu(new QMenu(more_));
    more_->hide();
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(kSideMargin, 4, kSideMargin, 4);
    outer->setSpacing(0);
    outer->addWidget(row_);
    outer->addWidget(more_);
    // Takes up spare width on the right, so the controls stay packed to the left when the bar is
    // wider than its row.
    outer->addStretch(1);
}

void NodeActionBar::setInputs(const NodeActionBarInputs& inputs) {
    inputs_ = inputs;
    rebuild();
}

// Adds up all items, hidden ones included, and leaves out More, which a full row does not need.
// Three 40 wide controls give 120 + 16 = 136, and at that width fitRow has exactly 120 available
// and does not overflow. The extra 8 in height is the layout's top and bottom margin of 4 each.
QSize NodeActionBar::sizeHint() const {
    int width = 0;
    for (const Item& item : items_) width += itemWidth(item.widget);
    return {width + 2 * kSideMargin, kControlSide + 8};
}

// Room for More alone, 56 by 48. At that width fitRow has 40 available, More uses it up, and the
// whole row moves into the menu.
QSize NodeActionBar::minimumSizeHint() const { return {kControlSide + 2 * kSideMargin, kControlSide + 8}; }

// Looks only at direct children of the row, so More is not found here, and neither are buttons a
// rebuild has detached. The match is on the exact tooltip, so the collapse control answers to
// "Expand" or "Collapse" depending on the node's state.
QToolButton* NodeActionBar::control(const QString& tooltip) const {
    for (QToolButton* button : row_->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        if (button->toolTip() == tooltip) return button;
    return nullptr;
}

void NodeActionBar::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    fitRow();
}

void NodeActionBar::rebuild() {
    // Later, not now: the rebuild may run inside one of these buttons' click.
    for (QWidget* old : row_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Hidden and detached at once, so that the findChildren lookups and the row's layout stop
        // seeing the widget although its deletion waits for the event loop.
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    // The items hold plain pointers to the widgets just given up, so they have to go before
    // anything measures the row again.
    items_.clear();
    const auto button = [this](const char* icon, const QString& tooltip, const char* entryId,
                               const std::function<void()>& onClick, bool enabled = true,
                               QColor(*colourOf)(const QPalette&) = nullptr) {
        // An action without a callback gets no control at all, neither in the row nor under More.
        if (!onClick) return;
        auto* control = new QToolButton(row_);
        setIconOnly(control, QString::fromLatin1(icon), tooltip);
        if (colourOf) control->setIcon(themedIcon(QString::fromLatin1(icon), colourOf));
        control->setAutoRaise(true);
        control->setEnabled(enabled);
        control->setFixedSize(kControlSide, kControlSide);
        connect(control, &QToolButton::clicked, this, [onClick] { onClick(); });
        rowLayout_->addWidget(control);
        const QKeySequence key = entryId ? nodeEntryShortcut(QString::fromLatin1(entryId)) : QKeySequence();
        // The icon and enabled state are read from the button when the menu is filled, so the
        // entry mirrors the button. The callback is copied into the closure.
        items_.append({control, [this, control, tooltip, key, onClick](QMenu* menu) {
                           QAction* action = menu->addAction(control->icon(), tooltip, this, onClick);
                           action->setEnabled(control->isEnabled());
                           // A hint only: the canvas answers the key itself.
                           action->setShortcut(key);
                           action->setShortcutContext(Qt::WidgetShortcut);
                       }});
    };
    const auto menuButton = [this](const char* icon, const QString& tooltip, const QList<NodeActionMenuEntry>& entries,
                                   const char* key = nullptr) {
        if (entries.isEmpty()) return;
        QToolButton* control = makeMenuButton(icon, tooltip, entries, row_);
        if (key) control->setObjectName(QLatin1String(key));
        rowLayout_->addWidget(control);
        // Under More the button becomes a submenu with the same entries. They are connected with
        // the bar as context, since the bar outlives the row's buttons.
        items_.append({control, [this, control, tooltip, entries](QMenu* menu) {
                           QMenu* sub = menu->addMenu(control->icon(), tooltip);
                           addMenuEntries(sub, entries, this);
                       }});
    };
    const bool collapsed = inputs_.node.collapsed;
    button("edit", QStringLiteral("Rename"), "rename", callbacks_.onRename);
    button("add_circle_outline", QStringLiteral("Add child"), "add_child", callbacks_.onAddChild);
    if (inputs_.hasChildren)
        button(collapsed ? "unfold_more" : "unfold_less",
               collapsed ? QStringLiteral("Expand") : QStringLiteral("Collapse"), "toggle_collapse",
               callbacks_.onToggleCollapse);
    button("palette", QStringLiteral("Style"), nullptr, callbacks_.onStyle);
    // Cut, Copy and Paste stay in place greyed out when not possible, whereas Delete is left out
    // entirely.
    button("content_cut", QStringLiteral("Cut"), "cut", callbacks_.onCut, inputs_.canCutOrCopy);
    button("content_copy", QStringLiteral("Copy"), "copy", callbacks_.onCopy, inputs_.canCutOrCopy);
    button("content_paste", QStringLiteral("Paste"), "paste", callbacks_.onPaste, inputs_.canPaste);
    if (inputs_.canDelete)
        button("delete_outline", QStringLiteral("Delete"), "delete", callbacks_.onDelete, true, errorColour);
    auto* divider = new QFrame(row_);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedWidth(16);
    divider->setContentsMargins(0, 8, 0, 8);
    rowLayout_->addWidget(divider);
    items_.append({divider, [](QMenu* menu) { menu->addSeparator(); }});
    menuButton("auto_awesome", QStringLiteral("AI actions"), aiActionEntries(inputs_, callbacks_));
    menuButton("edit_note", QStringLiteral("Manual edits"), manualEditEntries(inputs_.node, callbacks_),
               "node-action-manual-edits-menu");
    button("sentiment_satisfied_alt", QStringLiteral("Edit icons"), nullptr, callbacks_.onEditIcons);
    button("info", QStringLiteral("Properties"), nullptr, callbacks_.onProperties);
    button("close", QStringLiteral("Deselect"), nullptr, callbacks_.onDeselect);
    // Called directly because adjustSize raises a resize event only if the size really changes,
    // and a new set of controls must be fitted even at the same width.
    fitRow();
    updateGeometry();
    adjustSize();
}

// Works out how many leading items stay in the row, then refills the menu from the rest. With 300
// available and ten 40 wide controls, the total of 400 overflows; More takes 40, six controls
// bring that to 280, a seventh would make 320, so six stay and four move.
void NodeActionBar::fitRow() {
    const int available = width() - 2 * kSideMargin;
    int whole = 0;
    for (const Item& item : items_) whole += itemWidth(item.widget);
    // The empty check matters before the first inputs arrive: at width 0 the available space is
    // -16, and a total of 0 would count as overflow and show More with nothing in it.
    const bool overflow = whole > available && !items_.isEmpty();
    // The controls that fit beside More keep their places; a divider never ends the row.
    int used = overflow ? kControlSide : 0;
    qsizetype shown = 0;
    for (; shown < items_.size(); ++shown) {
        const int next = itemWidth(items_[shown].widget);
        if (overflow && used + next > available) break;
        used += next;
    }
    // Steps back over a divider left at the end of the row. It then becomes the first item past
    // the split, which the menu loop below skips.
    while (overflow && shown > 0 && qobject_cast<QFrame*>(items_[shown - 1].widget) &&
           !qobject_cast<QToolButton*>(items_[shown - 1].widget))
        --shown;
    // Children added to a shown row stay hidden until a queued show, and hidden ones take no room.
    for (qsizetype i = 0; i < items_.size(); ++i) items_[i].widget->setVisible(i < shown);
    QMenu* menu = more_->menu();
    menu->clear();
    for (qsizetype i = shown; i < items_.size(); ++i) {
        // A divider leading the menu would only be a line at its top.
        if (i == shown && !qobject_cast<QToolButton*>(items_[i].widget)) continue;
        items_[i].addTo(menu);
    }
    more_->setVisible(overflow);
    row_->adjustSize();
}

}  // namespace tarnwell
