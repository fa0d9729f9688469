#pragma once
// Version texts of released builds (X.Y.Z) and test builds (X.Y.Z-test.N).

#include <QString>

#include <optional>

namespace tarnwell {

struct ParsedVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::optional<int> test;
};

// Without three leading numbers the numbers are 0.0.0.
ParsedVersion parseVersion(const QString& text);
// -1, 0 or 1; a release ranks above its test builds, other text after the numbers is ignored.
int compareVersions(const QString& a, const QString& b);
// "1.5.0" of "1.5.0-test.3"; empty without three leading numbers.
QString releaseVersionKey(const QString& text);
// Trimmed, then one leading "v" or "V" dropped.
QString stripVersionPrefix(const QString& text);

}  // namespace tarnwell
