/*
 * Turns a snapshot of an analysis run into the words, bar value, tone, icon and trailing control
 * that its panel shows. The functions keep no state between calls, so they can be called in any
 * order, and they agree with one another because they read the same progress. The phase tells
 * whether the run goes on, while the outcome, which may be absent, tells how it ended. Indexing is
 * tested before the phase in the level line, the bar value and the trailing control, so an index
 * pass that outlasts the run keeps its own display.
 */
#include "app/analysis/ui/analysis_run_panel_texts.h"

#include "app/core/elapsed_ticker.h"

#include <QStringList>

#include <algorithm>

namespace tarnwell {

namespace {

const QString kDot = QStringLiteral(" · ");

// Looks at the phase alone, so a progress can count as ended and still have no outcome.
bool hasEnded(const AnalysisProgress& progress) { return progress.phase == AnalysisPanelPhase::ended; }

// Empty without an outcome. The switches below fill the gap themselves: the headline takes
// finished, the tone and the icon take running.
std::optional<AnalysisRunState> outcomeState(const AnalysisProgress& progress) {
    if (!progress.outcome) return std::nullopt;
    return progress.outcome->state;
}

// An empty optional equals no state, so without an outcome this is false for each state asked
// about, running and finished included.
bool outcomeIs(const AnalysisProgress& progress, AnalysisRunState state) { return outcomeState(progress) == state; }

// A record without a reason counts as stopped at the size limit.
AnalysisStopReason stopReasonOf(const AnalysisProgress& progress) {
    return progress.outcome && progress.outcome->stopReason ? *progress.outcome->stopReason
                                                            : AnalysisStopReason::sizeLimit;
}

QString nodeText(int count) {
    return count == 1 ? QStringLiteral("1 node") : QString::number(count) + QStringLiteral(" nodes");
}

// `one` is the whole singular phrase with its number; `more` starts with a space because it goes
// straight after the digits. A count of 3 gives "3 areas not reached".
QString countedNote(qsizetype count, const QString& one, const QString& more) {
    return count == 1 ? one : QString::number(count) + more;
}

// Notes come in a fixed order and a count of zero adds none. With 2 marked nodes and 1 unexplored
// area the list is "2 nodes no longer found are marked", "1 area not reached". A stale pass that
// did not run simply adds nothing.
QStringList endedRunNotes(const AnalysisProgress& progress, const std::optional<StalePassResult>& stalePass) {
    QStringList notes;
    const auto add = [&notes](qsizetype count, const QString& one, const QString& more) {
        if (count > 0) notes << countedNote(count, one, more);
    };
    if (stalePass) {
        add(stalePass->marked.size(), QStringLiteral("1 node no longer found is marked"),
            QStringLiteral(" nodes no longer found are marked"));
        add(stalePass->withheld.size(), QStringLiteral("1 node not found again is left unmarked: too many to be sure"),
            QStringLiteral(" nodes not found again are left unmarked: too many to be sure"));
    }
    if (progress.outcome) {
        add(progress.outcome->truncatedKeys.size(), QStringLiteral("1 node holds more than was kept"),
            QStringLiteral(" nodes hold more than was kept"));
        add(progress.outcome->unexplored.size(), QStringLiteral("1 area not reached"),
            QStringLiteral(" areas not reached"));
    }
    return notes;
}

// The progress's own failure text wins over the recorded kind. A failure without a kind counts as
// undecided and so gets the general sentence at the end.
QString failureSentence(const AnalysisProgress& progress) {
    if (progress.failureText) return *progress.failureText;
    const std::optional<ExpansionFailure> failure = progress.outcome ? progress.outcome->failure : std::nullopt;
    switch (failure.value_or(ExpansionFailure::undecided)) {
        case ExpansionFailure::unsupportedModel:
            return QStringLiteral("This model did not use the tools it was given.");
        case ExpansionFailure::timeout:
            return QStringLiteral("The model took too long to answer.");
        case ExpansionFailure::unavailable:
            return QStringLiteral("The model is not available for analysis.");
        case ExpansionFailure::error:
            return QStringLiteral("The model or its server stopped answering.");
        case ExpansionFailure::undecided:
        case ExpansionFailure::rejected:
        case ExpansionFailure::budget:
            break;
    }
    return QStringLiteral("The run could not continue.");
}

QString endedLine(const AnalysisProgress& progress, const std::optional<StalePassResult>& stalePass) {
    const int nodes = progress.counters ? progress.counters->nodes : 0;
    // Missing counters count as 0 nodes and leave here too, so the dereference of counters further
    // down is reached only when they exist. The return also comes before the notes: a map of one
    // node says it found little, whatever else was noted.
    if (nodes <= 1) return QStringLiteral("This lens found little in this project.");
    const QStringList notes = endedRunNotes(progress, stalePass);
    if (!notes.isEmpty()) return notes.join(kDot) + QLatin1Char('.');
    // Reached only without notes. Incomplete branches are already counted in the headline, so this
    // line speaks of the rest.
    return progress.counters->incomplete == 0 ? QStringLiteral("The map is complete.")
                                              : QStringLiteral("Everything else is on the map.");
}

// The cast comes before the division, so 3 of 8 gives 0.375 and not 0. An empty level gives 0
// instead of dividing by zero, and a count past the total, such as 9 of 8, stays at 1.
double levelFraction(const RunCounters& counters) {
    if (counters.atLevel <= 0) return 0;
    return std::clamp(double(counters.doneAtLevel) / counters.atLevel, 0.0, 1.0);
}

}  // namespace

QString runPanelHeadline(const AnalysisProgress& progress) {
    // Only the expanding phase names the subject; without a node title it is the project.
    const QString subject = progress.nodeTitle.value_or(progress.projectName);
    switch (progress.phase) {
        case AnalysisPanelPhase::waiting:
            return QStringLiteral("Starting…");
        case AnalysisPanelPhase::started:
            return progress.resuming ? QStringLiteral("Picking up ") + progress.projectName + QStringLiteral(" where it stopped…")
                                     : QStringLiteral("Starting on ") + progress.projectName + QStringLiteral("…");
        case AnalysisPanelPhase::digest:
            return QStringLiteral("Surveying ") + progress.projectName + QStringLiteral("…");
        case AnalysisPanelPhase::surveyed:
            return QStringLiteral("Project surveyed");
        case AnalysisPanelPhase::expanding:
            return (progress.attempt >= 2 ? QStringLiteral("Expanding again: ") : QStringLiteral("Expanding: ")) + subject;
        case AnalysisPanelPhase::ended:
            break;
    }
    // Only an ended run gets here, and from now on the outcome chooses the words. An ended run
    // without an outcome reads "Finished".
    switch (outcomeState(progress).value_or(AnalysisRunState::finished)) {
        case AnalysisRunState::cancelled:
            return QStringLiteral("Stopped");
        case AnalysisRunState::stopped:
            return QStringLiteral("Stopped at ") + stopPhrase(stopReasonOf(progress));
        case AnalysisRunState::failed:
            return QStringLiteral("The analysis could not go on");
        case AnalysisRunState::reverted:
            return QStringLiteral("Reverted");
        case AnalysisRunState::finished:
            // Branches left incomplete do not change the state, only the words: 1 gives "Finished
            // — 1 branch left incomplete", 0 the plain "Finished" below.
            if (progress.counters && progress.counters->incomplete > 0) {
                const int incomplete = progress.counters->incomplete;
                return QStringLiteral("Finished — ") +
                       (incomplete == 1 ? QStringLiteral("1 branch")
                                        : QString::number(incomplete) + QStringLiteral(" branches")) +
                       QStringLiteral(" left incomplete");
            }
            break;
        case AnalysisRunState::running:
            break;
    }
    return QStringLiteral("Finished");
}

QString runPanelHeadlineTooltip(const AnalysisProgress& progress) {
    // The reason is read directly and not through stopReasonOf, whose default would explain a size
    // limit that was never recorded. outcomeIs is false without an outcome, so the outcome is
    // dereferenced only when it is there.
    if (hasEnded(progress) && outcomeIs(progress, AnalysisRunState::stopped) && progress.outcome->stopReason)
        return stopSentence(*progress.outcome->stopReason);
    return runPanelHeadline(progress);
}

bool isProgressIndeterminate(const AnalysisProgress& progress) {
    if (hasEnded(progress)) return false;
    // Rests on the declared order of the phases: whatever stands before expanding has no level to
    // measure. For a run that goes on, false also promises counters with a level that is not
    // empty, which runPanelBarValue relies on.
    return progress.phase < AnalysisPanelPhase::expanding || !progress.counters || progress.counters->atLevel == 0;
}

RunPanelLine runPanelLevelLine(const AnalysisProgress& progress, const std::optional<QString>& message,
                               const std::optional<StalePassResult>& stalePass) {
    if (progress.indexing)
        return {QStringLiteral("Indexing for search") + kDot + QString::number(progress.indexDone) +
                    QStringLiteral(" of ") + QString::number(progress.indexTotal),
                false};
    // Taken before the phase is looked at, because the line of a run not yet ended is also marked
    // as an error when its outcome says failed.
    const bool failed = outcomeIs(progress, AnalysisRunState::failed);
    if (hasEnded(progress)) {
        // The host's message comes before any text drawn from the outcome and is shown as an
        // error. An empty one counts as none.
        if (message && !message->isEmpty()) return {*message, true};
        if (failed) return {failureSentence(progress), true};
        if (outcomeIs(progress, AnalysisRunState::cancelled) || outcomeIs(progress, AnalysisRunState::stopped))
            return {QStringLiteral("Kept what was built."), false};
        // A reverted run ends up here along with a finished one.
        return {endedLine(progress, stalePass), false};
    }
    QString line = QStringLiteral("No estimate yet");
    if (progress.counters && !isProgressIndeterminate(progress)) {
        const RunCounters& counters = *progress.counters;
        // Levels count from 0 inside and from 1 on screen: level 0 with 3 of 8 done reads
        // "Building level 1 · 3 of 8 so far".
        line = QStringLiteral("Building level ") + QString::number(counters.level + 1) + kDot +
               QString::number(counters.doneAtLevel) + QStringLiteral(" of ") + QString::number(counters.atLevel) +
               QStringLiteral(" so far");
    }
    if (!progress.modelLabel.isEmpty()) line += kDot + progress.modelLabel;
    return {line, failed};
}

QString runPanelCountsLine(const AnalysisProgress& progress, const Timestamp& now) {
    qint64 elapsedMs = 0;
    // The end time freezes the clock once it is known; until then `now` moves it. A clock set back
    // below the start gives 0 and not a negative time, and so does a run with no start.
    if (progress.startedAt)
        elapsedMs = std::max<qint64>(
            0, progress.endedAt.value_or(now).millisecondsSinceEpoch() - progress.startedAt->millisecondsSinceEpoch());
    const QString elapsed = formatDurationHms(std::chrono::milliseconds(elapsedMs));
    if (!progress.counters) return elapsed;
    const RunCounters& counters = *progress.counters;
    if (hasEnded(progress)) {
        QString line = nodeText(counters.nodes);
        // Only a finished outcome drops the word: 12 nodes of a stopped run read "12 nodes kept",
        // followed by the time.
        if (!outcomeIs(progress, AnalysisRunState::finished)) line += QStringLiteral(" kept");
        line += kDot + elapsed;
        if (progress.indexFailed) line = QStringLiteral("Not indexed for search") + kDot + line;
        return line;
    }
    QStringList parts{nodeText(counters.nodes), QString::number(counters.pending) + QStringLiteral(" to go")};
    // Incomplete nodes are named from 1 on, while the nodes to go are shown even at 0.
    if (counters.incomplete >= 1) parts << QString::number(counters.incomplete) + QStringLiteral(" incomplete");
    parts << elapsed;
    return parts.join(kDot);
}

std::optional<double> runPanelBarValue(const AnalysisProgress& progress) {
    // An index total still at 0 gives an empty bar, not one without a value, and avoids dividing
    // by zero.
    if (progress.indexing)
        return progress.indexTotal < 1 ? 0.0 : std::clamp(double(progress.indexDone) / progress.indexTotal, 0.0, 1.0);
    if (!hasEnded(progress)) {
        if (isProgressIndeterminate(progress)) return std::nullopt;
        // Counters are certain here, since a run without them has just returned as indeterminate.
        return levelFraction(*progress.counters);
    }
    // A finished run fills the bar even with branches left incomplete. Other endings keep the
    // share of the last level, or 0 without counters.
    if (outcomeIs(progress, AnalysisRunState::finished)) return 1.0;
    return progress.counters ? levelFraction(*progress.counters) : 0.0;
}

RunPanelTone runPanelBarTone(const AnalysisProgress& progress) {
    switch (outcomeState(progress).value_or(AnalysisRunState::running)) {
        case AnalysisRunState::failed:
            return RunPanelTone::error;
        case AnalysisRunState::cancelled:
        case AnalysisRunState::stopped:
        case AnalysisRunState::reverted:
            return RunPanelTone::muted;
        case AnalysisRunState::running:
        case AnalysisRunState::finished:
            break;
    }
    return RunPanelTone::primary;
}

RunPanelIcon runPanelIcon(const AnalysisProgress& progress) {
    // The outcome decides and not the phase, so the spinner stays until an outcome other than
    // running is there.
    switch (outcomeState(progress).value_or(AnalysisRunState::running)) {
        case AnalysisRunState::running:
            return RunPanelIcon::spinner;
        case AnalysisRunState::finished:
            return RunPanelIcon::finished;
        case AnalysisRunState::cancelled:
        case AnalysisRunState::stopped:
            return RunPanelIcon::stopped;
        case AnalysisRunState::failed:
            return RunPanelIcon::failed;
        case AnalysisRunState::reverted:
            return RunPanelIcon::reverted;
    }
    return RunPanelIcon::spinner;
}

RunPanelTrailing runPanelTrailing(const AnalysisProgress& progress, bool stopStartingOffered) {
    // Tested before the phase, so an index pass can still be skipped after the run has ended.
    if (progress.indexing) return RunPanelTrailing::skipIndexing;
    if (!hasEnded(progress)) return RunPanelTrailing::stopRun;
    return stopStartingOffered ? RunPanelTrailing::stopStarting : RunPanelTrailing::actions;
}

// Failed and reverted runs are ended too, but do not count as stopped short.
bool runStoppedShort(const AnalysisProgress& progress) {
    return hasEnded(progress) &&
           (outcomeIs(progress, AnalysisRunState::cancelled) || outcomeIs(progress, AnalysisRunState::stopped));
}

QString resumeTooltip(const AnalysisProgress& progress) {
    // A missing stop reason does not equal the read limit, so it gives the plain "Resume".
    const bool readLimit = progress.outcome && progress.outcome->stopReason == AnalysisStopReason::readLimit;
    return readLimit ? QStringLiteral("Resume with a larger limit") : QStringLiteral("Resume");
}

}  // namespace tarnwell
