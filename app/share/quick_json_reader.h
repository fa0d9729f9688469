#pragma once
// A reader of large, well-formed JSON texts in one pass that takes each run of plain characters at
// once, where nlohmann's lexer handles every byte on its own. It gives a handler of nlohmann's SAX
// interface the events nlohmann's parser would (texts and names as views that last for the call),
// but vouches only for text it fully understands:
// for anything else (malformed text, a byte order mark, nesting beyond the limit, a number a
// double does not hold exactly as strtod would read it) it gives up, and the text must be read
// again with parseJsonEvents, which has the errors.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwell {

namespace detail {

// Told nothing of what is read.
struct ReadNothingBehind {
    void operator()(const char*) const {}
};
// A text that is there whole from the start.
struct NothingMore {
    bool operator()(const char*&) const { return false; }
};

template <class Sax, class ReadBehind = ReadNothingBehind, class More = NothingMore>
class QuickJsonReader {
public:
    QuickJsonReader(std::string_view text, int maxDepth, Sax& sax, ReadBehind readBehind = {}, More more = {})
        : at_(text.data()),
          end_(text.data() + text.size()),
          maxDepth_(maxDepth),
          sax_(sax),
          readBehind_(readBehind),
          more_(more),
          told_(text.data()) {}

    bool read() {
        if (has(1) && static_cast<unsigned char>(*at_) == 0xEF) return false;  // a byte order mark
        skipSpace();
        for (;;) {
            if (at_ == end_) return false;
            if (*at_ == '{' || *at_ == '[') {
                bool empty = false;
                if (!open(empty)) return false;
                if (!empty) {
                    if (objects_.back() && !key()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value has ended: what follows up to the next value, or the end of the text.
            if (at_ - told_ >= kReadBehindStep) {
                told_ = at_;
                readBehind_(at_);
            }
            for (;;) {
                skipSpace();
                if (objects_.empty()) return at_ == end_;
                if (at_ == end_) return false;
                const bool object = objects_.back();
                if (*at_ == ',') {
                    ++at_;
                    skipSpace();
                    if (object && !key()) return false;
                    break;
                }
                if (*at_ != (object ? '}' : ']')) return false;
                ++at_;
                objects_.pop_back();
                if (!(object ? sax_.end_object() : sax_.end_array())) return false;
            }
        }
    }

private:
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
    static constexpr std::ptrdiff_t kReadBehindStep = std::ptrdiff_t(1) << 20;

    // Printable ASCII other than the quote and the backslash: a string takes these as they are.
    static constexpr std::array<bool, 256> kPlain = [] {
        std::array<bool, 256> plain{};
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
        return plain;
    }();

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Whether the whole text is read; else at_ has a byte to look at.
    bool ended() { return at_ == end_ && !more_(end_); }
    // Whether n more bytes are there to look at.
    bool has(std::ptrdiff_t n) {
        while (end_ - at_ < n)
            if (!more_(end_)) return false;
        return true;
    }

    // After it, at_ is at the end only where the whole text is read.
    void skipSpace() {
        do {
            while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
        } while (at_ == end_ && more_(end_));
    }

    bool open(bool& empty) {
        const bool object = *at_ == '{';
        ++at_;
        if (maxDepth_ >= 0 && objects_.size() >= static_cast<std::size_t>(maxDepth_)) return false;
        objects_.push_back(object);
        if (!(object ? sax_.start_object(kUnknownSize) : sax_.start_array(kUnknownSize))) return false;
        skipSpace();
        empty = at_ != end_ && *at_ == (object ? '}' : ']');
        if (!empty) return true;
        ++at_;
        objects_.pop_back();
        return object ? sax_.end_object() : sax_.end_array();
    }

    // A member's name and its colon.
    bool key() {
        if (at_ == end_ || *at_ != '"' || !string()) return false;
        if (!sax_.key(string_)) return false;
        skipSpace();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        skipSpace();
        return true;
    }

    bool literal(std::string_view word) {
        if (!has(std::ptrdiff_t(word.size())) || std::string_view(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    bool scalar() {
        switch (*at_) {
            case '"':
                return string() && sax_.string(string_);
            case 't':
                return literal("true") && sax_.boolean(true);
            case 'f':
                return literal("false") && sax_.boolean(false);
            case 'n':
                return literal("null") && sax_.null();
            default:
                return number();
        }
    }

    bool digits() {
        if (ended() || !isDigit(*at_)) return false;
        while (!ended() && isDigit(*at_)) ++at_;
        return true;
    }

    // As nlohmann reads them: integers in 64 bits (signed when negative), the rest as doubles.
    bool number() {
        const char* start = at_;
        if (*at_ == '-') ++at_;
        if (ended()) return false;
        if (*at_ == '0')
            ++at_;
        else if (!digits())
            return false;
        bool real = false;
        if (!ended() && *at_ == '.') {
            ++at_;
            real = true;
            if (!digits()) return false;
        }
        if (!ended() && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            real = true;
            if (!ended() && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!digits()) return false;
        }
        if (!real) {
            if (*start == '-') {
                std::int64_t value = 0;
                if (const auto [end, error] = std::from_chars(start, at_, value); error == std::errc() && end == at_)
                    return sax_.number_integer(value);
            } else {
                std::uint64_t value = 0;
                if (const auto [end, error] = std::from_chars(start, at_, value); error == std::errc() && end == at_)
                    return sax_.number_unsigned(value);
            }
        }
        double value = 0;
        const auto [end, error] = std::from_chars(start, at_, value);
        if (error != std::errc() || end != at_ || !std::isfinite(value)) return false;
        // As written, with its '.'; nlohmann hands over the locale's decimal point instead.
        number_.assign(start, at_);
        return sax_.number_float(value, number_);
    }

    // Four hexadecimal digits, or -1.
    int hex4() {
        if (!has(4)) return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            value <<= 4;
            if (isDigit(c))
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value |= c - 'A' + 10;
            else
                return -1;
        }
        return value;
    }

    void appendCodePoint(std::uint32_t point) {
        if (point < 0x80) {
            text_ += char(point);
        } else if (point < 0x800) {
            text_ += char(0xC0 | (point >> 6));
            text_ += char(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            text_ += char(0xE0 | (point >> 12));
            text_ += char(0x80 | ((point >> 6) & 0x3F));
            text_ += char(0x80 | (point & 0x3F));
        } else {
            text_ += char(0xF0 | (point >> 18));
            text_ += char(0x80 | ((point >> 12) & 0x3F));
            text_ += char(0x80 | ((point >> 6) & 0x3F));
            text_ += char(0x80 | (point & 0x3F));
        }
    }

    bool escape() {
        ++at_;
        if (ended()) return false;
        switch (*at_++) {
            case '"':
                text_ += '"';
                return true;
            case '\\':
                text_ += '\\';
                return true;
            case '/':
                text_ += '/';
                return true;
            case 'b':
                text_ += '\b';
                return true;
            case 'f':
                text_ += '\f';
                return true;
            case 'n':
                text_ += '\n';
                return true;
            case 'r':
                text_ += '\r';
                return true;
            case 't':
                text_ += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        const int unit = hex4();
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        if (unit < 0xD800 || unit > 0xDBFF) {
            appendCodePoint(std::uint32_t(unit));
            return true;
        }
        if (!has(2) || at_[0] != '\\' || at_[1] != 'u') return false;
        at_ += 2;
        const int low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) return false;
        appendCodePoint(0x10000 + ((std::uint32_t(unit) - 0xD800) << 10) + (std::uint32_t(low) - 0xDC00));
        return true;
    }

    // Past one well-formed multi-byte UTF-8 sequence.
    bool utf8Sequence() {
        const auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(at_[i]); };
        const unsigned char lead = byte(0);
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (!has(length)) return false;
        if (byte(1) < low || byte(1) > high) return false;
        for (int i = 2; i < length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
        at_ += length;
        return true;
    }

    // Past sixteen plain bytes at a time, up to the block that holds a byte that is not.
    void skipPlainBlocks() {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        // Compared as signed bytes, those from 0x80 up fall below the space, as control characters do.
        const __m128i space = _mm_set1_epi8(0x20);
        while (end_ - at_ >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
            const __m128i stops =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                             _mm_cmplt_epi8(bytes, space));
            if (const int found = _mm_movemask_epi8(stops); found != 0) {
                at_ += __builtin_ctz(unsigned(found));
                return;
            }
            at_ += 16;
        }
#endif
    }

    // At the opening quote; string_ views the string's text where it lies, up to its first escape:
    // from there on it is decoded into text_. The text never moves, so the view holds across the
    // pieces that come meanwhile.
    bool string() {
        ++at_;
        const char* const start = at_;
        bool decoding = false;
        for (;;) {
            const char* run = at_;
            skipPlainBlocks();
            while (at_ != end_ && kPlain[static_cast<unsigned char>(*at_)]) ++at_;
            if (at_ == end_) {
                if (decoding) text_.append(run, std::size_t(at_ - run));
                if (!more_(end_)) return false;
                continue;
            }
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                if (decoding) text_.append(run, std::size_t(at_ - run));
                string_ = decoding ? std::string_view(text_) : std::string_view(start, std::size_t(at_ - start));
                ++at_;
                return true;
            }
            if (c == '\\') {
                if (decoding)
                    text_.append(run, std::size_t(at_ - run));
                else
                    text_.assign(start, std::size_t(at_ - start));
                decoding = true;
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;
            } else {
                if (!utf8Sequence()) return false;
                if (decoding) text_.append(run, std::size_t(at_ - run));
            }
        }
    }

    const char* at_;
    const char* end_;
    int maxDepth_;
    Sax& sax_;
    ReadBehind readBehind_;
    More more_;
    const char* told_;           // where readBehind_ was last told the text is read up to
    std::vector<bool> objects_;  // per open container, whether it is an object
    std::string text_;           // a string's text from its first escape on, decoded
    std::string_view string_;
    std::string number_;
};

}  // namespace detail

// True when the whole text was read; false when the reader gave up (or the handler stopped it),
// after handing over some events perhaps: the caller then reads the text again, with a fresh
// handler, through parseJsonEvents. A negative maxDepth means no limit.
template <class Sax>
bool readJsonQuickly(std::string_view text, int maxDepth, Sax& sax) {
    return detail::QuickJsonReader<Sax>(text, maxDepth, sax).read();
}

// The same for a text that comes a piece at a time: `text` is what is there at first, and
// more(end) puts the next piece right after end, moving end past it, or returns false once the
// whole text is there; the text never moves. readBehind(upTo) is told now and then that the text
// before upTo is read and is not looked at again, not even when the reader gives up later.
template <class Sax, class ReadBehind, class More>
bool readJsonQuickly(std::string_view text, int maxDepth, Sax& sax, ReadBehind readBehind, More more) {
    return detail::QuickJsonReader<Sax, ReadBehind, More>(text, maxDepth, sax, readBehind, more).read();
}

}  // namespace tarnwell
