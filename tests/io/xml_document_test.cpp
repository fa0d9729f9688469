/*
 * Feeds byte strings to the XML functions and checks what comes back: the parsed document, the
 * text or bytes made from it, or the message and byte offset of a FormatException. Most inputs go
 * through parseXmlUtf8, and the lookup, text and serialising calls then work on the XmlDocument it
 * returns. The larger groups are tables of cases run by one parameterised body, while tests that
 * need computed offsets or nested loops build their inputs themselves. The tests change no shared
 * state, so they can run in any order.
 */
#include "app/io/xml_document.h"

#include "app/core/errors.h"
#include "app/core/map_file_characters.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwell {
namespace {

// Puts `inner` inside the innermost of `depth` elements: nested(2, "x") is "<e><e>x</e></e>". An
// element passed as `inner` adds a level of its own, so nested(1024, "<e/>") is 1025 deep.
QByteArray nested(int depth, const QByteArray& inner = {}) {
    return QByteArray("<e>").repeated(depth) + inner + QByteArray("</e>").repeated(depth);
}

// A map of more than a mebibyte around `inner`, large enough that its bytes are checked beside
// the parse instead of before it.
QByteArray large(const QByteArray& inner, const QByteArray& before = {}) {
    // The filler element is 21 bytes, so 60000 of them make 1,260,000 bytes against the 1,048,576
    // of a mebibyte; a shorter filler or a lower count could drop below that size. `before` lands
    // ahead of the root, which is where a DOCTYPE has to stand. The closing tag is added whatever
    // `inner` holds, so an element left open in it meets "</map>".
    return before + "<map>" + QByteArray("<node TEXT=\"filler\"/>").repeated(60000) + inner + "</map>";
}

// One input that has to be refused. `name` becomes the last part of the test's name, so within a
// table it must be unique and hold only letters, digits and underscores. `messagePart` is matched
// as a substring, which leaves the rest of the message free to change.
struct RefusedCase {
    const char* name;
    QByteArray bytes;
    QString messagePart;
};

class RefusedXml : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedXml, FailsWithAFormatErrorNamingTheFault) {
    try {
        parseXmlUtf8(GetParam().bytes);
        // FAIL records the failure and returns from the test, so an input that parses by mistake
        // never reaches the second half.
        FAIL() << "parsed";
    } catch (const FormatException& e) {
        EXPECT_TRUE(e.message().contains(GetParam().messagePart)) << e.message().toStdString();
    }
    // tryParseXml takes text, so it can be given only those cases whose bytes survive the trip
    // through QString. The byte E9 in "latin1", for instance, turns into U+FFFD, which encodes as
    // EF BF BD, and the comparison then skips the call. For the others the refusal shows as an
    // empty result, without an exception.
    const QString text = QString::fromUtf8(GetParam().bytes);
    if (text.toUtf8() == GetParam().bytes) {
        EXPECT_FALSE(tryParseXml(text).has_value());
    }
}

// Expanded in full, lol3 would be ten times ten copies of "lol", 300 characters. The case expects
// the message to name the DOCTYPE, so the refusal has to come from the declaration itself and not
// from any limit on expansion.
const QByteArray kBillionLaughs =
    "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
    "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><lolz>&lol3;</lolz>";

// Some literals are split right after "\x01" because a hex escape takes in every hex digit that
// follows: "\x01de" would be one escape, not a control followed by "de". The UTF-16 bytes hold
// NULs, so they carry an explicit length of 10; without it the array would end at the first NUL.
// The depth cases sit just past the limit, with 1024 levels allowed and 1025 refused, and the
// lambda at the end turns each `name` into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Xml, RefusedXml,
    testing::Values(
        RefusedCase{"two_roots", "<a/><b/>", "more than one root"},
        RefusedCase{"text_after_root", "<a/>tail", "outside its root"},
        RefusedCase{"text_before_root", "head<a/>", "outside its root"},
        RefusedCase{"no_root", "<!-- only a comment -->", "no root"},
        RefusedCase{"empty", "", "no root"},
        RefusedCase{"billion_laughs", kBillionLaughs, "DOCTYPE"},
        RefusedCase{"plain_doctype", "<!DOCTYPE map><map/>", "DOCTYPE"},
        RefusedCase{"undeclared_entity_in_text", "<a>&nbsp;</a>", "undeclared entity"},
        RefusedCase{"undeclared_entity_in_attribute", "<a b=\"x&copy;\"/>", "undeclared entity"},
        RefusedCase{"bare_ampersand", "<a>fish & chips</a>", "undeclared entity"},
        RefusedCase{"unclosed", "<a><b></a>", "Malformed XML"},
        RefusedCase{"lone_lt_after_a_blank_at_the_end", "<a/> <", "Malformed XML"},
        RefusedCase{"lone_lt_after_a_line_end_at_the_end_of_a_map", "<map><node TEXT=\"x\"/></map>\n<", "Malformed XML"},
        // A character left out does not let what was around it through, nor make other markup of it.
        RefusedCase{"doctype_split_by_a_control", "<\x01!DOCTYPE map><map/>", "markup"},
        RefusedCase{"control_in_a_tag_name", "<no\x01" "de>x</node>", "markup"},
        RefusedCase{"control_in_an_end_tag", "<a>x</a\x01>", "markup"},
        RefusedCase{"control_in_an_attribute_name", "<a b\x01=\"1\"/>", "markup"},
        RefusedCase{"control_between_attributes", "<a b=\"1\"\x01" "c=\"2\"/>", "markup"},
        RefusedCase{"control_in_a_processing_instruction", "<?xml version=\"1.0\"\x01?><a/>", "markup"},
        RefusedCase{"control_ending_a_comment_early", "<a><!--x-\x01->y--></a>", "markup"},
        RefusedCase{"control_ending_a_cdata_section_early", "<a><![CDATA[x]\x01]>y]]></a>", "markup"},
        RefusedCase{"control_in_a_character_reference", "<a>x&#\x01x0;y</a>", "undeclared entity"},
        RefusedCase{"control_in_an_entity_reference", "<a>&\x01" "amp;</a>", "undeclared entity"},
        RefusedCase{"large_control_in_a_tag_name", large("<no\x01" "de/>"), "markup"},
        RefusedCase{"unclosed_after_a_reference_to_nul", "<a>&#0;<b></a>", "Malformed XML"},
        // The second mark is text before the root, which pugixml skipped as a mark.
        RefusedCase{"two_byte_order_marks", "\xEF\xBB\xBF\xEF\xBB\xBF<a/>", "outside its root"},
        RefusedCase{"latin1", "<a>caf\xE9</a>", "UTF-8"},
        RefusedCase{"utf16", QByteArray("\xFF\xFE<\0a\0/\0>\0", 10), "UTF-8"},
        RefusedCase{"overlong_slash", "<a>\xC0\xAF</a>", "UTF-8"},
        RefusedCase{"encoded_surrogate", "<a>\xED\xA0\x80</a>", "UTF-8"},
        RefusedCase{"truncated_sequence_at_end", "<a/>\xE2\x82", "UTF-8"},
        RefusedCase{"elements_1025_deep", nested(1025), "1024"},
        RefusedCase{"empty_element_1025_deep", nested(1024, "<e/>"), "1024"},
        // A "/>" inside a value ends no tag.
        RefusedCase{"single_quoted_values_1025_deep",
                    QByteArray("<e b='/>'>").repeated(1025) + QByteArray("</e>").repeated(1025), "1024"},
        RefusedCase{"double_quoted_values_1025_deep",
                    QByteArray("<e b=\"/>\">").repeated(1025) + QByteArray("</e>").repeated(1025), "1024"},
        RefusedCase{"undeclared_entity_in_a_long_attribute",
                    "<map><node TEXT=\"a value long enough &nbsp; to span blocks\" ID=\"x\"/></map>",
                    "undeclared entity"},
        RefusedCase{"deep_markup_in_text", "<map><node>" + nested(100000, "x") + "</node></map>", "1024"},
        // In a large file each fault is named as in a small one, and a fault of the bytes before
        // the markup's fault, both before the parse's.
        RefusedCase{"large_unclosed", large("<a>"), "Malformed XML"},
        RefusedCase{"large_latin1_unclosed", large("<a>caf\xE9"), "UTF-8"},
        RefusedCase{"large_latin1_and_doctype", large("\xC0\xAF", "<!DOCTYPE map>"), "UTF-8"},
        RefusedCase{"large_doctype_unclosed", large("<a>", "<!DOCTYPE map>"), "DOCTYPE"},
        RefusedCase{"large_undeclared_entity_unclosed", large("<a>&nbsp;"), "undeclared entity"},
        RefusedCase{"large_two_roots", large("") + "<b/>", "more than one root"},
        RefusedCase{"large_elements_1025_deep", large(nested(1025)), "1024"}),
    [](const auto& info) { return std::string(info.param.name); });

// One input that parses although some of its characters are dropped. `text` and `attribute` are
// what remains, the attribute being the one called "b", and `leftOut` is how many characters went.
// A reference counts as one however long it is written, so "&#99999999999999999999;" adds 1.
struct LeftOutCase {
    const char* name;
    QByteArray bytes;
    QString text;
    QString attribute;
    qsizetype leftOut;
};

// The tables are instantiated under the prefix "Xml", so this suite runs as
// "Xml/LeftOutCharacters" and stays apart from the plain tests of the same name below. GoogleTest
// requires one fixture class per suite name, and an empty prefix would make the two collide.
class LeftOutCharacters : public testing::TestWithParam<LeftOutCase> {};

// pugixml cut a text at "&#0;" and read the other references as U+FFFD or as controls; the
// program once refused the whole file for them.
TEST_P(LeftOutCharacters, EachIsLeftOutOfItsTextAndTheRestIsKept) {
    const XmlDocument document = parseXmlUtf8(GetParam().bytes);
    // Looks at the root's last child when that is an element, and otherwise at the root. The large
    // file needs this: its case is about the final "node", not the map around it. In the small
    // cases the last child is text or CDATA, so the root itself is examined.
    const pugi::xml_node element = document.root().last_child().type() == pugi::node_element
                                       ? document.root().last_child()
                                       : document.root();
    EXPECT_EQ(textContent(element), GetParam().text);
    // An absent attribute reads as an empty string here, so cases without a "b" just leave
    // `attribute` empty.
    EXPECT_EQ(attributeText(element, "b").value_or(QString()), GetParam().attribute);
    EXPECT_EQ(document.leftOutCharacters(), GetParam().leftOut);
}

// Inputs with raw NULs give their length, 16 and 10 bytes, so that the NULs are part of the array.
// Inside a CDATA section "&#0;" is plain text and stays, so that case counts only the two raw
// controls, 02 in the comment and 03 in the section. The cases with a control just before "-->" or
// "]]>" show that dropping it there does not move the end of the comment or section.
INSTANTIATE_TEST_SUITE_P(
    Xml, LeftOutCharacters,
    testing::Values(
        LeftOutCase{"reference_to_nul", "<a>before&#0;after</a>", "beforeafter", "", 1},
        LeftOutCase{"reference_to_nul_at_the_end_of_an_attribute", "<a b=\"before&#x0;\">t</a>", "t", "before", 1},
        LeftOutCase{"references_to_controls", "<a b=\"&#x1B;x&#1;\">&#8;y&#31;</a>", "y", "x", 4},
        LeftOutCase{"reference_to_surrogate", "<a>x&#xD800;&#xDFFF;y</a>", "xy", "", 2},
        LeftOutCase{"reference_past_unicode", "<a>&#x110000;x</a>", "x", "", 1},
        LeftOutCase{"reference_of_many_digits", "<a>x&#99999999999999999999;</a>", "x", "", 1},
        LeftOutCase{"references_to_fffe_and_ffff", "<a>&#65534;x&#xFFFF;</a>", "x", "", 2},
        LeftOutCase{"raw_control", "<a>x\x01y</a>", "xy", "", 1},
        LeftOutCase{"raw_nul_in_attribute", QByteArray("<a b=\"x\0y\">t</a>", 16), "t", "xy", 1},
        LeftOutCase{"raw_fffe_and_ffff", "<a>\xEF\xBF\xBEx\xEF\xBF\xBF</a>", "x", "", 2},
        LeftOutCase{"raw_control_in_a_long_text", "<a>" + QByteArray(40, 'x') + "\x0B" + QByteArray(40, 'x') + "</a>",
                    QString(80, u'x'), "", 1},
        LeftOutCase{"in_a_comment_and_a_cdata_section", "<a><!-- \x02 --><![CDATA[&#0;\x03]]></a>", "&#0;", "", 2},
        LeftOutCase{"before_the_ends_of_a_comment_and_a_cdata_section", "<a><!--x-\x01--><![CDATA[]]\x02]]>y</a>",
                    "]]y", "", 2},
        LeftOutCase{"padding_after_the_root", QByteArray("<a>x</a>\0\0", 10), "x", "", 2},
        // Checked beside the parse, the large file is parsed again without them.
        LeftOutCase{"in_a_large_file", large("<node b=\"v&#0;\">x\x01y</node>"), "xy", "v", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LeftOutCharacters, AFaultAfterThemIsNamedAtItsByteOfTheFile) {
    // The mark takes 3 bytes, "<a>" 3, the first control 1, "&#0;" 4 and the second control 1, so
    // "&nbsp;" stands at byte 12. An offset counted after the mark and the dropped characters were
    // removed would be 3.
    const QByteArray bytes = "\xEF\xBB\xBF<a>\x01&#0;\x02&nbsp;</a>";
    try {
        parseXmlUtf8(bytes);
        FAIL() << "parsed";
    } catch (const FormatException& e) {
        EXPECT_TRUE(e.message().contains("undeclared entity")) << e.message().toStdString();
        EXPECT_EQ(e.offset(), bytes.indexOf("&nbsp;"));
    }
    // One in the markup is named where it stands, those before it counted.
    const QByteArray inTag = "\xEF\xBB\xBF<a>\x01&#0;</a\x02>";
    try {
        parseXmlUtf8(inTag);
        FAIL() << "parsed";
    } catch (const FormatException& e) {
        EXPECT_EQ(e.offset(), inTag.indexOf('\x02'));
    }
    // The parser's own fault, past both: where "</a>" stands, as in the file without them.
    const QByteArray unclosed = "<a>&#0;\x01<b></a>";
    // Stays at -1 if the plain document parses without a fault, and the assertion below then stops
    // the test before the value is used.
    qsizetype plainOffset = -1;
    try {
        parseXmlUtf8("<a><b></a>");
    } catch (const FormatException& e) {
        plainOffset = e.offset();
    }
    ASSERT_GE(plainOffset, 6);
    try {
        parseXmlUtf8(unclosed);
        FAIL() << "parsed";
    } catch (const FormatException& e) {
        // "&#0;" is 4 bytes and the raw control is 1, so the same fault lies 5 bytes further on in
        // this file. Comparing with the plain document's offset avoids fixing the exact byte at
        // which the parser reports a mismatched end tag.
        EXPECT_EQ(e.offset(), plainOffset + 5);
    }
}

// A cut for each character, a file made of them took sixteen times its size, and one of them
// between letters eight times: past a bound the file is refused, before its cuts can grow.
TEST(LeftOutCharacters, MoreThanTheBoundRefuseTheFile) {
    // Converted once to Qt's signed size type, which the array sizes and offsets below are
    // computed in.
    const qsizetype bound = qsizetype(kMaxLeftOutCharacters);
    // Where the one past the bound stands.
    const struct {
        const char* name;
        QByteArray text;
        bool refused;
        // Counted from the start of the file, so each value begins with the 3 bytes of "<a>" and
        // adds the width of one unit times the units before the refused one: 1 for a bare control,
        // 2 for a control and a letter, 5 for "&#0;y". The mixed case needs an even bound to come
        // to one too many. With a bound of 10 it has 6 controls and 5 references, and the eleventh
        // character is at 3 + 12 + 20 = 35. The accepted case never compares its -1.
        qsizetype at;
    } cases[] = {
        {"side_by_side_to_the_bound", QByteArray(bound, '\x01'), false, -1},
        {"side_by_side_past_the_bound", QByteArray(bound + 1, '\x01'), true, 3 + bound},
        {"between_letters_past_the_bound", QByteArray("\x01y").repeated(bound + 1), true, 3 + 2 * bound},
        {"referred_between_letters_past_the_bound", QByteArray("&#0;y").repeated(bound + 1), true, 3 + 5 * bound},
        {"written_and_referred_past_the_bound",
         QByteArray("\x01y").repeated(bound / 2 + 1) + QByteArray("&#0;y").repeated(bound / 2), true,
         3 + 2 * (bound / 2 + 1) + 5 * (bound / 2 - 1)},
    };
    for (const auto& c : cases) {
        const QByteArray bytes = "<a>" + c.text + "x</a>";
        try {
            const XmlDocument document = parseXmlUtf8(bytes);
            EXPECT_FALSE(c.refused) << c.name;
            // Exactly the bound is still accepted, so the limit is inclusive and the count must
            // reach it in full.
            EXPECT_EQ(document.leftOutCharacters(), bound) << c.name;
        } catch (const FormatException& e) {
            EXPECT_TRUE(c.refused) << c.name;
            EXPECT_TRUE(e.message().contains("more than")) << c.name << ": " << e.message().toStdString();
            EXPECT_EQ(e.offset(), c.at) << c.name;
        }
    }
}

// The log named no byte for a fault of the bytes or of the nesting, and the reference's "&" for a
// character that cut a reference short.
TEST(XmlFaults, AreNamedAtTheirByteOfTheFile) {
    // Kept in a variable because its expected offset is searched for in the same bytes. The
    // surrounding "map" already takes one level, so the 1024th "<e>" is the one too deep, 1023
    // tags of 3 bytes after the first; without a map around it, it is the 1025th.
    const QByteArray deepInLarge = large(nested(1025));
    const struct {
        const char* name;
        QByteArray bytes;
        qsizetype at;
    } cases[] = {
        {"latin1", "<a>caf\xE9</a>", 6},
        {"overlong_after_a_mark", "\xEF\xBB\xBF<a>\xC0\xAF</a>", 6},
        {"elements_1025_deep", nested(1025), 3 * 1024},
        {"elements_1025_deep_in_a_large_file", deepInLarge, deepInLarge.indexOf("<e>") + 3 * 1023},
        {"control_in_a_character_reference", "<a>x&#\x01x0;y</a>", 6},
    };
    for (const auto& c : cases) {
        try {
            parseXmlUtf8(c.bytes);
            // Unlike FAIL, this does not return, so the remaining cases still run.
            ADD_FAILURE() << c.name << " parsed";
        } catch (const FormatException& e) {
            EXPECT_EQ(e.offset(), c.at) << c.name << ": " << e.message().toStdString();
        }
    }
}

// One input that parses. `rootName` is the name as written, prefix included, and `text` is the
// text of the whole tree under the root.
struct AcceptedCase {
    const char* name;
    QByteArray bytes;
    QString rootName;
    QString text;
};

class AcceptedXml : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedXml, GivesTheRootAndItsText) {
    const XmlDocument document = parseXmlUtf8(GetParam().bytes);
    EXPECT_EQ(qStringOf(document.root().name()), GetParam().rootName);
    EXPECT_EQ(textContent(document.root()), GetParam().text);
}

// The accepted side of the limits refused above. The sibling case puts 8000 closed elements before
// 1023 nested ones inside "r": if even one sibling left the depth a level too high, the innermost
// element would count as 1025 and be refused. The case starting with FEFF shows that only the mark
// at the start of the file is dropped, while one inside the text is kept as a character.
INSTANTIATE_TEST_SUITE_P(
    Xml, AcceptedXml,
    testing::Values(
        AcceptedCase{"byte_order_mark", "\xEF\xBB\xBF<map>x</map>", "map", "x"},
        AcceptedCase{"declaration_comments_and_blank_around",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a -->\n<map>x</map>\n<!-- b -->\n", "map", "x"},
        AcceptedCase{"predefined_and_character_references", "<a>&lt;&amp;&gt;&quot;&apos;&#233;&#x20AC;</a>", "a",
                     QString::fromUtf8("<&>\"'\xC3\xA9\xE2\x82\xAC")},
        AcceptedCase{"references_at_the_edges_of_what_xml_allows",
                     "<a>&#9;&#xA;&#13;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#1114111;</a>", "a",
                     QString::fromUcs4(U"\t\n\r \uD7FF\uE000\uFFFD\U00010000\U0010FFFF")},
        AcceptedCase{"blank_only_text_between_elements", "<a>x<b> </b>\t<c/>\ny</a>", "a", "x \t\ny"},
        AcceptedCase{"text_starting_with_feff_after_the_files_own_mark",
                     "\xEF\xBB\xBF<a>\xEF\xBB\xBFx</a>", "a", QString(QChar(0xFEFF)) + u'x'},
        AcceptedCase{"ampersands_where_markup_is_not_read",
                     "<a t=\"1 > 0\"><!-- &nbsp; --><?pi & ?><![CDATA[&x; <b>]]></a>", "a", "&x; <b>"},
        AcceptedCase{"elements_1024_deep", nested(1024, "deep"), "e", "deep"},
        // Empty elements, and '/' or '>' in values, leave the depth where it was.
        AcceptedCase{"elements_1024_deep_after_many_siblings",
                     "<r>" + QByteArray("<s a=\"/\"/><s b='>'></s><s c=\"x/\"></s><s/>").repeated(2000) +
                         nested(1023, "deep") + "</r>",
                     "r", "deep"},
        AcceptedCase{"prefixed_root", "<xmap:content xmlns:xmap=\"urn:x\">t</xmap:content>", "xmap:content", "t"},
        AcceptedCase{"large_with_references", large("<a>&lt;&#233;</a>"), "map", QString::fromUtf8("<\xC3\xA9")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlDecoding, DropsTheByteOrderMarkAndRefusesMalformedBytes) {
    EXPECT_EQ(decodeUtf8Strict("\xEF\xBB\xBF\xC3\xA9"), QString::fromUtf8("\xC3\xA9"));
    EXPECT_THROW(decodeUtf8Strict("ok\xFF"), FormatException);
}

// Whether the check takes the bytes without a FormatException.
template <typename Check>
bool accepts(Check check, const QByteArray& bytes) {
    try {
        // Any result is discarded, since only acceptance is compared. An exception of another type
        // is not caught and fails the calling test.
        check(bytes);
        return true;
    } catch (const FormatException&) {
        return false;
    }
}

// The check that parsing runs takes exactly what the decoder takes, also past runs of ASCII
// long enough for its block-at-a-time scans.
TEST(XmlDecoding, TheCheckWithoutDecodingAgreesWithTheDecoder) {
    // No expected verdict is stored, because the test asks only that both functions agree. The
    // list mixes well-formed sequences with overlong forms, an encoded surrogate, values past
    // U+10FFFF, stray continuation bytes and sequences cut short.
    const std::vector<QByteArray> tails{"",
                                        "\xC3\xA9",
                                        "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80",
                                        "\xF4\x8F\xBF\xBF",
                                        "\xEF\xBF\xBF",
                                        "\xEF\xBB\xBF",
                                        QByteArray(1, '\0'),
                                        "\xC0\xAF",
                                        "\xC1\xBF",
                                        "\xE0\x9F\xBF",
                                        "\xED\xA0\x80",
                                        "\xF0\x8F\xBF\xBF",
                                        "\xF4\x90\x80\x80",
                                        "\xF5\x80\x80\x80",
                                        "\x80",
                                        "\xC3",
                                        "\xE2\x82",
                                        "\xF0\x9F\x98",
                                        "\xC3\x28",
                                        "\xE2\x28\xAC",
                                        "\xFF"};
    for (const QByteArray& prefix :
         {QByteArray(), QByteArray("<map version=\"x\">"), QByteArray(9, 'a'), QByteArray(27, 'a')})
        for (const QByteArray& tail : tails)
            for (const QByteArray& after : {QByteArray(), QByteArray("z"), QByteArray(8, 'b')}) {
                // The prefixes of 0, 17, 9 and 27 bytes shift where the tail begins, and the bytes
                // after it decide whether a cut sequence such as E2 82 meets the end of the input
                // or an ordinary letter. Together they give 4 x 22 x 3 = 264 inputs.
                const QByteArray bytes = prefix + tail + after;
                EXPECT_EQ(accepts(checkUtf8Strict, bytes), accepts(decodeUtf8Strict, bytes))
                    << bytes.toHex(' ').toStdString();
            }
}

// Local names for the first child; full names as written for child lists and attributes.
TEST(XmlLookup, FirstChildUsesLocalNamesWhileListsAndAttributesUseFullNames) {
    const XmlDocument document = parseXmlUtf8(
        "<r xmlns:x=\"urn:x\"><x:node ID=\"p\"/>text<node ID=\"a\" x:ID=\"b\" TYPE=\"N\"/><node ID=\"c\" TYPE=\"M\"/>"
        "<other/></r>");
    const pugi::xml_node r = document.root();

    // The first match is "x:node", since its local name is "node" and it comes before the
    // unprefixed ones.
    EXPECT_STREQ(firstChildElement(r, "node").name(), "x:node");
    // The attribute condition passes over "x:node", which has no TYPE, and the node whose TYPE is
    // "N", and reaches the third.
    EXPECT_EQ(attributeText(firstChildElement(r, "node", {{"TYPE", "M"}}), "ID"), QStringLiteral("c"));
    EXPECT_FALSE(firstChildElement(r, "node", {{"TYPE", "Z"}}));
    // The name asked for is compared with local names, so one that carries a prefix matches
    // nothing.
    EXPECT_FALSE(firstChildElement(r, "x:node"));

    const auto plain = childElementsNamed(r, "node");
    // Must be an assertion, because the lines below index into the list.
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(attributeText(plain[0], "ID"), QStringLiteral("a"));
    EXPECT_EQ(childElementsNamed(r, "x:node").size(), 1u);
    // The star takes the elements under any name, prefixed or not, and skips the text between
    // them.
    EXPECT_EQ(childElementsNamed(r, "*").size(), 4u);

    EXPECT_EQ(attributeText(plain[0], "x:ID"), QStringLiteral("b"));
    // For an attribute the star gives the first one in the order written, here ID="a". The next
    // check shows that names are matched with their case.
    EXPECT_EQ(attributeText(plain[0], "*"), QStringLiteral("a"));
    EXPECT_EQ(attributeText(plain[0], "id"), std::nullopt);
}

TEST(XmlLookup, DescendantsAndTextFollowDocumentOrderBelowTheNode) {
    const XmlDocument document =
        parseXmlUtf8("<p>a<p>b<q/><p>c</p></p><![CDATA[d]]><s><p>e</p></s></p>");
    // The search goes on inside a match, so the "p" holding "c" is found as well as the one around
    // it. The starting node is left out although it is a "p" too, which is also why the search
    // from found[1] below comes back empty.
    const auto found = descendantElementsNamed(document.root(), "p");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(textContent(found[0]), QStringLiteral("bc"));
    EXPECT_EQ(textContent(found[1]), QStringLiteral("c"));
    EXPECT_EQ(textContent(found[2]), QStringLiteral("e"));
    EXPECT_EQ(textContent(document.root()), QStringLiteral("abcde"));
    EXPECT_TRUE(descendantElementsNamed(found[1], "p").empty());

    // A line break element adds nothing to the text, whether it is empty, prefixed or written with
    // an end tag.
    const XmlDocument lines = parseXmlUtf8("<p xmlns:h=\"urn:h\">one<br/>two<h:br></h:br>three<brx/>four</p>");
    EXPECT_EQ(textContent(lines.root()), QStringLiteral("onetwothreefour"));
}

// `written` is the exact output expected, which may differ from the input in form: "<br />"
// becomes "<br/>".
struct SerializeCase {
    const char* name;
    QByteArray input;
    std::string written;
};

class XmlSerialization : public testing::TestWithParam<SerializeCase> {};

TEST_P(XmlSerialization, WritesWithoutAddedSpaceAndReadsBack) {
    const XmlDocument document = parseXmlUtf8(GetParam().input);
    const std::string written = serializeXml(document.root());
    EXPECT_EQ(written, GetParam().written);
    // Parsing the output and writing it again must give the same bytes. This catches an escape
    // that is missing or applied twice, which would change the value on the way back in.
    EXPECT_EQ(serializeXml(parseXmlUtf8(QByteArray::fromStdString(written)).root()), written);
}

// Text and attribute values are escaped differently. Text escapes ">" and leaves quotes alone,
// while a value escapes the double quote and leaves ">" and the apostrophe. Line breaks and tabs
// in a value are written as references because a literal one is read back as a blank, as the
// fourth case shows.
INSTANTIATE_TEST_SUITE_P(
    Xml, XmlSerialization,
    testing::Values(
        SerializeCase{"nested_with_empty_elements", "<html><body><p>one<br />two</p><p/></body></html>",
                      "<html><body><p>one<br/>two</p><p/></body></html>"},
        SerializeCase{"text_escapes", "<a>&lt;b&gt; &amp; &quot;q&quot;</a>", "<a>&lt;b&gt; &amp; \"q\"</a>"},
        SerializeCase{"attribute_line_breaks_and_quotes", "<a v=\"x&#10;y&#9;&#13;&quot;&amp;&lt;&gt;'\"/>",
                      "<a v=\"x&#10;y&#9;&#13;&quot;&amp;&lt;>'\"/>"},
        SerializeCase{"literal_line_break_in_attribute_is_a_blank", "<a v=\"x\ny\"/>", "<a v=\"x y\"/>"},
        SerializeCase{"cdata_written_as_text", "<a><![CDATA[1 < 2 & 3]]></a>", "<a>1 &lt; 2 &amp; 3</a>"},
        SerializeCase{"blanks_between_elements_kept", "<p>a <b>b</b> <i>c</i>\n</p>", "<p>a <b>b</b> <i>c</i>\n</p>"}),
    [](const auto& info) { return std::string(info.param.name); });

// No parsed document holds them, but a document built in code may.
TEST(XmlSerialization, CharactersXmlCannotCarryAreLeftOut) {
    pugi::xml_document document;
    pugi::xml_node a = document.append_child("a");
    a.append_attribute("v") = "\x01x";
    // The literal is split before "b" and "c", which are hex digits and would otherwise be read as
    // part of the escape. The tab is a control that XML does allow, so it stays.
    a.append_child(pugi::node_pcdata).set_value("a\x01" "b\xEF\xBF\xBF" "c\xEF\xBF\xBE" "d\te");
    EXPECT_EQ(serializeXml(a), "<a v=\"x\">abcd\te</a>");
}

// The markup check looks at blocks of bytes: a reference, a quote or the end of a tag may fall at
// any place in a block, and each must be found there.
TEST(XmlMarkupCheck, FindsEachReferenceWhereverItFallsInTheText) {
    // Each padding moves the reference one byte further, so over 40 rounds it falls at every place
    // of any block up to 40 bytes long.
    for (int pad = 0; pad < 40; ++pad) {
        const QByteArray fill(pad, 'x');
        // In values in either quotes (one holding the other quote and a '>'), and in text after a
        // quote character, which opens no value there.
        for (const QByteArray& document : std::vector<QByteArray>{
                 "<a v=\"" + fill + "&bogus;\"/>", "<a v='" + fill + "&bogus;'/>", "<a w='\">" + fill + "&bogus;'/>",
                 "<a v=\"" + fill + "\">\"" + fill + "&bogus;</a>"}) {
            SCOPED_TRACE(document.toStdString());
            try {
                parseXmlUtf8(document);
                ADD_FAILURE() << "parsed";
            } catch (const FormatException& e) {
                // The only "&" in each document is the one that starts the unknown reference, so
                // the search gives the exact byte expected.
                EXPECT_EQ(e.offset(), document.indexOf('&'));
            }
            // The same document with a known entity must parse, which shows that the refusal came
            // from the entity's name and not from the quotes or the ">" around it. The copy is
            // needed because replace changes the array in place.
            EXPECT_NO_THROW(parseXmlUtf8(QByteArray(document).replace("&bogus;", "&amp;")));
        }
        EXPECT_NO_THROW(parseXmlUtf8(QByteArray("<a><!--" + fill + "&bogus;--></a>")));
    }
}

// Attribute values written from Qt text come out as the same bytes as from their UTF-8 form.
TEST(XmlSerialization, AttributeValuesFromQtTextMatchTheirUtf8Form) {
    // The values cover each escape, dropped controls and noncharacters, units on both sides of
    // 0x80, 0x100 and 0x8000, a surrogate pair and a lone surrogate. For the lone one, the
    // overload taking Qt text has to write the same bytes as toStdString puts in its place. The
    // last entry is a null string, which with no padding gives an empty value.
    const QString cases[] = {QStringLiteral("plain words"),
                             QStringLiteral("a&b<c>\"d'e"),
                             QStringLiteral("tab\tline\nreturn\r"),
                             QString::fromUtf8("\x01x\x1Fy\x7Fz \x20"),
                             QString::fromUtf8("only \x1F"),
                             QString::fromUtf8("caf\xC3\xA9 & \xE6\x97\xA5\xE6\x9C\xAC"),
                             QString::fromUtf8("ascii first, then \xF0\x9F\x98\x80"),
                             QStringLiteral("lone ") + QChar(0xD800) + QStringLiteral(" surrogate"),
                             QStringLiteral("non") + QChar(0xFFFE) + QChar(0xFFFF) + QStringLiteral("chars"),
                             QStringLiteral("past ") + QChar(0x100) + QChar(0x7FFF) + QChar(0x8000) + QChar(0xFF),
                             QString()};
    // Runs of plain units before and after, so that each unit falls at every place of a block.
    for (int pad = 0; pad < 20; ++pad) {
        for (const QString& core : cases) {
            const QString value = QString(pad, u'x') + core + QString(pad, u'y');
            std::string fromText = "k=\"";
            // The argument's type picks the overload: a QStringView here, a std::string below.
            // Only their agreement is checked, as the exact escapes are covered by the serialising
            // cases above.
            appendXmlAttributeValue(fromText, QStringView(value));
            std::string fromUtf8 = "k=\"";
            appendXmlAttributeValue(fromUtf8, value.toStdString());
            EXPECT_EQ(fromText, fromUtf8) << value.toStdString();
        }
    }
}

TEST(XmlSerialization, DeepDocumentsSerialiseWithoutRecursion) {
    // 1024 levels is the deepest a parsed document can be, and the output has to match the input
    // byte for byte.
    const XmlDocument document = parseXmlUtf8(nested(1024, "z"));
    EXPECT_EQ(serializeXml(document.root()), nested(1024, "z").toStdString());
}

}  // namespace
}  // namespace tarnwell
