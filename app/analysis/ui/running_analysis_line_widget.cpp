/*
 * Keeps one chip in step with a session: each change of its progress runs refresh, which sets the
 * text or hides the chip.
 */
#include "app/analysis/ui/running_analysis_line_widget.h"

#include "app/analysis/engine/analysis_session.h"
#include "app/analysis/ui/map_analysis_texts.h"


namespace tarnwell {

RunningAnalysisLine::RunningAnalysisLine(std::shared_ptr<AnalysisSession> session, const QString& key, QWidget* parent)
    : AnalysisChip(parent), session_(session) {
    setObjectName(key);
    connect(session->progress().get(), &NotifierBase::changed, this, &RunningAnalysisLine::refresh);
    refresh();
}

void RunningAnalysisLine::refresh() {
    // The lock keeps the session alive for this call; an expired one gives no text and hides the
    // chip.
    const std::shared_ptr<AnalysisSession> session = session_.lock();
    const std::optional<QString> text =
        session && session->isRunning() ? runningLineText(session->progress()->state()) : std::nullopt;
    if (text) setContent(ChipMark::circularArrows, *text);
    setVisible(text.has_value());
}

}  // namespace tarnwell
