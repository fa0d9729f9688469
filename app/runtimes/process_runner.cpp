/*
 * Runs external tools as child processes and awaits their end on the event loop: plainly,
 * cancellably, or streaming their output as text. The cancellable and streaming runs put the child
 * in a process group of its own, record its leader in liveGroups and race its exit against the
 * cancel token. If the child is still running when that race ends, the whole group gets SIGTERM at
 * once and SIGKILL two seconds later. A group stays recorded until it is seen empty or is killed,
 * so that application shutdown can end whatever is left.
 */
#include "app/runtimes/process_runner.h"

#include "app/logging/logger.h"
#include "app/core/text_helpers.h"

#include "app/core/async.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringDecoder>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#include <csignal>
#include <set>

#include <sys/types.h>
#include <unistd.h>

namespace tarnwell {
namespace {

// Leaders of the process groups started by runCancellable that may still have members. Touched
// only on the event-loop thread.
std::set<qint64>& liveGroups() {
    static std::set<qint64> groups;
    return groups;
}

void registerGroup(qint64 leader) {
    // The static initialiser runs once, so the shutdown hook is installed with the first group and
    // not again for later ones.
    static const bool hooked = [] {
        qAddPostRoutine(killLiveProcessGroups);
        return true;
    }();
    Q_UNUSED(hooked);
    liveGroups().insert(leader);
}

// Signal 0 delivers nothing and just tests whether the group exists; the negated id addresses the
// group, not the single process. EPERM still counts as yes, since it means there are members that
// may not be signalled.
bool groupHasMembers(qint64 leader) { return ::kill(-pid_t(leader), 0) == 0 || errno == EPERM; }

std::exception_ptr signalError(const QString& what) {
    // Copied first, because building the message below may itself change errno.
    const int code = errno;
    return std::make_exception_ptr(
        Error(what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code))));
}

// The first of the process's exit and the token's cancel (or a timer).
using ExitRace = detail::LimitRace<int>;

// Ends in Running, or throws when the tool could not be started.
QCoro::Task<> startOrThrow(QProcess& process, const QString& executable, const QStringList& arguments) {
    // start returns before the outcome is known, so the loop waits until the state leaves
    // Starting.
    process.start(executable, arguments);
    while (process.state() == QProcess::Starting) co_await qCoro(&process, &QProcess::stateChanged);
    // NotRunning alone is not a failure: a very short tool may already have run and ended here.
    // Such a run returns normally, and the caller reads its exit code.
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
        const IdLogField exe(QStringLiteral("exe"), executable);
        logDebug(QStringLiteral("[proc] spawn failed"), {exe, IntLogField(QStringLiteral("args"), arguments.size())});
        const auto error = std::make_exception_ptr(ProcessStartException(process.errorString(), executable));
        logError(QStringLiteral("[proc] could not run the tool"), error, {}, {exe});
        std::rethrow_exception(error);
    }
}

void warnOnErrorExit(const QString& executable, const ProcessResult& result) {
    if (result.exitCode == 0) return;
    logWarn(QStringLiteral("[proc] the tool exited with an error"),
            {IdLogField(QStringLiteral("exe"), executable), IntLogField(QStringLiteral("code"), result.exitCode),
             TextLogField(QStringLiteral("stderr"), compactText(result.standardError))});
}

// Holds the race by shared pointer, so a timer that fires after the waiter has gone on still finds
// it alive.
QCoro::Task<> settleAfter(std::shared_ptr<ExitRace> race, Timer timer, std::chrono::milliseconds delay) {
    co_await timer(delay);
    race->settle();
}

QCoro::Task<> killGroupLater(qint64 leader, Timer timer) {
    co_await timer(std::chrono::seconds(2));
    // The entry in liveGroups is the permission to kill. If it is gone, the group was found empty
    // or already killed, and its number could by now belong to another group.
    if (!liveGroups().erase(leader)) co_return;
    ::kill(-pid_t(leader), SIGKILL);
}

}  // namespace

// Joins with plain spaces and no quoting, so the text suits messages but not running again: the
// arguments "a b" and "c" come out as a b c.
QString commandText(const QString& executable, const QStringList& arguments) {
    if (arguments.isEmpty()) return executable;
    return executable + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
}

// Returns without waiting for the exit. The pid must lead its own process group, and the later
// SIGKILL is sent only if that group was registered.
void killProcessTree(qint64 pid, const QString& executable, Timer timer) {
    // A pid of 0 or below would signal this program's own group or every process.
    if (pid <= 0) return;
    const IdLogField exe(QStringLiteral("exe"), executable);
    logDebug(QStringLiteral("[proc] killing a process tree"), {exe});
    if (::kill(-pid_t(pid), SIGTERM) != 0)
        logWarn(QStringLiteral("[proc] could not kill the tool"),
                {exe, ErrorLogField(QStringLiteral("err"), signalError(QStringLiteral("SIGTERM")))});
    // Scheduled even when SIGTERM failed, which also takes the group out of liveGroups.
    detach(killGroupLater(pid, std::move(timer)));
}

void killLiveProcessGroups() {
    // Uses SIGKILL directly, as there is no two-second grace at shutdown. The set is emptied
    // before the loop, so a delayed kill that still runs finds nothing to do.
    for (const qint64 leader : std::exchange(liveGroups(), {})) ::kill(-pid_t(leader), SIGKILL);
}

// Has neither a cancel nor a time limit, and the child is not registered for the shutdown kill. A
// non-zero exit is logged and returned in the result; only a failed start throws.
QCoro::Task<ProcessResult> runProcessLogged(QString executable, QStringList arguments) {
    QElapsedTimer started;
    started.start();
    const IdLogField exe(QStringLiteral("exe"), executable);
    const IntLogField argumentCount(QStringLiteral("args"), arguments.size());
    // Started directly, never through a shell, in the program's environment and working directory.
    QProcess process;
    co_await startOrThrow(process, executable, arguments);
    // -1 turns off the wait's default timeout, so a slow tool is not taken for a finished one.
    auto finish = qCoro(process).waitForFinished(-1);
    co_await std::move(finish);
    ProcessResult result;
    result.exitCode = process.exitCode();
    result.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    logDebug(QStringLiteral("[proc] finished"), {exe, argumentCount, IntLogField(QStringLiteral("exit"), result.exitCode),
                                                 IntLogField(QStringLiteral("tookMs"), started.elapsed())});
    warnOnErrorExit(executable, result);
    co_return result;
}

}  // namespace tarnwell

namespace tarnwell {

QCoro::Task<ProcessResult> ProcessRunner::runCancellable(QString executable, QStringList arguments,
                                                         std::shared_ptr<ProvisionContext> context) const {
    // The runner may be a temporary: what is needed after the first wait is copied here.
    const Timer timer = timer_;
    const QString command = commandText(executable, arguments);
    // A token canceled beforehand throws here, before any process exists.
    throwIfCanceled(*context, command);
    QElapsedTimer started;
    started.start();
    const IdLogField exe(QStringLiteral("exe"), executable);
    logDebug(QStringLiteral("[proc] starting a cancellable process"),
             {exe, IntLogField(QStringLiteral("args"), arguments.size())});
    QProcess process;
    // Its own group, so that a cancel reaches whatever the tool started too.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    co_await startOrThrow(process, executable, arguments);
    const qint64 pid = process.processId();
    // The id is 0 when the tool has already ended, and then there is no group to record.
    if (pid > 0) registerGroup(pid);

    bool canceled = false;
    {
        auto race = std::make_shared<ExitRace>();
        QObject guard;
        QObject::connect(&process, &QProcess::finished, &guard, [race] { race->settle(); });
        // The tool may have finished before the connection was made; its signal would then be
        // missed and the wait would never end.
        if (process.state() == QProcess::NotRunning) race->settle();
        if (context->cancel.isCanceled()) race->settle();
        else detail::settleOnCancel(context->cancel, guard, [race] { race->settle(); });
        co_await ExitRace::Wait{race.get()};
        // Decided by the process state, not by who settled the race: a tool that ended just as the
        // cancel came still yields its result.
        canceled = process.state() != QProcess::NotRunning;
    }
    if (canceled) {
        killProcessTree(pid, executable, timer);
        auto race = std::make_shared<ExitRace>();
        QObject guard;
        QObject::connect(&process, &QProcess::finished, &guard, [race] { race->settle(); });
        // Bounds the wait for the exit, so a tool that ignores SIGTERM cannot hold up the caller
        // for long. The guard and race are new because the first race is already settled.
        [[maybe_unused]] auto bound = settleAfter(race, timer, kExitWaitAfterCancel);
        if (process.state() != QProcess::NotRunning) co_await ExitRace::Wait{race.get()};
        logDebug(QStringLiteral("[proc] canceled the tool"), {exe});
        throw Canceled(command);
    }
    // A child the tool left running keeps the group recorded, so the shutdown kill still reaches
    // it.
    if (pid > 0 && !groupHasMembers(pid)) liveGroups().erase(pid);
    ProcessResult result;
    // A crashed tool has no meaningful exit code, so it is reported as -1, which warnOnErrorExit
    // treats as an error.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardOutput = QString::fromUtf8(process.readAllStandardOutput());
    result.standardError = QString::fromUtf8(process.readAllStandardError());
    logDebug(QStringLiteral("[proc] cancellable process finished"),
             {exe, IntLogField(QStringLiteral("exit"), result.exitCode),
              IntLogField(QStringLiteral("tookMs"), started.elapsed())});
    warnOnErrorExit(executable, result);
    co_return result;
}

// Relies on the exit code of which: 0 means found. If which itself cannot be run, the answer is
// false rather than an exception.
QCoro::Task<bool> ProcessRunner::isExecutableOnPath(QString name) const {
    try {
        auto probing = runProcessLogged(QStringLiteral("which"), {name});
        const ProcessResult result = co_await std::move(probing);
        if (result.exitCode == 0) co_return true;
        logDebug(QStringLiteral("[proc] executable is not on PATH"), {IdLogField(QStringLiteral("exe"), name)});
    } catch (...) {
        logWarn(QStringLiteral("[proc] could not probe PATH"),
                {IdLogField(QStringLiteral("exe"), name), ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    co_return false;
}

}  // namespace tarnwell

namespace tarnwell {

// Passes standard output to onText as it arrives and completes normally only on exit code 0. A
// cancel throws Canceled, undecodable output throws Error, and any other exit code throws
// ProcessFailure.
QCoro::Task<> ProcessRunner::runStreamingProcess(QString executable, QStringList arguments, CancelToken cancel,
                                                 std::function<void(const QString&)> onText) const {
    const Timer timer = timer_;
    const IdLogField exe(QStringLiteral("exe"), executable);
    logDebug(QStringLiteral("[proc] starting a streaming process"), {exe, IntLogField(QStringLiteral("args"), arguments.size())});
    cancel.throwIfCanceled();
    QProcess process;
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    try {
        co_await startOrThrow(process, executable, arguments);
    } catch (...) {
        logDebug(QStringLiteral("[proc] streaming spawn failed"), {exe, IntLogField(QStringLiteral("args"), arguments.size())});
        logError(QStringLiteral("[proc] the tool failed to start"), std::current_exception(), {}, {exe});
        throw;
    }
    const qint64 pid = process.processId();
    if (pid > 0) registerGroup(pid);
    // Keeps state between reads, so a character cut by a chunk border survives: if one read ends
    // with C3 and the next begins with A9, the second decode gives é.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString standardError;
    bool badText = false;
    auto race = std::make_shared<ExitRace>();
    // Declared after the locals that the handlers capture by reference, so it is destroyed first
    // and takes the connections with it.
    QObject guard;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &guard, [&] {
        const QString text = decoder.decode(process.readAllStandardOutput());
        if (decoder.hasError()) {
            badText = true;
            // Bad output ends the wait just as a cancel does; badText later tells the two apart.
            race->settle();
            return;
        }
        if (!text.isEmpty()) onText(text);
    });
    QObject::connect(&process, &QProcess::readyReadStandardError, &guard,
                     [&] { standardError += QString::fromUtf8(process.readAllStandardError()); });
    QObject::connect(&process, &QProcess::finished, &guard, [race] { race->settle(); });
    if (process.state() == QProcess::NotRunning) race->settle();
    if (cancel.isCanceled()) race->settle();
    else detail::settleOnCancel(cancel, guard, [race] { race->settle(); });
    co_await ExitRace::Wait{race.get()};
    if (process.state() != QProcess::NotRunning) {
        // Disconnected before the kill, so onText gets no more text while the tool is shutting
        // down.
        QObject::disconnect(&process, nullptr, &guard, nullptr);
        killProcessTree(pid, executable, timer);
        auto exited = std::make_shared<ExitRace>();
        QObject waiting;
        QObject::connect(&process, &QProcess::finished, &waiting, [exited] { exited->settle(); });
        [[maybe_unused]] auto bound = settleAfter(exited, timer, kExitWaitAfterCancel);
        if (process.state() != QProcess::NotRunning) co_await ExitRace::Wait{exited.get()};
        if (badText) throw Error(QStringLiteral("The output of ") + executable + QStringLiteral(" is not UTF-8"));
        logDebug(QStringLiteral("[proc] canceled the tool"), {exe});
        throw Canceled(commandText(executable, arguments));
    }
    QObject::disconnect(&process, nullptr, &guard, nullptr);
    if (pid > 0 && !groupHasMembers(pid)) liveGroups().erase(pid);
    // Picks up output that no readyRead handler consumed. The same decoder is used, so a character
    // begun in the last chunk is completed here.
    const QString rest = decoder.decode(process.readAllStandardOutput());
    if (decoder.hasError() || badText) throw Error(QStringLiteral("The output of ") + executable + QStringLiteral(" is not UTF-8"));
    if (!rest.isEmpty()) onText(rest);
    standardError += QString::fromUtf8(process.readAllStandardError());
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    logDebug(QStringLiteral("[proc] streaming process finished"), {exe, IntLogField(QStringLiteral("exit"), code)});
    if (code != 0) {
        // Standard output is left empty in this result because it has already gone to onText.
        warnOnErrorExit(executable, ProcessResult{code, QString(), standardError});
        throw ProcessFailure(executable, arguments, standardError.trimmed(), code);
    }
}

}  // namespace tarnwell
