#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/map_file_characters.h"
#include "app/core/timestamp.h"
#include "app/io/freeplane_reader.h"
#include "app/io/freeplane_writer.h"
#include "app/io/xmind_parts.h"
#include "app/io/xmind_reader.h"
#include "fuzz/fuzz_targets.h"
#include "tests/support/xml_namespaces.h"

#include <stdexcept>

namespace tarnwell::fuzz {

namespace {

const auto kNowPoint = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
const Timestamp kNow = Timestamp::fromTimePoint(kNowPoint);

// One instant, so that two reads of the same bytes agree.
class FixedClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return kNowPoint; }
};

// A written sheet is XML that a strict, namespace-aware reader takes whole.
void requireNamespaceWellFormed(const QString& written) {
    const QString error = test::namespaceWellFormednessError(written);
    require(error.isEmpty(), "a written sheet is not namespace-well-formed XML: " + error.toStdString());
}

// What a map holds can be exported: no text of it holds a character map files may not hold.
void requireMapFileTexts(const MapDocument& document) {
    const auto check = [](QString text, const char* what) {
        require(leaveOutForbiddenCharacters(text) == 0,
                std::string("a ") + what + " holds a character map files may not hold");
    };
    for (const MapSheet& sheet : document.sheets) check(sheet.title, "sheet title");
    for (const MapNode& node : document.nodes) {
        check(node.text, "title");
        if (node.noteHtml) check(*node.noteHtml, "note");
        if (node.detailHtml) check(*node.detailHtml, "detail");
        for (const QString& tag : node.tags) check(tag, "tag");
    }
}

// A file another editor wrote: whatever reads must write out again as a file that reads.
void readFreeplane(QByteArrayView bytes) {
    const FixedClock clock;
    MapDocument document;
    try {
        document = readFreeplaneMap(bytes, QStringLiteral("fuzz.mm"), clock);
    } catch (const FormatException&) {
        return;
    }
    requireMapFileTexts(document);
    for (const MapSheet& sheet : document.sheets) {
        const QByteArray written = writeFreeplaneSheet(document, sheet.id);
        requireNamespaceWellFormed(QString::fromUtf8(written));
        try {
            const MapDocument again = readFreeplaneMap(written, QStringLiteral("fuzz.mm"), clock);
            require(again.nodes.size() == document.nodes.size(), "a written sheet reads back with other nodes");
        } catch (const FormatException& e) {
            require(false, "a written sheet does not read: " + e.message().toStdString());
        }
    }
}

// The content of an XMind archive, past the archive layer, in either form.
void readXmindContent(QByteArrayView bytes, bool json) {
    XmindRead read(QStringLiteral("fuzz-map"), kNow);
    MapDocument document;
    try {
        if (json) {
            readXmindJson(bytes.toByteArray(), read);
        } else {
            readXmindXml(bytes.toByteArray(), read);
        }
        document = read.finish(QStringLiteral("fuzz.xmind"), {}, {});
        checkXmindPlaceholder(document);
    } catch (const FormatException&) {
        return;
    } catch (const std::out_of_range&) {
        // A timestamp beyond the dates a Timestamp holds.
        return;
    }
    requireMapFileTexts(document);
    for (const MapSheet& sheet : document.sheets)
        requireNamespaceWellFormed(QString::fromUtf8(writeFreeplaneSheet(document, sheet.id)));
}

// The whole file as an archive: the ZIP reader and its bounds.
void readXmindArchive(QByteArrayView bytes) {
    try {
        XmindImporter(std::make_shared<FixedClock>())
            .readMaps(bytes.toByteArray(), QStringLiteral("fuzz.xmind"), nullptr);
    } catch (const FormatException&) {
    } catch (const std::out_of_range&) {
    }
}

}  // namespace

void fuzzMindMapFile(QByteArrayView input) {
    if (input.isEmpty()) return;
    const QByteArrayView rest = input.sliced(1);
    switch (quint8(input[0]) % 4) {
    case 0: readFreeplane(rest); break;
    case 1: readXmindContent(rest, true); break;
    case 2: readXmindContent(rest, false); break;
    default: readXmindArchive(rest); break;
    }
}

}  // namespace tarnwell::fuzz
