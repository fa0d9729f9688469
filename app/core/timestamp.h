#pragma once
// A point in time with microsecond resolution and a flag telling UTC from local time. The instant is
// always held as microseconds since the Unix epoch; the flag only decides how it is shown.

#include "app/core/clock.h"

#include <QString>
#include <QStringView>

#include <chrono>
#include <compare>
#include <optional>

namespace tarnwell {

class Timestamp {
public:
    // The start of the Unix epoch, held as local time.
    constexpr Timestamp() = default;

    static constexpr Timestamp fromMicrosecondsSinceEpoch(qint64 microseconds, bool isUtc = false) {
        return Timestamp(microseconds, isUtc);
    }
    static constexpr Timestamp fromMillisecondsSinceEpoch(qint64 milliseconds, bool isUtc = false) {
        return Timestamp(milliseconds * 1000, isUtc);
    }
    static constexpr Timestamp fromSecondsSinceEpoch(qint64 seconds, bool isUtc = false) {
        return Timestamp(seconds * 1000000, isUtc);
    }
    // None when the instant does not fit the microsecond range (about ±292,000 years).
    static std::optional<Timestamp> tryFromSecondsSinceEpoch(qint64 seconds, bool isUtc = false);
    static Timestamp fromTimePoint(std::chrono::system_clock::time_point time, bool isUtc = false);
    // The clock's time, as local time.
    static Timestamp now(const Clock& clock) { return fromTimePoint(clock.now()); }

    constexpr qint64 microsecondsSinceEpoch() const { return micros_; }
    // Both drop the sub-unit part towards zero, as stored forms expect.
    constexpr qint64 millisecondsSinceEpoch() const { return micros_ / 1000; }
    constexpr qint64 secondsSinceEpoch() const { return micros_ / 1000000; }
    constexpr bool isUtc() const { return utc_; }

    constexpr Timestamp toUtc() const { return Timestamp(micros_, true); }
    constexpr Timestamp toLocal() const { return Timestamp(micros_, false); }
    std::chrono::system_clock::time_point toTimePoint() const;

    // "2026-03-14T09:05:07.123" (local) or "2026-03-14T09:05:07.123456Z" (UTC): three digits of
    // microseconds only when they are not zero; years outside ±9999 as a sign and six digits.
    QString toIso8601() const;

    // Lenient ISO-8601: "2012-02-27", "2012-02-27 13:27:00", "20120227T132700,5", "2012-02-27T14Z",
    // "2002-02-27T14:00:00-05:00", "+012345-01-01". A zone makes a UTC timestamp; without one the
    // text is local wall time. Fractions beyond microseconds are cut off. Nothing on invalid text
    // and on an instant outside the microsecond range.
    static std::optional<Timestamp> tryParseIso8601(QStringView text);

    // Equal when both the instant and the UTC flag are equal.
    friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
    friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

private:
    constexpr Timestamp(qint64 micros, bool utc) : micros_(micros), utc_(utc) {}

    qint64 micros_ = 0;
    bool utc_ = false;
};

}  // namespace tarnwell
