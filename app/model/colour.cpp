/*
 * Converts colours between text, packed 32-bit numbers and two digit orders. Parsing and
 * reordering both rest on one digit check, but reordering moves characters without computing a
 * number, so the letter case of the digits survives.
 */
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

// "#" and eight hexadecimal digits, else none.
std::optional<QString> eightDigitColour(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.size() != 9 || trimmed.front() != QLatin1Char('#')) return std::nullopt;
    for (qsizetype i = 1; i < trimmed.size(); ++i)
        if (hexDigitValue(trimmed[i]) < 0) return std::nullopt;
    return trimmed;
}

}  // namespace

std::optional<quint32> colourFromText(QStringView text) {
    quint32 value = 0;
    int digits = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('#')) continue;
        const int digit = hexDigitValue(c);
        // The count is checked before the shift, so a ninth digit is refused before it could push
        // the first one out of the 32 bits.
        if (digit < 0 || ++digits > 8) return std::nullopt;
        value = value << 4 | static_cast<quint32>(digit);
    }
    if (digits == 6) return 0xFF000000u | value;
    if (digits == 8) return value;
    return std::nullopt;
}

QString colourToText(quint32 argb) {
    // The mask is needed because 6 is only a minimum width; 0xFF00000A becomes "#00000A".
    return QStringLiteral("#%1").arg(argb & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
}

QString colourTextFromFileOrder(const QString& text) {
    const auto colour = eightDigitColour(text);
    // "#11223380" becomes "#80112233": the last two digits move to the front.
    return colour ? QStringLiteral("#") + colour->mid(7, 2) + colour->mid(1, 6) : text;
}

QString colourTextToFileOrder(const QString& text) {
    const auto colour = eightDigitColour(text);
    return colour ? QStringLiteral("#") + colour->mid(3, 6) + colour->mid(1, 2) : text;
}

}  // namespace tarnwell
