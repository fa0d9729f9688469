#include "app/runtimes/process_runner.h"

#include "app/logging/logger.h"
#include "app/ui/text_helpers.h"

#include <QElapsedTimer>
#include <QProcess>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

namespace tarnwell {

QCoro::Task<ProcessResult> runProcessLogged(QString executable, QStringList arguments) {
    QElapsedTimer started;
    started.start();
    const IdLogField exe(QStringLiteral("exe"), executable);
    const IntLogField argumentCount(QStringLiteral("args"), arguments.size());
    // Started directly, never through a shell, in the program's environment and working directory.
    QProcess process;
    process.start(executable, arguments);
    // Ends in Running, or in NotRunning when the tool could not be started.
    while (process.state() == QProcess::Starting) co_await qCoro(&process, &QProcess::stateChanged);
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
        logDebug(QStringLiteral("[proc] spawn failed"), {exe, argumentCount});
        const auto error = std::make_exception_ptr(ProcessStartException(process.errorString(), executable));
        logError(QStringLiteral("[proc] could not run the tool"), error, {}, {exe});
        std::rethrow_exception(error);
    }
    auto finish = qCoro(process).waitForFinished(-1);
    co_await std::move(finish);
    ProcessResult result;
    result.exitCode = process.exitCode();
    result.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    logDebug(QStringLiteral("[proc] finished"), {exe, argumentCount, IntLogField(QStringLiteral("exit"), result.exitCode),
                                                 IntLogField(QStringLiteral("tookMs"), started.elapsed())});
    if (result.exitCode != 0)
        logWarn(QStringLiteral("[proc] the tool exited with an error"),
                {exe, IntLogField(QStringLiteral("code"), result.exitCode),
                 TextLogField(QStringLiteral("stderr"), compactText(result.standardError))});
    co_return result;
}

}  // namespace tarnwell
