#pragma once
// How colour texts of the model are read and written. The model keeps colours as the text it was
// given; only the code that paints or exports one reads it.

#include <QString>
#include <QStringView>

#include <optional>

namespace tarnwell {

// 0xAARRGGBB of a colour text: "#" characters are ignored, six hexadecimal digits are an opaque
// colour, eight are alpha then red, green, blue. Any other text is no colour.
std::optional<quint32> colourFromText(QStringView text);

// The form the editor writes: "#" and six upper-case hexadecimal digits; alpha is dropped.
QString colourToText(quint32 argb);

// Mind-map files write eight-digit colours as "#RRGGBBAA", the model keeps them as "#AARRGGBB".
// These turn a text of "#" and eight hexadecimal digits (blanks around it dropped) from one order to
// the other; any other text, six-digit colours included, comes back as it was.
QString colourTextFromFileOrder(const QString& text);
QString colourTextToFileOrder(const QString& text);

}  // namespace tarnwell
