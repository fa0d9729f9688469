#include "app/io/xml_document.h"

#include "app/core/errors.h"
#include "app/core/map_file_characters.h"
#include "app/core/utf8_text.h"
#include "app/io/import_fault.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwell {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Blank, tab, line feed and carriage return: XML's white space.
bool isXmlWhiteSpace(std::string_view text) {
    return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

std::string_view withoutBom(std::string_view bytes) {
    return bytes.starts_with(kBom) ? bytes.substr(kBom.size()) : bytes;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Length of the reference starting at `at` (which holds '&'), or 0 when it is not one of the
// five predefined entities or a character reference. pugixml would keep anything else as
// literal text, which a conforming parser rejects. A reference to a character XML does not
// allow goes into `cuts`: pugixml would cut the text at "&#0;" and read the others as U+FFFD or
// as controls that no writer can give back.
size_t referenceLength(std::string_view text, size_t at, TextCuts& cuts) {
    size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && text[i] == 'x';
        if (hex) ++i;
        const size_t digitsStart = i;
        // Past U+10FFFF the value stays there, so that no run of digits overflows it.
        std::uint32_t value = 0;
        for (; i < text.size() && (hex ? isHexDigit(text[i]) : isDigit(text[i])); ++i)
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + std::uint32_t(hexValue(text[i])), 0x110000);
        if (i == digitsStart || i >= text.size() || text[i] != ';') return 0;
        if (!isMapFileCharacter(value)) cuts.add(at, i + 1 - at);
        return i + 1 - at;
    }
    const size_t nameStart = i;
    while (i < text.size() && isAsciiLetter(text[i])) ++i;
    if (i >= text.size() || text[i] != ';') return 0;
    const std::string_view name = text.substr(nameStart, i - nameStart);
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return i + 1 - at;
    return 0;
}

// The position of the first of the three bytes at or after `from`, or the text's size. Sixteen
// bytes at a time where the processor can: the markup check looks at every byte of the file.
size_t findFirstOf(std::string_view text, size_t from, char a, char b, char c) {
    size_t i = from;
#if defined(__SSE2__)
    const __m128i wantA = _mm_set1_epi8(a);
    const __m128i wantB = _mm_set1_epi8(b);
    const __m128i wantC = _mm_set1_epi8(c);
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, wantA), _mm_cmpeq_epi8(block, wantB)),
                                          _mm_cmpeq_epi8(block, wantC));
        if (const int mask = _mm_movemask_epi8(hits)) return i + size_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    for (; i < text.size(); ++i)
        if (text[i] == a || text[i] == b || text[i] == c) return i;
    return text.size();
}

// Where the tag whose name starts at `from` ends (past its '>') when the tag is plain, the common
// case: no '&' and no single quote before its first '>', and the double quotes before it paired, so
// that it ends no value. npos otherwise, and where the processor cannot take sixteen bytes at a
// time: one pass over the tag in blocks spares a search for each end of every value.
size_t plainTagEnd(std::string_view text, size_t from) {
#if defined(__SSE2__)
    // The quotes of every block, folded into one mask whose parity is theirs.
    unsigned quotes = 0;
    for (size_t i = from; i + 16 <= text.size(); i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const auto is = [&](char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); };
        const unsigned ends = unsigned(_mm_movemask_epi8(is('>')));
        // The bits of the bytes before the first '>' in the block, or all of them.
        const unsigned before = ends ? (ends & (0u - ends)) - 1 : 0xFFFFu;
        if (unsigned(_mm_movemask_epi8(_mm_or_si128(is('&'), is('\'')))) & before) return std::string_view::npos;
        quotes ^= unsigned(_mm_movemask_epi8(is('"'))) & before;
        if (ends) return __builtin_parity(quotes) ? std::string_view::npos : i + size_t(__builtin_ctz(ends)) + 1;
    }
#endif
    static_cast<void>(text);
    static_cast<void>(from);
    return std::string_view::npos;
}

[[noreturn]] void throwTooManyLeftOut(size_t at) {
    throw MapFileError(
        ImportFault::notXml,
        QStringLiteral("The XML holds more than %1 characters that XML does not allow").arg(kMaxLeftOutCharacters),
        qsizetype(at));
}

[[noreturn]] void throwCharacterInMarkup(size_t at) {
    throw MapFileError(ImportFault::notXml, QStringLiteral("The XML holds a character that XML does not allow in its markup"),
                       static_cast<qsizetype>(at));
}

// How deep the tags of a text nest elements.
struct MarkupDepth {
    int deepest = 0;
    // Where the first tag deeper than an XML reader takes starts, or npos.
    size_t firstTooDeep = std::string_view::npos;
};

// Refuses a DOCTYPE, and '&' outside comments, CDATA sections and processing instructions that
// does not start a predefined or character reference; notes the references to characters map
// files may not hold in `referred`. The characters written as such (`written`) may be left out of
// text, values, comments and CDATA sections only: elsewhere, or where leaving one out would end a
// comment or section early, the file would be read other than written. Returns how deep the tags
// nest elements, which is the parsed tree's depth once the text parses (counting it here spares a
// walk over every node of the tree), and where they first nest too deep.
MarkupDepth checkMarkup(std::string_view text, const TextCuts& written, TextCuts& referred) {
    MarkupDepth found;
    int depth = 0;
    int deepest = 0;
    size_t i = 0;
    size_t nextCut = 0;
    // Passes the written characters before `end`, which stand where they may be left out or not.
    const auto passCuts = [&](size_t end, bool mayLeaveOut) {
        for (; nextCut < written.runs.size() && written.runs[nextCut].at < end; ++nextCut)
            if (!mayLeaveOut) throwCharacterInMarkup(written.runs[nextCut].at);
    };
    const auto cutBefore = [&](size_t end) { return nextCut < written.runs.size() && written.runs[nextCut].at < end; };
    const auto skipPast = [&](std::string_view end, bool mayLeaveOut) {
        const size_t found = text.find(end, i);
        const size_t contentEnd = found == std::string_view::npos ? text.size() : found;
        if (cutBefore(contentEnd)) {
            const size_t first = nextCut;
            passCuts(contentEnd, mayLeaveOut);
            std::string kept(text.substr(i, contentEnd - i));
            for (size_t k = nextCut; k-- > first;) kept.erase(written.runs[k].at - i, written.runs[k].length);
            if ((kept + std::string(end)).find(end) != kept.size()) throwCharacterInMarkup(written.runs[first].at);
        }
        i = found == std::string_view::npos ? text.size() : found + end.size();
    };
    const auto skipReference = [&] {
        const size_t length = referenceLength(text, i, referred);
        if (length == 0) {
            // A character left out of what reads as a reference so far is where it stops being one.
            size_t at = i + 1;
            while (at < text.size() && (isAsciiLetter(text[at]) || isDigit(text[at]) || text[at] == '#')) ++at;
            const auto cut = std::lower_bound(written.runs.begin(), written.runs.end(), at,
                                              [](const TextCut& run, size_t position) { return run.at < position; });
            const bool cutThere = cut != written.runs.end() && cut->at == at;
            throw MapFileError(ImportFault::notXml, QStringLiteral("The XML refers to an undeclared entity"),
                               static_cast<qsizetype>(cutThere ? at : i));
        }
        if (written.characters + referred.characters > kMaxLeftOutCharacters) throwTooManyLeftOut(i);
        i += length;
    };
    while (i < text.size()) {
        i = findFirstOf(text, i, '<', '&', '&');
        passCuts(i, true);
        if (i >= text.size()) {
            found.deepest = deepest;
            return found;
        }
        if (text[i] == '&') {
            skipReference();
            continue;
        }
        const std::string_view rest = text.substr(i);
        // Comments, CDATA sections, processing instructions and a DOCTYPE start with "<!" or "<?";
        // tags, most of the markup, are told from them by that second byte alone.
        const bool special = rest.size() > 1 && (rest[1] == '!' || rest[1] == '?');
        // Entity declarations (billion laughs) and external references live in the DOCTYPE.
        if (special && rest.starts_with("<!DOCTYPE"))
            throw MapFileError(ImportFault::doctype,
                               QStringLiteral("The XML declares a DOCTYPE, which is not accepted"),
                               static_cast<qsizetype>(i));
        if (special && rest.starts_with("<!--")) {
            i += 4;
            skipPast("-->", true);
        } else if (special && rest.starts_with("<![CDATA[")) {
            i += 9;
            skipPast("]]>", true);
        } else if (special && rest.starts_with("<?")) {
            i += 2;
            skipPast("?>", false);
        } else {
            const bool endTag = rest.starts_with("</");
            const size_t tagStart = i;
            bool empty = false;
            ++i;
            if (const size_t end = plainTagEnd(text, i); end != std::string_view::npos && !cutBefore(end)) {
                empty = text[end - 2] == '/';
                i = end;
            } else {
                // Inside a tag only quoted attribute values can hold '&'; '>' ends the tag.
                while (i < text.size()) {
                    i = findFirstOf(text, i, '>', '"', '\'');
                    passCuts(i, false);
                    if (i >= text.size()) break;
                    const char c = text[i++];
                    if (c == '>') {
                        empty = text[i - 2] == '/';
                        break;
                    }
                    // A value runs to its closing quote, which no reference can hold.
                    while (i < text.size()) {
                        i = findFirstOf(text, i, c, '&', '&');
                        passCuts(i, true);
                        if (i >= text.size()) break;
                        if (text[i] != '&') {
                            ++i;
                            break;
                        }
                        skipReference();
                    }
                }
            }
            if (endTag) {
                --depth;
            } else {
                deepest = std::max(deepest, depth + 1);
                if (deepest > kMaxXmlElementDepth && found.firstTooDeep == std::string_view::npos)
                    found.firstTooDeep = tagStart;
                if (!empty) ++depth;
            }
        }
    }
    passCuts(text.size(), true);
    found.deepest = deepest;
    return found;
}

// Next node in document order below `scope`, or an empty node when the walk is done.
pugi::xml_node nextInDocumentOrder(pugi::xml_node node, pugi::xml_node scope) {
    if (pugi::xml_node child = node.first_child()) return child;
    while (node && node != scope) {
        if (pugi::xml_node sibling = node.next_sibling()) return sibling;
        node = node.parent();
    }
    return {};
}

// Without measuring `name` first, and byte by byte in place: most names differ from the wanted one
// in their first bytes, and a call of the C library costs more than that.
bool nameMatches(const char* name, std::string_view wanted) {
    if (wanted == "*") return true;
    for (const char c : wanted)
        if (*name++ != c) return false;
    return *name == '\0';
}

// Appends UTF-8 text, leaving out what XML 1.0 cannot carry; `escape` writes the ASCII bytes
// that need references and answers whether it did. Runs of bytes that stay as they are go in
// at once.
// The bytes appendFiltered copies without looking closer, by a table: a test per byte costs more.
constexpr std::array<bool, 256> kPlainBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 256; ++c) plain[size_t(c)] = c != 0xEF && c != '&' && c != '<' && c != '>' && c != '"';
    return plain;
}();

template <typename Bytes, typename Escape>
void appendFiltered(Bytes& out, std::string_view utf8, Escape escape) {
    size_t i = 0;
    size_t runStart = 0;
    const auto flush = [&] { out.append(utf8.data() + runStart, qsizetype(i - runStart)); };
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (kPlainBytes[c]) {
            ++i;
            continue;
        }
        flush();
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            runStart = ++i;
            continue;
        }
        if (c == 0xEF && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(utf8[i + 2]) == 0xBE || static_cast<unsigned char>(utf8[i + 2]) == 0xBF)) {
            i += 3;  // U+FFFE, U+FFFF
            runStart = i;
            continue;
        }
        if (!escape(out, static_cast<char>(c))) out.push_back(static_cast<char>(c));
        runStart = ++i;
    }
    flush();
}

bool isPlainNameStart(char c) { return isAsciiLetter(c) || c == '_'; }
bool isPlainNameChar(char c) { return isPlainNameStart(c) || isDigit(c) || c == '-' || c == '.'; }

// The name as XmlNames::plain writes it.
std::string plainName(std::string_view name) {
    const size_t colon = name.rfind(':');
    std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (local.empty()) local = name;
    std::string plain;
    plain.reserve(local.size() + 1);
    for (size_t i = 0; i < local.size(); ++i) {
        const auto c = static_cast<unsigned char>(local[i]);
        if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
        plain.push_back(isPlainNameChar(char(c)) ? char(c) : '_');
    }
    if (plain.empty() || !isPlainNameStart(plain.front())) plain.insert(plain.begin(), '_');
    return plain;
}

bool isNamespaceDeclaration(std::string_view fullName, std::string_view plain) {
    return fullName == "xmlns" || fullName.starts_with("xmlns:") || plain == "xmlns";
}

std::string elementName(pugi::xml_node element, XmlNames names) {
    return names == XmlNames::plain ? plainName(element.name()) : std::string(element.name());
}

}  // namespace

// Well-formed UTF-8 as Qt's strict decoder takes it: no overlong forms, surrogates, code points
// past U+10FFFF or sequences cut short.
qsizetype firstIllFormedUtf8(QByteArrayView bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = static_cast<size_t>(bytes.size());
    size_t i = 0;
    while (i < n) {
        // Sixteen ASCII bytes at a time where the processor can, else eight: most of a mind-map
        // file is markup.
#if defined(__SSE2__)
        while (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) i += 16;
#endif
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t continuation = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0xC2 || lead > 0xF4) return qsizetype(i);
        if (lead <= 0xDF) {
            continuation = 1;
        } else if (lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (n - i <= continuation || p[i + 1] < low || p[i + 1] > high) return qsizetype(i);
        for (size_t k = 2; k <= continuation; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return qsizetype(i);
        i += continuation + 1;
    }
    return -1;
}

QString decodeUtf8Strict(QByteArrayView bytes) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw MapFileError(ImportFault::notUtf8, QStringLiteral("The file is not valid UTF-8 text"));
    return text;
}

bool isWellFormedUtf8(QByteArrayView bytes) { return firstIllFormedUtf8(bytes) < 0; }

void checkUtf8Strict(QByteArrayView bytes) {
    if (const qsizetype at = firstIllFormedUtf8(bytes); at >= 0)
        throw MapFileError(ImportFault::notUtf8, QStringLiteral("The file is not valid UTF-8 text"), at);
}

XmlDocument::XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

pugi::xml_node XmlDocument::root() const { return document_ ? document_->document_element() : pugi::xml_node(); }

namespace {

// The text as it is parsed: the characters map files may not hold left out, written or referred to.
struct CheckedText {
    int depth = 0;
    // Where the first element deeper than the bound starts, when one is.
    size_t firstTooDeep = std::string_view::npos;
    qsizetype leftOut = 0;
    TextCuts cuts;
    // Empty when nothing was left out.
    std::string kept;

    qsizetype positionInText(qsizetype position) const { return positionBeforeCuts(cuts, position); }
};

// The checks of the bytes, and how deep the tags nest once they pass.
CheckedText checkedText(std::string_view text) {
    // The mark is well-formed; offsets count from after it, as the caller adds it.
    checkUtf8Strict(QByteArrayView(text.data(), qsizetype(text.size())));
    CheckedText checked;
    TextCuts written = forbiddenCharacterCuts(text);
    if (written.tooMany()) throwTooManyLeftOut(written.lastAt);
    TextCuts referred;
    const MarkupDepth depth = checkMarkup(text, written, referred);
    checked.depth = depth.deepest;
    checked.firstTooDeep = depth.firstTooDeep;
    checked.leftOut = qsizetype(written.characters + referred.characters);
    if (checked.leftOut == 0) return checked;
    // Mostly one kind only: a copy would double what the cuts take.
    if (referred.empty() || written.empty()) {
        checked.cuts = referred.empty() ? std::move(written) : std::move(referred);
    } else {
        checked.cuts.runs.reserve(written.runs.size() + referred.runs.size());
        std::merge(written.runs.begin(), written.runs.end(), referred.runs.begin(), referred.runs.end(),
                   std::back_inserter(checked.cuts.runs),
                   [](const TextCut& a, const TextCut& b) { return a.at < b.at; });
        checked.cuts.characters = written.characters + referred.characters;
    }
    checked.kept = withoutCuts(text, checked.cuts);
    return checked;
}

// From this size on the checks run beside the parse, which reads the bytes without them; below
// it a thread costs more than it spares.
constexpr qsizetype kChecksBesideParseBytes = qsizetype{1} << 20;

pugi::xml_parse_result parseFragment(pugi::xml_document& document, std::string_view text) {
    // A fragment parse keeps text outside the root and every top-level element, so that both
    // can be refused below. Text of white space alone is kept: between inline elements of rich
    // text ("a <b>b</b> <i>c</i>") it is the only blank there is.
    return document.load_buffer(text.data(), text.size(),
                                pugi::parse_default | pugi::parse_fragment | pugi::parse_ws_pcdata,
                                pugi::encoding_utf8);
}

}  // namespace

XmlDocument parseXmlUtf8(QByteArrayView utf8) {
    if (utf8.size() > kMaxMindMapInputBytes)
        throw MapFileError(ImportFault::tooLarge, QStringLiteral("The file is larger than 256 MiB"),
                           kMaxMindMapInputBytes);
    const std::string_view whole(utf8.data(), static_cast<size_t>(utf8.size()));
    const std::string_view text = withoutBom(whole);
    // pugixml would skip a second mark too, which is text before the root.
    if (text.starts_with(kBom))
        throw MapFileError(ImportFault::notXml, QStringLiteral("The XML has text outside its root element"),
                           qsizetype(kBom.size()));
    // Offsets name the byte of the file, its mark counted.
    const qsizetype bom = qsizetype(whole.size() - text.size());
    // The checks' verdict is asked for before the parse's, so the errors are those of checking first.
    std::future<CheckedText> checks;
    if (utf8.size() >= kChecksBesideParseBytes) {
        try {
            checks = std::async(std::launch::async, checkedText, text);
        } catch (const std::system_error&) {
            // No thread to be had: checked here first.
        }
    }
    const auto checkedOrThrow = [&](auto check) {
        try {
            return check();
        } catch (const MapFileError& e) {
            throw MapFileError(e.fault(), e.message(), e.offset() < 0 ? e.offset() : e.offset() + bom);
        }
    };
    CheckedText checked;
    if (!checks.valid()) checked = checkedOrThrow([&] { return checkedText(text); });

    XmlDocument result;
    result.document_ = std::make_unique<pugi::xml_document>();
    const bool keptFirst = !checks.valid() && !checked.kept.empty();
    pugi::xml_parse_result parsed = parseFragment(*result.document_, keptFirst ? std::string_view(checked.kept) : text);
    if (checks.valid()) {
        checked = checkedOrThrow([&] { return checks.get(); });
        // Rare: the bytes parsed beside the checks still held what the checks left out.
        if (!checked.kept.empty()) parsed = parseFragment(*result.document_, checked.kept);
    }
    const auto at = [&](qsizetype position) { return checked.positionInText(position) + bom; };
    if (!parsed)
        throw MapFileError(ImportFault::notXml,
                           QStringLiteral("Malformed XML: %1").arg(QString::fromUtf8(parsed.description())),
                           at(static_cast<qsizetype>(parsed.offset)));

    // pugixml takes a "<" that ends the text after a blank for nothing; no XML ends so.
    const std::string_view parsedText = checked.kept.empty() ? text : std::string_view(checked.kept);
    if (const size_t last = parsedText.find_last_not_of(" \t\r\n");
        last != std::string_view::npos && parsedText[last] == '<')
        throw MapFileError(ImportFault::notXml, QStringLiteral("Malformed XML: a tag is cut off at the end"),
                           at(qsizetype(last)));

    int elements = 0;
    for (pugi::xml_node child : result.document_->children()) {
        switch (child.type()) {
        case pugi::node_element:
            ++elements;
            break;
        case pugi::node_pcdata:
            if (isXmlWhiteSpace(child.value())) break;
            [[fallthrough]];
        case pugi::node_cdata:
            throw MapFileError(ImportFault::notXml, QStringLiteral("The XML has text outside its root element"),
                               at(child.offset_debug()));
        default:
            break;
        }
    }
    if (elements == 0) throw MapFileError(ImportFault::notXml, QStringLiteral("The XML has no root element"));
    if (elements > 1) throw MapFileError(ImportFault::notXml, QStringLiteral("The XML has more than one root element"));
    if (checked.depth > kMaxXmlElementDepth)
        throw MapFileError(ImportFault::tooDeep,
                           QStringLiteral("The XML nests elements more than %1 deep").arg(kMaxXmlElementDepth),
                           qsizetype(checked.firstTooDeep) + bom);
    result.leftOutCharacters_ = checked.leftOut;
    return result;
}

std::optional<XmlDocument> tryParseXml(const QString& text) {
    try {
        return parseXmlUtf8(text.toUtf8());
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

std::string_view localNameOf(pugi::xml_node element) {
    const std::string_view name = element.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node firstChildElement(pugi::xml_node element, std::string_view localName,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> attributes) {
    for (pugi::xml_node child : element.children()) {
        if (child.type() != pugi::node_element || localNameOf(child) != localName) continue;
        bool all = true;
        for (const auto& [name, value] : attributes) {
            const pugi::xml_attribute attribute = child.attribute(std::string(name).c_str());
            if (!attribute || std::string_view(attribute.value()) != value) {
                all = false;
                break;
            }
        }
        if (all) return child;
    }
    return {};
}

std::vector<pugi::xml_node> childElementsNamed(pugi::xml_node element, std::string_view fullName) {
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node child : element.children())
        if (child.type() == pugi::node_element && nameMatches(child.name(), fullName)) found.push_back(child);
    return found;
}

std::vector<pugi::xml_node> descendantElementsNamed(pugi::xml_node node, std::string_view fullName) {
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node at = nextInDocumentOrder(node, node); at; at = nextInDocumentOrder(at, node))
        if (at.type() == pugi::node_element && nameMatches(at.name(), fullName)) found.push_back(at);
    return found;
}

QString textContent(pugi::xml_node node) {
    std::string text;
    for (pugi::xml_node at = nextInDocumentOrder(node, node); at; at = nextInDocumentOrder(at, node))
        if (at.type() == pugi::node_pcdata || at.type() == pugi::node_cdata) text += at.value();
    return qStringOf(text);
}

std::optional<QString> attributeText(pugi::xml_node element, std::string_view fullName) {
    const char* value = attributeValue(element, fullName);
    if (!value) return std::nullopt;
    return qStringOf(value);
}

const char* attributeValue(pugi::xml_node element, std::string_view fullName) {
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute())
        if (nameMatches(attribute.name(), fullName)) return attribute.value();
    return nullptr;
}

template <typename Bytes>
void appendXmlText(Bytes& out, std::string_view utf8) {
    appendFiltered(out, utf8, [](Bytes& o, char c) {
        switch (c) {
        case '&': o += "&amp;"; return true;
        case '<': o += "&lt;"; return true;
        case '>': o += "&gt;"; return true;
        default: return false;
        }
    });
}

template <typename Bytes>
void appendXmlAttributeValue(Bytes& out, std::string_view utf8) {
    appendFiltered(out, utf8, [](Bytes& o, char c) {
        switch (c) {
        case '&': o += "&amp;"; return true;
        case '<': o += "&lt;"; return true;
        case '"': o += "&quot;"; return true;
        case '\n': o += "&#10;"; return true;
        case '\r': o += "&#13;"; return true;
        case '\t': o += "&#9;"; return true;
        default: return false;
        }
    });
}

template <typename Bytes>
void appendXmlAttributeValue(Bytes& out, QStringView text) {
    // Room for the longest escape of every unit, and sixteen bytes more for a block written whole,
    // first, then written through a pointer: growing the string a byte at a time costs more than
    // the escaping.
    const auto start = out.size();
    out.resize(start + 6 * text.size() + 16);
    char* at = out.data() + start;
    const char16_t* units = text.utf16();
    const char16_t* const end = units + text.size();
#if defined(__SSE2__)
    // Whether sixteen units are all printable ASCII other than the three to escape; they are then
    // written at `at`. Packing saturates, so every unit past ASCII becomes a byte that, read as
    // signed, is below a blank like the controls: 0, or 0x80 and up.
    const __m128i blank = _mm_set1_epi8(0x20);
    const __m128i ampersand = _mm_set1_epi8('&');
    const __m128i less = _mm_set1_epi8('<');
    const __m128i quote = _mm_set1_epi8('"');
    const auto plainBlock = [&](const char16_t* block) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8));
        const __m128i bytes = _mm_packus_epi16(low, high);
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, ampersand), _mm_cmpeq_epi8(bytes, less)),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpgt_epi8(blank, bytes)));
        if (_mm_movemask_epi8(special) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes);
        return true;
    };
    for (; end - units >= 16 && plainBlock(units); units += 16) at += 16;
    // A shorter rest (most values are) goes the same way, filled up with blanks.
    if (units != end && end - units < 16) {
        char16_t rest[16];
        std::fill(std::begin(rest), std::end(rest), u' ');
        const auto count = end - units;
        std::memcpy(rest, units, size_t(count) * sizeof(char16_t));
        if (plainBlock(rest)) {
            at += count;
            units = end;
        }
    }
#endif
    for (; units != end; ++units) {
        const char16_t c = *units;
        if (c >= 0x80) {
            // Rare in the values a map writes: converted whole, the same way as every other text.
            out.resize(start);
            const QByteArray utf8 = text.toUtf8();
            appendXmlAttributeValue(out, std::string_view(utf8.constData(), size_t(utf8.size())));
            return;
        }
        const auto put = [&at](std::string_view escaped) {
            std::memcpy(at, escaped.data(), escaped.size());
            at += escaped.size();
        };
        switch (c) {
        case '&': put("&amp;"); break;
        case '<': put("&lt;"); break;
        case '"': put("&quot;"); break;
        case '\n': put("&#10;"); break;
        case '\r': put("&#13;"); break;
        case '\t': put("&#9;"); break;
        default:
            if (c >= 0x20) *at++ = char(c);  // other controls are left out
        }
    }
    out.resize(at - out.data());
}

template void appendXmlText(std::string&, std::string_view);
template void appendXmlText(XmlOutput&, std::string_view);
template void appendXmlAttributeValue(std::string&, std::string_view);
template void appendXmlAttributeValue(XmlOutput&, std::string_view);
template void appendXmlAttributeValue(std::string&, QStringView);
template void appendXmlAttributeValue(XmlOutput&, QStringView);

XmlOutput::XmlOutput(qsizetype capacity) : bytes_(capacity, Qt::Uninitialized), begin_(bytes_.data()) {}

QByteArray XmlOutput::take() {
    bytes_.resize(size_);
    begin_ = nullptr;
    size_ = 0;
    return std::move(bytes_);
}

void XmlOutput::grow(qsizetype size) {
    // Doubling, so that writing n bytes copies fewer than n on the way.
    bytes_.resize(std::max(size, 2 * bytes_.size()));
    begin_ = bytes_.data();
}

std::string serializeXml(pugi::xml_node element, XmlNames names) {
    std::string out;
    if (!element) return out;
    std::vector<std::string> written;
    // Iterative, like every walk here, so that nesting never costs stack.
    pugi::xml_node node = element;
    while (true) {
        bool opened = false;
        switch (node.type()) {
        case pugi::node_element:
            out += '<';
            out += elementName(node, names);
            written.clear();
            for (pugi::xml_attribute attribute : node.attributes()) {
                std::string name = attribute.name();
                if (names == XmlNames::plain) {
                    name = plainName(name);
                    if (isNamespaceDeclaration(attribute.name(), name) ||
                        std::find(written.begin(), written.end(), name) != written.end())
                        continue;
                    written.push_back(name);
                }
                out += ' ';
                out += name;
                out += "=\"";
                appendXmlAttributeValue(out, attribute.value());
                out += '"';
            }
            if (node.first_child()) {
                out += '>';
                opened = true;
            } else {
                out += "/>";
            }
            break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
            appendXmlText(out, node.value());
            break;
        default:
            break;
        }
        if (opened) {
            node = node.first_child();
            continue;
        }
        while (node != element && !node.next_sibling()) {
            node = node.parent();
            out += "</";
            out += elementName(node, names);
            out += '>';
        }
        if (node == element) return out;
        node = node.next_sibling();
    }
}

QString qStringOf(std::string_view utf8) { return fromUtf8(utf8); }

}  // namespace tarnwell
