/*
 * Finds the `lms` tool and runs its unload command under a time limit. Folders named by
 * environment variables are tried before the search path, and the lookup is repeated for an
 * unload, so a tool installed meanwhile is found without a restart. Refusals, a missing tool, a
 * timeout and a failed run come back to the caller as false, not as exceptions.
 */
#include "app/runtimes/lms_cli.h"

#include "app/core/errors.h"
#include "app/logging/logger.h"
#include "app/runtimes/process_runner.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tarnwell {

namespace {

// Strips trailing separators of both kinds first, so "/opt/lm//" and "bin" give "/opt/lm/bin". A
// base of "/" becomes empty and gives "/bin".
QString joined(QString base, const QString& rest) {
    while (base.endsWith(QLatin1Char('/')) || base.endsWith(QLatin1Char('\\'))) base.chop(1);
    return base + QLatin1Char('/') + rest;
}

}  // namespace

QString lmStudioBinFolder(const QString& home) { return joined(home, QStringLiteral("bin")); }

// The folders are not checked for existence, and both variables may lead to the same one, so a
// caller that collects files from them has to filter duplicates itself.
QStringList lmStudioHomes() {
    QStringList homes;
    const QString configured = qEnvironmentVariable("LMSTUDIO_HOME");
    if (!configured.isEmpty()) homes << configured;
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) homes << joined(home, QStringLiteral(".lmstudio"));
    return homes;
}

std::optional<QString> locateLmsCli() {
    for (const QString& home : lmStudioHomes()) {
        const QString candidate = joined(lmStudioBinFolder(home), QStringLiteral("lms"));
        // isFile() follows symbolic links: a link to the tool counts, a folder named "lms" does
        // not.
        if (QFileInfo(candidate).isFile()) return candidate;
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("lms"));
    if (!onPath.isEmpty()) return onPath;
    return std::nullopt;
}

QCoro::Task<bool> LmStudioCli::unload(QString name) const {
    if (name.isEmpty()) co_return false;
    if (name.startsWith(QLatin1Char('-'))) {
        logWarn(QStringLiteral("[lms] refused a model name that reads as an option"), {IdLogField(QStringLiteral("model"), name)});
        co_return false;
    }
    const std::optional<QString> lms = locateLmsCli();
    if (!lms) {
        logDebug(QStringLiteral("[lms] no CLI on this machine; cannot unload"));
        co_return false;
    }
    try {
        QStringList arguments{QStringLiteral("unload"), name};
        if (options_.verbose) arguments << QStringLiteral("--verbose");
        if (options_.quiet) arguments << QStringLiteral("--quiet");
        auto run = withinTimeLimit(runProcessLogged(*lms, arguments), timer_, kRunLimit);
        const std::optional<ProcessResult> result = co_await std::move(run);
        // The time limit shows up as an empty result. Throwing here sends it through the same
        // handler, and the same warning, as a run that failed with an exception.
        if (!result) throw TimeoutException(QStringLiteral("lms unload did not finish in time"), kRunLimit);
        co_return result->exitCode == 0;
    } catch (...) {
        logWarn(QStringLiteral("[lms] unload gave up"),
                {IdLogField(QStringLiteral("model"), name), DurationLogField(QStringLiteral("after"), kRunLimit),
                 ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return false;
    }
}

}  // namespace tarnwell
