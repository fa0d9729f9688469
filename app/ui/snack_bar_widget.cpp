/*
 * Shows a floating notice over a widget and tells the enclosing map page how much room it takes.
 * showAppSnackBar() retires the earlier notice and builds a new one, which places itself along its
 * parent's bottom edge, starts its timer and attaches a NoticeInsetReporter. From then on the
 * notice's own show, resize, hide and parent-change events drive the reporter, which passes
 * heights to the shell's deferred notifier. Timeout, action and Close button all end in dismiss().
 */
#include "app/ui/snack_bar_widget.h"

#include "app/ui/scroll_edges.h"
#include "app/ui/themed_icon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

namespace tarnwell {

namespace {
constexpr int kEdgeMargin = 16;
constexpr int kCornerRadius = 28;
const char kSnackBarName[] = "app_snack_bar";
}  // namespace

MapPageShell::MapPageShell(QWidget* parent) : QWidget(parent), bottomInset_(new DeferredDoubleNotifier(0)) {
    bottomInset_->setParent(this);
}

// Marked disposed before the base class deletes the children, because a notice still inside may
// report a last 0 as it goes.
MapPageShell::~MapPageShell() { bottomInset_->dispose(); }

QWidget* snackBarHostOf(QWidget* w) {
    // The search starts at w itself, so a shell is its own host; w must not be null, since the
    // fallback calls it.
    for (QWidget* p = w; p != nullptr; p = p->parentWidget())
        if (qobject_cast<MapPageShell*>(p)) return p;
    return w->window();
}

NoticeInsetReporter::NoticeInsetReporter(QWidget* notice) : QObject(notice), notice_(notice) {
    // A ParentChange event tells only of later moves, so the shell around the present parent is
    // looked up here.
    findShell();
    notice->installEventFilter(this);
}

// Takes the room back when the notice is destroyed. The reporter is the notice's child, so notice_
// may be half destroyed by now and only inset_ is used.
NoticeInsetReporter::~NoticeInsetReporter() { report(0); }

void NoticeInsetReporter::findShell() {
    // The old shell must get its 0 while inset_ still points to it, or it would keep room for a
    // notice that has left. On the first call inset_ is null and nothing is sent.
    report(0);
    inset_ = nullptr;
    for (QWidget* p = notice_->parentWidget(); p != nullptr; p = p->parentWidget())
        if (auto* shell = qobject_cast<MapPageShell*>(p)) {
            inset_ = shell->bottomInset();
            break;
        }
}

void NoticeInsetReporter::report(double inset) {
    // Null outside a map page, and also once the shell's notifier has been deleted.
    if (inset_) inset_->setDeferred(inset);
}

bool NoticeInsetReporter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == notice_) {
        switch (event->type()) {
            case QEvent::ParentChange:
                findShell();
                // After a move, a notice that is visible reports its height to the new shell at
                // once.
                [[fallthrough]];
            case QEvent::Show:
            case QEvent::Resize:
                // A notice 48 high reports 48 + 16 = 64. A hidden one that is resized reports
                // nothing, so the 0 sent on Hide stands.
                if (notice_->isVisible()) report(notice_->height() + kEdgeMargin);
                break;
            case QEvent::Hide:
                report(0);
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

std::chrono::milliseconds snackBarDuration(bool hasAction, std::optional<std::chrono::milliseconds> given) {
    using namespace std::chrono_literals;
    // Passed on unchanged, so kNoticeUntilDismissed reaches the constructor, which compares
    // against that exact value.
    if (given) return *given;
    return hasAction ? 8000ms : 4000ms;
}

NoticeContent::NoticeContent(QWidget* leading, QWidget* message, const QList<QWidget*>& actions, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 6, 8, 6);
    row->setSpacing(4);
    if (leading) {
        row->addWidget(leading);
        row->addSpacing(8);
    }
    row->addWidget(message, 1);
    for (QWidget* action : actions) row->addWidget(action);
    useCardTextColour();
}

void NoticeContent::useCardTextColour() {
    const QColor text = palette().color(QPalette::ToolTipText);
    // setPalette() below sends another PaletteChange, which comes back here through changeEvent();
    // this check ends that round trip.
    if (palette().color(QPalette::WindowText) == text && palette().color(QPalette::ButtonText) == text) return;
    // Only the text roles are set here; every other role, the card's own included, stays inherited.
    QPalette textRoles;
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) textRoles.setColor(role, text);
    setPalette(textRoles);
}

void NoticeContent::changeEvent(QEvent* event) {
    // A theme change reaches this card as a change of its inherited palette.
    if (event->type() == QEvent::PaletteChange) useCardTextColour();
    QWidget::changeEvent(event);
}

void NoticeContent::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The elevation as a soft edge under the card.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 40));
    // The shadow reaches the bottom edge while the card painted over it stops 3 short, which
    // leaves a strip showing below.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 3, -1, 0), kCornerRadius, kCornerRadius);
    painter.setBrush(palette().color(QPalette::ToolTipBase));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -3), kCornerRadius, kCornerRadius);
}

AppSnackBar::AppSnackBar(QWidget* window, const QString& message, const QString& actionLabel,
                         std::function<void()> onAction, std::chrono::milliseconds duration)
    : QWidget(window) {
    setObjectName(QString::fromLatin1(kSnackBarName));
    setAttribute(Qt::WA_TranslucentBackground);

    // Labels and buttons are made without a parent; the layout of NoticeContent adopts them.
    auto* text = new QLabel(message);
    text->setObjectName(QStringLiteral("snack_bar_message"));
    text->setWordWrap(true);
    QList<QWidget*> actions;
    if (!actionLabel.isEmpty()) {
        auto* action = new QPushButton(actionLabel);
        action->setObjectName(QStringLiteral("snack_bar_action"));
        action->setFlat(true);
        connect(action, &QPushButton::clicked, this, [this, onAction = std::move(onAction)] {
            // The notice is hidden before onAction runs, but its deletion is deferred, so this
            // object and the captured callback outlast the click.
            dismiss();
            if (onAction) onAction();
        });
        actions << action;
    }
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("snack_bar_close"));
    setIconOnly(close, QStringLiteral("close"), QStringLiteral("Close"));
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, &AppSnackBar::dismiss);
    actions << close;

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new NoticeContent(nullptr, text, actions));

    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &AppSnackBar::dismiss);
    // An unlimited notice leaves the timer stopped instead of giving it milliseconds::max() as an
    // interval.
    if (duration != kNoticeUntilDismissed) {
        timer_.setInterval(duration);
        timer_.start();
    }

    // Owned by the notice as its child, and created before show() so that it sees the first Show
    // event.
    new NoticeInsetReporter(this);
    window->installEventFilter(this);
    place();
    show();
    raise();
}

void AppSnackBar::dismiss() {
    timer_.stop();
    hide();
    // Deferred because the call may come from a click on one of the notice's own buttons.
    deleteLater();
}

bool AppSnackBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void AppSnackBar::place() {
    const QWidget* window = parentWidget();
    const int width = window->width() - 2 * kEdgeMargin;
    // The message wraps, so the height depends on the width; heightForWidth() is negative when the
    // layout has no such dependence, and the size hint serves instead. In an 800 high parent, the
    // minimum of 48 gives a top of 800 - 16 - 48 = 736.
    const int height = std::max(48, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
    setGeometry(kEdgeMargin, window->height() - kEdgeMargin - height, width, height);
}

AppSnackBar* showAppSnackBar(QWidget* window, const QString& message, const QString& actionLabel,
                             std::function<void()> onAction, std::optional<std::chrono::milliseconds> duration) {
    for (auto* previous : window->findChildren<AppSnackBar*>(QString::fromLatin1(kSnackBarName), Qt::FindDirectChildrenOnly)) {
        previous->hide();
        // Until the event loop deletes it the old notice is still a child, so it loses its name to
        // keep later searches from finding it.
        previous->setObjectName(QString());
        previous->deleteLater();
    }
    return new AppSnackBar(window, message, actionLabel, std::move(onAction),
                           snackBarDuration(!actionLabel.isEmpty(), duration));
}

std::function<void(const QString& message)> snackBarOver(QPointer<QWidget> screen) {
    return [screen](const QString& message) {
        // The screen is checked, and its window looked up, at each call; once the screen is gone
        // the message is dropped.
        if (screen) showAppSnackBar(screen->window(), message);
    };
}

}  // namespace tarnwell
