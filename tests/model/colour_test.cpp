#include "app/model/colour.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

struct ColourCase {
    const char16_t* text;
    std::optional<quint32> argb;
};

class ColourFromText : public testing::TestWithParam<ColourCase> {};

TEST_P(ColourFromText, ReadsAsTheRulesSay) {
    EXPECT_EQ(colourFromText(QStringView(GetParam().text)), GetParam().argb)
        << QString::fromUtf16(GetParam().text).toStdString();
}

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

TEST(ColourToText, WritesHashAndSixUpperCaseDigitsWithoutAlpha) {
    EXPECT_EQ(colourToText(0x80ff8a0bu), QStringLiteral("#FF8A0B"));
    EXPECT_EQ(colourToText(0xFF000001u), QStringLiteral("#000001"));
    EXPECT_EQ(colourFromText(colourToText(0xFF12ABCDu)), 0xFF12ABCDu);
}

}  // namespace
}  // namespace tarnwell
