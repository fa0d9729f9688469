/*
 * Opens a project folder as a sandbox, counts it in one walk and turns the result either into
 * prepared analysis state or into a survey to show. prepareProject and surveyProjectFolder follow
 * the same order: open, count, test for cancellation, test for an empty count. The first writes
 * its sandbox and summary into the shared state on success; the second goes on to read root
 * manifests, detect workspace projects and, where something was denied or secret, walk again for
 * example paths. normalizeFolderPath stands apart and works on the text of a path alone.
 */
#include "app/analysis/project/folder_survey.h"

#include "app/core/clock.h"
#include "app/logging/logger.h"

namespace tarnwell {

namespace {

constexpr qsizetype kExamplesKept = 12;

const QStringList kWorkspaceManifests = {QStringLiteral("pubspec.yaml"), QStringLiteral("package.json"),
                                         QStringLiteral("Cargo.toml"), QStringLiteral("go.work"),
                                         QStringLiteral("pnpm-workspace.yaml")};

ToolSetPreparation refused(const QString& reason) {
    // Being stopped is a normal end and goes to the debug log; the other reasons are logged as
    // warnings.
    if (reason == QLatin1String("cancelled"))
        logDebug(QStringLiteral("[analysis] the first walk of the project was stopped"));
    else
        logWarn(QStringLiteral("[analysis] the project cannot be analysed"), {IdLogField(QStringLiteral("reason"), reason)});
    return ProjectRefused{reason};
}

// Reads no file: only the skipped paths of a second walk, within the counting walk's limits.
QCoro::Task<bool> collectExamples(std::shared_ptr<ProjectSandbox> sandbox, CancelToken cancel, const Clock& clock,
                                  FolderSurvey& survey) {
    const SandboxPolicy& policy = sandboxPolicy();
    const auto started = clock.now();
    qint64 seen = 0;
    auto items = sandbox->walk();
    for (auto it = co_await items.begin(); it != items.end(); co_await ++it) {
        if (cancel.isCanceled()) co_return false;
        // Reaching a limit ends the walk but still counts as success, so the examples found so far
        // are kept. The time runs from the start of this walk, not from the counting walk.
        if (seen >= policy.maxCountedFiles || clock.now() - started >= policy.countTimeLimit) break;
        ++seen;
        const WalkItem& item = *it;
        if (item.reason == QLatin1String("denied") && survey.deniedExamples.size() < kExamplesKept)
            survey.deniedExamples << item.relativePath;
        if (item.reason == QLatin1String("secret") && survey.secretExamples.size() < kExamplesKept)
            survey.secretExamples << item.relativePath;
    }
    co_return !cancel.isCanceled();
}

}  // namespace

QCoro::Task<ToolSetPreparation> prepareProject(std::shared_ptr<ProjectPreparationState> state, CancelToken cancel) {
    // The cheap tests come first, so a refusal here opens no folder. An allowance of 24,575 bytes
    // is refused as "window", 24,576 passes.
    if (!state->folderReadable) co_return refused(QStringLiteral("folder"));
    if (state->readBytes < 24'576) co_return refused(QStringLiteral("window"));
    if (cancel.isCanceled()) co_return refused(QStringLiteral("cancelled"));
    std::optional<QString> reason;
    try {
        std::shared_ptr<ProjectSandbox> sandbox = state->sandbox;
        if (!sandbox) sandbox = co_await ProjectSandbox::open(state->rootPath, state->fileSystem);
        const std::shared_ptr<const Clock> clock = state->clock ? state->clock : std::make_shared<SystemClock>();
        ProjectSummary summary = co_await summarize(sandbox, cancel, clock);
        // Cancellation is tested before the count, because a walk that was stopped early can have
        // counted nothing and would otherwise be refused as "empty".
        if (cancel.isCanceled()) {
            reason = QStringLiteral("cancelled");
        } else if (summary.files == 0) {
            reason = QStringLiteral("empty");
        } else {
            logDebug(QStringLiteral("[analysis] project prepared"),
                     {IntLogField(QStringLiteral("files"), summary.files),
                      IntLogField(QStringLiteral("sourceFiles"), summary.sourceFiles),
                      IntLogField(QStringLiteral("readBytes"), state->readBytes),
                      BoolLogField(QStringLiteral("truncated"), summary.truncated)});
            // The state changes only here, after the other outcomes are ruled out, so a refused
            // preparation leaves the sandbox and summary as they were.
            state->sandbox = std::move(sandbox);
            state->summary = std::move(summary);
        }
    } catch (const SandboxViolation&) {
        reason = QStringLiteral("folder");
    } catch (const FileSystemException&) {
        reason = QStringLiteral("folder");
    }
    if (reason) co_return refused(*reason);
    co_return ProjectReady{};
}

QCoro::Task<FolderScanOutcome> surveyProjectFolder(QString folder, CancelToken cancel,
                                                   std::shared_ptr<ProjectFileSystem> fileSystem,
                                                   std::shared_ptr<const Clock> clock) {
    if (cancel.isCanceled()) co_return FolderScanCancelled{};
    if (!clock) clock = std::make_shared<SystemClock>();
    try {
        const std::shared_ptr<ProjectSandbox> sandbox = co_await ProjectSandbox::open(folder, std::move(fileSystem));
        FolderSurvey survey;
        survey.policy = sandboxPolicy();
        survey.summary = co_await summarize(sandbox, cancel, clock);
        if (cancel.isCanceled()) co_return FolderScanCancelled{};
        if (survey.summary.files == 0) co_return FolderScanFailed{QStringLiteral("empty")};
        RootManifestTexts texts;
        for (const TopLevelEntry& entry : std::as_const(survey.summary.topLevel)) {
            if (entry.isFolder || !kWorkspaceManifests.contains(entry.path)) continue;
            const TextForSearch read = co_await sandbox->readTextForSearch(entry.path);
            if (read.text) texts.insert(entry.path, *read.text);
        }
        if (cancel.isCanceled()) co_return FolderScanCancelled{};
        survey.projects =
            detectWorkspaceProjects(survey.summary.manifests, texts, survey.summary.sourceFilesPerFolder);
        const auto& skipped = survey.summary.skipped;
        // A second walk costs time, so it runs only when the first one counted a denied or secret
        // entry.
        if (skipped.contains(QStringLiteral("denied")) || skipped.contains(QStringLiteral("secret"))) {
            const bool collected = co_await collectExamples(sandbox, cancel, *clock, survey);
            if (!collected) co_return FolderScanCancelled{};
        }
        co_return FolderScanned{std::move(survey)};
    } catch (const SandboxViolation&) {
    } catch (const FileSystemException&) {
    }
    // Both exceptions are caught above and end here, so the caller gets "folder" as a value
    // instead of a throw.
    co_return FolderScanFailed{QStringLiteral("folder")};
}

QString normalizeFolderPath(const QString& path) {
    if (path.isEmpty()) return path;
    const bool absolute = path.startsWith(u'/');
    QStringList kept;
    for (const QString& segment : path.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == QLatin1String(".")) continue;
        if (segment == QLatin1String("..")) {
            // "a/b/../c" gives "a/c". A leading ".." of a relative path has nothing to remove and
            // stays, and so does one after it: "../../x" is unchanged. In an absolute path it is
            // dropped, so "/../x" gives "/x".
            if (!kept.isEmpty() && kept.last() != QLatin1String(".."))
                kept.removeLast();
            else if (!absolute)
                kept << segment;
            continue;
        }
        kept << segment;
    }
    const QString joined = kept.join(u'/');
    if (absolute) return u'/' + joined;
    // A relative path whose segments cancel out, such as "a/..", becomes ".", while an empty path
    // stays empty.
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

}  // namespace tarnwell
