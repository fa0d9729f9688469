#pragma once
// LM Studio's `lms` command-line tool on this computer: where it is, and unloading through it.

#include "app/core/time_limit.h"
#include "app/settings/runtime_command_options.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace tarnwell {

// LMSTUDIO_HOME when set, then <HOME>/.lmstudio when HOME is set.
QStringList lmStudioHomes();
// The home's "bin" folder, trailing separators of the home dropped.
QString lmStudioBinFolder(const QString& home);

// <LMSTUDIO_HOME>/bin/lms, then <HOME>/.lmstudio/bin/lms, then `lms` on PATH; none when absent.
std::optional<QString> locateLmsCli();

class LmStudioCli {
public:
    static constexpr std::chrono::seconds kRunLimit{60};
    explicit LmStudioCli(RuntimeCommandOptions options = {}, Timer timer = realTimer)
        : options_(options), timer_(std::move(timer)) {}

    // `lms unload <name>`; true exactly when it exits 0. A name that would read as an option is
    // refused before anything runs.
    QCoro::Task<bool> unload(QString name) const;

private:
    RuntimeCommandOptions options_;
    Timer timer_;
};

}  // namespace tarnwell
