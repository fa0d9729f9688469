/*
 * Checks the conversion between microseconds since 1970 and ISO 8601 text, in UTC and in local
 * time, along with the range limits, the coarser units, equality and reading the clock. The
 * fixture sets the process's time zone around each test, so the expected local texts hold on any
 * machine. Tables pair inputs with expected results, and a round trip ties writing and reading
 * together.
 */
#include "app/core/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <ctime>

namespace tarnwell {
namespace {

// Local time in these tests is Central European time, whatever the machine's zone.
class TimestampTest : public testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        // Copied at once, because setenv may change or free the text getenv pointed to.
        if (old) oldZone_ = old;
        // An unset TZ and an empty one mean different zones, so whether it was set is kept apart
        // from its text.
        hadZone_ = old != nullptr;
        // A POSIX rule instead of a zone name, so no zone database is needed. Its offsets count
        // westwards, hence -1 for a zone one hour ahead of UTC. Summer time runs from the last
        // Sunday of March to the last Sunday of October, when clocks go back at 03:00.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // Makes the C library take up the changed variable; not every conversion function looks at
        // it again by itself.
        tzset();
    }
    void TearDown() override {
        if (hadZone_)
            setenv("TZ", oldZone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string oldZone_;
    bool hadZone_ = false;
};

constexpr qint64 kMicrosPerDay = 86400LL * 1000000;

struct FormatCase {
    qint64 micros;
    bool utc;
    const char* text;
};

TEST_F(TimestampTest, WritesIso8601) {
    // Whole milliseconds are written with three decimals, anything finer with six: 1234000 ends in
    // .234 and 1234567 in .234567. The instant -1 must land in the last microsecond of 1969, so
    // splitting it into date and time has to round down, not towards zero. Year 10000 takes a sign
    // and six digits, year -1 a sign and four.
    const FormatCase cases[] = {
        {0, true, "1970-01-01T00:00:00.000Z"},
        {1234000, true, "1970-01-01T00:00:01.234Z"},
        {1234567, true, "1970-01-01T00:00:01.234567Z"},
        {1000001, true, "1970-01-01T00:00:01.000001Z"},
        {-1, true, "1969-12-31T23:59:59.999999Z"},
        {951782400LL * 1000000, true, "2000-02-29T00:00:00.000Z"},
        {253402300799LL * 1000000, true, "9999-12-31T23:59:59.000Z"},
        {253402300800LL * 1000000, true, "+010000-01-01T00:00:00.000Z"},
        {-62135596800LL * 1000000, true, "0001-01-01T00:00:00.000Z"},
        {-62167219200LL * 1000000, true, "0000-01-01T00:00:00.000Z"},
        {-62198755200LL * 1000000, true, "-0001-01-01T00:00:00.000Z"},
        {-377736739200LL * 1000000, true, "-010000-01-01T00:00:00.000Z"},
        // Local time: one hour ahead in winter, two in summer.
        {0, false, "1970-01-01T01:00:00.000"},
        {1719835200LL * 1000000 + 5, false, "2024-07-01T14:00:00.000005"},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(Timestamp::fromMicrosecondsSinceEpoch(c.micros, c.utc).toIso8601(), QString::fromLatin1(c.text))
            << c.micros;
}

struct ParseCase {
    const char* text;
    // Empty when the text must be refused; utc is then not compared.
    std::optional<qint64> micros;
    bool utc;
};

TEST_F(TimestampTest, ReadsLenientIso8601) {
    // A zone in the text makes the result UTC, with the offset taken off: 02:00 at +02:00 is 0,
    // and 00:00 at -0130 is 01:30 UTC, or 5400 seconds. Without a zone, 1970-01-01 is midnight in
    // the test zone, an hour before UTC's, hence -3600 seconds.
    const ParseCase cases[] = {
        {"1970-01-01T00:00:00.000Z", 0, true},
        {"1970-01-01T00:00:01.234567Z", 1234567, true},
        {"1970-01-01t00:00:01,5z", 1500000, true},
        {"1970-01-01 00:00:01.1234569Z", 1123456, true},  // beyond microseconds is cut off
        {"19700102T000000Z", kMicrosPerDay, true},
        {"1970-01-02T01Z", kMicrosPerDay + 3600LL * 1000000, true},
        {"1970-01-01T02:00:00+02:00", 0, true},
        {"1970-01-01T00:00:00-0130", 5400LL * 1000000, true},
        {"1970-01-01T00:00:00 Z", 0, true},
        {"+010000-01-01T00:00:00.000Z", 253402300800LL * 1000000, true},
        {"+0100000101T00Z", 253402300800LL * 1000000, true},
        {"-0001-01-01T00:00:00.000Z", -62198755200LL * 1000000, true},
        // Without a zone the text is local wall time.
        {"1970-01-01", -3600LL * 1000000, false},
        {"1970-01-01T01:00:00.000", 0, false},
        {"2024-07-01T14:00", 1719835200LL * 1000000, false},
        {"", std::nullopt, false},
        {"no date", std::nullopt, false},
        {"2024-13-01", std::nullopt, false},
        {"2023-02-29", std::nullopt, false},
        {"2024-01-01T24:00", std::nullopt, false},
        {"2024-01-01T10:5", std::nullopt, false},
        {"2024-01-01T10:", std::nullopt, false},
        {"2024-01-01T10:00:00.", std::nullopt, false},
        {"2024-01-01T10:00:00+5", std::nullopt, false},
        {"2024-01-01T10:00:00Zjunk", std::nullopt, false},
        {" 2024-01-01", std::nullopt, false},
        {"２０２４-01-01", std::nullopt, false},
    };
    for (const ParseCase& c : cases) {
        const auto parsed = Timestamp::tryParseIso8601(QString::fromUtf8(c.text));
        if (!c.micros) {
            EXPECT_EQ(parsed, std::nullopt) << c.text;
            continue;
        }
        // Must end the test on failure, since the next lines dereference the result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->microsecondsSinceEpoch(), *c.micros) << c.text;
        EXPECT_EQ(parsed->isUtc(), c.utc) << c.text;
    }
}

// Six-digit years reach beyond the microsecond range (about ±292,277 years): such a text reads as
// no date instead of wrapping around to another year.
TEST_F(TimestampTest, InstantsOutsideTheMicrosecondRangeReadAsNoDate) {
    // The 64-bit count begins in December of the year -290308 and runs out in January 294247. The
    // texts lie beyond that on both sides, in the forms with and without separators, with a zone
    // and without.
    const char* const outside[] = {
        "+999999-12-31T23:59:59Z", "+9999991231T235959Z",     "-999999-01-01T00:00:00Z",
        "-9999990101T000000Z",     "+999999-12-31T23:59:59", "+9999991231",
        "-999999-01-01",           "+294248-01-01T00:00:00Z", "-290309-01-01T00:00:00Z",
    };
    for (const char* text : outside) EXPECT_EQ(Timestamp::tryParseIso8601(QString::fromLatin1(text)), std::nullopt) << text;

    // The last whole UTC years inside the range still read, and write back the same way.
    for (const char* text : {"+294246-12-31T23:59:59.000Z", "-290307-01-01T00:00:00.000Z"}) {
        const auto parsed = Timestamp::tryParseIso8601(QString::fromLatin1(text));
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->toIso8601(), QString::fromLatin1(text));
    }
}

TEST_F(TimestampTest, SecondsAreCheckedAgainstTheMicrosecondRange) {
    // The largest number of seconds that fits is the 64-bit maximum divided by 1000000, cut to
    // 9223372036854. One second more would overflow when turned into microseconds.
    const struct {
        qint64 seconds;
        bool fits;
    } cases[] = {{0, true},           {9223372036854LL, true},     {-9223372036854LL, true},
                 {9223372036855LL, false}, {10000000000000LL, false}, {-10000000000000LL, false},
                 {std::numeric_limits<qint64>::max(), false}, {std::numeric_limits<qint64>::min(), false}};
    for (const auto& c : cases) {
        const auto time = Timestamp::tryFromSecondsSinceEpoch(c.seconds, true);
        EXPECT_EQ(time.has_value(), c.fits) << c.seconds;
        if (time) {
            EXPECT_EQ(time->secondsSinceEpoch(), c.seconds);
        }
    }
    // At the ends of the range a local time is shown without its zone offset rather than overflowing.
    EXPECT_FALSE(Timestamp::fromMicrosecondsSinceEpoch(std::numeric_limits<qint64>::max()).toIso8601().isEmpty());
    EXPECT_FALSE(Timestamp::fromMicrosecondsSinceEpoch(std::numeric_limits<qint64>::min()).toIso8601().isEmpty());
}

TEST_F(TimestampTest, WrittenTextReadsBackAsTheSameTimestamp) {
    for (const qint64 micros : {0LL, 1LL, -1LL, 1719835200123456LL, -62198755200000000LL, 253402300800000000LL})
        for (const bool utc : {true, false}) {
            // The flag has to survive as well: a UTC text ends in Z, and a local one carries no
            // zone and so reads as local. None of these instants falls in the hour repeated in
            // autumn, where one local text fits two instants and could read back as the other.
            const Timestamp original = Timestamp::fromMicrosecondsSinceEpoch(micros, utc);
            EXPECT_EQ(Timestamp::tryParseIso8601(original.toIso8601()), original) << original.toIso8601().toStdString();
        }
}

TEST_F(TimestampTest, CoarserUnitsDropTheRestTowardsZero) {
    const Timestamp later = Timestamp::fromMicrosecondsSinceEpoch(1999999);
    EXPECT_EQ(later.millisecondsSinceEpoch(), 1999);
    EXPECT_EQ(later.secondsSinceEpoch(), 1);
    // Rounding down would give -2 here.
    EXPECT_EQ(Timestamp::fromMicrosecondsSinceEpoch(-1999999).secondsSinceEpoch(), -1);
    EXPECT_EQ(Timestamp::fromSecondsSinceEpoch(3).microsecondsSinceEpoch(), 3000000);
}

TEST_F(TimestampTest, FlagDecidesEqualityButNotTheInstant) {
    const Timestamp local = Timestamp::fromMillisecondsSinceEpoch(5);
    EXPECT_FALSE(local.isUtc());
    // Both stand for the same instant, 5000 microseconds, and differ in the flag alone.
    EXPECT_NE(local, local.toUtc());
    EXPECT_EQ(local.toUtc().microsecondsSinceEpoch(), 5000);
    EXPECT_EQ(local.toUtc().toLocal(), local);
    EXPECT_EQ(Timestamp(), Timestamp::fromMicrosecondsSinceEpoch(0, false));
}

TEST_F(TimestampTest, ClockTimeIsLocalWithMicroseconds) {
    class FixedClock : public Clock {
    public:
        std::chrono::system_clock::time_point now() const override {
            // These are 1234567 microseconds and 899 nanoseconds. The rest must be dropped, as
            // rounding would give 1234568.
            return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1234567899));
        }
    };
    const Timestamp now = Timestamp::now(FixedClock());
    EXPECT_EQ(now.microsecondsSinceEpoch(), 1234567);
    EXPECT_FALSE(now.isUtc());
    // The nanoseconds are already gone from now, so this way there and back loses nothing more.
    EXPECT_EQ(Timestamp::fromTimePoint(now.toTimePoint()), now);
}

}  // namespace
}  // namespace tarnwell
