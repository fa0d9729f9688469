/*
 * Builds the top of a panel: a header row, a title block, and small labels and buttons.
 * PanelHeader lays out the widgets its caller hands it and adds the close button itself, while
 * title sizes go through setScaledFont so they follow the app's font. Click callbacks are moved
 * into the connected lambdas, so they last as long as the connection does.
 */
#include "app/ui/panel_header_widget.h"

#include "app/ui/scaled_font_widget.h"
#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QPainter>
#include <QStyle>

namespace tarnwell {

QWidget* panelTitleWithSubtitle(const QString& title, const QString& subtitle, const QString& keyPrefix) {
    constexpr int kSubtitleWidth = 420;
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* heading = plainLabel(title, keyPrefix + QStringLiteral("-title"));
    heading->setWordWrap(false);
    QFont bold = heading->font();
    // The weight is set before the scaling, which changes only the size of the label's font, so
    // DemiBold stays.
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    setScaledFont(heading, 1.2);
    column->addWidget(heading);
    auto* line = plainLabel({}, keyPrefix + QStringLiteral("-subtitle"));
    line->setWordWrap(false);
    line->setForegroundRole(QPalette::PlaceholderText);
    // The subtitle is cut once, against 420 px in the font the label has now; the tooltip keeps
    // the whole text.
    line->setText(line->fontMetrics().elidedText(subtitle, Qt::ElideRight, kSubtitleWidth));
    line->setToolTip(subtitle);
    column->addWidget(line);
    return block;
}

PanelHeader::PanelHeader(QWidget* title, QWidget* leading, const QList<QWidget*>& actions, bool closable,
                         std::function<void()> onClose, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("panel_header"));
    setMinimumHeight(56);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(24, 4, closable ? 12 : 24, 4);
    row->setSpacing(0);
    if (leading) {
        row->addWidget(leading);
        row->addSpacing(12);
    }
    // A bare label is scaled to 1.35 here; the block from panelTitleWithSubtitle is a plain
    // QWidget, so the cast gives null and its heading keeps 1.2.
    if (auto* label = qobject_cast<QLabel*>(title)) {
        label->setWordWrap(true);
        setScaledFont(label, 1.35);
    }
    row->addWidget(title, 1);
    for (QWidget* action : actions) row->addWidget(action);
    if (closable) {
        auto* close = new QToolButton;
        close->setObjectName(QStringLiteral("panel_close"));
        setIconOnly(close, QStringLiteral("close"), QStringLiteral("Close"));
        close->setAutoRaise(true);
        // window() is looked up at the click, since the header may be built before it is placed in
        // its window.
        connect(close, &QToolButton::clicked, this, [this, onClose = std::move(onClose)] {
            if (onClose) return onClose();
            window()->close();
        });
        row->addWidget(close);
    }
}

ExpandToggleButton::ExpandToggleButton(bool expanded, std::function<void(bool)> onChanged, int iconSize, QWidget* parent)
    : QToolButton(parent), expanded_(expanded) {
    setAutoRaise(true);
    setIconSize(QSize(iconSize, iconSize));
    setExpanded(expanded);
    // A click leaves expanded_ alone and only reports the opposite state: the owner has to call
    // setExpanded for the icon to change. onChanged is called unchecked, so it must not be empty.
    connect(this, &QToolButton::clicked, this, [this, onChanged = std::move(onChanged)] { onChanged(!expanded_); });
}

void ExpandToggleButton::setExpanded(bool expanded) {
    expanded_ = expanded;
    // Kept and put back below, so the constructor's icon size holds whatever size setIconOnly
    // leaves.
    const QSize side = iconSize();
    setIconOnly(this, expanded ? QStringLiteral("close_fullscreen") : QStringLiteral("open_in_full"),
                expanded ? QStringLiteral("Restore size") : QStringLiteral("Expand to window"));
    setIconSize(side);
}

PanelSectionLabel::PanelSectionLabel(const QString& title, QWidget* parent) : QLabel(title, parent) {
    setForegroundRole(QPalette::Highlight);
    QFont font = this->font();
    font.setWeight(QFont::Medium);
    setFont(font);
    setContentsMargins(0, 0, 0, 8);
}

ToolbarIconButton::ToolbarIconButton(const QIcon& icon, const QString& tooltip, bool selected,
                                     std::function<void()> onPressed, QWidget* parent)
    : QToolButton(parent) {
    setAutoRaise(true);
    setIconSize(QSize(20, 20));
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setProperty("selected", selected);
    // The icon in the primary colour marks the selected button.
    if (selected) {
        QPixmap tinted = icon.pixmap(20, 20);
        QPainter painter(&tinted);
        // SourceIn keeps the icon's alpha and replaces its colour, so the fill takes the icon's
        // shape.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(tinted.rect(), palette().color(QPalette::Highlight));
        painter.end();
        setIcon(QIcon(tinted));
    } else {
        setIcon(icon);
    }
    connect(this, &QToolButton::clicked, this, [onPressed = std::move(onPressed)] {
        if (onPressed) onPressed();
    });
}

}  // namespace tarnwell
