/*
 * Checks a candidate project folder, publishes the verdict and keeps the last accepted choice in
 * the settings. A path from the dialog or from the settings ends in acceptFolder, which validates
 * it and then calls chooseFolder or clearFolder. Other calls can run during an await, so the
 * methods share two guards: requestNumber tells whether a newer path has come in, and a copy of
 * the shown_ pointer, taken before the first await, tells whether the object still exists.
 */
#include "app/analysis/project/project_folder_field.h"

#include "app/core/errors.h"
#include "app/logging/logger.h"

namespace tarnwell {

QString name(RepoFolderProblem problem) {
    switch (problem) {
    case RepoFolderProblem::missing: return QStringLiteral("missing");
    case RepoFolderProblem::notADirectory: return QStringLiteral("notADirectory");
    case RepoFolderProblem::unreadable: return QStringLiteral("unreadable");
    case RepoFolderProblem::pickerFailed: return QStringLiteral("pickerFailed");
    }
    return {};
}

QString repoFolderProblemText(RepoFolderProblem problem) {
    switch (problem) {
    case RepoFolderProblem::missing: return QStringLiteral("This folder no longer exists. Choose another one.");
    case RepoFolderProblem::notADirectory: return QStringLiteral("That is a file, not a folder. Choose a folder.");
    case RepoFolderProblem::unreadable:
        return QStringLiteral("The app is not allowed to read this folder. Check its permissions, or choose another one.");
    case RepoFolderProblem::pickerFailed: return QStringLiteral("The folder chooser could not be opened on this system.");
    }
    return {};
}

QCoro::Task<std::optional<RepoFolderProblem>> validateProjectFolder(std::shared_ptr<ProjectFileSystem> fileSystem,
                                                                   QString folder) {
    std::optional<RepoFolderProblem> problem;
    try {
        // Whatever is neither missing nor a directory counts as notADirectory. A directory's
        // listing is read and dropped: only the attempt shows whether it may be read, and a
        // FileSystemException from it becomes unreadable.
        const FsKind kind = co_await fileSystem->typeOf(folder);
        if (kind == FsKind::missing)
            problem = RepoFolderProblem::missing;
        else if (kind != FsKind::directory)
            problem = RepoFolderProblem::notADirectory;
        else
            co_await fileSystem->list(folder);
    } catch (const FileSystemException&) {
        problem = RepoFolderProblem::unreadable;
    }
    co_return problem;
}

QCoro::Task<std::optional<QString>> readLastFolder(SettingsAccess settings) {
    std::optional<QString> folder;
    try {
        const SettingsMap map = co_await settings.read();
        // Settings that are not an object read as having no stored folder.
        const auto found = map.is_object() ? map.find(kLastFolderKey) : map.end();
        if (found != map.end() && found->is_string()) {
            // Trimming serves the blank test alone; a stored " /work " comes back with its spaces.
            const QString text = fromUtf8(found->get<std::string>());
            if (!text.trimmed().isEmpty()) folder = text;
        }
    } catch (const std::exception&) {
        logWarn(QStringLiteral("[code-analysis] the last folder could not be read"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    co_return folder;
}

QCoro::Task<> saveLastFolder(QString folder, SettingsAccess settings) {
    try {
        // Built outside the awaited call: g++ 12 destroys a capture written inside it twice.
        std::function<void(SettingsMap&)> change = [folder](SettingsMap& map) { map[kLastFolderKey] = toUtf8(folder); };
        co_await settings.update(std::move(change));
    } catch (const std::exception&) {
        logWarn(QStringLiteral("[code-analysis] the last folder could not be saved"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

QCoro::Task<> ProjectFolderFieldState::restoreLastFolder() {
    const auto shown = shown_;
    // The number is noted, not raised: a folder handed to acceptFolder while the settings are read
    // wins, and the stored one is dropped.
    const int noted = requestNumber;
    const std::optional<QString> last = co_await readLastFolder(seams_.settings);
    if (!*shown || !last || requestNumber != noted) co_return;
    co_await acceptFolder(*last, false);
}

QCoro::Task<> ProjectFolderFieldState::acceptFolder(QString path, bool remember) {
    const auto shown = shown_;
    // Raising the number outdates earlier checks. If path A takes 1 and path B takes 2 before A is
    // validated, A returns at the test below and only B is published.
    const int noted = ++requestNumber;
    const std::optional<RepoFolderProblem> found = co_await seams_.validate(path);
    if (!*shown || requestNumber != noted) co_return;
    // A refused path is kept too, next to its problem, so a set folder alone does not mean that
    // the check passed.
    folder = path;
    problem = found;
    Q_EMIT changed();
    if (!found) {
        seams_.chooseFolder(path);
        if (remember) co_await saveLastFolder(path, seams_.settings);
        co_return;
    }
    logDebug(QStringLiteral("[code-analysis] a folder was refused"),
             {EnumLogField(QStringLiteral("why"), *found), LogPathField(QStringLiteral("folder"), path)});
    seams_.clearFolder();
}

QCoro::Task<> ProjectFolderFieldState::pickFolder() {
    // One dialog at a time: a second call returns without touching the state.
    if (picking) co_return;
    const auto shown = shown_;
    picking = true;
    pickerFailed = false;
    Q_EMIT changed();
    std::optional<QString> chosen;
    try {
        chosen = co_await seams_.pickFolder(folder);
    } catch (const std::exception&) {
        logWarn(QStringLiteral("[code-analysis] the folder dialog failed"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        if (*shown) pickerFailed = true;
    }
    // No value means the dialog was cancelled or failed, and folder and problem stay as they were.
    // picking stays true until the check and the saving are done.
    if (chosen && *shown) co_await acceptFolder(*chosen, true);
    if (*shown) {
        picking = false;
        Q_EMIT changed();
    }
}

}  // namespace tarnwell
