#pragma once
// Finding, installing and starting a local runtime on this Linux computer. LM Studio ships no
// package: it is found as an AppImage or by its `lms` tool, and otherwise the user is sent to its
// download page. Ollama is installed through Homebrew when present, else by the vendor's script,
// downloaded whole to a private file and run as root through pkexec.

#include "app/core/errors.h"
#include "app/runtimes/process_runner.h"
#include "app/runtimes/provision_context.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tarnwell {

struct InstallProgress {
    QString label;
    bool done = false;
    bool operator==(const InstallProgress&) const = default;
};

class LmStudioInstallFailed : public Error {
public:
    using Error::Error;
};

class OllamaInstallFailed : public Error {
public:
    using Error::Error;
};

// Where the installers look and what they fetch; tests point these at temporary folders.
struct InstallerPlaces {
    // Searched for a tool after PATH.
    QStringList toolFolders{QStringLiteral("/usr/local/bin")};
    // Searched for the LM Studio AppImage; empty: Applications, Downloads and the home folder.
    QStringList appImageFolders;
    // Where a started `ollama serve` writes its output; empty: the app's logs folder.
    QString serveLogFolder;
    // Where the LM Studio installer notes the `lms` tool that appeared while it waited for it;
    // empty: a file in the app's support folder.
    QString lmsRecordFile;
    QString lmStudioDownloadPage = QStringLiteral("https://lmstudio.ai/download");
    QString ollamaInstallScript = QStringLiteral("https://ollama.com/install.sh");
};

class RuntimeInstaller {
public:
    virtual ~RuntimeInstaller() = default;
    virtual QCoro::Task<bool> isInstalled() = 0;
    // Whether a runtime that answers counts as installed although no installation was found.
    virtual bool acceptsRunningService() const = 0;
    // Ends when installed; fails with the installer's error or Canceled.
    virtual QCoro::AsyncGenerator<InstallProgress> install(std::shared_ptr<ProvisionContext> context) = 0;
    virtual QCoro::Task<> start(std::optional<int> port) = 0;
    // True when something an earlier, broken installation left was removed.
    virtual QCoro::Task<std::optional<bool>> clearLeftovers() = 0;
};

class LmStudioInstaller final : public RuntimeInstaller {
public:
    static constexpr int kCliWaitSeconds = 45;

    explicit LmStudioInstaller(ProcessRunner runner = ProcessRunner(), InstallerPlaces places = {})
        : runner_(std::move(runner)), places_(std::move(places)) {}

    // The AppImage, or an `lms` tool found.
    QCoro::Task<bool> isInstalled() override;
    bool acceptsRunningService() const override { return true; }
    QCoro::AsyncGenerator<InstallProgress> install(std::shared_ptr<ProvisionContext> context) override;
    // `lms server start`, with "-p <port>" when a port is given.
    QCoro::Task<> start(std::optional<int> port) override;
    // Removes `<LM Studio home>/bin/lms` when the app itself is gone, and only when it is the tool
    // that an install of this app saw appear: any other `lms` belongs to the user.
    QCoro::Task<std::optional<bool>> clearLeftovers() override;

    // The LM Studio AppImage on this computer, or none.
    std::optional<QString> appImage() const;
    // Starts the app detached; it sets up `lms` on its first launch.
    void openApp() const;
    bool cliPresent() const;

    static QString cliNotReadyText();
    QString downloadText() const;

private:
    QCoro::Task<QString> lmsRecordFile() const;
    QCoro::Task<> recordTool(QString path) const;

    ProcessRunner runner_;
    InstallerPlaces places_;
};

class OllamaInstaller final : public RuntimeInstaller {
public:
    explicit OllamaInstaller(ProcessRunner runner = ProcessRunner(), InstallerPlaces places = {})
        : runner_(std::move(runner)), places_(std::move(places)) {}

    QCoro::Task<bool> isInstalled() override;
    bool acceptsRunningService() const override { return true; }
    QCoro::AsyncGenerator<InstallProgress> install(std::shared_ptr<ProvisionContext> context) override;
    // `ollama serve`, detached and without a shell, listening on 127.0.0.1:<port> when a port is given.
    QCoro::Task<> start(std::optional<int> port) override;
    // Nothing of a broken Ollama installation is removed.
    QCoro::Task<std::optional<bool>> clearLeftovers() override { co_return std::nullopt; }

    // The bare name when `which` finds it, else the path in a tool folder, else none.
    QCoro::Task<std::optional<QString>> locateExecutable(QString name);

    static QString administratorNote();

private:
    ProcessRunner runner_;
    InstallerPlaces places_;
};

// "lmstudio" gives LM Studio's installer, any other id Ollama's.
std::shared_ptr<RuntimeInstaller> runtimeInstallerFor(const QString& runtimeId);
// Whether that runtime is installed on this computer, as its installer finds it.
QCoro::Task<bool> isRuntimeInstalled(QString runtimeId);

}  // namespace tarnwell
