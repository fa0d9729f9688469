/*
 * Shows the warning about an endpoint in one of two prepared forms, the full text or a one-line
 * summary. Both are built once, and relayout() picks between them from the texts, the expanded
 * flag and the width of the window. It runs again whenever one of these may have changed: on new
 * texts, on Details, on being shown and on a resize of the window, which an event filter reports.
 */
#include "app/settings/screen/endpoint_reach_notice_widget.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/themed_icon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {
namespace {

// Plain text format keeps markup in a text from being interpreted; it appears literally.
QLabel* plain(const char* key = nullptr) {
    auto* label = new QLabel;
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (key) label->setObjectName(QLatin1String(key));
    return label;
}

QLabel* warningIcon() { return iconLabel(QStringLiteral("warning_amber"), 18); }

}  // namespace

EndpointReachNoticeWidget::EndpointReachNoticeWidget(QWidget* parent)
    : QWidget(parent),
      full_(new QWidget),
      compact_(new QWidget),
      main_(plain()),
      hint_(plain("cleartext-hint")),
      summary_(plain()),
      details_(new QPushButton(QStringLiteral("Details"))) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    full_->setObjectName(QStringLiteral("endpoint-reach-warning"));
    auto* fullRow = new QHBoxLayout(full_);
    fullRow->setContentsMargins(0, 0, 0, 0);
    fullRow->addWidget(warningIcon(), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->addWidget(main_);
    setScaledFont(hint_, 0.9);
    texts->addWidget(hint_);
    fullRow->addLayout(texts, 1);
    column->addWidget(full_);

    compact_->setObjectName(QStringLiteral("endpoint-reach-warning"));
    auto* compactRow = new QHBoxLayout(compact_);
    compactRow->setContentsMargins(0, 0, 0, 0);
    compactRow->addWidget(warningIcon());
    compactRow->addWidget(summary_, 1);
    details_->setObjectName(QStringLiteral("endpoint-reach-details-toggle"));
    details_->setFlat(true);
    connect(details_, &QPushButton::clicked, this, [this] {
        expanded_ = true;
        relayout();
    });
    compactRow->addWidget(details_);
    column->addWidget(compact_);
    relayout();
}

// Without texts the labels keep their old contents, as relayout() hides the whole widget. An
// earlier click on Details still counts when texts return.
void EndpointReachNoticeWidget::setTexts(const std::optional<EndpointReachTexts>& texts) {
    texts_ = texts;
    if (texts) {
        main_->setText(texts->main);
        hint_->setText(texts->hint);
        summary_->setText(texts->summary);
        for (QLabel* label : {main_, summary_}) keepTextColour(label, texts->errorColours ? errorColour : warningColour);
    }
    relayout();
}

void EndpointReachNoticeWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The widget may be shown under a different window than before, so the filter moves along with
    // it. Otherwise resizes of the new window would go unnoticed.
    if (window() != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
    }
    relayout();
}

bool EndpointReachNoticeWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Resize) relayout();
    return QWidget::eventFilter(watched, event);
}

void EndpointReachNoticeWidget::relayout() {
    setVisible(texts_.has_value());
    // The window's width counts, not the widget's own: at 419 the summary shows, at 420 the full
    // form.
    const bool full = expanded_ || window()->width() >= kFullFormMinWindowWidth;
    full_->setVisible(full);
    compact_->setVisible(!full);
}

}  // namespace tarnwell
