/*
 * Builds the banner once with empty texts and lets setBanner() fill it as often as the host
 * rebuilds. The buttons are connected a single time and look into callbacks_ when clicked, so
 * replacing that struct changes what they do. Two of the callbacks also decide what is on show:
 * onRelocate brings the button for a new location, and onStopStarting puts Stop in the place of
 * Resume. The banner runs no action itself; the outcome of a click comes back through the next
 * setBanner().
 */
#include "app/analysis/ui/analysis_resume_banner_widget.h"

#include "app/analysis/ui/analysis_resume_banner_texts.h"
#include "app/analysis/ui/analysis_run_panel.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/wrap_layout_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

AnalysisResumeBanner::AnalysisResumeBanner(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("ca_run_banner"));
    shapeAsAnalysisCard(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 12, 8);
    column->setSpacing(4);
    auto* top = new QHBoxLayout;
    // A double bar: the pause sign itself is drawn as a colour emoji, which ignores the muted colour.
    auto* pause = new QLabel(QStringLiteral("\u2016"));
    setTextColour(pause, mutedColour(palette()));
    top->addWidget(pause, 0, Qt::AlignTop);
    headline_ = plainLabel(QString(), "ca_run_banner_headline");
    top->addWidget(headline_, 1);
    column->addLayout(top);
    detail_ = plainLabel(QString(), "ca_run_banner_detail");
    QFont small = detail_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    detail_->setFont(small);
    setTextColour(detail_, mutedColour(palette()));
    column->addWidget(detail_);
    problem_ = plainLabel(QString(), "ca_run_banner_problem");
    setTextColour(problem_, errorColour(palette()));
    column->addWidget(problem_);
    relocate_ = textButton(QStringLiteral("Choose the new location…"), QStringLiteral("ca_banner_relocate"));
    column->addWidget(relocate_, 0, Qt::AlignLeft);

    auto* buttons = new QWidget;
    // The wrapping layout lets the buttons move to a second line in a narrow card, while the
    // stretch beside it keeps them at the right.
    auto* wrap = new WrapLayout(8, 4, buttons);
    keep_ = textButton(QStringLiteral("Keep as is"), QStringLiteral("ca_banner_keep"));
    revert_ = textButton(QStringLiteral("Revert"), QStringLiteral("ca_banner_revert"));
    resume_ = filledButton(QStringLiteral("Resume"), QStringLiteral("ca_banner_resume"));
    stop_ = textButton(QStringLiteral("Stop"), QStringLiteral("ca_banner_stop"));
    for (QPushButton* button : {keep_, revert_, resume_, stop_}) wrap->addWidget(button);
    auto* right = new QHBoxLayout;
    right->addStretch(1);
    right->addWidget(buttons);
    column->addLayout(right);

    // The callbacks may replace this banner: each is copied before it runs.
    const auto call = [this](std::function<void()> ResumeBannerCallbacks::*member) {
        return [this, member] {
            if (auto run = callbacks_.*member) run();
        };
    };
    connect(relocate_, &QPushButton::clicked, this, call(&ResumeBannerCallbacks::onRelocate));
    connect(keep_, &QPushButton::clicked, this, call(&ResumeBannerCallbacks::onKeep));
    connect(revert_, &QPushButton::clicked, this, call(&ResumeBannerCallbacks::onRevert));
    connect(resume_, &QPushButton::clicked, this, call(&ResumeBannerCallbacks::onResume));
    connect(stop_, &QPushButton::clicked, this, call(&ResumeBannerCallbacks::onStopStarting));
}

// Sets every changing part anew, so nothing of an earlier run or message is left over when the
// same banner is filled again.
void AnalysisResumeBanner::setBanner(const AnalysisRunSummary& summary, bool busy,
                                     const std::optional<QString>& message, ResumeBannerCallbacks callbacks) {
    // Stored first: which buttons show is read from callbacks_ further down.
    callbacks_ = std::move(callbacks);
    headline_->setText(resumeBannerHeadline(summary));
    detail_->setText(resumeBannerDetail(summary));
    const bool hasProblem = message && !message->isEmpty();
    // Hidden when there is nothing to say, so that an empty label takes no line in the card.
    problem_->setVisible(hasProblem);
    problem_->setText(hasProblem ? *message : QString());
    relocate_->setVisible(bool(callbacks_.onRelocate));
    const bool stopping = bool(callbacks_.onStopStarting);
    resume_->setVisible(!stopping);
    stop_->setVisible(stopping);
    for (QPushButton* button : {relocate_, keep_, revert_, resume_}) button->setEnabled(!busy);
    // Stop stays usable while busy, since the action under way may be the very one it is there to
    // cancel.
    stop_->setEnabled(true);
}

}  // namespace tarnwell
