/*
 * Converts whatever kind of value a column holds into the type its reader asks for, and gives
 * bytes their text and JSON forms. Times, and flags not held as a real, go through storedInteger,
 * so its fallbacks and its exception apply to them too. The numeric readers turn null into 0
 * rather than failing.
 */
#include "app/db/stored_value.h"

#include "app/core/checked_number.h"
#include "app/core/utf8_text.h"

namespace tarnwell {

QString storedText(const SqlValue& value) {
    if (const auto* bytes = std::get_if<QByteArray>(&value)) return fromUtf8(*bytes);
    return describe(value);
}

qint64 storedInteger(const SqlValue& value) {
    if (const auto* number = std::get_if<qint64>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) {
        if (const auto number = int64FromDouble(*real)) return *number;
        throw RowMappingException(QStringLiteral("The stored number %1 does not fit a 64-bit integer")
                                      .arg(QString::number(*real, 'g', 17)));
    }
    // Text that is not a whole number gives 0: "12.5" is 0 here but 12.5 in storedReal.
    if (const auto* text = std::get_if<QString>(&value)) return text->trimmed().toLongLong();
    return 0;
}

double storedReal(const SqlValue& value) {
    if (const auto* real = std::get_if<double>(&value)) return *real;
    if (const auto* number = std::get_if<qint64>(&value)) return static_cast<double>(*number);
    if (const auto* text = std::get_if<QString>(&value)) return text->trimmed().toDouble();
    return 0;
}

bool storedFlag(const SqlValue& value) {
    // Tested as a real first, so 1e300 is true instead of failing the integer conversion. Text is
    // read as a number, which makes "1" true and "true" false.
    if (const auto* real = std::get_if<double>(&value)) return *real != 0;
    return storedInteger(value) != 0;
}

// A null arrives as 0 seconds and so reads as the epoch, not as an error.
Timestamp storedTime(const SqlValue& value) {
    const qint64 seconds = storedInteger(value);
    const auto time = Timestamp::tryFromSecondsSinceEpoch(seconds, /*isUtc=*/false);
    if (!time)
        throw RowMappingException(QStringLiteral("The stored time of %1 seconds is out of range").arg(seconds));
    return *time;
}

QByteArray storedBytes(const SqlValue& value) {
    if (const auto* bytes = std::get_if<QByteArray>(&value)) return *bytes;
    if (const auto* text = std::get_if<QString>(&value)) return text->toUtf8();
    return {};
}

// The bytes 01 and ff give "[2 bytes: 01ff]".
QString valueText(const QByteArray& value) {
    return QStringLiteral("[%1 bytes: %2]").arg(value.size()).arg(QString::fromLatin1(value.toHex()));
}

nlohmann::ordered_json jsonValue(const QByteArray& value) {
    auto list = nlohmann::ordered_json::array();
    // Where char is signed, the byte ff would be listed as -1 without the cast; with it, as 255.
    for (const char byte : value) list.push_back(static_cast<unsigned char>(byte));
    return list;
}

}  // namespace tarnwell
