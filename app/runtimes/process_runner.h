#pragma once
// Runs external tools without a shell and logs how they went; the cancellable ones start in their
// own process group, so that ending one ends whatever it started.

#include "app/core/errors.h"
#include "app/core/time_limit.h"
#include "app/runtimes/provision_context.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwell {

struct ProcessResult {
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

class ProcessStartException : public ProcessException {
public:
    ProcessStartException(const QString& message, QString executable)
        : ProcessException(message), executable_(std::move(executable)) {}
    const QString& executable() const { return executable_; }

private:
    QString executable_;
};

// The tool's result; a non-zero exit code is returned, not thrown. Throws ProcessStartException
// when the tool cannot be started. Sets no time limit.
QCoro::Task<ProcessResult> runProcessLogged(QString executable, QStringList arguments);

// The executable, then the arguments, joined by blanks.
QString commandText(const QString& executable, const QStringList& arguments);

// SIGTERM to the process group that the runner started with this leader, SIGKILL two seconds
// later (the timer is the seam for that wait).
void killProcessTree(qint64 pid, const QString& executable, Timer timer = realTimer);

// SIGKILL to every process group the runner started that may still be alive; the program calls
// this on its way out, when no timer would fire any more.
void killLiveProcessGroups();

// A tool that exited with a non-zero code.
class ProcessFailure : public ProcessException {
public:
    ProcessFailure(QString executable, QStringList arguments, QString standardError, int exitCode)
        : ProcessException(commandText(executable, arguments) + QStringLiteral(" exited with ") +
                               QString::number(exitCode),
                           exitCode),
          standardError_(std::move(standardError)),
          exitCode_(exitCode) {}
    const QString& standardError() const { return standardError_; }
    int exitCode() const { return exitCode_; }

private:
    QString standardError_;
    int exitCode_;
};

class ProcessRunner {
public:
    static constexpr std::chrono::seconds kExitWaitAfterCancel{5};
    explicit ProcessRunner(Timer timer = realTimer) : timer_(std::move(timer)) {}

    // Runs the tool until it exits or the context is canceled. On cancel the tool's process
    // group is ended and Canceled(commandText) is thrown. A non-zero exit code is returned.
    QCoro::Task<ProcessResult> runCancellable(QString executable, QStringList arguments,
                                              std::shared_ptr<ProvisionContext> context) const;
    QCoro::Task<bool> isExecutableOnPath(QString name) const;
    // Runs the tool in its own process group and hands each piece of its output, decoded as
    // strict UTF-8, to onText. Throws ProcessFailure for a non-zero exit, an Error for output that
    // is not UTF-8, and Canceled once the token stops it (the group is ended).
    QCoro::Task<> runStreamingProcess(QString executable, QStringList arguments, CancelToken cancel,
                                      std::function<void(const QString&)> onText) const;

    const Timer& timer() const { return timer_; }

private:
    Timer timer_;
};

}  // namespace tarnwell
