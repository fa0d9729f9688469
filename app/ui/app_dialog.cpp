#include "app/ui/app_dialog.h"

#include "app/ui/panel_header_widget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

namespace {
const QSize kMinimumButtonSize(64, 40);

// Scrolls only vertically and asks for its whole content, which the dialogs fill in after the area
// was made: the dialog opens at its natural size and scrolls only when the window is too small for
// it. The stock area keeps the first size it measured and stops at a few dozen text lines.
class VerticalScrollArea : public QScrollArea {
public:
    QSize sizeHint() const override {
        const QSize inner = widget() ? widget()->sizeHint() : QSize(0, 0);
        const int frame = 2 * frameWidth();
        // Wrapped text guesses its height for a narrower width than it gets.
        int height = inner.height();
        if (widget() && widget()->hasHeightForWidth()) height = std::max(0, widget()->heightForWidth(inner.width()));
        return {inner.width() + barWidth() + frame, height + frame};
    }
    QSize minimumSizeHint() const override {
        const int inner = widget() ? widget()->minimumSizeHint().width() : 0;
        return {inner + barWidth() + 2 * frameWidth(), QScrollArea::minimumSizeHint().height()};
    }

protected:
    // The dialog may have measured the area before its content was filled in, and parts hidden while
    // it was built leave stale sizes in the layouts above them until they are shown.
    void showEvent(QShowEvent* event) override {
        if (widget()) {
            for (QWidget* inner : widget()->findChildren<QWidget*>())
                if (inner->layout()) inner->layout()->invalidate();
            if (widget()->layout()) widget()->layout()->invalidate();
        }
        updateGeometry();
        QScrollArea::showEvent(event);
        QWidget* dialog = window();
        if (dialog == this || dialog->testAttribute(Qt::WA_Resized)) return;
        dialog->adjustSize();
        // Centred over its window again, as the dialog first was for its larger size.
        if (QWidget* owner = dialog->parentWidget()) {
            QRect placed = dialog->geometry();
            placed.moveCenter(owner->window()->geometry().center());
            dialog->move(placed.topLeft());
        }
    }
    // The area watches its widget already; a change of the content's size re-measures the dialog,
    // and a shown dialog takes its new height (details opened, a row added) once the layouts settle.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            if (isVisible() && !fitPending_) {
                fitPending_ = true;
                QTimer::singleShot(0, this, [this] {
                    fitPending_ = false;
                    fitDialogHeight();
                });
            }
        }
        return QScrollArea::eventFilter(watched, event);
    }

private:
    int barWidth() const { return verticalScrollBar()->sizeHint().width(); }

    // Grows or shrinks with its content, within its window: downwards first, then up as it must.
    void fitDialogHeight() {
        QWidget* dialog = window();
        if (dialog == this || !dialog->isVisible()) return;
        QWidget* owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
        const QRect bounds = owner ? owner->geometry() : dialog->screen()->availableGeometry();
        const int wanted = std::max(dialog->sizeHint().height(), dialog->minimumSizeHint().height());
        const int height = std::min(wanted, bounds.height());
        if (height == dialog->height()) return;
        QRect placed = dialog->geometry();
        placed.setHeight(height);
        if (placed.bottom() > bounds.bottom()) placed.moveBottom(bounds.bottom());
        if (placed.top() < bounds.top()) placed.moveTop(bounds.top());
        dialog->setGeometry(placed);
    }

    bool fitPending_ = false;
};

QFrame* separatorLine() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    return line;
}

}  // namespace

DialogActions::DialogActions(const QList<QWidget*>& actions, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(separatorLine());
    auto* row = new QHBoxLayout;
    row->setContentsMargins(24, 12, 24, 12);
    row->setSpacing(8);
    row->addStretch(1);
    for (QWidget* action : actions) {
        if (auto* button = qobject_cast<QAbstractButton*>(action)) button->setMinimumSize(kMinimumButtonSize);
        row->addWidget(action);
    }
    column->addLayout(row);
}

QPushButton* textButton(const QString& label, const QString& key) {
    auto* button = new QPushButton(label);
    button->setObjectName(key);
    button->setFlat(true);
    // Enter presses the dialog's own default button, never this one.
    button->setAutoDefault(false);
    return button;
}

QPushButton* filledButton(const QString& label, const QString& key) {
    auto* button = new QPushButton(label);
    button->setObjectName(key);
    button->setDefault(true);
    return button;
}

QPushButton* safeAnswerButton(const QString& label, const QString& key) {
    auto* button = new QPushButton(label);
    button->setObjectName(key);
    button->setFlat(true);
    button->setDefault(true);
    return button;
}

QPushButton* destructiveButton(const QString& label, const QString& key) {
    auto* button = new QPushButton(label);
    button->setObjectName(key);
    button->setStyleSheet(QString::fromLatin1(kErrorButtonStyle));
    // An auto-default button takes the default while it has the focus: Tab onto it and Return would answer.
    button->setAutoDefault(false);
    return button;
}

AppDialog::AppDialog(AppDialogParts parts, QWidget* parent) : FramedDialog(parent) {
    setObjectName(QStringLiteral("app_dialog"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    const bool hasHeading = parts.title || !parts.icon.isNull();
    QWidget* header = nullptr;
    if (hasHeading || parts.closable) {
        QLabel* leading = nullptr;
        if (!parts.icon.isNull()) {
            leading = new QLabel;
            leading->setPixmap(parts.icon.pixmap(24, 24));
            leading->setForegroundRole(QPalette::Highlight);
        }
        header = new PanelHeader(parts.title ? parts.title : new QWidget, leading, {}, parts.closable,
                                 [this] { reject(); });
    }
    const int contentTop = !header ? 24 : hasHeading ? 0 : 8;
    auto* padded = new QWidget;
    auto* paddedLayout = new QVBoxLayout(padded);
    paddedLayout->setContentsMargins(24, contentTop, 24, 16);
    if (parts.content) paddedLayout->addWidget(parts.content);

    if (parts.scrollable) {
        auto* body = new QWidget;
        auto* bodyLayout = new QVBoxLayout(body);
        bodyLayout->setContentsMargins(0, 0, 0, 0);
        bodyLayout->setSpacing(0);
        if (header) bodyLayout->addWidget(header);
        bodyLayout->addWidget(padded);
        auto* scroll = new VerticalScrollArea;
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setWidget(body);
        outer->addWidget(scroll, 1);
    } else {
        if (header) outer->addWidget(header);
        outer->addWidget(padded, 1);
    }
    if (!parts.actions.isEmpty()) outer->addWidget(new DialogActions(parts.actions));
    // The inset keeps the dialog clear of the window's edges.
    if (parent) {
        const QSize room = parent->window()->size().shrunkBy(parts.insetPadding);
        if (room.isValid()) setMaximumSize(room);
    }
}

}  // namespace tarnwell
