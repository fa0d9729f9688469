/*
 * Checks how colours are read from text into 32-bit numbers with alpha in the top byte, how they
 * are written back, and how text is converted to and from the file order with alpha last. The
 * palette test chains these steps: file text is reordered, read as a number, and turned back into
 * the same file text. Text that is no colour reads as no value, while the reordering functions
 * hand it back unchanged.
 */
#include "app/model/colour.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// No value in argb means the text must be refused. That is different from 0, which is a valid
// colour.
struct ColourCase {
    const char16_t* text;
    std::optional<quint32> argb;
};

class ColourFromText : public testing::TestWithParam<ColourCase> {};

TEST_P(ColourFromText, ReadsAsTheRulesSay) {
    // Comparing optionals keeps these two apart: an empty result does not equal 0x00000000.
    EXPECT_EQ(colourFromText(QStringView(GetParam().text)), GetParam().argb)
        << QString::fromUtf16(GetParam().text).toStdString();
}

// What counts is the number of digits once each "#" is removed: six give an opaque colour, eight
// carry their own alpha. "##FF#8000" leaves FF8000 and is accepted. "#GG8000" and "-FF800" also
// leave six characters, so length alone is not enough and every character must be a hexadecimal
// digit.
INSTANTIATE_TEST_SUITE_P(
    Forms, ColourFromText,
    testing::Values(ColourCase{u"#FF8000", 0xFFFF8000u},       // the editor's form: opaque
                    ColourCase{u"ff8000", 0xFFFF8000u},        // no "#", lower case
                    ColourCase{u"#80FF8000", 0x80FF8000u},     // alpha first
                    ColourCase{u"#00000000", 0x00000000u},     // fully transparent black is still a colour
                    ColourCase{u"##FF#8000", 0xFFFF8000u},     // every "#" is ignored
                    ColourCase{u"#FFF", std::nullopt},         // short forms are no colour
                    ColourCase{u"#FF80001", std::nullopt},     // seven digits
                    ColourCase{u"#FF800000FF", std::nullopt},  // ten digits
                    ColourCase{u"#GG8000", std::nullopt},      // not hexadecimal
                    ColourCase{u" #FF8000", std::nullopt},     // blanks are not ignored
                    ColourCase{u"-FF800", std::nullopt},       // a sign is not a digit
                    ColourCase{u"red", std::nullopt}, ColourCase{u"", std::nullopt}, ColourCase{u"#", std::nullopt}));

// Freeplane's default branch palette, as its files write it: red, green, blue, then alpha.
TEST(ColourFileOrder, PaletteEntriesReadAsOpaqueColoursInTheirOwnOrder) {
    const struct {
        const char* file;
        quint32 argb;
    } palette[] = {{"#ff0000ff", 0xFFFF0000u}, {"#0000ffff", 0xFF0000FFu}, {"#00ff00ff", 0xFF00FF00u},
                   {"#ff00ffff", 0xFFFF00FFu}, {"#00ffffff", 0xFF00FFFFu}, {"#7c0000ff", 0xFF7C0000u},
                   {"#00007cff", 0xFF00007Cu}, {"#007c00ff", 0xFF007C00u}, {"#7c007cff", 0xFF7C007Cu},
                   {"#007c7cff", 0xFF007C7Cu}, {"#7c7c00ff", 0xFF7C7C00u}};
    for (const auto& entry : palette) {
        const QString file = QString::fromLatin1(entry.file);
        // "#7c0000ff" becomes "#ff7c0000" and reads as 0xFF7C0000. Read without this step, 7c
        // would be taken for alpha and the colour would be blue. The way back must also keep the
        // lower-case letters.
        const QString stored = colourTextFromFileOrder(file);
        EXPECT_EQ(colourFromText(stored), entry.argb) << entry.file;
        EXPECT_EQ(colourTextToFileOrder(stored), file) << entry.file;
    }
    // Four different bytes show where each one goes, which the palette with its many equal bytes
    // cannot.
    EXPECT_EQ(colourTextFromFileOrder(QStringLiteral("#11223380")), QStringLiteral("#80112233"));
    // Blanks around the text are trimmed here, although colourFromText refuses them.
    EXPECT_EQ(colourTextFromFileOrder(QStringLiteral(" #11223380 ")), QStringLiteral("#80112233"));
    EXPECT_EQ(colourTextToFileOrder(QStringLiteral("#80112233")), QStringLiteral("#11223380"));
}

TEST(ColourFileOrder, TextsThatAreNoEightDigitColourStayAsTheyAre) {
    // Only one "#" followed by eight hexadecimal digits is reordered. "##ff0000f" and "#gg0000ff"
    // have the right length of nine and still fail on their characters.
    for (const char* text : {"#ff0000", "ff0000ff", "#ff0000f", "#ff0000fff", "#gg0000ff", "##ff0000f", "red", ""}) {
        const QString given = QString::fromLatin1(text);
        EXPECT_EQ(colourTextFromFileOrder(given), given) << text;
        EXPECT_EQ(colourTextToFileOrder(given), given) << text;
    }
}

// Alpha is dropped: 0x80ff8a0b gives "#FF8A0B", which would read back as opaque. The round trip in
// the last line therefore holds only because its alpha is FF. Leading zeros must stay, or
// "#000001" would be too short to read.
TEST(ColourToText, WritesHashAndSixUpperCaseDigitsWithoutAlpha) {
    EXPECT_EQ(colourToText(0x80ff8a0bu), QStringLiteral("#FF8A0B"));
    EXPECT_EQ(colourToText(0xFF000001u), QStringLiteral("#000001"));
    EXPECT_EQ(colourFromText(colourToText(0xFF12ABCDu)), 0xFF12ABCDu);
}

}  // namespace
}  // namespace tarnwell
