/*
 * Reads version texts with regular expressions and orders them. compareVersions parses both sides
 * and compares major, minor, patch and then the test number, while releaseVersionKey cuts out the
 * three leading numbers as text. The patterns for these numbers are anchored at the start, so a
 * text with a "v" prefix has to go through stripVersionPrefix first, or its numbers read as 0.0.0.
 */
#include "app/update/update_version.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

// The patterns capture digits only, so the conversion fails just on overflow: "99999999999"
// becomes 0.
int readNumber(const QString& digits) {
    bool ok = false;
    const int value = digits.toInt(&ok);
    return ok ? value : 0;
}

}  // namespace

ParsedVersion parseVersion(const QString& text) {
    static const QRegularExpression numbers(QStringLiteral(R"(^(\d+)\.(\d+)\.(\d+))"));
    static const QRegularExpression testNumber(QStringLiteral(R"(-test\.(\d+))"));
    const QString trimmed = text.trimmed();
    ParsedVersion version;
    if (const auto match = numbers.match(trimmed); match.hasMatch()) {
        version.major = readNumber(match.captured(1));
        version.minor = readNumber(match.captured(2));
        version.patch = readNumber(match.captured(3));
    }
    if (const auto match = testNumber.match(trimmed); match.hasMatch()) version.test = readNumber(match.captured(1));
    return version;
}

int compareVersions(const QString& a, const QString& b) {
    const ParsedVersion left = parseVersion(a);
    const ParsedVersion right = parseVersion(b);
    // Parsed numbers are never negative, so the differences passed in cannot overflow.
    auto sign = [](int difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); };
    if (left.major != right.major) return sign(left.major - right.major);
    if (left.minor != right.minor) return sign(left.minor - right.minor);
    if (left.patch != right.patch) return sign(left.patch - right.patch);
    if (left.test == right.test) return 0;
    // A missing test number ranks higher: 1.5.0 against 1.5.0-test.3 gives 1. Two test builds
    // compare as numbers, so test.2 ranks below test.10.
    if (!left.test) return 1;
    if (!right.test) return -1;
    return *left.test < *right.test ? -1 : 1;
}

QString releaseVersionKey(const QString& text) {
    static const QRegularExpression numbers(QStringLiteral(R"(^(\d+\.\d+\.\d+))"));
    const auto match = numbers.match(text.trimmed());
    return match.hasMatch() ? match.captured(1) : QString();
}

QString stripVersionPrefix(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1Char('v')) || trimmed.startsWith(QLatin1Char('V'))) return trimmed.mid(1);
    return trimmed;
}

}  // namespace tarnwell
