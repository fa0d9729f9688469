/*
 * Formats log lines, keeps the latest in memory and writes them to a new file for each run. A line
 * passes the level filter, is built and redacted, then goes to recentLines_ and, once
 * initLogFile() has attached a sink, to the file. While a flush is running, lines wait in
 * pendingLines_ and are written when it ends, so their order holds. Logger's methods share this
 * state without a lock, so calls belong on one thread; only the sync itself runs on a worker. The
 * free functions at the end forward to the one process-wide logger.
 */
#include "app/logging/logger.h"

#include "app/core/async.h"
#include "app/core/channel.h"
#include "app/core/errors.h"
#include "app/core/next_emission.h"
#include "app/core/private_directory.h"
#include "app/core/timestamp.h"
#include "app/logging/error_hooks.h"
#include "app/logging/error_kinds.h"
#include "bridge/channel_names.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#ifndef TARNWELL_MIN_LOG_LEVEL
// Stands in when the build sets no level; processLogger() passes it through
// minimumLogLevelFromName().
#define TARNWELL_MIN_LOG_LEVEL ""
#endif

namespace tarnwell {

namespace {

// Uses the same byte encoding as the ::open call in openNewLogFile(), so both mean the same file
// on disk.
std::filesystem::path nativePath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Writes go straight to the file (no buffer in the process), so a crash loses no line; a flush
// makes the written lines durable on a worker thread.
class FileLogSink final : public LogSink {
public:
    explicit FileLogSink(int descriptor) : descriptor_(std::make_shared<Descriptor>(descriptor)) {}

    // A write may take only part of the line, so the loop goes on from where it stopped: 40 of 100
    // bytes written leaves 60 for the next round. A signal that interrupts the call just repeats
    // it.
    void write(const QByteArray& line) override {
        const char* data = line.constData();
        qsizetype left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(descriptor_->fd, data, static_cast<size_t>(left));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;  // a full or failing disk loses the line, never the program
            data += written;
            left -= written;
        }
    }

    QCoro::Task<> flush() override {
        // The worker holds the descriptor open even if the sink goes away meanwhile. The future is
        // made before the co_await: g++ 12 destroys a lambda's captures twice inside one.
        const QFuture<void> synced = QtConcurrent::run(syncToDisk, descriptor_);
        co_await synced;
    }

private:
    // Closes the file when the last holder lets go, be it the sink or a worker still syncing. It
    // is shared by pointer because a copy would close the same descriptor twice.
    struct Descriptor {
        explicit Descriptor(int fd) : fd(fd) {}
        ~Descriptor() { ::close(fd); }
        int fd;
    };
    // Takes the pointer by value: this copy is what keeps the descriptor open during the sync.
    static void syncToDisk(std::shared_ptr<Descriptor> descriptor) { ::fdatasync(descriptor->fd); }
    std::shared_ptr<Descriptor> descriptor_;
};

// "tarnwell-2026-03-14T09-05-07-4711.log": names sort by start time, and the process id keeps two
// copies started in the same second apart.
QString logFileName(const Timestamp& start, int attempt) {
    // The first 19 characters are the date and time down to the second; colons become dashes.
    QString name = QStringLiteral("tarnwell-") + start.toIso8601().left(19).replace(QLatin1Char(':'), QLatin1Char('-')) +
                   QLatin1Char('-') + QString::number(QCoreApplication::applicationPid());
    // The first attempt has no suffix and the second ends in "-2", so the 100 attempts run up to
    // "-100".
    if (attempt > 0) name += QLatin1Char('-') + QString::number(attempt + 1);
    return name + QStringLiteral(".log");
}

struct OpenedLog {
    std::shared_ptr<LogSink> sink;
    QString path;
};

// A file of its own: one already there (a process id the system gave out again within the second)
// is never written into.
OpenedLog openNewLogFile(const QString& folder, const Timestamp& start) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const QString path = QDir(folder).filePath(logFileName(start, attempt));
        // O_EXCL makes creation fail with EEXIST if the name is taken, with no gap between check
        // and creation. O_CLOEXEC keeps the file out of programs started later, and 0600 limits it
        // to the owner.
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) return {std::make_shared<FileLogSink>(fd), path};
        // Only a taken name is worth another attempt; a missing folder or a denied permission
        // would fail for the next name too.
        if (errno != EEXIST) throwFileSystemError(QStringLiteral("Cannot open the log file"), path, errno);
    }
    throw FileSystemException(QStringLiteral("Every log file name of this second is taken"), folder);
}

// The logs folder and its parent are the owner's alone: the lines name the user's folders and what
// failed in their data.
void makeLogsFolder(const QString& logsFolder) {
    // The parent comes first, as the logs folder is created inside it.
    if (!makePrivateDirectory(QFileInfo(logsFolder).path()) || !makePrivateDirectory(logsFolder, true))
        throw FileSystemException(QStringLiteral("Cannot create the logs folder"), logsFolder);
}

// The method name is taken by value because the coroutine may outlive the caller's string once it
// suspends. An empty answer is turned into an error, so callers never build a path from nothing.
QCoro::Task<QString> directoryFromChannel(QString method) {
    const Channel directories(QString::fromLatin1(bridge::channels::kDirectories));
    auto reading = directories.invoke(method);
    const QString folder = (co_await std::move(reading)).toString();
    if (folder.isEmpty()) throw FileSystemException(QStringLiteral("No folder for ") + method, QString());
    co_return folder;
}

void printLine(const QString& text) {
    std::fprintf(stdout, "%s\n", text.toLocal8Bit().constData());
    // Flushed at once, since stdout is block-buffered when it goes to a pipe or file.
    std::fflush(stdout);
}

// A failed flush loses nothing that is not lost already; the held lines still follow it.
QCoro::Task<> flushIgnoringErrors(std::shared_ptr<LogSink> sink) {
    // An error that got out here would end runFlushSteps() before it counts the step, and the
    // callers waiting in flush() would never resume.
    try {
        co_await sink->flush();
    } catch (...) {
    }
}

// "09:05:07.123"
QString wallClockTime(const Timestamp& time) { return time.toIso8601().section(QLatin1Char('T'), 1).left(12); }

}  // namespace

QString name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return QStringLiteral("debug");
        case LogLevel::info:
            return QStringLiteral("info");
        case LogLevel::warn:
            return QStringLiteral("warn");
        case LogLevel::error:
            return QStringLiteral("error");
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn about a level added later.
    return {};
}

// The match is exact and case-sensitive: "warn" is found, "WARN" is not.
std::optional<LogLevel> logLevelFromName(const QString& levelName) {
    for (const LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error})
        if (name(level) == levelName) return level;
    return std::nullopt;
}

// Padded to five characters so that the messages line up in a column.
QString label(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return QStringLiteral("DEBUG");
        case LogLevel::info:
            return QStringLiteral("INFO ");
        case LogLevel::warn:
            return QStringLiteral("WARN ");
        case LogLevel::error:
            return QStringLiteral("ERROR");
    }
    return {};
}

// An unknown name falls back to info instead of failing, so a mistyped level cannot stop the
// program from starting.
LogLevel minimumLogLevelFromName(const QString& levelName) {
    return logLevelFromName(levelName).value_or(LogLevel::info);
}

HomeRedactor::HomeRedactor(const QString& home) {
    // A very short home such as "/" would match all over ordinary text, so pattern_ stays unset
    // and apply() changes nothing.
    if (home.trimmed().size() < 4) return;
    // A trailing separator belongs to the path that follows, not to the home: "~/maps", not "~maps".
    QString folder = home;
    while (folder.size() > 1 && (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))))
        folder.chop(1);
    QStringList pieces = folder.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    for (QString& piece : pieces) piece = QRegularExpression::escape(piece);
    pattern_ = QRegularExpression(pieces.join(QStringLiteral("[/\\\\]")));
}

QString HomeRedactor::apply(const QString& text) const {
    if (!pattern_) return text;
    // replace() edits in place, so it works on a copy; "/home/u/maps" becomes "~/maps".
    QString redacted = text;
    return redacted.replace(*pattern_, QStringLiteral("~"));
}

// A file that is already gone is no error: remove() then returns false and leaves the error code
// clear.
void removeFileOrThrow(const QString& path) {
    std::error_code error;
    std::filesystem::remove(nativePath(path), error);
    if (error) throwFileSystemError(QStringLiteral("Cannot delete the file"), path, error.value());
}

Logger::Logger(const Clock& clock, const QString& home, LogLevel minimumLevel, RemoveFile removeFile)
    : clock_(clock), homeRedactor_(home), minimumLevel_(minimumLevel), removeFile_(std::move(removeFile)) {}

void Logger::logEvent(const QString& message, LogLevel level, const LogFields& fields) {
    // Tested before the line is built, so a suppressed event costs no rendering and does not show
    // up in recentLines() either.
    if (level < minimumLevel_) return;
    try {
        writeLine(buildLine(message, level, fields));
    } catch (...) {
        // Logging must never break its caller; the line is lost.
    }
}

void Logger::logError(const QString& message, std::exception_ptr error, const QString& stackTrace, LogFields fields) {
    // A null error adds no field, so the message stands alone.
    if (error) fields.emplace_back(ErrorLogField(QStringLiteral("err"), error));
    logEvent(message, LogLevel::error, fields);
    if (!stackTrace.isEmpty()) {
        QStringList lines = stackTrace.split(QLatin1Char('\n'));
        // The indent sets the trace off from log lines, which begin with a time. The whole trace
        // is logged as one event with a single time and label.
        for (QString& line : lines) line.prepend(QStringLiteral("    "));
        logEvent(lines.join(QLatin1Char('\n')), LogLevel::error);
    }
    // Started but not awaited: the caller goes on while the error line is made durable. Without a
    // sink the flush ends at once.
    detach(flush());
}

// Redaction runs over the message and the rendered fields together, so a home path is caught in
// either. The result looks like "09:05:07.123 WARN  text key=value".
QString Logger::buildLine(const QString& message, LogLevel level, const LogFields& fields) const {
    QString text = message;
    for (const LogField& field : fields) text += QLatin1Char(' ') + renderLogField(field);
    return wallClockTime(Timestamp::fromTimePoint(clock_.now())) + QLatin1Char(' ') + label(level) + QLatin1Char(' ') +
           homeRedactor_.apply(text);
}

void Logger::writeLine(const QString& line) {
    recentLines_.push_back(line);
    // Trimmed after each push, so the deque never stays above kRecentLineCount and drops its
    // oldest line first.
    if (recentLines_.size() > kRecentLineCount) recentLines_.pop_front();
    if (!sink_) return;
    // Writing now would put this line ahead of older ones still waiting; runFlushSteps() writes
    // the held lines in order after the sync.
    if (flushRunning_) {
        pendingLines_.append(line);
        return;
    }
    sink_->write(line.toUtf8() + '\n');
}

// Returns when everything logged before the call has been through a sync. Tickets ensure this: a
// call made during step 1 gets ticket 2, because lines held during step 1 reach the file only
// after that sync. It then waits until flushesDone_ is 2.
QCoro::Task<> Logger::flush() {
    if (!sink_) co_return;
    const quint64 ticket = ++flushesRequested_;
    // One loop serves all callers; if it is already running, the raised flushesRequested_ is
    // enough to give it another round.
    if (!flushStepsActive_) detach(runFlushSteps());
    while (flushesDone_ < ticket) co_await NextEmission(this, &Logger::flushStepDone);
}

QCoro::Task<> Logger::runFlushSteps() {
    // QCoro tasks start running at once, so this is set before flush() goes on, and no second loop
    // is started while this one waits.
    flushStepsActive_ = true;
    while (flushesDone_ < flushesRequested_) {
        flushRunning_ = true;
        co_await flushIgnoringErrors(sink_);
        flushRunning_ = false;
        // The list is emptied before the lines are written. This comes before the step is counted,
        // so whoever wakes on flushStepDone finds the held lines in the file.
        const QStringList pending = std::exchange(pendingLines_, {});
        for (const QString& line : pending) sink_->write(line.toUtf8() + '\n');
        ++flushesDone_;
        Q_EMIT flushStepDone();
    }
    flushStepsActive_ = false;
}

// Runs before the new file is opened, so the run's own log is neither counted nor deleted. A file
// that cannot be removed is recorded and the rest are still tried.
std::vector<std::exception_ptr> Logger::pruneOldLogFiles(const QString& logsFolder) const {
    QStringList paths;
    for (const QFileInfo& entry : QDir(logsFolder).entryInfoList(QDir::Files | QDir::Hidden))
        if (entry.fileName().startsWith(QLatin1String("tarnwell-"))) paths.append(entry.filePath());
    // Names begin with the start time, so descending order puts the newest first and the loop
    // deletes from index kKeptOldLogFiles on.
    std::sort(paths.begin(), paths.end(), std::greater<>());
    std::vector<std::exception_ptr> failures;
    for (qsizetype i = kKeptOldLogFiles; i < paths.size(); ++i) {
        try {
            removeFile_(paths[i]);
        } catch (...) {
            failures.push_back(std::current_exception());
        }
    }
    return failures;
}

QCoro::Task<std::optional<QString>> Logger::initLogFile(bool makeSupportFolder) {
    // Taken once, so the file name and the startup line show the same moment, in the fallback
    // folder as well.
    const Timestamp start = Timestamp::fromTimePoint(clock_.now());
    OpenedLog opened;
    QString wantedFolder;
    std::exception_ptr wantedFailure;
    std::vector<std::exception_ptr> undeletedFiles;
    try {
        auto locating = directoryFromChannel(QStringLiteral("applicationSupport"));
        const QString supportFolder = co_await std::move(locating);
        wantedFolder = QDir(supportFolder).filePath(QStringLiteral("logs"));
        // With makeSupportFolder false, a missing data directory counts as a failure and sends the
        // log to the state folder. The check must precede makeLogsFolder(), which would create
        // that directory as the parent.
        if (!makeSupportFolder && !QFileInfo(supportFolder).isDir())
            throw FileSystemException(QStringLiteral("The data directory went missing: it is not made again for a log"),
                                      supportFolder);
        makeLogsFolder(wantedFolder);
        // An old file that stays only costs disk space; it must not cost this run its log.
        undeletedFiles = pruneOldLogFiles(wantedFolder);
        opened = openNewLogFile(wantedFolder, start);
    } catch (...) {
        // Only stored here, because C++ allows no co_await inside a handler and the fallback has
        // to await the state folder.
        wantedFailure = std::current_exception();
    }
    if (wantedFailure) {
        try {
            auto locating = directoryFromChannel(QStringLiteral("state"));
            const QString stateLogs = QDir(co_await std::move(locating)).filePath(QStringLiteral("logs"));
            makeLogsFolder(stateLogs);
            undeletedFiles = pruneOldLogFiles(stateLogs);
            opened = openNewLogFile(stateLogs, start);
        } catch (...) {
            // Reports the first failure, the one about the usual folder, not that of the fallback.
            printLine(QStringLiteral("tarnwell: log init failed: ") + errorKindName(wantedFailure));
            co_return std::nullopt;
        }
    }
    // Must come before the startup lines: a line logged without a sink is kept in memory only.
    attachSink(std::move(opened.sink));
    logEvent(QStringLiteral("=== Tarnwell startup ") + start.toIso8601() + QStringLiteral(" ==="));
    logEvent(QStringLiteral("platform : linux ") + QSysInfo::prettyProductName());
    logEvent(QStringLiteral("loglevel : ") + name(minimumLevel_));
    if (wantedFailure) {
        // Said once, here and on the console: whoever looks for the log in its usual place is told where it is.
        logEvent(QStringLiteral("[log] the logs folder cannot be written: this log is in the state folder instead"),
                 LogLevel::warn, {ErrorLogField(QStringLiteral("err"), wantedFailure)});
        printLine(QStringLiteral("tarnwell: the log cannot be written in ") +
                  (wantedFolder.isEmpty() ? QStringLiteral("the logs folder") : wantedFolder) +
                  QStringLiteral(" (") + errorKindName(wantedFailure) + QStringLiteral("); it is written to ") +
                  opened.path);
    }
    // Reported only now, since there was no file to hold these warnings when the pruning ran.
    for (const std::exception_ptr& failure : undeletedFiles)
        logEvent(QStringLiteral("[log] old log file not deleted"), LogLevel::warn,
                 {ErrorLogField(QStringLiteral("err"), failure)});
    // Awaited, so the startup lines are through their sync before the caller gets the path.
    co_await flush();
    installErrorHooks();
    co_return opened.path;
}

// A flush under way holds its own pointer to the previous sink, so replacing it here does not
// destroy it in mid-sync.
void Logger::attachSink(std::shared_ptr<LogSink> sink) { sink_ = std::move(sink); }

// Returns a copy, oldest line first, which later logging does not change.
QStringList Logger::recentLines() const { return QStringList(recentLines_.begin(), recentLines_.end()); }

// Built on the first call, when HOME is read; later changes to the variable have no effect on
// redaction.
Logger& processLogger() {
    static const SystemClock clock;
    // Lives as long as the process: the file ends with it, and no static destructor races a flush.
    static Logger* const logger = new Logger(clock, qEnvironmentVariable("HOME"),
                                             minimumLogLevelFromName(QStringLiteral(TARNWELL_MIN_LOG_LEVEL)));
    return *logger;
}

void logEvent(const QString& message, LogLevel level, const LogFields& fields) {
    processLogger().logEvent(message, level, fields);
}

void logDebug(const QString& message, const LogFields& fields) { logEvent(message, LogLevel::debug, fields); }

void logWarn(const QString& message, const LogFields& fields) { logEvent(message, LogLevel::warn, fields); }

void logError(const QString& message, std::exception_ptr error, const QString& stackTrace, LogFields fields) {
    processLogger().logError(message, std::move(error), stackTrace, std::move(fields));
}

QCoro::Task<> flushLog() { return processLogger().flush(); }

QCoro::Task<std::optional<QString>> initLogFile(bool makeSupportFolder) {
    return processLogger().initLogFile(makeSupportFolder);
}

// Lets other texts be shortened by the same rule as log lines.
QString redactHome(const QString& text) { return processLogger().homeRedactor().apply(text); }

QStringList recentLogLines() { return processLogger().recentLines(); }

}  // namespace tarnwell
