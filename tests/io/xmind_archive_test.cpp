// Entries read out of an XMind archive held in memory.

#include "app/core/cancel_token.h"
#include "app/core/errors.h"
#include "app/io/import_fault.h"
#include "app/io/zip_archive.h"
#include "tests/io/test_zip.h"
#include "tests/io/xmind_test_support.h"

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

// The names asked for in these tests. A wanted name that an archive lacks is no error: several
// archives below hold content.json alone.
const QStringList kWanted{"content.json", "styles.xml"};

TEST(XmindArchiveTest, ReadsTheWantedFileEntriesAtTheRoot) {
    const QByteArray archive = buildZip({{"content.json", "[1]"},
                                         {"Thumbnails/thumbnail.png", "png"},
                                         {"styles.xml", "<x/>"},
                                         {"meta.xml", "<m/>"}});
    const QHash<QString, QByteArray> entries = readZipRootEntries(archive, kWanted);
    // The thumbnail and meta.xml can be read as well, but nobody asked for them, so they must not
    // appear in the result.
    EXPECT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.value("content.json"), "[1]");
    EXPECT_EQ(entries.value("styles.xml"), "<x/>");
}

TEST(XmindArchiveTest, OnlyFileEntriesWithTheExactNameCount) {
    // Each archive misses the wanted name in one way: a parent folder, a subfolder, a dot segment,
    // a capital letter, a trailing slash, or the right name on a directory entry. None of them
    // throws; the entry just does not count and the result is empty.
    const QList<QList<TestZipEntry>> archives = {
        {{"../content.json", "[1]"}},
        {{"sub/content.json", "[1]"}},
        {{"./content.json", "[1]"}},
        {{"Content.json", "[1]"}},
        {{"content.json/", ""}},
        {TestZipEntry{"content.json", "", 0, std::nullopt, true}},
    };
    for (const QList<TestZipEntry>& entries : archives)
        EXPECT_TRUE(readZipRootEntries(buildZip(entries), kWanted).isEmpty()) << entries.first().name.constData();
}

TEST(XmindArchiveTest, BrokenOrHostileArchivesFail) {
    // The cut at 60 bytes loses the end record, which is the last thing buildZip writes. The
    // inflating entry states 10 bytes and holds one more than the bound, and the last case is over
    // the bound as a file, before its content matters.
    const struct {
        const char* what;
        QByteArray archive;
    } cases[] = {
        {"not an archive", QByteArray("{\"rootTopic\":{}}")},
        {"cut short", buildZip({{"content.json", QByteArray(5000, 'x')}}).left(60)},
        {"a wanted name twice", buildZip({{"content.json", "[1]"}, {"content.json", "[2]"}})},
        {"states a small size and inflates past 256 MiB",
         buildZip({{"content.json", "", kMaxMindMapInputBytes + 1, 10u}})},
        {"over 256 MiB", QByteArray(kMaxMindMapInputBytes + 1, '\0')},
    };
    for (const auto& c : cases) EXPECT_THROW(readZipRootEntries(c.archive, kWanted), FormatException) << c.what;
}

TEST(XmindArchiveTest, AnEntryStatingMoreThanTheBoundIsRefusedBeforeItInflatesAndACancelStopsInflating) {
    CancelToken cancel;
    cancel.cancel();
    // A set cancel stops any inflating, so the refusal must come before it.
    const QByteArray claimsTooMuch = buildZip({{"content.json", "[1]", 0, quint32(kMaxMindMapInputBytes + 1)}});
    // The token is already set, so the kind of exception tells which check came first: the stated
    // size is refused as a format error, while an ordinary entry gets as far as the cancel. The
    // entry really holds three bytes, so only its header can be the reason.
    EXPECT_THROW(readZipRootEntries(claimsTooMuch, kWanted, &cancel), FormatException);
    EXPECT_THROW(readZipRootEntries(buildZip({{"content.json", "[1]"}}), kWanted, &cancel), Canceled);
}

// An entry comes whole when it states its size or more; one that inflates past the size it states
// is refused once it does, before it takes the memory of what it hid.
TEST(XmindArchiveTest, AnEntryMayInflateToTheSizeItStatesAndNoFurther) {
    QByteArray content;
    // The numbers run 0, 7919, 15838 and so on, so the content does not shrink to almost nothing
    // as a run of one letter would.
    for (int i = 0; i < 30'000; ++i) content += "[" + QByteArray::number(i * 7919) + "],";
    const auto size = quint32(content.size());
    // No value makes buildZip write the real size. The others state it exactly, one byte more and
    // three times as much; a header that promises too much is accepted and the content comes back
    // uncut.
    for (const std::optional<quint32> stated :
         {std::optional<quint32>(), std::optional(size), std::optional(size + 1), std::optional(size * 3)}) {
        const QByteArray archive = buildZip({{"content.json", content, 0, stated}});
        EXPECT_EQ(readZipRootEntries(archive, kWanted).value("content.json"), content) << stated.value_or(0);
    }
    // size - 1 is the tightest case, where a single byte too many is refused. A stated 0 is taken
    // at its word and not as an unknown size.
    for (const quint32 stated : {size - 1, size / 3, quint32(0)}) {
        const QByteArray archive = buildZip({{"content.json", content, 0, stated}});
        EXPECT_THROW(readZipRootEntries(archive, kWanted), FormatException) << stated;
    }
    // A bomb of 64 MiB that states 1 KiB is refused for what it states, not read whole.
    try {
        // Caught by hand because the message matters: it has to name the 1024 bytes stated, which
        // shows that the entry's own size was the limit and not the larger bound for a whole file.
        readZipRootEntries(buildZip({{"content.json", "", 64 * 1024 * 1024, 1024u}}), kWanted);
        FAIL() << "read";
    } catch (const FormatException& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("more than the 1024 bytes it states"))) << e.message().toStdString();
    }
}

// A small file whose entry inflated past its stated size was called larger than 256 MiB, and one
// locked with a password was called not UTF-8 text.
TEST(XmindArchiveTest, RefusalsSayWhatIsWrongWithTheFile) {
    // The text is complete JSON of a little over 1000 bytes, so the 10 bytes stated for it below
    // are the only thing wrong with that archive.
    QByteArray content = R"([{"rootTopic":{"title":")" + QByteArray(1000, 'x') + R"("}}])";
    // The manifest marks content.json as encrypted, and the entry itself holds bytes that are not
    // UTF-8. The importer has to go by the manifest, or it would complain about the text instead.
    // The XML manifest below does the same for content.xml.
    const QByteArray manifest = R"({"file-entries":{"content.json":{"encryption-data":)"
                                R"({"algorithm":"AES/CBC/PKCS5Padding"}},"manifest.json":{}}})";
    const QByteArray manifestXml = "<manifest><file-entry full-path=\"content.xml\"><encryption-data checksum=\"x\"/>"
                                   "</file-entry></manifest>";
    const struct {
        const char* name;
        QByteArray archive;
        ImportFault fault;
        const char* words;
    } cases[] = {
        {"entry_past_its_stated_size", buildZip({{"content.json", content, 0, 10u}}), ImportFault::entrySizeMismatch,
         "an archive entry larger than the archive states"},
        {"locked_content_json", buildZip({{"manifest.json", manifest}, {"content.json", "\x8F\xA3\x11\xFE\x02"}}),
         ImportFault::passwordProtected, "password-protected"},
        {"locked_content_xml", buildZip({{"META-INF/manifest.xml", manifestXml}, {"content.xml", "\x8F\xA3\x11"}}),
         ImportFault::passwordProtected, "password-protected"},
    };
    for (const auto& c : cases) {
        try {
            // These cases go through the whole importer because the fault to compare is carried by
            // its MapFileError.
            XmindImporter(xmindClock()).readMaps(c.archive, "map.xmind", nullptr);
            ADD_FAILURE() << c.name << " read";
        } catch (const MapFileError& e) {
            EXPECT_EQ(e.fault(), c.fault) << c.name << ": " << e.message().toStdString();
            EXPECT_EQ(importFaultText(e.fault()), QString::fromUtf8(c.words)) << c.name;
        }
    }
    // The whole file past the bound is named at the first byte past it.
    try {
        readZipRootEntries(QByteArray(kMaxMindMapInputBytes + 1, '\0'), kWanted);
        ADD_FAILURE() << "read";
    } catch (const FormatException& e) {
        // Offsets count from 0, so with a bound of N the first byte too many is at offset N.
        EXPECT_EQ(e.offset(), kMaxMindMapInputBytes);
    }
}

TEST(XmindArchiveTest, AnEntryOfExactlyTheBoundIsRead) {
    // The bound is inclusive: this size is read, and one byte more is refused in the tests above.
    // The zeros are made while deflating, so the archive stays small.
    const QByteArray archive = buildZip({{"content.json", "", kMaxMindMapInputBytes}});
    EXPECT_EQ(readZipRootEntries(archive, kWanted).value("content.json").size(), kMaxMindMapInputBytes);
}

TEST(XmindArchiveTest, ARepeatedNameNobodyAsksForIsNoError) {
    // A repeated name is refused only when it is wanted: content.json twice fails above, while
    // a.png twice is passed over.
    const QByteArray archive = buildZip({{"a.png", "1"}, {"a.png", "2"}, {"content.json", "[]"}});
    EXPECT_EQ(readZipRootEntries(archive, kWanted).value("content.json"), "[]");
}

}  // namespace
}  // namespace tarnwell::test
