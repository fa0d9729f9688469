#pragma once
// Small helpers at the nlohmann boundary: stored and wire forms keep their key order.

#include "app/core/errors.h"
#include "app/core/utf8_text.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

using OrderedJson = nlohmann::ordered_json;
// Outside data that is only read: keys sorted, so finding one costs log n however many an object
// holds (an ordered object searches its keys one by one, and building one checks every earlier key).
using ReadJson = nlohmann::json;

inline std::string toUtf8(const QString& text) { return text.toStdString(); }

// A JSON number cut to a whole number, toward zero; none for any other value and for a number that
// no 64-bit integer holds (outside input may send one, and a cast of it is undefined).
std::optional<qint64> wholeNumber(const OrderedJson& value);

// Compact text; invalid UTF-8 in strings is replaced instead of throwing.
std::string compactJson(const OrderedJson& value);
std::string compactJson(const ReadJson& value);
// Indented text (two spaces), invalid UTF-8 replaced.
std::string indentedJson(const OrderedJson& value, int indent = 2);

// How deep containers may nest in JSON that is read, the top-level value being level 1. Copying,
// comparing or writing a value recurses once per level, so no value is built deeper than a
// thread's stack takes; a reader that needs more says so.
inline constexpr int kJsonDepthLimit = 512;

// Containers nested deeper than a reader's limit.
class JsonTooDeep : public FormatException {
public:
    JsonTooDeep(int maxDepth, qsizetype offset);
    int maxDepth() const { return maxDepth_; }

private:
    int maxDepth_;
};

// Parses text; throws FormatException (with the byte offset when known) on malformed input,
// including a number too large for a double, and JsonTooDeep when containers nest deeper than
// maxDepth levels, before any value is built.
OrderedJson parseJson(const std::string& text, int maxDepth = kJsonDepthLimit);

struct JsonReadLimits {
    int maxDepth = kJsonDepthLimit;  // levels, the top-level value being level 1
    qint64 maxValues = -1;    // values and object keys together; -1: any
    std::function<bool()> stop;  // asked now and then, from the reading thread; true ends the read
};

// Reads outside JSON in one pass, in time linear in its size, into the read form; throws
// FormatException on malformed input (a number too large for a double among it) or a count past
// the limit, JsonTooDeep on nesting past it, and Canceled when the stop function says so.
ReadJson readJson(std::string_view text, const JsonReadLimits& limits);
// The same from a stream, which is read to its end: only blanks may follow the value.
ReadJson readJson(std::istream& text, const JsonReadLimits& limits);

// JsonTooDeep when containers nest deeper than maxDepth levels, found by a scan of the text.
void requireJsonNestingWithin(std::string_view text, int maxDepth);
// The FormatException parseJson gives for nlohmann's error.
[[noreturn]] void throwFormatException(const nlohmann::json::exception& error);
// FormatException at the first NUL byte: nlohmann takes one for the end of the text, so that what
// follows it would go unread.
void requireNoNulByte(std::string_view text);

// Hands the text to a handler of nlohmann's SAX interface, with parseJson's checks and errors; for
// readers that keep less than the whole document.
template <class Sax>
void parseJsonEvents(std::string_view text, int maxDepth, Sax& sax) {
    requireNoNulByte(text);
    try {
        if (maxDepth >= 0) requireJsonNestingWithin(text, maxDepth);
        OrderedJson::sax_parse(text.begin(), text.end(), &sax);
    } catch (const nlohmann::json::exception& error) {
        throwFormatException(error);
    }
}

// Follows a JSON text one character at a time and tells which characters belong to a string: a
// double quote opens or closes one; inside, a backslash makes the next character ordinary.
class JsonStringScan {
public:
    // True when `c`, the text's next character, is part of a string, its quotes included.
    template <class Char>
    bool inString(Char c) {
        if (escaped_) {
            escaped_ = false;
            return true;
        }
        if (inString_) {
            if (c == Char('\\')) escaped_ = true;
            else if (c == Char('"')) inString_ = false;
            return true;
        }
        inString_ = c == Char('"');
        return inString_;
    }

private:
    bool inString_ = false;
    bool escaped_ = false;
};

}  // namespace tarnwell
