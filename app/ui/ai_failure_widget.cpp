/*
 * Builds the widgets that tell the user an AI request failed: an error box with folding details,
 * the actions under it, the card that joins both, and the single rows of a step list.
 * AiFailureCard is the outermost piece; it puts an AiFailureDetailsBox above a ResponsiveActions
 * and turns the caller's callbacks into buttons. The details box watches the window it is shown in
 * to limit its height, while the actions follow their own width. Colours come from the palette,
 * and PhaseRow and keepTextColour set them again when the palette changes.
 */
#include "app/ui/ai_failure_widget.h"

#include "app/ui/busy_spinner_widget.h"
#include "app/ui/themed_icon.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

namespace {

// rgba() keeps the alpha of translucent palette colours such as the placeholder text.
QString colourStyle(const QColor& colour) {
    return QStringLiteral("color: rgba(%1, %2, %3, %4);")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// The status marks of a step row, drawn so that no icon theme is needed.
class PhaseMark : public QWidget {
public:
    PhaseMark(PhaseRowStatus status, QWidget* parent = nullptr) : QWidget(parent), status_(status) {
        setObjectName(QStringLiteral("phase-mark"));
        setFixedSize(18, 18);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The inset leaves room for the pen, which draws half its width outside the path: the
        // circle runs from 2 to 16 with its centre at (9, 9), and a 1.5 pen reaches 0.75 further
        // out.
        const QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
        const QColor muted = mutedColour(palette());
        switch (status_) {
        case PhaseRowStatus::pending:
            painter.setPen(QPen(muted, 1.5));
            painter.drawEllipse(circle);
            break;
        case PhaseRowStatus::done:
        case PhaseRowStatus::skipped: {
            const QColor colour = status_ == PhaseRowStatus::done ? palette().color(QPalette::Highlight) : muted;
            painter.setPen(QPen(colour, 1.5));
            painter.drawEllipse(circle);
            painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            const QPointF c = circle.center();
            painter.drawPolyline(QList<QPointF>{c + QPointF(-3.5, 0), c + QPointF(-1, 2.5), c + QPointF(4, -3)});
            break;
        }
        case PhaseRowStatus::failed: {
            const QColor colour = errorColour(palette());
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawEllipse(circle);
            painter.setPen(QPen(palette().color(QPalette::Base), 2, Qt::SolidLine, Qt::RoundCap));
            const QPointF c = circle.center();
            // An exclamation mark in the Base colour on the filled disc: a stroke from (9, 5) to
            // (9, 10) and a dot at (9, 13), which the round cap makes round.
            painter.drawLine(c + QPointF(0, -4), c + QPointF(0, 1));
            painter.drawPoint(c + QPointF(0, 4));
            break;
        }
        // PhaseRow shows a BusySpinner instead of this mark for an active step, so there is
        // nothing to draw.
        case PhaseRowStatus::active: break;
        }
    }

private:
    PhaseRowStatus status_;
};

}  // namespace

namespace {

// Follows the palette's theme: the text colour is set again after every palette change.
class TextColourKeeper : public QObject {
public:
    // keepTextColour finds the keeper by this name, since the class has no Q_OBJECT for findChild
    // to tell it apart by type. The static_cast there relies on no other direct child bearing the
    // name.
    static inline const QString kName = QStringLiteral("text-colour-keeper");

    TextColourKeeper(QWidget* widget, ThemeColour colourOf) : QObject(widget), colourOf_(colourOf) {
        setObjectName(kName);
        widget->installEventFilter(this);
    }
    void setColour(ThemeColour colourOf) { colourOf_ = colourOf; }
    void apply(QWidget* widget) const {
        QPalette palette = widget->palette();
        // colourOf sees a palette that may already carry its own earlier result. It must give the
        // same colour for it again, or setPalette and eventFilter could go on calling each other.
        const QColor colour = colourOf_(palette);
        // Setting the palette sends a palette change of its own: only a new colour is set.
        if (palette.color(QPalette::WindowText) == colour && palette.color(QPalette::ButtonText) == colour) return;
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            palette.setColor(role, colour);
        widget->setPalette(palette);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) apply(static_cast<QWidget*>(watched));
        return false;
    }

private:
    ThemeColour colourOf_;
};

}  // namespace

// Each widget has at most one keeper: a second call swaps the function of the existing one, and a
// null colourOf removes it.
void keepTextColour(QWidget* widget, ThemeColour colourOf) {
    auto* keeper = static_cast<TextColourKeeper*>(
        widget->findChild<QObject*>(TextColourKeeper::kName, Qt::FindDirectChildrenOnly));
    if (!colourOf) {
        if (!keeper) return;
        // The keeper has to go before the palette is reset, since the reset sends a palette change
        // that it would answer by setting the colour again.
        delete keeper;
        // An empty palette sets no role: every colour comes from the parent again.
        widget->setPalette(QPalette());
        return;
    }
    if (keeper) keeper->setColour(colourOf);
    else keeper = new TextColourKeeper(widget, colourOf);
    keeper->apply(widget);
}

AiFailureDetailsBox::AiFailureDetailsBox(const QString& message, const QString& details, const QString& toggleKey,
                                         DetailsHeight height, QWidget* parent)
    : QFrame(parent), height_(height) {
    setObjectName(QStringLiteral("ai-failure-details-box"));
    const QColor error = errorColour(palette());
    // The id selector keeps background and border off the child labels, which are QFrames too. For
    // an error colour of (200, 0, 0) it gives the background rgba(200, 0, 0, 20) and the border
    // #c80000.
    setStyleSheet(QStringLiteral("#ai-failure-details-box { background: rgba(%1, %2, %3, 20); border: 1px solid %4; "
                                 "border-radius: 8px; }")
                      .arg(error.red())
                      .arg(error.green())
                      .arg(error.blue())
                      .arg(error.name()));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel;
    setIconPixmap(icon, QStringLiteral("error_outline"), 20, QPalette::WindowText);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new QLabel(message);
    text->setObjectName(QStringLiteral("ai-failure-message"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setStyleSheet(colourStyle(error));
    row->addWidget(text, 1);
    column->addLayout(row);
    // Without details that add to the message the box ends here. toggle_ and detailsBox_ then stay
    // null, which is why fitDetails and showEvent test detailsBox_.
    if (details.isEmpty() || details == message) return;

    toggle_ = new QPushButton;
    toggle_->setObjectName(toggleKey);
    toggle_->setFlat(true);
    column->addWidget(toggle_, 0, Qt::AlignLeft);
    auto* detailsText = new QLabel(details);
    detailsText->setObjectName(QStringLiteral("ai-failure-details"));
    detailsText->setTextFormat(Qt::PlainText);
    detailsText->setWordWrap(true);
    detailsText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detailsText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    detailsText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (height_ == DetailsHeight::clamped) {
        auto* scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("ai-failure-details-scroll"));
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(detailsText);
        detailsBox_ = scroll;
    } else {
        detailsBox_ = detailsText;
    }
    column->addWidget(detailsBox_);
    connect(toggle_, &QPushButton::clicked, this, [this] { setShowDetails(!showDetails_); });
    // Comes last, as it uses both toggle_ and detailsBox_; it also gives the button its first
    // text.
    setShowDetails(false);
}

// watchedWindow_ reads null when the window was destroyed first, so only a living window is asked
// to drop the filter.
AiFailureDetailsBox::~AiFailureDetailsBox() {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
}

// A window 200 high gives 60, raised to 96; 500 gives 150; 1000 gives 300, cut to 220.
int AiFailureDetailsBox::detailsHeightLimit(int windowHeight) {
    return std::clamp(int(windowHeight * 0.3), 96, 220);
}

void AiFailureDetailsBox::setShowDetails(bool show) {
    showDetails_ = show;
    toggle_->setText(show ? QStringLiteral("Hide details") : QStringLiteral("Show details"));
    detailsBox_->setVisible(show);
    fitDetails();
}

void AiFailureDetailsBox::fitDetails() {
    if (!detailsBox_ || height_ != DetailsHeight::clamped) return;
    // Until the box sits inside a window, window() is the box or its topmost parent, so a limit
    // set in the constructor is provisional and showEvent works it out again.
    detailsBox_->setMaximumHeight(detailsHeightLimit(window()->height()));
}

void AiFailureDetailsBox::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // The final window is known only on show, and the box can be moved to another one later. The
    // comparison keeps a repeated show from installing the filter again, and the filter on the
    // earlier window is taken off first.
    if (detailsBox_ && height_ == DetailsHeight::clamped && watchedWindow_ != window()) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
    }
    fitDetails();
}

bool AiFailureDetailsBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Resize) fitDetails();
    return QFrame::eventFilter(watched, event);
}

// Mark, italics and progress bar are chosen once from the status, which has no setter: a step that
// moves on needs a new row.
PhaseRow::PhaseRow(const QString& label, PhaseRowStatus status, const QString& detail, QWidget* parent,
                   const QString& skippedText)
    : QWidget(parent), status_(status) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(8);
    if (status == PhaseRowStatus::active) row->addWidget(new BusySpinner(18), 0, Qt::AlignTop);
    else row->addWidget(new PhaseMark(status), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    label_ = new QLabel(label);
    label_->setObjectName(QStringLiteral("phase-label"));
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    if (status == PhaseRowStatus::skipped) {
        QFont italic = label_->font();
        italic.setItalic(true);
        label_->setFont(italic);
    }
    texts->addWidget(label_);
    const QString second = status == PhaseRowStatus::skipped ? skippedText : detail;
    detail_ = new QLabel(second);
    detail_->setObjectName(QStringLiteral("phase-detail"));
    detail_->setTextFormat(Qt::PlainText);
    detail_->setWordWrap(true);
    detail_->setVisible(!second.isEmpty());
    texts->addWidget(detail_);
    if (status == PhaseRowStatus::active) {
        auto* bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("phase-progress"));
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedHeight(4);
        texts->addWidget(bar);
    }
    row->addLayout(texts, 1);
    applyColours();
}

QString PhaseRow::label() const { return label_->text(); }

// isHidden() tells whether the label itself was hidden; isVisible() would also be false while the
// row or its window is not shown yet.
QString PhaseRow::shownDetail() const { return detail_->isHidden() ? QString() : detail_->text(); }

void PhaseRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // applyColours styles the two labels and not the row, so it causes no further palette change
    // here.
    if (event->type() == QEvent::PaletteChange) applyColours();
}

void PhaseRow::applyColours() {
    const QColor muted = mutedColour(palette());
    QString labelStyle;
    if (status_ == PhaseRowStatus::failed) labelStyle = colourStyle(errorColour(palette()));
    else if (status_ == PhaseRowStatus::skipped) labelStyle = colourStyle(muted);
    label_->setStyleSheet(labelStyle);
    detail_->setStyleSheet(colourStyle(muted));
}

ResponsiveActions::ResponsiveActions(const QList<QWidget*>& actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
    for (QWidget* action : actions_) action->setParent(this);
    arrange(false);
}

void ResponsiveActions::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool stacked = width() < kNarrowActionsWidth;
    // Rebuilds only when the limit is crossed: 420 is still a row, 419 is stacked.
    if (stacked != stacked_) arrange(stacked);
}

void ResponsiveActions::arrange(bool stacked) {
    stacked_ = stacked;
    // A widget takes a new layout only once the old one is gone. Deleting a layout leaves its
    // widgets alive, as they belong to this widget.
    delete layout();
    QBoxLayout* box = stacked ? static_cast<QBoxLayout*>(new QVBoxLayout(this)) : new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(stacked ? 4 : 8);
    if (!stacked && !actions_.isEmpty()) box->addStretch(1);
    for (QWidget* action : actions_) {
        action->setSizePolicy(stacked ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
        box->addWidget(action);
    }
}

AiFailureCard::AiFailureCard(const QString& message, const QString& details, std::function<void()> retry,
                             std::function<void()> runDiagnostics, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("ai-failure-card"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new AiFailureDetailsBox(message, details, QStringLiteral("ai-error-details-button")));
    QList<QWidget*> buttons;
    // An empty retry means no button. The test must come before the capture below, which moves the
    // callback away.
    if (retry) {
        auto* retryButton = new QPushButton(themedIcon(QStringLiteral("refresh")), QStringLiteral("Retry"));
        retryButton->setObjectName(QStringLiteral("ai-error-retry-button"));
        connect(retryButton, &QPushButton::clicked, this, [retry = std::move(retry)] { retry(); });
        buttons << retryButton;
    }
    auto* diagnostics = new QPushButton(themedIcon(QStringLiteral("network_check")), QStringLiteral("Run diagnostics"));
    diagnostics->setObjectName(QStringLiteral("ai-error-diagnostics-button"));
    connect(diagnostics, &QPushButton::clicked, this, [runDiagnostics = std::move(runDiagnostics)] {
        if (runDiagnostics) runDiagnostics();
    });
    buttons << diagnostics;
    auto* actions = new ResponsiveActions(buttons);
    actions->setObjectName(QStringLiteral("ai-error-actions"));
    column->addWidget(actions);
}

}  // namespace tarnwell
