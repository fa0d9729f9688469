#pragma once
// The one XML layer every mind-map reader and writer goes through. pugixml alone is too lenient
// for files from outside (several roots, text after the root, a silently skipped DOCTYPE,
// undeclared entities kept as text, malformed UTF-8 passed through), so parsing here checks
// each of those first and fails with a FormatException.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <pugixml.hpp>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell {

// Elements nested deeper than this anywhere in a document make it a format error, so that no
// walk over a parsed document can run away.
inline constexpr int kMaxXmlElementDepth = 1024;

// Input files (and archive entries, counted while inflating) larger than this are refused.
inline constexpr qint64 kMaxMindMapInputBytes = qint64{256} * 1024 * 1024;

// Throws FormatException when the bytes are not well-formed UTF-8. A leading byte-order mark
// is dropped.
QString decodeUtf8Strict(QByteArrayView bytes);
// The same check without decoding.
void checkUtf8Strict(QByteArrayView bytes);
bool isWellFormedUtf8(QByteArrayView bytes);
// Where the first byte of a sequence that is not well-formed UTF-8 stands, or -1 for none.
qsizetype firstIllFormedUtf8(QByteArrayView bytes);

// A parsed document that owns its nodes; movable, not copyable.
class XmlDocument {
public:
    XmlDocument();
    XmlDocument(XmlDocument&&) noexcept;
    XmlDocument& operator=(XmlDocument&&) noexcept;
    ~XmlDocument();

    // The single root element.
    pugi::xml_node root() const;
    // How many characters that map files may not hold the text had, each left out of the text or
    // value it stood in, as written or referred to.
    qsizetype leftOutCharacters() const { return leftOutCharacters_; }

private:
    friend XmlDocument parseXmlUtf8(QByteArrayView utf8);
    std::unique_ptr<pugi::xml_document> document_;
    qsizetype leftOutCharacters_ = 0;
};

// Parses well-formed UTF-8 bytes (size and encoding checked first) as one XML document with exactly one root
// element. Throws FormatException naming what is wrong, with the byte of the file where it is known.
// Characters that map files may not hold are left out (leftOutCharacters), not refused.
XmlDocument parseXmlUtf8(QByteArrayView utf8);

// The text parsed as one XML document, or none when it is not one. Only XML errors are
// swallowed.
std::optional<XmlDocument> tryParseXml(const QString& text);

// Names: the full name as written ("xhtml:p") and the local name ("p").
std::string_view localNameOf(pugi::xml_node element);

// The first child element whose local name is `localName` and whose attributes (by full name)
// have all the given values; an empty node when there is none.
pugi::xml_node firstChildElement(
    pugi::xml_node element, std::string_view localName,
    std::initializer_list<std::pair<std::string_view, std::string_view>> attributes = {});

// Child elements whose full name is `fullName`; "*" matches every element.
std::vector<pugi::xml_node> childElementsNamed(pugi::xml_node element, std::string_view fullName);

// Elements at any depth below `node` whose full name is `fullName`, in document order.
std::vector<pugi::xml_node> descendantElementsNamed(pugi::xml_node node, std::string_view fullName);

// All text and CDATA below the node, concatenated in document order, text of white space alone
// included.
QString textContent(pugi::xml_node node);

// The first attribute whose full name is `fullName` ("*": the first attribute at all), or none.
std::optional<QString> attributeText(pugi::xml_node element, std::string_view fullName);
// The same attribute's value as pugixml holds it (UTF-8), or null.
const char* attributeValue(pugi::xml_node element, std::string_view fullName);

// How names are written. `plain` gives a fragment that stands on its own in a file without
// namespaces: prefixes, whose declarations may have stayed behind on an ancestor, are dropped,
// namespace declarations are left out (and the later of two attributes the name then shares),
// and every character outside A-Z, a-z, 0-9, "_", "-" and "." becomes "_" (with a "_" put before
// a name that would start with a digit, "-" or "."). The parser takes names no conforming one does.
enum class XmlNames { asWritten, plain };

// The element written as XML without added white space: text escaped, attribute values in
// double quotes with line breaks and tabs as character references, empty elements as "<x/>",
// and characters XML 1.0 cannot carry left out.
std::string serializeXml(pugi::xml_node element, XmlNames names = XmlNames::asWritten);

// UTF-8 written in place into the QByteArray it hands over at the end: a std::string would be
// copied once more, and Qt's own appends cost more than the bytes they write.
class XmlOutput {
public:
    explicit XmlOutput(qsizetype capacity);
    // A copy would share the bytes it writes into.
    XmlOutput(const XmlOutput&) = delete;
    XmlOutput& operator=(const XmlOutput&) = delete;
    XmlOutput(XmlOutput&&) noexcept = default;
    XmlOutput& operator=(XmlOutput&&) noexcept = default;

    qsizetype size() const { return size_; }
    char* data() { return begin_; }
    // Bytes past the old size are left unset, for the caller to write.
    void resize(qsizetype size) {
        if (size > bytes_.size()) grow(size);
        size_ = size;
    }
    void append(const char* bytes, qsizetype count) {
        const qsizetype at = size_;
        resize(at + count);
        std::memcpy(begin_ + at, bytes, size_t(count));
    }
    void push_back(char c) {
        resize(size_ + 1);
        begin_[size_ - 1] = c;
    }
    XmlOutput& operator+=(char c) {
        push_back(c);
        return *this;
    }
    XmlOutput& operator+=(std::string_view text) {
        append(text.data(), qsizetype(text.size()));
        return *this;
    }
    // The bytes written; the output is empty afterwards.
    QByteArray take();

private:
    void grow(qsizetype size);

    QByteArray bytes_;
    char* begin_ = nullptr;
    qsizetype size_ = 0;
};

// Escaping shared by every XML writer; both leave out characters XML 1.0 cannot carry
// (controls other than tab, LF and CR; U+FFFE; U+FFFF). `Bytes` is std::string or XmlOutput.
template <typename Bytes>
void appendXmlText(Bytes& out, std::string_view utf8);
template <typename Bytes>
void appendXmlAttributeValue(Bytes& out, std::string_view utf8);
// The same for text as Qt holds it, written as UTF-8.
template <typename Bytes>
void appendXmlAttributeValue(Bytes& out, QStringView text);

// Text from pugixml's UTF-8 strings.
QString qStringOf(std::string_view utf8);

}  // namespace tarnwell
