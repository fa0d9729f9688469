#include "app/model/colour.h"

namespace tarnwell {

namespace {

int hexDigitValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

}  // namespace

std::optional<quint32> colourFromText(QStringView text) {
    quint32 value = 0;
    int digits = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('#')) continue;
        const int digit = hexDigitValue(c);
        if (digit < 0 || ++digits > 8) return std::nullopt;
        value = value << 4 | static_cast<quint32>(digit);
    }
    if (digits == 6) return 0xFF000000u | value;
    if (digits == 8) return value;
    return std::nullopt;
}

QString colourToText(quint32 argb) {
    return QStringLiteral("#%1").arg(argb & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
}

}  // namespace tarnwell
