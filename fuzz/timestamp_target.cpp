#include "app/core/timestamp.h"
#include "fuzz/fuzz_targets.h"

namespace tarnwell::fuzz {

namespace {

// The year written at the start of an ISO-8601 text ("-0044-03-15", "+0123450101"), as the text
// shows it; none when it does not start with one.
std::optional<qint64> writtenYear(QStringView text) {
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (negative || text.startsWith(QLatin1Char('+'))) text = text.sliced(1);
    qsizetype run = 0;
    while (run < text.size() && text[run].unicode() >= '0' && text[run].unicode() <= '9') ++run;
    const qsizetype digits = run < text.size() && text[run] == QLatin1Char('-') ? run : run - 4;
    if (digits < 1) return std::nullopt;
    const qint64 year = text.first(digits).toLongLong();
    return negative ? -year : year;
}

}  // namespace

void fuzzTimestamp(QByteArrayView input) {
    const QString text = QString::fromUtf8(input);
    const std::optional<Timestamp> parsed = Timestamp::tryParseIso8601(text);
    if (!parsed) return;
    const std::string what = "\"" + text.toStdString() + "\" ";
    const QString utcText = parsed->toUtc().toIso8601();
    require(Timestamp::tryParseIso8601(utcText) == parsed->toUtc(),
            what + "written as " + utcText.toStdString() + " reads as another instant");
    // A zone or the local offset moves the date by less than a day, so the year by at most one.
    const std::optional<qint64> year = writtenYear(text);
    const std::optional<qint64> utcYear = writtenYear(utcText);
    require(year && utcYear && *utcYear >= *year - 1 && *utcYear <= *year + 1,
            what + "is another year in UTC: " + utcText.toStdString());
    // Local wall time is ambiguous in a daylight-saving overlap, so only its form is checked.
    const QString localText = parsed->toLocal().toIso8601();
    const std::optional<Timestamp> local = Timestamp::tryParseIso8601(localText);
    require(local && !local->isUtc(), what + "written as local " + localText.toStdString() + " does not read");
}

}  // namespace tarnwell::fuzz
