#pragma once
// The characters a map may hold are those an XML 1.0 file can carry, since every map can be
// exported as one. A reader of outside text leaves each other character out of the text it stands
// in and counts it, so that the import can say what it left out; the rest of the text is kept.

#include <QString>

namespace tarnwell {

// Tab, line feed, carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to U+10FFFF.
constexpr bool isMapFileCharacter(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Leaves out of the text every character a map file may not hold, a surrogate without its partner
// among them; gives how many it left out.
qsizetype leaveOutForbiddenCharacters(QString& text);

}  // namespace tarnwell
