#pragma once
// The characters a map may hold are those an XML 1.0 file can carry, since every map can be
// exported as one. A reader of outside text leaves each other character out of the text it stands
// in and counts it, so that the import can say what it left out; the rest of the text is kept.

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// Tab, line feed, carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to U+10FFFF.
constexpr bool isMapFileCharacter(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Leaves out of the text every character a map file may not hold, a surrogate without its partner
// among them; gives how many it left out.
qsizetype leaveOutForbiddenCharacters(QString& text);

// Where a run of characters that map files may not hold stands in UTF-8 text and how many bytes it
// takes.
struct TextCut {
    size_t at;
    size_t length;
};

// Far more than a written map holds (a stray one in a title), yet few enough that their runs take
// at most 64 MiB whatever the file: one holding more is not text with a few invisible characters
// in it, and is refused as malformed.
inline constexpr size_t kMaxLeftOutCharacters = size_t{1} << 22;

// The runs in order, side by side ones as one, so that a file of such characters costs one run
// rather than a run for each; and how many characters they are, for the notice.
struct TextCuts {
    std::vector<TextCut> runs;
    size_t characters = 0;
    // Where the character added last stands.
    size_t lastAt = 0;

    void add(size_t at, size_t length) {
        lastAt = at;
        if (!runs.empty() && runs.back().at + runs.back().length == at)
            runs.back().length += length;
        else
            runs.push_back({at, length});
        ++characters;
    }
    bool empty() const { return runs.empty(); }
    bool tooMany() const { return characters > kMaxLeftOutCharacters; }
};

// How the characters are written besides as themselves.
enum class EscapedAs { nothing, json };

// The characters map files may not hold in well-formed UTF-8, in order: the controls written as
// such, U+FFFE and U+FFFF, and with EscapedAs::json their escapes ("\u0000", "\b", "\f"). A
// surrogate escape is not one: JSON that leaves a pair alone is malformed, which its reader
// refuses. Stops once they are tooMany(), which the caller refuses.
TextCuts forbiddenCharacterCuts(std::string_view utf8, EscapedAs escapes = EscapedAs::nothing);
std::string withoutCuts(std::string_view utf8, const TextCuts& cuts);
// The first cut of JSON text that stands outside its strings, in a key, right after a backslash or
// among the digits of a "\u" escape, where leaving it out would read the JSON other than written (a
// key "ti\u0000tle" as "title"); none when all are in values.
std::optional<TextCut> cutOutsideJsonValues(std::string_view json, const TextCuts& cuts);
// Where a position of the text without the cuts stood in the text with them.
qsizetype positionBeforeCuts(const TextCuts& cuts, qsizetype position);

}  // namespace tarnwell
