/*
 * Turns the bytes of an archive into a MapDocument. The wanted entries are inflated together, an
 * encrypted map is refused by its manifest, and one XmindRead then gathers what the JSON or XML
 * reader finds, until finish() makes the document of it. read and readMaps both take this path
 * through readDocument; readMaps also passes on the cancel token and splits the document by sheet.
 * The warning-page check runs last, since it needs the finished node texts.
 */
#include "app/io/xmind_reader.h"

#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "app/io/import_fault.h"
#include "app/io/import_flow.h"
#include "app/io/import_helpers.h"
#include "app/io/xmind_parts.h"
#include "app/io/xml_document.h"
#include "app/io/zip_archive.h"

#include <string>
#include <string_view>

namespace tarnwell {

namespace {

const QString kContentXml = QStringLiteral("content.xml");
const QString kContentJson = QStringLiteral("content.json");
const QString kStylesXml = QStringLiteral("styles.xml");
// What XMind says of its other entries: the content of a map locked with a password is its own
// cipher text, named there.
const QString kManifestJson = QStringLiteral("manifest.json");
const QString kManifestXml = QStringLiteral("META-INF/manifest.xml");

// The comparison minds case, so the caller passes text already lower-cased.
bool containsAny(const QString& text, std::initializer_list<const char16_t*> words) {
    for (const char16_t* word : words)
        if (text.contains(QStringView(word))) return true;
    return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

// The text lower-cased into `out` when it is all ASCII, where lower-casing is by byte and none
// of the words outside ASCII can occur.
bool lowerAscii(const QString& text, std::string& out) {
    out.resize(size_t(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // A false return leaves `out` partly written, so its content counts only after true.
        if (c >= 0x80) return false;
        out[size_t(i)] = c >= u'A' && c <= u'Z' ? char(c - u'A' + 'a') : char(c);
    }
    return true;
}

}  // namespace

// readDocument dereferences the clock without a test, so it must not be null.
XmindImporter::XmindImporter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

// An exact match: neither "XMIND" nor ".xmind" passes, so the extension has to come in lower case
// and without its dot.
bool XmindImporter::canImport(const QString& extension) const { return extension == QStringLiteral("xmind"); }

MapDocument XmindImporter::read(const QByteArray& bytes, const QString& fileName) const {
    qsizetype leftOut = 0;
    return readDocument(bytes, fileName, nullptr, leftOut);
}

MapDocument XmindImporter::readDocument(const QByteArray& bytes, const QString& fileName, const CancelToken* cancel,
                                        qsizetype& leftOutCharacters) const {
    const QHash<QString, QByteArray> entries =
        readZipRootEntries(bytes, {kContentXml, kContentJson, kStylesXml, kManifestJson, kManifestXml}, cancel);
    // A missing manifest gives an empty array, which contains nothing. The raw bytes are searched,
    // so one test serves JSON and XML alike. This has to precede the content readers, which would
    // report the cipher text as malformed rather than as locked.
    for (const QString& manifest : {kManifestJson, kManifestXml})
        if (entries.value(manifest).contains("encryption-data"))
            throw MapFileError(ImportFault::passwordProtected,
                               QStringLiteral("The map in this XMind file is locked with a password"));
    if (!entries.contains(kContentXml) && !entries.contains(kContentJson))
        throw MapFileError(ImportFault::noContent,
                           QStringLiteral("Neither content.xml nor content.json found in .xmind archive"));
    // Named styles carry read.mapId, so this object has to exist before styles.xml is read.
    XmindRead read(uuidV4(), Timestamp::now(*clock_));
    XmindStyles styles;
    if (entries.contains(kStylesXml)) styles = readXmindStyles(entries[kStylesXml], read.mapId);
    // With both entries present the JSON alone is read, and content.xml is not even parsed.
    if (entries.contains(kContentJson)) {
        const QByteArray& content = entries[kContentJson];
        // The XML branch needs no such call, because parseXmlUtf8 makes the same check itself.
        checkUtf8Strict(content);
        readXmindJson(content, read);
    } else {
        readXmindXml(entries[kContentXml], read);
    }
    MapDocument document = read.finish(fileName, std::move(styles.namedStyles), std::move(styles.settings));
    checkXmindPlaceholder(document);
    // Adds what was dropped from the styles to what was dropped from the content. The moves above
    // took only the named styles and the settings, so the styles' count still holds.
    leftOutCharacters = styles.leftOutCharacters + read.leftOutCharacters;
    return document;
}

ImportedMaps XmindImporter::readMaps(const QByteArray& bytes, const QString& fileName,
                                     const CancelToken* cancel) const {
    qsizetype leftOut = 0;
    MapDocument document = readDocument(bytes, fileName, cancel, leftOut);
    // Each sheet becomes a map of its own.
    const qsizetype relations = leaveOutRelationsBetweenSheets(document);
    return {splitXmindSheets(document), std::nullopt, false, leftOut, relations};
}

// Both flags build up over all nodes, so the two signs may stand in different topics: "Warning" in
// the root and "cannot be opened normally" in a child throw at the child. A map that merely has a
// topic called "Warning" passes.
void checkXmindPlaceholder(const MapDocument& document) {
    bool warning = false;
    bool phrase = false;
    std::string ascii;
    for (const MapNode& node : document.nodes) {
        if (node.text.trimmed().isEmpty()) continue;
        // `ascii` is declared outside the loop so that its storage is reused from node to node.
        if (lowerAscii(node.text, ascii)) {
            warning = warning || containsAny(ascii, {"warning", "warnung", "attention"});
            phrase = phrase || containsAny(ascii, {"can not be opened normally", "cannot be opened normally",
                                                   "xmind 8 update 3"});
        } else {
            // One character past ASCII, such as a typographic dash, sends the whole text here, so
            // the Latin words have to be listed again beside the others.
            const QString text = node.text.toLower();
            warning = warning || containsAny(text, {u"warning", u"warnung", u"attention", u"警告", u"경고"});
            phrase = phrase || containsAny(text, {u"can not be opened normally", u"cannot be opened normally",
                                                  u"xmind 8 update 3", u"永久性丢失", u"영구적으로 손실"});
        }
        if (warning && phrase)
            throw MapFileError(
                ImportFault::placeholder,
                QStringLiteral(
                    "XMind warning placeholder detected. Please open and resave this file in XMind 8 Update 3+ (or a "
                    "newer XMind version), then import again."));
    }
}

}  // namespace tarnwell
