/*
 * Finds the characters an XML 1.0 file can't carry and takes them out, either straight from a
 * QString or in steps from UTF-8 bytes. For bytes, forbiddenCharacterCuts only records ranges in a
 * TextCuts; cutOutsideJsonValues then tells whether leaving them out would change how JSON reads,
 * withoutCuts builds the shortened text, and positionBeforeCuts maps a position in it back. These
 * three rely on runs that are in ascending order and don't overlap, as the one forward scan leaves
 * them, and on being given the cuts of the same text.
 */
#include "app/core/map_file_characters.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwell {

namespace {

// The length of the forbidden character at `at` (a unit, or none of a pair), or 0.
qsizetype forbiddenLength(QStringView text, qsizetype at) {
    const char16_t c = text[at].unicode();
    if (c < 0x20 || c >= 0xFFFE) return isMapFileCharacter(c) ? 0 : 1;
    // A high surrogate with its partner gives 0 for the pair, so the caller must step over the low
    // half itself: tested alone, that half would count as forbidden.
    if (QChar::isHighSurrogate(c)) return at + 1 < text.size() && QChar::isLowSurrogate(text[at + 1].unicode()) ? 0 : 1;
    return QChar::isLowSurrogate(c) ? 1 : 0;
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

}  // namespace

qsizetype leaveOutForbiddenCharacters(QString& text) {
    // Read through a view first: most texts hold none, and are neither copied nor changed.
    const QStringView view(text);
    qsizetype first = 0;
    for (; first < view.size(); ++first) {
        if (forbiddenLength(view, first)) break;
        if (QChar::isHighSurrogate(view[first].unicode())) ++first;
    }
    if (first >= view.size()) return 0;
    QString kept;
    kept.reserve(view.size() - 1);
    kept.append(view.first(first));
    qsizetype leftOut = 0;
    for (qsizetype at = first; at < view.size(); ++at) {
        if (forbiddenLength(view, at)) {
            ++leftOut;
            continue;
        }
        kept.append(view[at]);
        // The 0 from forbiddenLength means the low partner is there to be read.
        if (QChar::isHighSurrogate(view[at].unicode())) kept.append(view[++at]);
    }
    text = std::move(kept);
    return leftOut;
}

TextCuts forbiddenCharacterCuts(std::string_view utf8, EscapedAs escapes) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    const bool json = escapes == EscapedAs::json;
    TextCuts cuts;
    // Past the escape that ends here, which no other one starts inside.
    size_t escapeEnd = 0;
    const auto note = [&](size_t i) {
        const unsigned char c = p[i];
        if (c < 0x20) {
            if (!isMapFileCharacter(c)) cuts.add(i, 1);
        } else if (c == 0xEF) {
            if (i + 2 < n && p[i + 1] == 0xBF && p[i + 2] >= 0xBE) cuts.add(i, 3);
        } else if (c == '\\' && json && i >= escapeEnd) {
            // Both bytes of the escape are used up: in two backslashes followed by "u0000" the
            // second backslash is the escaped one and begins nothing, so no cut is made.
            escapeEnd = i + 2;
            if (i + 1 < n && (p[i + 1] == 'b' || p[i + 1] == 'f')) {
                cuts.add(i, 2);
                return;
            }
            if (i + 5 >= n || p[i + 1] != 'u') return;
            char32_t value = 0;
            for (size_t k = i + 2; k < i + 6; ++k) {
                const int digit = hexValue(p[k]);
                if (digit < 0) return;
                value = value * 16 + char32_t(digit);
            }
            escapeEnd = i + 6;
            if (!QChar::isSurrogate(value) && !isMapFileCharacter(value)) cuts.add(i, 6);
        }
    };
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: only blocks with a control, the lead byte EF or (for JSON) a
    // backslash are looked at closer.
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const __m128i lead = _mm_set1_epi8(char(0xEF));
    // Without JSON this repeats the EF test, so a backslash alone doesn't send a block to the
    // closer look.
    const __m128i backslash = _mm_set1_epi8(json ? '\\' : char(0xEF));
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // The smaller of a byte and 0x1F equals the byte just when it is at most 0x1F; this stands
        // in for an unsigned comparison, which SSE2 lacks for bytes.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, lastControl), block);
        const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(block, lead), _mm_cmpeq_epi8(block, backslash));
        if (_mm_movemask_epi8(_mm_or_si128(control, marks)) == 0) continue;
        // note may read beyond the block, up to n, so a sequence that straddles two blocks is
        // found from its first byte.
        for (size_t k = i; k < i + 16; ++k) note(k);
        if (cuts.tooMany()) return cuts;
    }
#endif
    for (; i < n && !cuts.tooMany(); ++i) note(i);
    return cuts;
}

// Copies the gaps between the runs: for the bytes 'a', 0x01, 'b' and the cut {1, 1} it takes one
// byte from 0, goes on from 2, and gives "ab".
std::string withoutCuts(std::string_view utf8, const TextCuts& cuts) {
    std::string kept;
    kept.reserve(utf8.size());
    size_t from = 0;
    for (const TextCut& cut : cuts.runs) {
        kept.append(utf8.substr(from, cut.at - from));
        from = cut.at + cut.length;
    }
    kept.append(utf8.substr(from));
    return kept;
}

std::optional<TextCut> cutOutsideJsonValues(std::string_view json, const TextCuts& textCuts) {
    const std::vector<TextCut>& cuts = textCuts.runs;
    const size_t n = json.size();
    size_t next = 0;
    size_t i = 0;
    while (next < cuts.size()) {
        const size_t open = std::min(json.find('"', i), n);
        // With no quote left, open is n, so a remaining cut returns here.
        if (cuts[next].at < open) return cuts[next];
        size_t close = open + 1;
        // A second cursor looks for cuts within escapes, so that next still stands at this
        // string's first cut for the key test below.
        for (size_t cut = next; close < n && json[close] != '"';) {
            if (json[close] != '\\') {
                ++close;
                continue;
            }
            // Left out after a backslash, it would let the backslash escape what follows (a quote);
            // among the digits of a "\u", the digits around it would close up into an escape the
            // text never held.
            while (cut < cuts.size() && cuts[cut].at <= close) ++cut;
            const size_t reach = close + 1 < n && json[close + 1] == 'u' ? close + 5 : close + 1;
            if (cut < cuts.size() && cuts[cut].at <= reach) return cuts[cut];
            close += 2;
        }
        size_t after = close + 1;
        while (after < n && (json[after] == ' ' || json[after] == '\t' || json[after] == '\n' || json[after] == '\r'))
            ++after;
        // Only what follows the closing quote tells a key from a value, so the string's cuts are
        // judged after it was walked.
        const bool key = after < n && json[after] == ':';
        for (; next < cuts.size() && cuts[next].at < close; ++next)
            if (key) return cuts[next];
        i = close + 1;
    }
    return std::nullopt;
}

qsizetype positionBeforeCuts(const TextCuts& cuts, qsizetype position) {
    if (position < 0) return position;
    size_t removed = 0;
    for (const TextCut& cut : cuts.runs) {
        // The difference is where the cut falls in the shortened text. A cut right at the position
        // counts as before it: with {1, 1}, position 1 becomes 2 and position 0 stays 0.
        if (cut.at - removed > size_t(position)) break;
        removed += cut.length;
    }
    return position + qsizetype(removed);
}

}  // namespace tarnwell
