/*
 * Builds a card with one row (spinner, text, Stop button) above a thin progress bar, all laid out
 * in the constructor. The card keeps no state of its own; a click on Stop goes straight to the
 * callback it was given.
 */
#include "app/analysis/ui/analysis_starting_card_widget.h"

#include "app/analysis/ui/analysis_run_panel.h"
#include "app/ui/busy_spinner_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// One line, cut with an ellipsis when the card is narrow.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QString text) : full_(std::move(text)) {
        setTextFormat(Qt::PlainText);
        // Ignored lets the layout shrink the label below its text's width; otherwise the full
        // sentence would hold the card wide and there would be nothing to cut.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(full_);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Cuts from full_, not from text(), so a card that grows again gets its missing letters
        // back.
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
    }

private:
    QString full_;
};

}  // namespace

AnalysisStartingCard::AnalysisStartingCard(std::function<void()> onStop, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("ca_starting_card"));
    shapeAsAnalysisCard(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 12, 12);
    auto* row = new QHBoxLayout;
    row->addWidget(new BusySpinner(16));
    auto* text = new ElidedLabel(QStringLiteral("Starting…"));
    text->setObjectName(QStringLiteral("ca_starting_text"));
    row->addWidget(text, 1);
    auto* stop = new QPushButton(QStringLiteral("Stop"));
    stop->setObjectName(QStringLiteral("ca_starting_stop"));
    stop->setFlat(true);
    connect(stop, &QPushButton::clicked, this, [onStop = std::move(onStop)] {
        if (onStop) onStop();
    });
    row->addWidget(stop);
    column->addLayout(row);
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("ca_starting_bar"));
    bar->setAccessibleName(QStringLiteral("Analysis progress"));
    // An empty range of 0 to 0 makes Qt show a moving busy bar instead of a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    column->addWidget(bar);
}

}  // namespace tarnwell
