/*
 * Runs the same JSON texts through parseJsonEvents and readJsonQuickly and checks that the quick
 * reader either gives the same events or returns false. Both readers drive an EventLog, which
 * turns each callback into a line of text, so two runs are compared as lists of strings. The
 * parser runs first and its log is the reference. One test walks a table of valid and malformed
 * texts, whole and then in small pieces; the other slides a special byte through a long string.
 */
#include "app/share/quick_json_reader.h"

#include "app/core/errors.h"
#include "app/core/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

// Every event as a line, reals by their bits so that -0.0 and 0.0 differ.
struct EventLog {
    std::vector<std::string> events;

    // Returns true because in this callback interface false asks the reader to stop, which would
    // cut the log short.
    bool note(std::string event) {
        events.push_back(std::move(event));
        return true;
    }
    bool null() { return note("null"); }
    bool boolean(bool value) { return note(value ? "true" : "false"); }
    // The prefix keeps signed and unsigned apart, so readers that agree on the value but not on
    // the callback still differ in the log.
    bool number_integer(OrderedJson::number_integer_t value) { return note("integer " + std::to_string(value)); }
    bool number_unsigned(OrderedJson::number_unsigned_t value) { return note("unsigned " + std::to_string(value)); }
    // Printing the double itself would round to six decimals and hide a wrong last bit. The
    // number's source text is left out of the comparison.
    bool number_float(OrderedJson::number_float_t value, const std::string&) {
        return note("real " + std::to_string(std::bit_cast<std::uint64_t>(value)));
    }
    bool string(std::string_view value) { return note("string " + std::string(value)); }
    bool binary(OrderedJson::binary_t&) { return note("binary"); }
    // The size hint is dropped, so a reader that knows the element count and one that does not log
    // the same line.
    bool start_object(std::size_t) { return note("{"); }
    bool end_object() { return note("}"); }
    bool start_array(std::size_t) { return note("["); }
    bool end_array() { return note("]"); }
    bool key(std::string_view key) { return note("key " + std::string(key)); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        // Throwing leaves the parse at once, so a refusal cannot pass for a log that merely ended
        // early.
        throw error;
    }
};

// The two flags are separate because a text can be valid and still be declined: the byte order
// mark row has both false. No row has both true.
struct Case {
    const char* name;
    std::string text;
    // Counts open arrays and objects: "[[[1]]]" passes at 3 and is refused at 2. With -1 there is
    // no limit.
    int maxDepth;
    bool quick;      // the quick reader vouches for the text
    bool malformed;  // parseJsonEvents refuses it
};

TEST(QuickJsonReaderTest, GivesTheParsersEventsOrLeavesTheTextToIt) {
    // Many rows pair the last accepted value with the first one past it. 18446744073709551615 is
    // the largest unsigned 64-bit integer, and one more must arrive as a real; the bytes f4 8f bf
    // bf encode U+10FFFF, and f4 90 80 80 is one beyond it.
    const std::vector<Case> cases{
        {"members, arrays, literals", R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"":{}})", 64, true, false},
        {"white space everywhere", " \t\r\n[ 1 , { \"k\" : [ ] } ]\n", 64, true, false},
        {"a scalar alone", R"("top")", 64, true, false},
        {"empty containers", "[[],{},[{}]]", 64, true, false},
        {"zero and minus zero", "[0,-0,0.0,-0.0]", 64, true, false},
        {"integer edges", "[18446744073709551615,-9223372036854775808,9223372036854775807]", 64, true, false},
        {"integers beyond 64 bits become reals", "[18446744073709551616,-9223372036854775809]", 64, true, false},
        {"reals and exponents", "[1.5,-2.25e3,1E+2,3e-2,0.1,123456789.123456789e-5]", 64, true, false},
        {"escapes", R"(["\"\\\/\b\f\n\r\t","\u0000","\u00e9\u20AC","\ud83d\ude00"])", 64, true, false},
        {"raw UTF-8 of every length", "[\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf\"]", 64,
         true, false},
        {"a later duplicate key", R"({"a":1,"a":2})", 64, true, false},
        {"nesting at the limit", "[[[1]]]", 3, true, false},
        {"no limit", "[[[[[[1]]]]]]", -1, true, false},
        {"a byte order mark", "\xef\xbb\xbf[1]", 64, false, false},
        {"nesting past the limit", "[[[1]]]", 2, false, true},
        {"nothing", "", 64, false, true},
        {"only white space", "  \n", 64, false, true},
        {"a trailing comma", "[1,]", 64, false, true},
        {"a trailing comma in an object", R"({"a":1,})", 64, false, true},
        {"a leading zero", "01", 64, false, true},
        {"a bare minus", "[-]", 64, false, true},
        {"no digit after the point", "1.", 64, false, true},
        {"no digit before the point", ".5", 64, false, true},
        {"no digit in the exponent", "1e+", 64, false, true},
        {"a real beyond a double", "1e400", 64, false, true},
        {"a cut literal", "[tru]", 64, false, true},
        {"a literal run on", "truex", 64, false, true},
        {"text after the value", "[1] x", 64, false, true},
        {"a missing comma", "[1 2]", 64, false, true},
        {"a missing colon", R"({"a" 1})", 64, false, true},
        {"a name that is no string", "{1:2}", 64, false, true},
        {"an unclosed string", "\"abc", 64, false, true},
        {"an unclosed array", "[1", 64, false, true},
        {"a control character", "\"a\x01\"", 64, false, true},
        {"an unknown escape", R"("\x")", 64, false, true},
        {"a short unicode escape", R"("\u12")", 64, false, true},
        {"a lone high surrogate", R"("\ud800")", 64, false, true},
        {"a lone low surrogate", R"("\udc00")", 64, false, true},
        {"a high surrogate before no low one", R"("\ud800\u0041")", 64, false, true},
        {"an overlong sequence", "\"\xc0\xaf\"", 64, false, true},
        {"an encoded surrogate", "\"\xed\xa0\x80\"", 64, false, true},
        {"beyond the last code point", "\"\xf4\x90\x80\x80\"", 64, false, true},
        {"a cut sequence", "\"\xe2\x82\"", 64, false, true},
        {"a continuation byte alone", "\"\x80\"", 64, false, true},
        {"UTF-8 outside a string", "[\xc3\xa9]", 64, false, true},
    };
    for (const Case& c : cases) {
        EventLog full;
        bool refused = false;
        try {
            parseJsonEvents(c.text, c.maxDepth, full);
        } catch (const FormatException&) {
            // Only this type counts as a refusal; any other exception escapes and fails the test.
            refused = true;
        }
        EXPECT_EQ(refused, c.malformed) << c.name;
        EventLog quick;
        EXPECT_EQ(readJsonQuickly(c.text, c.maxDepth, quick), c.quick) << c.name;
        // Events are compared only on success, as a reader that gives up may already have logged
        // some.
        if (c.quick) {
            EXPECT_EQ(quick.events, full.events) << c.name;
        }
        // The same text coming a few bytes at a time, so that every token is cut somewhere.
        for (const std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7)}) {
            std::string arrived;
            // Reserving the full length keeps the later appends from reallocating, so pointers
            // into the buffer that the reader holds stay valid.
            arrived.reserve(c.text.size());
            const auto more = [&](const char*& end) {
                // All bytes have arrived, so false reports the end of input; an empty text gets
                // here on the first call.
                if (arrived.size() == c.text.size()) return false;
                // Append clamps at the end of the text: "1e400" in pieces of 3 arrives as "1e4",
                // then "00".
                arrived.append(c.text, arrived.size(), piece);
                end = arrived.data() + arrived.size();
                return true;
            };
            EventLog pieces;
            // The buffer is empty at this point, so every byte comes through the last callback.
            // The one before it does nothing, and earlier bytes stay in place.
            EXPECT_EQ(readJsonQuickly(
                          arrived, c.maxDepth, pieces, [](const char*) {}, more),
                      c.quick)
                << c.name << " in pieces of " << piece;
            if (c.quick) {
                EXPECT_EQ(pieces.events, full.events) << c.name << " in pieces of " << piece;
            }
        }
    }
}

// Long strings are taken in runs of many plain bytes at once: a byte that ends the run counts
// wherever it falls in a run, and the bytes around it are kept.
TEST(QuickJsonReaderTest, ABytePlacedAnywhereInALongStringReadsAsTheParserReadsIt) {
    const struct Byte {
        const char* name;
        std::string bytes;
        bool malformed;
    } bytes[] = {
        {"an escape", "\\n", false},
        {"an escaped quote", "\\\"", false},
        {"a two-byte letter", "\xc3\xa9", false},
        {"the last plain byte", "\x7f", false},
        {"a closing quote", "\",\"", false},
        {"a control character", "\x1f", true},
        {"a continuation byte alone", "\x80", true},
    };
    for (const Byte& byte : bytes)
        for (std::size_t at = 0; at <= 40; ++at) {
            // With at = 3 and the escape, this is three a's, the escape and 37 b's, then a second
            // string of three c's. Different letters show which side lost a byte, and the second
            // string moves its closing quote through the same offsets, starting from an empty
            // string. The closing quote case yields three strings instead of two.
            const std::string text = "[\"" + std::string(at, 'a') + byte.bytes + std::string(40 - at, 'b') + "\"," +
                                     "\"" + std::string(at, 'c') + "\"]";
            SCOPED_TRACE(std::string(byte.name) + " after " + std::to_string(at) + " bytes");
            EventLog full;
            bool refused = false;
            try {
                parseJsonEvents(text, 64, full);
            } catch (const FormatException&) {
                refused = true;
            }
            // Stops the test here, since the later checks mean nothing if the parser itself
            // disagrees with the table.
            ASSERT_EQ(refused, byte.malformed);
            EventLog quick;
            EXPECT_EQ(readJsonQuickly(text, 64, quick), !byte.malformed);
            if (!byte.malformed) { EXPECT_EQ(quick.events, full.events); }
        }
}

}  // namespace
}  // namespace tarnwell
