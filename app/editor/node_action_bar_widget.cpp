#include "app/editor/node_action_bar_widget.h"

#include "app/ui/ai_failure_widget.h"
#include "app/ui/themed_icon.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>

namespace tarnwell {

namespace {


QToolButton* makeMenuButton(const char* icon, const QString& tooltip, const QList<NodeActionMenuEntry>& entries,
                            QWidget* parent) {
    auto* button = new QToolButton(parent);
    setIconOnly(button, QString::fromLatin1(icon), tooltip);
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(button);
    for (const NodeActionMenuEntry& entry : entries) {
        const QString text = entry.subtitle.isEmpty() ? entry.title : entry.title + QStringLiteral("\n") + entry.subtitle;
        QAction* action = menu->addAction(themedIcon(entry.icon, QPalette::Text), text);
        action->setObjectName(entry.key.isEmpty() ? entry.value : entry.key);
        action->setData(entry.value);
        action->setEnabled(entry.enabled);
        QObject::connect(action, &QAction::triggered, button, [run = entry.run] { run(); });
    }
    button->setMenu(menu);
    return button;
}

}  // namespace

NodeActionBar::NodeActionBar(NodeActionCallbacks callbacks, QWidget* parent)
    : QFrame(parent), callbacks_(std::move(callbacks)) {
    setObjectName(QStringLiteral("node_action_bar"));
    setStyleSheet(QStringLiteral("#node_action_bar { background: palette(base); border-radius: 28px; }"));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 3);
    setGraphicsEffect(shadow);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    row_ = new QWidget;
    row_->setAutoFillBackground(false);
    rowLayout_ = new QHBoxLayout(row_);
    rowLayout_->setContentsMargins(0, 0, 0, 0);
    rowLayout_->setSpacing(0);
    scroll->setWidget(row_);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(8, 4, 8, 4);
    outer->addWidget(scroll);
}

void NodeActionBar::setInputs(const NodeActionBarInputs& inputs) {
    inputs_ = inputs;
    rebuild();
}

QSize NodeActionBar::sizeHint() const {
    const QSize row = row_->sizeHint();
    return {row.width() + 16, row.height() + 8};
}

QToolButton* NodeActionBar::control(const QString& tooltip) const {
    for (QToolButton* button : row_->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly))
        if (button->toolTip() == tooltip) return button;
    return nullptr;
}

void NodeActionBar::rebuild() {
    // Later, not now: the rebuild may run inside one of these buttons' click.
    for (QWidget* old : row_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    const auto button = [this](const char* icon, const QString& tooltip, const std::function<void()>& onClick,
                               bool enabled = true) {
        if (!onClick) return;
        auto* control = new QToolButton(row_);
        setIconOnly(control, QString::fromLatin1(icon), tooltip);
        control->setAutoRaise(true);
        control->setEnabled(enabled);
        control->setFixedSize(40, 40);
        connect(control, &QToolButton::clicked, this, [onClick] { onClick(); });
        rowLayout_->addWidget(control);
    };
    const bool collapsed = inputs_.node.collapsed;
    button("edit", QStringLiteral("Rename"), callbacks_.onRename);
    button("add_circle_outline", QStringLiteral("Add child"), callbacks_.onAddChild);
    if (inputs_.hasChildren)
        button(collapsed ? "unfold_more" : "unfold_less",
               collapsed ? QStringLiteral("Expand") : QStringLiteral("Collapse"), callbacks_.onToggleCollapse);
    button("palette", QStringLiteral("Style"), callbacks_.onStyle);
    button("content_cut", QStringLiteral("Cut"), callbacks_.onCut, inputs_.canCutOrCopy);
    button("content_copy", QStringLiteral("Copy"), callbacks_.onCopy, inputs_.canCutOrCopy);
    button("content_paste", QStringLiteral("Paste"), callbacks_.onPaste, inputs_.canPaste);
    if (inputs_.canDelete) {
        button("delete_outline", QStringLiteral("Delete"), callbacks_.onDelete);
        if (QToolButton* remove = control(QStringLiteral("Delete")))
            remove->setIcon(themedIcon("delete_outline", errorColour));
    }
    auto* divider = new QFrame(row_);
    divider->setFrameShape(QFrame::VLine);
    divider->setFixedWidth(16);
    divider->setContentsMargins(0, 8, 0, 8);
    rowLayout_->addWidget(divider);
    if (const auto ai = aiActionEntries(inputs_, callbacks_); !ai.isEmpty())
        rowLayout_->addWidget(makeMenuButton("auto_awesome", QStringLiteral("AI actions"), ai, row_));
    if (const auto manual = manualEditEntries(inputs_.node, callbacks_); !manual.isEmpty()) {
        QToolButton* menu = makeMenuButton("edit_note", QStringLiteral("Manual edits"), manual, row_);
        menu->setObjectName(QStringLiteral("node-action-manual-edits-menu"));
        rowLayout_->addWidget(menu);
    }
    button("sentiment_satisfied_alt", QStringLiteral("Edit icons"), callbacks_.onEditIcons);
    button("info", QStringLiteral("Properties"), callbacks_.onProperties);
    button("close", QStringLiteral("Deselect"), callbacks_.onDeselect);
    // Children added to a shown row stay hidden until a queued show, and hidden ones take no room:
    // the size asked for now would be the empty row's.
    for (QWidget* control : row_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) control->show();
    row_->adjustSize();
    adjustSize();
}

}  // namespace tarnwell
