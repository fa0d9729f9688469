#pragma once
// The process-wide logger: one line per event, "HH:MM:SS.mmm LABEL [tag] message key=value ...",
// with the home directory shown as "~", kept in memory (the last 500 lines) and written to one file
// per process under the logs folder of the application-support directory.

#include "app/core/clock.h"
#include "app/logging/log_fields.h"

#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

// In severity order.
enum class LogLevel { debug, info, warn, error };

QString name(LogLevel level);
std::optional<LogLevel> logLevelFromName(const QString& name);
// The fixed-width text printed in every line of the level.
QString label(LogLevel level);
// The level with that name; info when the text is empty or names no level.
LogLevel minimumLogLevelFromName(const QString& name);

// Replaces the home directory by "~", whichever path separator a line uses.
class HomeRedactor {
public:
    // A home shorter than 4 characters (trimmed), or none, redacts nothing.
    explicit HomeRedactor(const QString& home);
    QString apply(const QString& text) const;

private:
    std::optional<QRegularExpression> pattern_;
};

// Where the lines go; written only from the logger's thread.
class LogSink {
public:
    virtual ~LogSink() = default;
    // One UTF-8 line with its "\n".
    virtual void write(const QByteArray& line) = 0;
    // Makes the lines written so far durable; may fail.
    virtual QCoro::Task<> flush() = 0;
};

// Deletes a file; throws a FileSystemException when it cannot. A missing file is no failure.
using RemoveFile = std::function<void(const QString& path)>;
void removeFileOrThrow(const QString& path);

class Logger : public QObject {
    Q_OBJECT
public:
    static constexpr int kKeptOldLogFiles = 19;
    static constexpr int kRecentLineCount = 500;

    Logger(const Clock& clock, const QString& home, LogLevel minimumLevel, RemoveFile removeFile = removeFileOrThrow);

    LogLevel minimumLevel() const { return minimumLevel_; }
    const HomeRedactor& homeRedactor() const { return homeRedactor_; }

    // Never throws.
    void logEvent(const QString& message, LogLevel level = LogLevel::info, const LogFields& fields = {});
    // The message with the error as field "err", then the stack text as a second line with every line
    // indented by four blanks; then a flush that nobody waits for.
    void logError(const QString& message, std::exception_ptr error = {}, const QString& stackTrace = {},
                  LogFields fields = {});

    // Completes when every line written before the call is flushed; at once without a file.
    // Flushes run one after another; lines logged meanwhile are written after the flush, in order.
    QCoro::Task<> flush();

    // Opens a new "logs/tarnwell-<start time>-<pid>.log" under the application-support directory
    // (from the directories channel), keeps the 19 newest older files, writes the start banner,
    // flushes and installs the error hooks. Where that folder cannot be written, or is a data
    // directory that went missing and `makeSupportFolder` is false, the log goes to the logs folder
    // of the state folder and says so once. The file's path, or nothing when no file could be opened.
    QCoro::Task<std::optional<QString>> initLogFile(bool makeSupportFolder = true);

    // Lines from now on go to the sink.
    void attachSink(std::shared_ptr<LogSink> sink);

    QStringList recentLines() const;

Q_SIGNALS:
    void flushStepDone();

private:
    QString buildLine(const QString& message, LogLevel level, const LogFields& fields) const;
    void writeLine(const QString& line);
    QCoro::Task<> runFlushSteps();
    // The old files that could not be deleted, as errors.
    std::vector<std::exception_ptr> pruneOldLogFiles(const QString& logsFolder) const;

    const Clock& clock_;
    const HomeRedactor homeRedactor_;
    const LogLevel minimumLevel_;
    const RemoveFile removeFile_;

    std::shared_ptr<LogSink> sink_;
    std::deque<QString> recentLines_;
    bool flushRunning_ = false;
    bool flushStepsActive_ = false;
    quint64 flushesRequested_ = 0;
    quint64 flushesDone_ = 0;
    QStringList pendingLines_;
};

// The process's logger, made on first use with the system clock, HOME and the build's minimum level.
Logger& processLogger();

void logEvent(const QString& message, LogLevel level = LogLevel::info, const LogFields& fields = {});
void logDebug(const QString& message, const LogFields& fields = {});
void logWarn(const QString& message, const LogFields& fields = {});
void logError(const QString& message, std::exception_ptr error = {}, const QString& stackTrace = {},
              LogFields fields = {});
QCoro::Task<> flushLog();
QCoro::Task<std::optional<QString>> initLogFile(bool makeSupportFolder = true);
QString redactHome(const QString& text);
QStringList recentLogLines();

}  // namespace tarnwell
