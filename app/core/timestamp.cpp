/*
 * Turns microsecond counts since the epoch into ISO-8601 text and back, doing the calendar
 * arithmetic itself and asking the C library only for the local zone's offset. Writing adds that
 * offset for local times, splits the sum into civil fields and pads them. Parsing runs a cursor
 * once from left to right, checks the fields, turns them into seconds and takes off the written or
 * the local offset. Divisions on the way round down, so that instants before 1970 get correct
 * fields.
 */
#include "app/core/timestamp.h"

#include <ctime>

namespace tarnwell {

namespace {

constexpr qint64 kMicrosPerSecond = 1000000;
constexpr qint64 kSecondsPerDay = 86400;

// C++ division rounds towards zero; one is taken off when there is a remainder and the signs
// differ. For -1 by 1000000 the quotient becomes -1, and floorMod then gives 999999, never a
// negative rest for a positive divisor.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
qint64 floorMod(qint64 a, qint64 b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithms).
qint64 daysFromCivil(qint64 year, int month, int day) {
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    year -= month <= 2;
    const qint64 era = floorDiv(year, 400);
    const qint64 yearOfEra = year - era * 400;
    // Days since 1 March: 1 March gives 0, and 1 January, as month 10, gives 1532 / 5 = 306.
    const qint64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so the
    // latter gives 0.
    return era * 146097 + dayOfEra - 719468;
}

struct Civil {
    qint64 year;
    int month, day, hour, minute, second, millisecond, microsecond;
};

// The inverse of daysFromCivil, with the time of day added. -1 splits into second -1 and 999999
// microseconds, which is 1969-12-31T23:59:59.999999.
Civil civilFromMicros(qint64 micros) {
    const qint64 seconds = floorDiv(micros, kMicrosPerSecond);
    const qint64 subSecond = floorMod(micros, kMicrosPerSecond);
    const qint64 days = floorDiv(seconds, kSecondsPerDay);
    const qint64 secondOfDay = floorMod(seconds, kSecondsPerDay);

    const qint64 z = days + 719468;
    const qint64 era = floorDiv(z, 146097);
    const qint64 dayOfEra = z - era * 146097;
    // The corrections take out the leap days before dividing by 365. The last day of an era,
    // 146096, gives (146096 - 100 + 4 - 1) / 365 = 399, where the plain division would give 400.
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const qint64 year = yearOfEra + era * 400 + (month <= 2);

    return {year,
            month,
            day,
            static_cast<int>(secondOfDay / 3600),
            static_cast<int>(secondOfDay / 60 % 60),
            static_cast<int>(secondOfDay % 60),
            static_cast<int>(subSecond / 1000),
            static_cast<int>(subSecond % 1000)};
}

bool isLeapYear(qint64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be known to lie in 1 to 12.
int daysInMonth(qint64 year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// The local zone's offset from UTC, in seconds, at the given UTC instant.
qint64 localOffsetSeconds(qint64 utcSeconds) {
    const std::time_t time = static_cast<std::time_t>(utcSeconds);
    std::tm local{};
    if (!localtime_r(&time, &local)) return 0;
    return local.tm_gmtoff;
}

// The UTC instant of a local wall-clock time; in a gap or an overlap the offset found second wins.
qint64 utcSecondsFromLocalWall(qint64 wallSeconds) {
    // The wall time is first read as if it were UTC, to get an offset near the right one. If
    // clocks go from +1 to +2 hours at 01:00 UTC, the skipped 02:30 finds +2, guesses 00:30, finds
    // +1 there and ends at 01:30 UTC, shown as 03:30.
    const qint64 firstOffset = localOffsetSeconds(wallSeconds);
    const qint64 guess = wallSeconds - firstOffset;
    const qint64 secondOffset = localOffsetSeconds(guess);
    return secondOffset == firstOffset ? guess : wallSeconds - secondOffset;
}

QString padded(qint64 value, int width) { return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0')); }

QString yearText(qint64 year) {
    // The sign is written apart because zero padding may land in front of a minus. Year -5 becomes
    // "-0005" and 12345 becomes "+012345".
    const qint64 magnitude = year < 0 ? -year : year;
    if (year >= -9999 && year <= 9999) return (year < 0 ? QStringLiteral("-") : QString()) + padded(magnitude, 4);
    return (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) + padded(magnitude, 6);
}

// A small cursor over the text for the hand-written ISO-8601 grammar.
class Cursor {
public:
    explicit Cursor(QStringView text) : text_(text) {}
    bool atEnd() const { return pos_ >= text_.size(); }
    // Moves only on a match, so callers may ignore the result for an optional separator.
    bool take(QChar c) {
        if (atEnd() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool takeAnyOf(QStringView set) {
        if (atEnd() || !set.contains(text_[pos_])) return false;
        ++pos_;
        return true;
    }
    // isDigit also accepts digits of other scripts, which digits() could not turn into a value by
    // subtracting '0'.
    bool peekDigit() const { return !atEnd() && text_[pos_].isDigit() && text_[pos_].unicode() < 128; }
    // How many ASCII digits follow, and the character after them (none at the end).
    qsizetype digitRun() const {
        qsizetype end = pos_;
        while (end < text_.size() && text_[end].isDigit() && text_[end].unicode() < 128) ++end;
        return end - pos_;
    }
    bool hyphenAfter(qsizetype offset) const {
        return pos_ + offset < text_.size() && text_[pos_ + offset] == QLatin1Char('-');
    }
    void skipDigits() {
        while (peekDigit()) ++pos_;
    }
    // Reads between min and max ASCII digits; false when fewer than min are there.
    bool digits(int min, int max, qint64& value, int* count = nullptr) {
        int n = 0;
        value = 0;
        // Stops at max even when more digits follow, which is how "132700" splits into 13, 27 and
        // 00. Digits read before a failure stay consumed, so callers give up rather than retry.
        while (n < max && peekDigit()) {
            value = value * 10 + (text_[pos_].unicode() - '0');
            ++pos_;
            ++n;
        }
        if (count) *count = n;
        return n >= min;
    }

private:
    QStringView text_;
    qsizetype pos_ = 0;
};

}  // namespace

std::optional<Timestamp> Timestamp::tryFromSecondsSinceEpoch(qint64 seconds, bool isUtc) {
    qint64 micros = 0;
    if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)) return std::nullopt;
    return Timestamp(micros, isUtc);
}

Timestamp Timestamp::fromTimePoint(std::chrono::system_clock::time_point time, bool isUtc) {
    // Floor keeps times before 1970 in order: half a microsecond before the epoch becomes -1, not
    // 0.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch());
    return Timestamp(micros.count(), isUtc);
}

std::chrono::system_clock::time_point Timestamp::toTimePoint() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros_)));
}

QString Timestamp::toIso8601() const {
    // The local offset is added to the instant and the sum split as if it were UTC. An overflowing
    // addition leaves a wrapped number here, hence the reset.
    qint64 shown = micros_;
    // At the very ends of the range the offset cannot be added; the instant is then shown as UTC.
    if (!utc_ && __builtin_add_overflow(micros_, localOffsetSeconds(floorDiv(micros_, kMicrosPerSecond)) * kMicrosPerSecond,
                                        &shown))
        shown = micros_;
    const Civil c = civilFromMicros(shown);
    QString text = yearText(c.year) + QLatin1Char('-') + padded(c.month, 2) + QLatin1Char('-') + padded(c.day, 2) +
                   QLatin1Char('T') + padded(c.hour, 2) + QLatin1Char(':') + padded(c.minute, 2) + QLatin1Char(':') +
                   padded(c.second, 2) + QLatin1Char('.') + padded(c.millisecond, 3);
    if (c.microsecond != 0) text += padded(c.microsecond, 3);
    if (utc_) text += QLatin1Char('Z');
    return text;
}

std::optional<Timestamp> Timestamp::tryParseIso8601(QStringView text) {
    Cursor in(text);

    const bool negativeYear = in.take(QLatin1Char('-'));
    if (!negativeYear) in.take(QLatin1Char('+'));
    qint64 year = 0, month = 0, day = 0;
    // "1970-01-02" or "19700102": without a hyphen the last four digits are month and day.
    const qsizetype run = in.digitRun();
    // "19700102" has a run of 8 and no hyphen, leaving 4 year digits; "+012345-01-01" has a run of
    // 6 and a hyphen, so all 6 count. Too short a run gives a number below 4 and is refused.
    const int yearDigits = static_cast<int>(in.hyphenAfter(run) ? run : run - 4);
    if (yearDigits < 4 || yearDigits > 6 || !in.digits(yearDigits, yearDigits, year)) return std::nullopt;
    if (negativeYear) year = -year;
    in.take(QLatin1Char('-'));
    if (!in.digits(2, 2, month)) return std::nullopt;
    in.take(QLatin1Char('-'));
    if (!in.digits(2, 2, day)) return std::nullopt;
    // The month is checked first, as daysInMonth relies on it.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<int>(month))) return std::nullopt;

    qint64 hour = 0, minute = 0, second = 0, fraction = 0;
    // Empty means no zone was written, which is not the same as an offset of zero.
    std::optional<qint64> zoneOffsetSeconds;
    if (in.takeAnyOf(u"Tt ")) {
        if (!in.digits(2, 2, hour)) return std::nullopt;
        const bool minuteColon = in.take(QLatin1Char(':'));
        // Minutes and seconds may be left out, but a colon once taken demands two digits: "14"
        // passes and "14:" does not.
        if (minuteColon || in.peekDigit()) {
            if (!in.digits(2, 2, minute)) return std::nullopt;
            const bool secondColon = in.take(QLatin1Char(':'));
            if (secondColon || in.peekDigit()) {
                if (!in.digits(2, 2, second)) return std::nullopt;
                if (in.takeAnyOf(u".,")) {
                    int count = 0;
                    if (!in.digits(1, 6, fraction, &count)) return std::nullopt;
                    // Scales to microseconds by the digits read: "5" becomes 500000. Digits past
                    // the sixth are then skipped, not rounded.
                    for (int i = count; i < 6; ++i) fraction *= 10;
                    in.skipDigits();
                }
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

        in.take(QLatin1Char(' '));
        if (in.takeAnyOf(u"Zz")) {
            zoneOffsetSeconds = 0;
        } else if (!in.atEnd()) {
            const bool negative = in.take(QLatin1Char('-'));
            if (!negative && !in.take(QLatin1Char('+'))) return std::nullopt;
            qint64 zoneHours = 0, zoneMinutes = 0;
            if (!in.digits(2, 2, zoneHours)) return std::nullopt;
            in.take(QLatin1Char(':'));
            if (in.peekDigit() && !in.digits(2, 2, zoneMinutes)) return std::nullopt;
            if (zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
            // "-05:00" gives -18000; subtracted below, it turns 14:00 into 19:00 UTC.
            zoneOffsetSeconds = (negative ? -1 : 1) * (zoneHours * 3600 + zoneMinutes * 60);
        }
    }
    // Leftover text is refused, including a zone straight after a date without a time.
    if (!in.atEnd()) return std::nullopt;

    // Six-digit years reach about ±3.2·10^13 seconds: no overflow in seconds, but beyond about
    // ±292,000 years the microseconds no longer fit.
    const qint64 wallSeconds = daysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay +
                               hour * 3600 + minute * 60 + second;
    const bool utc = zoneOffsetSeconds.has_value();
    const qint64 seconds = utc ? wallSeconds - *zoneOffsetSeconds : utcSecondsFromLocalWall(wallSeconds);
    qint64 micros = 0;
    // The fraction is added even before 1970: 23:59:59.5 UTC on 1969-12-31 is -1000000 + 500000 =
    // -500000, which civilFromMicros splits back the same way.
    if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros) || __builtin_add_overflow(micros, fraction, &micros))
        return std::nullopt;
    return Timestamp(micros, utc);
}

}  // namespace tarnwell
