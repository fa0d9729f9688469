/*
 * Runs `lms get` and turns its terminal output into download events. Chunks of output go through
 * one parser per run, which holds back cut escapes and unfinished lines, and the resulting events
 * go through the run's shared state to the caller's sink. The output handler, the stall timers and
 * the coroutine share that state. Whichever of them ends the run sends its last event first and
 * then closes it, after which nothing more reaches the sink.
 */
#include "app/runtimes/lms_download.h"

#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"

#include <QPointer>
#include <QRegularExpression>

#include <cmath>
#include <memory>

namespace tarnwell {
namespace {

const QChar kEscape(0x1B);

// Matches a tail that is the mere beginning of an escape sequence: the escape character alone, or
// a sequence still lacking its final character or terminator. "\x1B[3" matches, "\x1B[32m" does
// not.
const QRegularExpression& cutEscape() {
    static const QRegularExpression re(QStringLiteral("^\\x1B(\\[[0-9;?]*[ -/]*|\\][^\\x07\\x1B]*|[()])?$"));
    return re;
}
// Anchored at the start only, because ordinary text may follow the complete sequence.
const QRegularExpression& wholeEscape() {
    static const QRegularExpression re(
        QStringLiteral("^(\\x1B\\[[0-9;?]*[ -/]*[@-~]|\\x1B\\][^\\x07\\x1B]*(\\x07|\\x1B\\\\)|\\x1B[()][A-Za-z0-9])"));
    return re;
}

QString stripEscapes(QString text) {
    static const QRegularExpression osc(QStringLiteral("\\x1B\\][^\\x07\\x1B]*(?:\\x07|\\x1B\\\\)"));
    static const QRegularExpression csi(QStringLiteral("\\x1B\\[[0-9;?]*[ -/]*[@-~]"));
    static const QRegularExpression charset(QStringLiteral("\\x1B[()][A-Za-z0-9]"));
    // What is left of a broken sequence, and any other control character but the line breaks, is
    // no text to show.
    static const QRegularExpression controls(QStringLiteral("[\\x00-\\x08\\x0B\\x0C\\x0E-\\x1F\\x7F]"));
    // Whole sequences have to go before the single control characters. The other way round, the
    // escape character of "\x1B[32m" would vanish first and "[32m" would stay as visible text.
    text.remove(osc);
    text.remove(csi);
    text.remove(charset);
    text.remove(controls);
    return text;
}

// Returns the text to show when a line means the download cannot go on. Questions are tested first
// and get an explanation in front; error lines are passed on as they are. Phrases are matched in
// lower case, but the returned line keeps its own spelling. "error:" counts only at the start of a
// line, the other phrases anywhere in it.
std::optional<QString> problemIn(const QString& line) {
    const QString lower = line.toLower();
    static const QRegularExpression question(QStringLiteral("^\\?\\s"));
    if (lower.contains(QLatin1String("use arrow keys")) || lower.contains(QLatin1String("(y/n)")) ||
        question.match(line).hasMatch())
        return QStringLiteral("LM Studio asked an interactive question and cannot continue: ") + line;
    if (lower.startsWith(QLatin1String("error:")) || lower.contains(QLatin1String("no such model")) ||
        lower.contains(QLatin1String("model not found")) || lower.contains(QLatin1String("enospc")) ||
        lower.contains(QLatin1String("no space left")))
        return line;
    return std::nullopt;
}

double readNumber(QString text) {
    bool ok = false;
    const double value = text.replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    return ok ? value : 0;
}

}  // namespace

// An "i" in the unit selects steps of 1024, otherwise 1000, and the first letter gives the power:
// ("2", "KiB") is 2048 and ("1,5", "MB") is 1500000. "B" or an empty unit leaves the number as it
// is.
std::optional<qint64> lmsByteValue(const QString& number, const QString& unit) {
    const QString lower = unit.toLower();
    const double base = lower.contains(QLatin1Char('i')) ? 1024 : 1000;
    int exponent = 0;
    switch (lower.isEmpty() ? char16_t(0) : lower.front().unicode()) {
    case 'k': exponent = 1; break;
    case 'm': exponent = 2; break;
    case 'g': exponent = 3; break;
    case 't': exponent = 4; break;
    default: break;
    }
    const double bytes = readNumber(number) * std::pow(base, exponent);
    // Past 2^63 llround has no answer; such a size is no size.
    if (!(bytes < 0x1p63)) return std::nullopt;
    return std::llround(bytes);
}

QString cleanLmsStatus(const QString& line) {
    static const QRegularExpression blocks(QStringLiteral("[\u2580-\u259F\u2591-\u2593]+"));
    static const QRegularExpression braille(QStringLiteral("[\u2800-\u28FF]+"));
    static const QRegularExpression bar(QStringLiteral("\\[[=>\\-\\s.#]*\\]"));
    static const QRegularExpression blanks(QStringLiteral("\\s{2,}"));
    QString text = line;
    // Blanks are collapsed after the removals, since those leave gaps: "Downloading [==>  ] 45%"
    // first becomes "Downloading  45%" and then "Downloading 45%". Brackets that hold letters or
    // digits are kept.
    text.remove(blocks);
    text.remove(braille);
    text.remove(bar);
    text.replace(blanks, QStringLiteral(" "));
    text = text.trimmed();
    // 77 characters and three dots make exactly the 80 allowed.
    if (text.size() > 80) text = text.left(77) + QStringLiteral("...");
    return text;
}

// Adds a chunk to the unfinished line and reports at most one event. Problem lines come first,
// then a size pair, then a percentage, then plain status text. nullopt means that the chunk
// brought nothing new.
std::optional<DownloadProgress> LmsOutputParser::feed(const QString& chunk) {
    QString text = pendingEscape_ + chunk;
    pendingEscape_.clear();
    const qsizetype escape = text.lastIndexOf(kEscape);
    if (escape >= 0) {
        const QString tail = text.mid(escape);
        // A sequence split between two chunks is held back until the rest arrives. If "\x1B[3"
        // were let through, its "[3" and the "2m" of the next chunk would end up in the text.
        if (!wholeEscape().match(tail).hasMatch() && cutEscape().match(tail).hasMatch()) {
            pendingEscape_ = tail;
            text.truncate(escape);
        }
    }
    text = stripEscapes(text);
    if (text.isEmpty()) return std::nullopt;

    buffer_ += text;
    const QString whole = buffer_;
    // A carriage return ends a line just as a newline does, so a progress line redrawn in place is
    // read as a series of lines.
    const bool endsWithBreak = whole.endsWith(QLatin1Char('\n')) || whole.endsWith(QLatin1Char('\r'));
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n]+"));
    const QStringList parts = whole.split(breaks);
    QStringList lines;
    for (const QString& part : parts) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty()) lines << trimmed;
    }
    buffer_.clear();
    if (lines.isEmpty()) return std::nullopt;
    // The unfinished line goes back as it came: a blank at a chunk's end is still part of it.
    if (!endsWithBreak) buffer_ = parts.last();
    // Output that never breaks its line would otherwise be kept, and split again, whole.
    if (buffer_.size() > kLongestUnfinishedLine) buffer_ = buffer_.right(kLongestUnfinishedLine);

    // Checked for the whole chunk before progress is read, so that an error is not hidden by a
    // progress line after it.
    for (const QString& line : lines)
        if (const auto problem = problemIn(line)) {
            DownloadProgress event;
            event.error = problem;
            return event;
        }

    // Progress is taken from the newest line; earlier ones in the chunk are already out of date.
    const QString& last = lines.last();
    // Both sizes need a unit: "1.2 GB / 4.5 GB" gives 1200000000 of 4500000000 bytes, while "1.2 /
    // 4.5 GB" does not match.
    static const QRegularExpression pair(
        QStringLiteral("([\\d]+(?:[.,]\\d+)?)\\s*(B|[KMGT]i?B)\\s*/\\s*([\\d]+(?:[.,]\\d+)?)\\s*(B|[KMGT]i?B)"),
        QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch match = pair.match(last); match.hasMatch()) {
        const std::optional<qint64> done = lmsByteValue(match.captured(1), match.captured(2));
        const std::optional<qint64> total = lmsByteValue(match.captured(3), match.captured(4));
        // A total of zero or a size too large for 64 bits is not used; the line may still hold a
        // percentage.
        if (done && total && *total > 0) {
            // A redraw with the same count gives no event. The download's output handler rearms
            // the stall timer on events alone, so such redraws do not put off the stall.
            if (lastValue_ == done) return std::nullopt;
            lastValue_ = done;
            lastStatus_ = cleanLmsStatus(last);
            DownloadProgress event;
            event.statusText = lastStatus_;
            event.bytesDone = done;
            event.bytesTotal = total;
            event.progressText = match.captured(0).trimmed();
            return event;
        }
    }
    static const QRegularExpression percent(QStringLiteral("(\\d{1,3}(?:[.,]\\d+)?)\\s*%"));
    if (const QRegularExpressionMatch match = percent.match(last); match.hasMatch()) {
        const double value = readNumber(match.captured(1));
        if (value >= 0 && value <= 100) {
            // Without sizes, the event carries whole percent out of 100 in the byte fields. 45.2
            // and 45.4 both round to 45, so the second gives no event; the text of the first still
            // says "45.2%".
            const qint64 rounded = std::llround(value);
            if (lastValue_ == rounded) return std::nullopt;
            lastValue_ = rounded;
            lastStatus_ = cleanLmsStatus(last);
            DownloadProgress event;
            event.statusText = lastStatus_;
            event.bytesDone = rounded;
            event.bytesTotal = 100;
            event.progressText = (value == std::floor(value) ? QString::number(qint64(value)) : QString::number(value, 'f', 1)) +
                                 QStringLiteral("%");
            return event;
        }
    }
    // Plain status text is taken from a line that has ended: the last one if the chunk ends with a
    // break, else the one before it. "Resolving\nDownl" reports "Resolving".
    const std::optional<QString> candidate =
        endsWithBreak ? std::optional<QString>(last)
                      : (lines.size() > 1 ? std::optional<QString>(lines.at(lines.size() - 2)) : std::nullopt);
    if (!candidate) return std::nullopt;
    const QString status = cleanLmsStatus(*candidate);
    if (status.isEmpty() || status == lastStatus_) return std::nullopt;
    lastStatus_ = status;
    DownloadProgress event;
    event.statusText = status;
    return event;
}

namespace {

// One `lms get` run: what the stall timer and the output handler share.
struct LmsRun {
    // Handed to the process runner; cancelling it stops the tool.
    CancelToken process;
    // Marks the end of the run for the sink, the output handler and sleeping stall timers.
    CancelToken closed;
    // Set once the reported amount reaches the total, and not reset. From then on silence from the
    // tool is no stall.
    bool finished = false;
    // Number of the newest stall timer; a timer with a lower number is outdated.
    quint64 stallArm = 0;
    DownloadEventSink sink;

    void send(const DownloadProgress& event) {
        if (!closed.isCanceled()) sink(event);
    }
    void close() {
        process.cancel(QStringLiteral("closed"));
        closed.cancel(QStringLiteral("closed"));
    }
};

// Sleeping timers are not cancelled but outnumbered. If timer 4 sleeps while an event starts timer
// 5, timer 4 wakes, finds another number and returns. The arguments are taken by value because the
// task runs detached from its caller.
QCoro::Task<> stallTimer(std::shared_ptr<LmsRun> run, quint64 arm, Timer timer, QString name) {
    auto waiting = timer(LmsDownloader::kStallAfter);
    co_await std::move(waiting);
    if (run->closed.isCanceled() || run->finished || run->stallArm != arm) co_return;
    DownloadProgress event;
    event.stalled = true;
    event.error = QStringLiteral("LM Studio reported no download progress for 5 minutes. The transfer belongs to the LM "
                                 "Studio app, not to this one \u2014 open its Downloads panel, cancel or retry the "
                                 "stalled ") +
                  name + QStringLiteral(" job there, then start this download again.");
    // Sent before close(), which would keep the event from the sink.
    run->send(event);
    run->close();
}

// The number goes up even when no new timer is started, so earlier timers become outdated in
// either case.
void armStall(const std::shared_ptr<LmsRun>& run, const Timer& timer, const QString& name) {
    const quint64 arm = ++run->stallArm;
    if (!run->finished) detach(stallTimer(run, arm, timer, name));
}

}  // namespace

QCoro::Task<> LmsDownloader::download(QString name, CancelToken cancel, DownloadEventSink sink) const {
    // The runner is copied into the coroutine, and members are read only before the await below.
    // Keep it that way: the rest of a running download then does not depend on this object.
    const ProcessRunner runner = runner_;
    const std::optional<QString> lms = locate_();
    if (!lms) {
        DownloadProgress event;
        event.error = QStringLiteral("LM Studio is installed but its command-line tool is not set up yet. Open the LM "
                                     "Studio app once \u2014 it installs `lms` on first launch \u2014 then press Retry.");
        sink(event);
        co_return;
    }
    auto run = std::make_shared<LmsRun>();
    run->sink = std::move(sink);
    QObject guard;
    // A cancel from outside ends the tool; the run stays closed.
    detail::settleOnCancel(cancel, guard, [run] { run->close(); });
    // For a token cancelled before the call: the run is closed before the first send, so not even
    // the starting event goes out.
    if (cancel.isCanceled()) run->close();
    DownloadProgress starting;
    starting.statusText = QStringLiteral("starting download of ") + name;
    run->send(starting);
    // Armed before the tool starts, so a tool that prints nothing at all is reported as stalled
    // too.
    armStall(run, runner.timer(), name);
    auto parser = std::make_shared<LmsOutputParser>();
    QStringList arguments{QStringLiteral("get"), name};
    if (options_.assumeYes) arguments << QStringLiteral("-y");
    if (options_.ggufOnly) arguments << QStringLiteral("--gguf");
    if (options_.verbose) arguments << QStringLiteral("--verbose");
    std::exception_ptr error;
    try {
        auto streaming = runner.runStreamingProcess(
            *lms, arguments, run->process,
            [run, parser, timer = runner.timer(), name](const QString& text) {
                if (run->closed.isCanceled()) return;
                const std::optional<DownloadProgress> event = parser->feed(text);
                if (!event) return;
                run->send(*event);
                // The parser's error is the last event of the run. Closing it stops the tool, and
                // the exit that follows is not reported as a second failure.
                if (event->error) {
                    run->close();
                    return;
                }
                if (event->bytesDone && event->bytesTotal && *event->bytesDone >= *event->bytesTotal) run->finished = true;
                armStall(run, timer, name);
            });
        co_await std::move(streaming);
    } catch (...) {
        error = std::current_exception();
    }
    // After a cancel, a stall or a problem line the tool's exit is no news, whether it threw or
    // not. This test has to come before the error handling and the success event.
    if (run->closed.isCanceled()) co_return;
    if (error) {
        DownloadProgress event;
        try {
            std::rethrow_exception(error);
        } catch (const ProcessFailure& failure) {
            // Killed by a signal (no exit code of its own): LM Studio may well finish the file.
            event.driverKilled = failure.exitCode() == -1;
            event.error = QStringLiteral("lms get ") + name + QStringLiteral(" failed (exit ") +
                          QString::number(failure.exitCode()) +
                          (failure.standardError().isEmpty() ? QStringLiteral(").")
                                                             : QString(QStringLiteral("): ") + failure.standardError()));
        } catch (...) {
            event.error = QStringLiteral("Could not run lms get: ") + errorText(error);
        }
        run->send(event);
        run->close();
        co_return;
    }
    // Success rests on the tool ending without an exception, not on the last amount read: this is
    // the one event here that sets done.
    DownloadProgress success;
    success.statusText = QStringLiteral("success");
    success.done = true;
    run->send(success);
    run->close();
}

}  // namespace tarnwell
