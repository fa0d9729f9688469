// Entries read out of an XMind archive held in memory.

#include "app/core/cancel_token.h"
#include "app/core/errors.h"
#include "app/io/zip_archive.h"
#include "tests/io/test_zip.h"

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

const QStringList kWanted{"content.json", "styles.xml"};

TEST(XmindArchiveTest, ReadsTheWantedFileEntriesAtTheRoot) {
    const QByteArray archive = buildZip({{"content.json", "[1]"},
                                         {"Thumbnails/thumbnail.png", "png"},
                                         {"styles.xml", "<x/>"},
                                         {"meta.xml", "<m/>"}});
    const QHash<QString, QByteArray> entries = readZipRootEntries(archive, kWanted);
    EXPECT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.value("content.json"), "[1]");
    EXPECT_EQ(entries.value("styles.xml"), "<x/>");
}

TEST(XmindArchiveTest, OnlyFileEntriesWithTheExactNameCount) {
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
    EXPECT_THROW(readZipRootEntries(claimsTooMuch, kWanted, &cancel), FormatException);
    EXPECT_THROW(readZipRootEntries(buildZip({{"content.json", "[1]"}}), kWanted, &cancel), Canceled);
}

// An entry comes whole when it states its size or more; one that inflates past the size it states
// is refused once it does, before it takes the memory of what it hid.
TEST(XmindArchiveTest, AnEntryMayInflateToTheSizeItStatesAndNoFurther) {
    QByteArray content;
    for (int i = 0; i < 30'000; ++i) content += "[" + QByteArray::number(i * 7919) + "],";
    const auto size = quint32(content.size());
    for (const std::optional<quint32> stated :
         {std::optional<quint32>(), std::optional(size), std::optional(size + 1), std::optional(size * 3)}) {
        const QByteArray archive = buildZip({{"content.json", content, 0, stated}});
        EXPECT_EQ(readZipRootEntries(archive, kWanted).value("content.json"), content) << stated.value_or(0);
    }
    for (const quint32 stated : {size - 1, size / 3, quint32(0)}) {
        const QByteArray archive = buildZip({{"content.json", content, 0, stated}});
        EXPECT_THROW(readZipRootEntries(archive, kWanted), FormatException) << stated;
    }
    // A bomb of 64 MiB that states 1 KiB is refused for what it states, not read whole.
    try {
        readZipRootEntries(buildZip({{"content.json", "", 64 * 1024 * 1024, 1024u}}), kWanted);
        FAIL() << "read";
    } catch (const FormatException& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("more than the 1024 bytes it states"))) << e.message().toStdString();
    }
}

TEST(XmindArchiveTest, AnEntryOfExactlyTheBoundIsRead) {
    const QByteArray archive = buildZip({{"content.json", "", kMaxMindMapInputBytes}});
    EXPECT_EQ(readZipRootEntries(archive, kWanted).value("content.json").size(), kMaxMindMapInputBytes);
}

TEST(XmindArchiveTest, ARepeatedNameNobodyAsksForIsNoError) {
    const QByteArray archive = buildZip({{"a.png", "1"}, {"a.png", "2"}, {"content.json", "[]"}});
    EXPECT_EQ(readZipRootEntries(archive, kWanted).value("content.json"), "[]");
}

}  // namespace
}  // namespace tarnwell::test
