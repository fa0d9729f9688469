/*
 * Detects, installs and starts LM Studio or Ollama by looking at files and running outside tools.
 * Each install is a generator that yields progress, tests the shared context for a cancel between
 * steps, and either finishes with a yield marked done or throws. The LM Studio class keeps a
 * record file between runs: install writes it when an `lms` tool appears during its wait, and
 * clearLeftovers must find it matching before it deletes that tool. The Ollama class falls through
 * from an existing copy to brew and then to a downloaded script, adding a note to the context
 * before the step that needs root.
 */
#include "app/runtimes/runtime_installer.h"

#include "app/core/channel.h"
#include "app/core/json.h"
#include "app/core/private_directory.h"
#include "app/logging/logger.h"
#include "app/runtimes/lms_cli.h"
#include "bridge/channel_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QTemporaryFile>

namespace tarnwell {
namespace {

bool isLmStudioAppImage(const QFileInfo& file) {
    // Lower-casing makes the match ignore case: "LM-Studio-1.2.AppImage" passes, while
    // "lm-studio.deb" or a folder with a matching name does not.
    const QString name = file.fileName().toLower();
    if (!name.endsWith(QLatin1String(".appimage")) || !file.isFile()) return false;
    return name.startsWith(QLatin1String("lm-studio")) || name.startsWith(QLatin1String("lm studio")) ||
           name.startsWith(QLatin1String("lmstudio")) || name.startsWith(QLatin1String("lm_studio"));
}

// The folder holding the file, with every link on the way resolved; empty when it does not exist.
QString resolvedFolderOf(const QString& file) { return QFileInfo(QFileInfo(file).absolutePath()).canonicalFilePath(); }

// What tells one tool file from another: where it really is, its size and when it was written.
OrderedJson toolIdentity(const QString& path) {
    const QFileInfo file(path);
    OrderedJson identity = OrderedJson::object();
    // Links are resolved, so the same tool reached by two paths has one identity. Replacing the
    // file normally changes its size or time, and an older record then stops matching.
    identity["path"] = toUtf8(file.canonicalFilePath());
    identity["size"] = file.size();
    identity["modified"] = file.lastModified().toMSecsSinceEpoch();
    return identity;
}

// Whether the record notes the tool at that path as it is now; throws when the record cannot be read.
bool isNotedTool(const QString& recordFile, const QString& path) {
    QFile record(recordFile);
    // A missing record is a plain "no", whereas one that exists but cannot be opened throws;
    // clearLeftovers leaves the tool in place either way.
    if (!record.exists()) return false;
    if (!record.open(QIODevice::ReadOnly)) throw FileSystemException(record.errorString(), recordFile);
    // Path, size and time must all agree: a tool noted with 100 bytes that now has 120 is no
    // longer the noted one.
    return parseJson(record.readAll().toStdString(), 4) == toolIdentity(path);
}

QCoro::Task<QString> applicationSupportFolder() {
    const Channel directories(QString::fromLatin1(bridge::channels::kDirectories));
    auto reading = directories.invoke(QStringLiteral("applicationSupport"));
    co_return (co_await std::move(reading)).toString();
}

}  // namespace

// ---- LM Studio ----

std::optional<QString> LmStudioInstaller::appImage() const {
    QStringList folders = places_.appImageFolders;
    if (folders.isEmpty()) {
        const QString home = qEnvironmentVariable("HOME");
        // Without this check an empty HOME would make QDir search the current working folder.
        if (home.isEmpty()) return std::nullopt;
        folders = {QDir(home).filePath(QStringLiteral("Applications")), QDir(home).filePath(QStringLiteral("Downloads")),
                   home};
    }
    // The first match wins, by folder order and then by file name, and subfolders are not
    // searched.
    for (const QString& folder : folders)
        for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
            if (isLmStudioAppImage(entry)) return entry.absoluteFilePath();
    return std::nullopt;
}

bool LmStudioInstaller::cliPresent() const { return locateLmsCli().has_value(); }

QCoro::Task<bool> LmStudioInstaller::isInstalled() { co_return appImage().has_value() || cliPresent(); }

void LmStudioInstaller::openApp() const {
    const std::optional<QString> app = appImage();
    if (!app) {
        logDebug(QStringLiteral("[lms] no LM Studio app to open"));
        return;
    }
    // A failed launch is only logged, so install still goes through its wait and then reports
    // cliNotReadyText.
    if (!QProcess::startDetached(*app, {}))
        logWarn(QStringLiteral("[lms] could not open the LM Studio app"), {IdLogField(QStringLiteral("at"), *app)});
}

QString LmStudioInstaller::cliNotReadyText() {
    return QStringLiteral("LM Studio is installed but its command-line tool is not set up yet. Open the LM Studio "
                          "app once \u2014 it installs `lms` on first launch \u2014 then press Retry.");
}

QString LmStudioInstaller::downloadText() const {
    return QStringLiteral("LM Studio has no package for Linux, so it cannot be installed automatically. Download it "
                          "from ") +
           places_.lmStudioDownloadPage + QStringLiteral(", run it once, then press Retry.");
}

QCoro::Task<QString> LmStudioInstaller::lmsRecordFile() const {
    if (!places_.lmsRecordFile.isEmpty()) co_return places_.lmsRecordFile;
    auto locating = applicationSupportFolder();
    co_return QDir(co_await std::move(locating)).filePath(QStringLiteral("lms-set-up-by-tarnwell"));
}

QCoro::Task<> LmStudioInstaller::recordTool(QString path) const {
    try {
        auto locating = lmsRecordFile();
        const QString file = co_await std::move(locating);
        QDir().mkpath(QFileInfo(file).absolutePath());
        // QSaveFile puts the new content in place only on commit, so a failed write leaves an
        // earlier record whole.
        QSaveFile record(file);
        if (!record.open(QIODevice::WriteOnly) ||
            record.write(QByteArray::fromStdString(compactJson(toolIdentity(path)))) < 0 || !record.commit())
            throw FileSystemException(record.errorString(), file);
    } catch (...) {
        // The tool works all the same; it is only never taken for a leftover of this app.
        logWarn(QStringLiteral("[lms] could not note the CLI this app set up"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

QCoro::Task<std::optional<bool>> LmStudioInstaller::clearLeftovers() {
    // While an AppImage is found the tool has an owner, so nothing counts as left over.
    if (appImage()) co_return false;
    const std::optional<QString> path = locateLmsCli();
    if (!path) co_return false;
    // An app kept elsewhere, or one that has not finished starting, may own this tool: only the
    // file an install of this app saw appear, unchanged since, is ever taken for a leftover.
    QString record;
    try {
        auto locating = lmsRecordFile();
        record = co_await std::move(locating);
        if (!isNotedTool(record, *path)) co_return false;
    } catch (...) {
        logWarn(QStringLiteral("[lms] could not read which CLI this app set up"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        // A record that cannot be read proves nothing about who set the tool up, so the tool
        // stays.
        co_return false;
    }
    // Only the tool file itself goes, and only when it really sits in a home's bin folder.
    const QString toolFolder = resolvedFolderOf(*path);
    // Links are resolved for the folder but not for the file itself, so if `lms` is a link, the
    // removal below takes the link and not its target.
    if (toolFolder.isEmpty() || QFileInfo(*path).fileName() != QLatin1String("lms")) co_return false;
    for (const QString& home : lmStudioHomes()) {
        if (home.isEmpty()) continue;
        const QString bin = QFileInfo(lmStudioBinFolder(home)).canonicalFilePath();
        // Both sides are resolved paths, so a home reached through a link still matches. A tool in
        // /usr/local/bin matches no home's bin folder and is kept.
        if (bin.isEmpty() || bin != toolFolder) continue;
        logDebug(QStringLiteral("[lms] removing the CLI left by an uninstalled LM Studio"),
                 {IdLogField(QStringLiteral("bin"), bin)});
        QFile file(*path);
        if (!file.remove()) {
            logWarn(QStringLiteral("[lms] could not remove the stale CLI"),
                    {ErrorLogField(QStringLiteral("err"),
                                   std::make_exception_ptr(Error(file.errorString())))});
            co_return false;
        }
        // The record goes only after its tool is gone; had the removal failed, the record would
        // remain and a later run could try again.
        QFile::remove(record);
        co_return true;
    }
    co_return false;
}

QCoro::AsyncGenerator<InstallProgress> LmStudioInstaller::install(std::shared_ptr<ProvisionContext> context) {
    const QString what = QStringLiteral("the LM Studio install");
    co_yield InstallProgress{QStringLiteral("checking"), false};
    throwIfCanceled(*context, what);
    {
        // Must come before the presence checks: a noted `lms` whose app is gone would otherwise
        // pass as an installation. Once it is removed and nothing else is found, the user gets the
        // download text instead.
        auto clearing = clearLeftovers();
        co_await std::move(clearing);
    }
    if (!appImage() && !cliPresent()) throw LmStudioInstallFailed(downloadText());
    co_yield InstallProgress{QStringLiteral("preparing the command-line tool"), false};
    throwIfCanceled(*context, what);
    // Getting past the check above without a tool means an AppImage was found, and its first
    // launch is what should bring `lms`.
    if (!cliPresent()) {
        openApp();
        const Timer wait = orCanceled(runner_.timer(), context->cancel);
        bool found = false;
        // Looks once a second for up to 45 seconds. A tool that appears during the third wait is
        // seen right after it, and the loop ends there.
        for (int second = 0; second < kCliWaitSeconds && !found; ++second) {
            co_await wait(std::chrono::seconds(1));
            // A canceled wait returns early without throwing, so this line is what turns the
            // cancel into an exception; without it the remaining rounds would run on with their
            // waits cut short.
            throwIfCanceled(*context, what);
            found = cliPresent();
        }
        if (!found && !cliPresent()) throw LmStudioInstallFailed(cliNotReadyText());
        // The tool came with this install: it is the one a later clean-up may take away.
        if (const std::optional<QString> tool = locateLmsCli()) {
            auto noting = recordTool(*tool);
            co_await std::move(noting);
        }
    }
    co_yield InstallProgress{QStringLiteral("done"), true};
}

QCoro::Task<> LmStudioInstaller::start(std::optional<int> port) {
    const std::optional<QString> lms = locateLmsCli();
    if (!lms) {
        // Opening the app lets it set up the tool while the user reads the message, so that a
        // retry can succeed.
        openApp();
        throw LmStudioInstallFailed(cliNotReadyText());
    }
    QStringList arguments{QStringLiteral("server"), QStringLiteral("start")};
    // Port 1234 gives `lms server start -p 1234`; without a port the choice is left to the tool.
    if (port) arguments << QStringLiteral("-p") << QString::number(*port);
    auto running = runProcessLogged(*lms, arguments);
    co_await std::move(running);
}

// ---- Ollama ----

QString OllamaInstaller::administratorNote() {
    return QStringLiteral("The installer is running with administrator rights, so it cannot be stopped from here "
                          "\u2014 it will finish on its own. Nothing was removed, in case it is still writing.");
}

QCoro::Task<std::optional<QString>> OllamaInstaller::locateExecutable(QString name) {
    auto which = runProcessLogged(QStringLiteral("which"), {name});
    // The bare name is enough here, since a later start looks it up on PATH again.
    if ((co_await std::move(which)).exitCode == 0) co_return name;
    // Covers a tool that is installed but whose folder is not on this process's PATH. The file
    // test matters because folders usually carry the execute bit too.
    for (const QString& folder : places_.toolFolders) {
        const QFileInfo candidate(folder + QLatin1Char('/') + name);
        if (candidate.isFile() && candidate.isExecutable()) co_return candidate.filePath();
    }
    co_return std::nullopt;
}

QCoro::Task<bool> OllamaInstaller::isInstalled() {
    auto locating = locateExecutable(QStringLiteral("ollama"));
    co_return (co_await std::move(locating)).has_value();
}

QCoro::AsyncGenerator<InstallProgress> OllamaInstaller::install(std::shared_ptr<ProvisionContext> context) {
    const QString what = QStringLiteral("the Ollama install");
    co_yield InstallProgress{QStringLiteral("checking"), false};
    throwIfCanceled(*context, what);
    bool installed = false;
    {
        auto checking = isInstalled();
        installed = co_await std::move(checking);
    }
    // An existing installation skips both ways of installing and goes straight to the final yield.
    if (!installed) {
        auto locating = locateExecutable(QStringLiteral("brew"));
        const std::optional<QString> brew = co_await std::move(locating);
        if (brew) {
            co_yield InstallProgress{QStringLiteral("running installer (brew)"), false};
            auto brewing = runner_.runCancellable(*brew, {QStringLiteral("install"), QStringLiteral("ollama")}, context);
            // A failing brew does not end the install: the flag stays false and the script below
            // is tried next. A cancel during brew throws out of the await instead.
            installed = (co_await std::move(brewing)).exitCode == 0;
        }
    }
    if (!installed) {
        co_yield InstallProgress{QStringLiteral("downloading installer"), false};
        throwIfCanceled(*context, what);
        // The whole script lands in a file only this user can read before anything runs it, so a
        // cut download never reaches a root shell.
        QTemporaryFile script(QDir::temp().filePath(QStringLiteral("tarnwell-ollama-install-XXXXXX.sh")));
        if (!script.open()) throw OllamaInstallFailed(QStringLiteral("Could not save the Ollama installer: ") + script.errorString());
        // Closing keeps the file on disk, so curl can write to it by name. The object deletes it
        // when it is destroyed, on success, failure or cancel, so it has to stay in scope until
        // the elevated shell has finished.
        script.close();
        const QString scriptPath = script.fileName();
        // With -f an HTTP error such as 404 gives a non-zero exit, so an error page is not taken
        // for the script. "=https" allows no other protocol, even after a redirect.
        auto fetching = runner_.runCancellable(
            QStringLiteral("curl"),
            {QStringLiteral("-fsSL"), QStringLiteral("--proto"), QStringLiteral("=https"), QStringLiteral("-o"), scriptPath,
             places_.ollamaInstallScript},
            context);
        const ProcessResult fetched = co_await std::move(fetching);
        if (fetched.exitCode != 0)
            throw OllamaInstallFailed(QStringLiteral("Could not download the Ollama installer (exit ") +
                                      QString::number(fetched.exitCode) + QStringLiteral("): ") + fetched.standardError);
        throwIfCanceled(*context, what);
        // Recorded before the root process starts: once it runs, the app can no longer end it.
        if (!context->notes.contains(administratorNote())) context->notes << administratorNote();
        // pkexec starts its command with a minimal environment, so the variable is handed over
        // through `env` rather than set on this process.
        auto elevated = runner_.runCancellable(
            QStringLiteral("pkexec"), {QStringLiteral("env"), QStringLiteral("OLLAMA_NO_START=1"), QStringLiteral("sh"), scriptPath},
            context);
        const ProcessResult result = co_await std::move(elevated);
        if (result.exitCode != 0) {
            // Both streams are searched in lower case, and the newline keeps the end of one from
            // joining the start of the other.
            const QString said = (result.standardOutput + QLatin1Char('\n') + result.standardError).toLower();
            // pkexec answers 126 when its password dialog is dismissed.
            if (result.exitCode == 126 || said.contains(QLatin1String("dismissed")) ||
                said.contains(QLatin1String("user canceled")) || said.contains(QLatin1String("user cancelled")))
                throw OllamaInstallFailed(QStringLiteral("pkexec: user canceled"));
            // A non-zero exit is forgiven when ollama can be found afterwards, since a script can
            // fail in a late step after putting the program in place.
            auto rechecking = isInstalled();
            if (!co_await std::move(rechecking))
                throw OllamaInstallFailed(QStringLiteral("Linux installer failed (exit ") + QString::number(result.exitCode) +
                                          QStringLiteral("): ") + result.standardError);
        }
    }
    co_yield InstallProgress{QStringLiteral("done"), true};
}

QCoro::Task<> OllamaInstaller::start(std::optional<int> port) {
    auto locating = locateExecutable(QStringLiteral("ollama"));
    const std::optional<QString> ollama = co_await std::move(locating);
    if (!ollama) throw OllamaInstallFailed(QStringLiteral("Ollama is not installed, so it cannot be started."));
    QString logFolder = places_.serveLogFolder;
    if (logFolder.isEmpty()) {
        // The program's own logs folder, beside its log files.
        const Channel directories(QString::fromLatin1(bridge::channels::kDirectories));
        auto reading = directories.invoke(QStringLiteral("applicationSupport"));
        logFolder = QDir((co_await std::move(reading)).toString()).filePath(QStringLiteral("logs"));
    }
    // Comes before the start because the server's output file is opened inside this folder.
    makePrivateDirectory(logFolder);
    const QString logFile = QDir(logFolder).filePath(QStringLiteral("ollama-serve.log"));
    QProcess server;
    server.setProgram(*ollama);
    server.setArguments({QStringLiteral("serve")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (port) environment.insert(QStringLiteral("OLLAMA_HOST"), QStringLiteral("127.0.0.1:") + QString::number(*port));
    server.setProcessEnvironment(environment);
    // Both streams append to one file, so output from earlier starts is kept.
    server.setStandardOutputFile(logFile, QIODevice::Append);
    server.setStandardErrorFile(logFile, QIODevice::Append);
    qint64 pid = 0;
    // Detached: the server outlives the app, like one the user started.
    if (!server.startDetached(&pid))
        throw ProcessStartException(server.errorString(), *ollama);
    logDebug(QStringLiteral("[ollama] started the server"),
             {IdLogField(QStringLiteral("exe"), *ollama), IdLogField(QStringLiteral("log"), logFile)});
}

std::shared_ptr<RuntimeInstaller> runtimeInstallerFor(const QString& runtimeId) {
    // Each call builds a new installer with the default runner and places, so nothing held in one
    // carries over to the next.
    if (runtimeId == QLatin1String("lmstudio")) return std::make_shared<LmStudioInstaller>();
    return std::make_shared<OllamaInstaller>();
}

QCoro::Task<bool> isRuntimeInstalled(QString runtimeId) {
    // Held in this coroutine's frame so that the installer outlives the suspended isInstalled
    // call, which uses its members.
    const std::shared_ptr<RuntimeInstaller> installer = runtimeInstallerFor(runtimeId);
    auto finding = installer->isInstalled();
    co_return co_await std::move(finding);
}

}  // namespace tarnwell
