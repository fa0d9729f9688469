/*
 * Shows that a model is at work: a dialog's waiting row, a banner and a closing overlay for the
 * local runtime, and a notice that the model is busy. The two clocks, in AiWorkingBanner and
 * ModelActivityElapsed, each own an ElapsedTickerState, start it when first shown and rewrite
 * their text on its changed signal. LocalModelStatusBanner and ClosingOverlay set their own
 * geometry inside the parent and watch it through an event filter to follow its resizes. The
 * banner lets the mouse through, while the overlay takes mouse and keys for itself.
 */
#include "app/ui/ai_waiting_widget.h"

#include "app/core/elapsed_ticker.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/plain_label.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/themed_icon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

constexpr auto kSlowAfter = std::chrono::seconds(10);
constexpr int kBannerMaxWidth = 460;
constexpr int kOverlayCardMaxWidth = 420;
constexpr int kSafeMargin = 16;

QLabel* mutedLabel(const QString& text, const char* key = nullptr) {
    QLabel* label = plainLabel(text, QLatin1String(key), LabelWrap::none);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, mutedColour(palette));
    label->setPalette(palette);
    return label;
}

QFrame* card(QWidget* parent = nullptr) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    // A plain frame does not fill its background, and without the fill the overlay's veil would
    // show through the card.
    frame->setAutoFillBackground(true);
    frame->setBackgroundRole(QPalette::AlternateBase);
    return frame;
}

}  // namespace

// The initialisers run in the order the members are declared, options_ before ticker_. ticker_
// therefore reads startedAt from options_, not from the moved-from parameter.
AiWorkingBanner::AiWorkingBanner(Options options, std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      ticker_(std::make_unique<ElapsedTickerState>(std::move(clock), options_.startedAt)) {
    setObjectName(QStringLiteral("ai-waiting-row"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    firstRow_ = new QHBoxLayout;
    secondRow_ = new QHBoxLayout;
    firstRow_->addWidget(new BusySpinner(20));
    auto* label = new QLabel(options_.label);
    label->setObjectName(QStringLiteral("ai-waiting-label"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    firstRow_->addWidget(label, 1);
    elapsed_ = new QLabel;
    elapsed_->setObjectName(QStringLiteral("ai-elapsed"));
    stop_ = new QPushButton(QStringLiteral("Stop"));
    stop_->setObjectName(QStringLiteral("ai-stop-button"));
    stop_->setToolTip(QStringLiteral("Stop generating"));
    stop_->setFlat(true);
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (options_.onStop) options_.onStop();
    });
    column->addLayout(firstRow_);
    column->addLayout(secondRow_);

    // The first attempt has no note. Attempt 2 with a maximum of 3 reads "attempt 2 of 3"; without
    // a maximum it reads "attempt 2 of 2".
    if (options_.attempt && *options_.attempt > 1) {
        column->addWidget(mutedLabel(QStringLiteral("Reply was not usable \u2014 retrying (attempt %1 of %2)\u2026")
                                         .arg(*options_.attempt)
                                         .arg(options_.maxAttempts.value_or(*options_.attempt)),
                                     "ai-attempt-note"));
    }
    nudge_ = new QWidget;
    auto* nudgeRow = new QHBoxLayout(nudge_);
    nudgeRow->setContentsMargins(0, 0, 0, 0);
    nudgeRow->addWidget(mutedLabel(QStringLiteral("Still nothing from the server."), "ai-slow-nudge"));
    // The button exists only with a callback, so its click needs no test, unlike Stop, which is
    // present either way.
    if (options_.onRunDiagnostics) {
        auto* diagnostics = new QPushButton(QStringLiteral("Run diagnostics"));
        diagnostics->setObjectName(QStringLiteral("ai-slow-diagnostics-button"));
        diagnostics->setFlat(true);
        connect(diagnostics, &QPushButton::clicked, this, [this] { options_.onRunDiagnostics(); });
        nudgeRow->addWidget(diagnostics);
    }
    nudgeRow->addStretch(1);
    column->addWidget(nudge_);

    connect(ticker_.get(), &ElapsedTickerState::changed, this, &AiWorkingBanner::refresh);
    // elapsed_ and stop_ are in no row until this call. singleRow_ is still empty, so the call
    // cannot return early.
    arrange(width() >= kNarrowActionsWidth);
    refresh();
}

// Defined here because the header only declares ElapsedTickerState, and unique_ptr needs the full
// type to delete it.
AiWorkingBanner::~AiWorkingBanner() = default;

void AiWorkingBanner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!ticker_->isRunning()) ticker_->start();
}

void AiWorkingBanner::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(width() >= kNarrowActionsWidth);
}

// Moves the time and the Stop button between the two rows. An empty singleRow_ equals neither true
// nor false, so the first call goes through; later ones act only when the width crosses 420.
void AiWorkingBanner::arrange(bool singleRow) {
    if (singleRow_ == singleRow) return;
    singleRow_ = singleRow;
    // Taking a widget out of a row that does not hold it does nothing, so the current arrangement
    // need not be known. The second row is emptied completely, because it may also hold a stretch;
    // deleting its items leaves the widgets alive.
    firstRow_->removeWidget(elapsed_);
    firstRow_->removeWidget(stop_);
    while (QLayoutItem* item = secondRow_->takeAt(0)) delete item;
    QHBoxLayout* target = singleRow ? firstRow_ : secondRow_;
    target->addWidget(elapsed_);
    if (!singleRow) target->addStretch(1);
    target->addWidget(stop_);
}

void AiWorkingBanner::refresh() {
    elapsed_->setText(formatDurationHms(ticker_->elapsed()));
    // Hidden at 9 seconds, shown from exactly 10.
    nudge_->setVisible(ticker_->elapsed() >= kSlowAfter);
}

ModelActivityElapsed::ModelActivityElapsed(std::chrono::system_clock::time_point since,
                                           std::shared_ptr<const Clock> clock, QWidget* parent)
    : QLabel(parent), ticker_(std::make_unique<ElapsedTickerState>(std::move(clock), since)) {
    setObjectName(QStringLiteral("model-activity-elapsed"));
    // This local show hides QWidget::show(): the call below writes the first text and does not
    // make the widget visible.
    auto show = [this] { setText(formatDurationHms(ticker_->elapsed())); };
    connect(ticker_.get(), &ElapsedTickerState::changed, this, show);
    show();
}

ModelActivityElapsed::~ModelActivityElapsed() = default;

void ModelActivityElapsed::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    if (!ticker_->isRunning()) ticker_->start();
}

LocalModelStatusBanner::LocalModelStatusBanner(const ModelMemoryShown& activity, std::shared_ptr<const Clock> clock,
                                               QWidget* parent)
    : QFrame(parent), fullTitle_(activity.title) {
    setObjectName(QStringLiteral("model-activity-banner"));
    // A long load must never block the page under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::AlternateBase);
    setMaximumWidth(kBannerMaxWidth);
    auto* row = new QHBoxLayout(this);
    row->addWidget(new BusySpinner(16));
    title_ = new QLabel(activity.title);
    title_->setObjectName(QStringLiteral("model-activity-title"));
    title_->setTextFormat(Qt::PlainText);
    // Ignored drops the text's width from the layout, so a long title cannot demand more room than
    // place() gives and is cut in resizeEvent instead.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title_->setToolTip(activity.title);
    row->addWidget(title_, 1);
    row->addWidget(new ModelActivityElapsed(activity.since, std::move(clock)));
    // place() needs a parent, so it runs only with one. The filter reports later resizes alone,
    // hence the first call here.
    if (parent) {
        parent->installEventFilter(this);
        place();
    }
}

bool LocalModelStatusBanner::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QFrame::eventFilter(watched, event);
}

void LocalModelStatusBanner::place() {
    const QWidget* host = parentWidget();
    // A host 800 wide gives 460 at x 170; one 300 wide gives 268 at x 16. Below 32 the width stops
    // at 0 instead of turning negative.
    const int width = std::min(kBannerMaxWidth, std::max(0, host->width() - 2 * kSafeMargin));
    const int height = sizeHint().height();
    setGeometry((host->width() - width) / 2, kSafeMargin, width, height);
}

void LocalModelStatusBanner::resizeEvent(QResizeEvent* event) {
    // Cuts from fullTitle_ rather than the shown text, so a wider banner brings back what was cut
    // before.
    QFrame::resizeEvent(event);
    // One line, cut with an ellipsis; the layout has placed the title by now.
    title_->setText(title_->fontMetrics().elidedText(fullTitle_, Qt::ElideRight, title_->width()));
}

ClosingOverlay::ClosingOverlay(const std::optional<ModelMemoryShown>& activity, std::shared_ptr<const Clock> clock,
                               QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("model-activity-shutdown"));
    setFocusPolicy(Qt::StrongFocus);
    auto* box = card();
    box->setMaximumWidth(kOverlayCardMaxWidth);
    // As wide as it may be, so the explanation wraps at that width and the card is as tall as it needs.
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(box);
    auto* head = new QHBoxLayout;
    head->addWidget(new BusySpinner(20));
    // Without an activity the overlay falls back to its fixed texts and has no clock.
    auto* title = new QLabel(activity ? activity->title : QString::fromUtf8(kClosingTitle));
    title->setObjectName(QStringLiteral("shutdown-title"));
    title->setTextFormat(Qt::PlainText);
    setScaledFont(title, 1.2);
    title->setWordWrap(true);
    head->addWidget(title, 1);
    column->addLayout(head);
    auto* text = new QLabel(activity ? activity->explanation : QString::fromUtf8(kClosingText));
    text->setObjectName(QStringLiteral("shutdown-explanation"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    column->addWidget(text);
    if (activity) column->addWidget(new ModelActivityElapsed(activity->since, std::move(clock)));
    // Centred by the side margins (see resizeEvent) rather than an alignment, which would size the card
    // by its hint and cut the wrapped text.
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(box);
    layout->addStretch();
    if (parent) {
        parent->installEventFilter(this);
        setGeometry(parent->rect());
    }
}

bool ClosingOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void ClosingOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // At a width of 1000 each side gets 290 and the card 420; at 400 the half would be -10, so 16
    // applies and the card gets 368. The layout must exist by now, so the constructor builds it
    // before setting the geometry.
    const int side = std::max(kSafeMargin, (width() - kOverlayCardMaxWidth) / 2);
    layout()->setContentsMargins(side, kSafeMargin, side, kSafeMargin);
}

void ClosingOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor veil = palette().color(QPalette::Window);
    veil.setAlphaF(0.85);
    painter.fillRect(rect(), veil);
}

void ClosingOverlay::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Siblings made later would otherwise lie above the overlay, and the focus could stay in the
    // page, where keys would still arrive.
    raise();
    setFocus(Qt::OtherFocusReason);
}

// Nothing under the overlay takes input while the window closes.
void ClosingOverlay::mousePressEvent(QMouseEvent* event) { event->accept(); }
// An accepted event stops here; the default QWidget handlers ignore it and so pass it on to the
// parent.
void ClosingOverlay::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void ClosingOverlay::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void ClosingOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }
void ClosingOverlay::keyPressEvent(QKeyEvent* event) { event->accept(); }

ModelBusyBanner::ModelBusyBanner(const QString& message, std::function<void()> stop, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("ai-busy-notice"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    auto* hourglass = iconLabel(QStringLiteral("hourglass_empty"), 16, QPalette::PlaceholderText);
    row->addWidget(hourglass, 0, Qt::AlignTop);
    auto* text = mutedLabel(message, "ai-busy-message");
    text->setWordWrap(true);
    setScaledFont(text, 0.9);
    row->addWidget(text, 1);
    column->addLayout(row);
    // Without a callback the notice is text alone. The test has to come before the capture below
    // moves stop away.
    if (stop) {
        auto* button = new QPushButton(QStringLiteral("Stop analysis"));
        button->setObjectName(QStringLiteral("ai-busy-stop-analysis"));
        button->setFlat(true);
        connect(button, &QPushButton::clicked, this, [stop = std::move(stop)] { stop(); });
        column->addWidget(button, 0, Qt::AlignRight);
    }
}

}  // namespace tarnwell
