#pragma once
// Downloads into LM Studio by running `lms get` and reading its terminal output: escapes, redraws,
// spinners, size pairs, percentages and problem lines become at most one event per chunk.

#include "app/core/cancel_token.h"
#include "app/core/time_limit.h"
#include "app/runtimes/download_types.h"
#include "app/runtimes/lms_cli.h"
#include "app/runtimes/process_runner.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace tarnwell {

class LmsOutputParser {
public:
    // Of a line not ended yet, at most this many characters from its end are kept.
    static constexpr qsizetype kLongestUnfinishedLine = 4096;

    std::optional<DownloadProgress> feed(const QString& chunk);

private:
    QString buffer_;
    QString pendingEscape_;
    QString lastStatus_;
    std::optional<qint64> lastValue_;
};

// A status line without bars, blocks and spinner frames, blanks collapsed, at most 80 characters.
QString cleanLmsStatus(const QString& line);
// The bytes of a size such as ("1.5", "GiB"); none for one that does not fit in 64 bits.
std::optional<qint64> lmsByteValue(const QString& number, const QString& unit);

class LmsDownloader {
public:
    static constexpr std::chrono::minutes kStallAfter{5};

    explicit LmsDownloader(ProcessRunner runner = ProcessRunner(), std::function<std::optional<QString>()> locate = locateLmsCli,
                           RuntimeCommandOptions options = {})
        : runner_(std::move(runner)), locate_(std::move(locate)), options_(options) {}

    // Runs `lms get <name>` (with "-y" by default) until it ends, fails, stalls or the token stops
    // it (which ends the tool's process group; LM Studio's own transfer goes on).
    QCoro::Task<> download(QString name, CancelToken cancel, DownloadEventSink sink) const;

private:
    ProcessRunner runner_;
    std::function<std::optional<QString>()> locate_;
    RuntimeCommandOptions options_;
};

}  // namespace tarnwell
