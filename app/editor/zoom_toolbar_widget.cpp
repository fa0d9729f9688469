/*
 * Builds a vertical column of tool buttons and passes each click to the matching function in
 * ZoomToolbarActions, so the widget itself changes no zoom. The flow back is separate: whoever
 * owns the scale calls setScale, which refreshes the percentage and greys out a zoom button at its
 * limit. setCompact only hides and shows items built by the constructor, so the button pointers
 * stay valid in both forms.
 */
#include "app/editor/zoom_toolbar_widget.h"

#include "app/editor/canvas_overlays.h"
#include "app/ui/themed_icon.h"

#include <QGraphicsDropShadowEffect>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// An icon button, or a text button when no icon is given.
QToolButton* makeButton(const char* icon, const QString& tooltip, const QString& objectName,
                        std::function<void()> onClick, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    if (icon)
        setIconOnly(button, QString::fromLatin1(icon), tooltip);
    else
        button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setFixedSize(40, 40);
    // The parent is the connection's context, so the link ends with the toolbar. An action left
    // unset is an empty std::function, and calling that would throw, hence the check.
    QObject::connect(button, &QToolButton::clicked, parent, [onClick = std::move(onClick)] {
        if (onClick) onClick();
    });
    return button;
}

}  // namespace

ZoomToolbar::ZoomToolbar(ZoomToolbarActions actions, QWidget* parent) : QFrame(parent) {
    // The style sheet selects by this name, which keeps the background and rounded corners off the
    // child buttons.
    setObjectName(QStringLiteral("zoom_toolbar"));
    setStyleSheet(QStringLiteral("#zoom_toolbar { background: palette(alternate-base); border-radius: 14px; }"));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(6);
    shadow->setOffset(0, 2);
    setGraphicsEffect(shadow);

    zoomIn_ = makeButton("add", QStringLiteral("Zoom in (Ctrl+=)"), QStringLiteral("zoom_in"),
                         std::move(actions.onZoomIn), this);
    percent_ = makeButton(nullptr, QStringLiteral("Reset zoom to 100% (Ctrl+0)"), QStringLiteral("zoom_percent"),
                          std::move(actions.onResetZoom), this);
    // Replaces the 40 by 40 size that makeButton fixed, so it has to come after that call.
    percent_->setFixedSize(48, 48);
    // Sized so that the widest value, "400%", fits the square.
    QFont percentFont = percent_->font();
    percentFont.setPixelSize(12);
    percent_->setFont(percentFont);
    percent_->setAccessibleName(QStringLiteral("Reset zoom to 100%"));
    zoomOut_ = makeButton("remove", QStringLiteral("Zoom out (Ctrl+-)"), QStringLiteral("zoom_out"),
                          std::move(actions.onZoomOut), this);
    divider_ = new QFrame(this);
    divider_->setFrameShape(QFrame::HLine);
    divider_->setFixedSize(32, 1);
    fit_ = makeButton("fit_screen", QStringLiteral("Fit to screen (Ctrl+1)"), QStringLiteral("zoom_fit"),
                      std::move(actions.onFit), this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(0);
    for (QWidget* item : {static_cast<QWidget*>(zoomIn_), static_cast<QWidget*>(percent_),
                          static_cast<QWidget*>(zoomOut_), static_cast<QWidget*>(divider_),
                          static_cast<QWidget*>(fit_)})
        column->addWidget(item, 0, Qt::AlignHCenter);
    // Reads three of the buttons, so it runs once they exist; until the owner reports a scale, the
    // column shows the state for 1.0.
    setScale(1.0);
}

void ZoomToolbar::setScale(double scale) {
    zoomIn_->setEnabled(zoom_controls::canZoomIn(scale));
    zoomOut_->setEnabled(zoom_controls::canZoomOut(scale));
    const QString percent = QString::number(zoom_controls::percentOf(scale)) + QStringLiteral("%");
    percent_->setText(percent);
    percent_->setAccessibleDescription(QStringLiteral("Zoom ") + percent);
}

void ZoomToolbar::setCompact(bool compact) {
    percent_->setVisible(!compact);
    divider_->setVisible(!compact);
    fit_->setVisible(!compact);
    // Hidden items take no room in the layout, but the frame keeps its old size until told. The
    // full column needs 4 + 40 + 48 + 40 + 1 + 40 + 4 = 177 pixels of height, the compact one 4 +
    // 40 + 40 + 4 = 88.
    adjustSize();
}

}  // namespace tarnwell
