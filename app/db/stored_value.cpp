#include "app/db/stored_value.h"

namespace tarnwell {

QString storedText(const SqlValue& value) {
    if (const auto* bytes = std::get_if<QByteArray>(&value)) return QString::fromUtf8(*bytes);
    return describe(value);
}

qint64 storedInteger(const SqlValue& value) {
    if (const auto* number = std::get_if<qint64>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return static_cast<qint64>(*real);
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
    if (const auto* real = std::get_if<double>(&value)) return *real != 0;
    return storedInteger(value) != 0;
}

Timestamp storedTime(const SqlValue& value) {
    return Timestamp::fromSecondsSinceEpoch(storedInteger(value), /*isUtc=*/false);
}

QByteArray storedBytes(const SqlValue& value) {
    if (const auto* bytes = std::get_if<QByteArray>(&value)) return *bytes;
    if (const auto* text = std::get_if<QString>(&value)) return text->toUtf8();
    return {};
}

QString valueText(const QByteArray& value) {
    return QStringLiteral("[%1 bytes: %2]").arg(value.size()).arg(QString::fromLatin1(value.toHex()));
}

nlohmann::ordered_json jsonValue(const QByteArray& value) {
    auto list = nlohmann::ordered_json::array();
    for (const char byte : value) list.push_back(static_cast<unsigned char>(byte));
    return list;
}

}  // namespace tarnwell
