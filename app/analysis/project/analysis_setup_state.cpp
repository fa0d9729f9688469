/*
 * Drives the analysis set-up page through two independent chains of asynchronous work: the model
 * check started by new settings, and the survey and map lookup started by a folder choice. Each
 * chain takes a new number when it starts and compares it after waiting, so a late answer cannot
 * overwrite a newer one. Results go into the members first, and changed() then tells listeners to
 * read them.
 */
#include "app/analysis/project/analysis_setup_state.h"

#include "app/core/async.h"
#include "app/logging/logger.h"

namespace tarnwell {

void AnalysisSetupState::startPage(const QString& localeName) {
    mapLanguage = languageNameForLocale(localeName);
    Q_EMIT changed();
}

void AnalysisSetupState::onAiSettings(const AiSettings& next) {
    // Compared before lastSettings_ is overwritten; the other way round the new settings would be
    // measured against themselves.
    const bool refresh = analysisSetupNeedsRefresh(lastSettings_, next);
    lastSettings_ = next;
    if (refresh) detach(refreshModelCheck(next));
}

// Takes the settings by value because the coroutine outlives the detached call in onAiSettings.
// The old pace and presence are cleared and announced first, so they are not shown against the new
// settings.
QCoro::Task<> AnalysisSetupState::refreshModelCheck(AiSettings settings) {
    const auto shown = shown_;
    const AnalysisSetupSeams seams = seams_;
    const int generation = ++refreshGeneration;
    pace.reset();
    presence.reset();
    Q_EMIT changed();
    const std::optional<QString> model = defaultAnalysisModel(settings.providerId);
    // The generation has already moved on, so leaving here still invalidates an older check that
    // is waiting.
    if (!settings.loaded || !model) co_return;
    const SettingsMap stored = co_await seams.settings.read();
    // The local copy of shown_ is tested before any member is read, and the order matters: once it
    // is false, no member is touched.
    if (!*shown || generation != refreshGeneration) co_return;
    pace = storedPaceIn(stored, settings.providerId, *model);
    // Announced separately so the pace can appear while the runtime status is still awaited.
    Q_EMIT changed();
    const std::optional<AnalysisModelPresence> found =
        co_await seams.runtimeStatus(settings.providerId, *model, settings.effectiveBaseUrl());
    if (!*shown || generation != refreshGeneration) co_return;
    presence = found;
    Q_EMIT changed();
}

QCoro::Task<> AnalysisSetupState::chooseFolder(QString path) {
    folder = path;
    chosenProject.reset();
    maps.clear();
    Q_EMIT changed();
    co_await selectFolder(path, true);
}

// Without a path this only clears the selection and cancels the running survey. The request number
// rises either way, which also makes a pending map lookup stale.
QCoro::Task<> AnalysisSetupState::selectFolder(std::optional<QString> path, bool rootChoice) {
    const auto shown = shown_;
    const int request = ++requestNumber;
    if (surveyToken) surveyToken->cancel(QStringLiteral("another folder was chosen"));
    surveyToken.reset();
    if (path) surveyToken = CancelToken();
    outcome.reset();
    maps.clear();
    surveying = path.has_value();
    Q_EMIT changed();
    if (!path) co_return;

    const CancelToken cancel = *surveyToken;
    // Runs beside the survey under the same request number, so neither waits for the other and
    // both go stale together.
    detach(lookUpMapsOfFolder(*path, request));
    // Starts as a failure, so a survey that throws still reaches the end, sets an outcome and
    // clears surveying.
    FolderScanOutcome found = FolderScanFailed{QStringLiteral("folder")};
    try {
        QCoro::Task<FolderScanOutcome> survey = surveyProjectFolder(*path, cancel, seams_.fileSystem, seams_.clock);
        found = co_await std::move(survey);
    } catch (const std::exception&) {
        logError(QStringLiteral("[code-analysis] the folder could not be read"), std::current_exception());
    }
    if (!*shown || request != requestNumber || std::holds_alternative<FolderScanCancelled>(found)) co_return;
    outcome = found;
    surveying = false;
    // Picking a folder that is not a root choice, or a failed scan, leaves the earlier rootSurvey
    // in place.
    if (const auto* scanned = std::get_if<FolderScanned>(&found); scanned && rootChoice) rootSurvey = scanned->survey;
    Q_EMIT changed();
}

QCoro::Task<> AnalysisSetupState::lookUpMapsOfFolder(QString path, int request) {
    const auto shown = shown_;
    const AnalysisSetupSeams seams = seams_;
    std::optional<QString> realPath;
    // A path that cannot be resolved is no reason to stop: the lookup goes on with the path as
    // given and no real path.
    try {
        realPath = co_await seams.fileSystem->resolve(path);
    } catch (const std::exception&) {
    }
    QList<FolderMapEntry> found;
    try {
        QCoro::Task<QList<FolderMapEntry>> lookup = seams.mapsOfFolder(path, realPath);
        found = co_await std::move(lookup);
    } catch (const std::exception&) {
        logDebug(QStringLiteral("[code-analysis] the maps of a folder could not be looked up"),
                 {TypeLogField(QStringLiteral("err"), std::current_exception())});
        found.clear();
    }
    if (!*shown || request != requestNumber) co_return;
    maps = found;
    Q_EMIT changed();
}

}  // namespace tarnwell
