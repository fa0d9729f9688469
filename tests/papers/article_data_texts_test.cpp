/*
 * Pins the wording users read about the article data: storage sizes, the status after a check,
 * search errors, the hosts a tool set contacts and the download caps. The first three tests walk a
 * table of inputs and exact texts, so a changed word or comma fails the matching row. The error
 * test also watches the log, since the call that words an error decides whether to record it. The
 * host and cap tests compare whole lists, so order counts as well as content.
 */
#include "app/papers/article_data_texts.h"

#include "app/core/errors.h"
#include "tests/support/log_capture.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

TEST(ArticleDataTexts, StorageSizesHaveNoGigabyteFormAndAPointWhateverTheLocale) {
    const QLocale before;
    // German writes a decimal comma, so a formatter that followed the default locale would give
    // "1,0 KB" for 1024 bytes and fail here.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {0, "nothing"},          {1023, "1023 B"},         {1024, "1.0 KB"},
        {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},      {2147483648LL, "2048.0 MB"},
    };
    // The unit is chosen from the byte count before rounding: 1048575 is one byte short of a
    // megabyte, so it stays in KB and 1023.999 rounds to "1024.0 KB". Nothing goes above MB, hence
    // 2147483648 / 1048576 = "2048.0 MB".
    for (const auto& c : cases) EXPECT_EQ(formatStorageSize(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
    // The default locale belongs to the whole process, so it has to go back for later tests; the
    // loop uses EXPECT, which does not leave the function early.
    QLocale::setDefault(before);
}

TEST(ArticleDataTexts, TheStatusNamesTheCheckAndTheStoredCopy) {
    const QDateTime at(QDate(2024, 6, 1), QTime(9, 5));
    // A stored version adds "; using ..." to a failure text, except for tooNew, which shows
    // neither time nor version. Cancelled is worded here like a host that could not be reached.
    const struct {
        std::optional<CorpusFailure> failure;
        std::optional<QString> version;
        const char* text;
    } cases[] = {
        {std::nullopt, "2024.06.01", "Article data 2024.06.01, checked 09:05."},
        {CorpusFailure::tooNew, "2024.06.01", "Newer article data needs a newer version of the app."},
        {CorpusFailure::tooNew, std::nullopt, "Newer article data needs a newer version of the app."},
        {CorpusFailure::offline, std::nullopt, "Could not reach data.example.org at 09:05."},
        {CorpusFailure::offline, "2024.06.01", "Could not reach data.example.org at 09:05; using 2024.06.01."},
        {CorpusFailure::http, std::nullopt, "Could not reach data.example.org at 09:05."},
        {CorpusFailure::http, "v2", "Could not reach data.example.org at 09:05; using v2."},
        {CorpusFailure::cancelled, std::nullopt, "Could not reach data.example.org at 09:05."},
        {CorpusFailure::cancelled, "v2", "Could not reach data.example.org at 09:05; using v2."},
        {CorpusFailure::format, std::nullopt, "The article data could not be read at 09:05."},
        {CorpusFailure::format, "v2", "The article data could not be read at 09:05; using v2."},
        {CorpusFailure::integrity, "v2", "The article data could not be read at 09:05; using v2."},
        {CorpusFailure::disabled, std::nullopt, "The article data could not be read at 09:05."},
        {CorpusFailure::notUsedYet, "v2", "The article data could not be read at 09:05; using v2."},
    };
    for (const auto& c : cases) {
        const ArticleDatasetInfo info{at, c.version, c.failure};
        EXPECT_EQ(datasetStatusText(info, QStringLiteral("data.example.org")), QString::fromUtf8(c.text)) << c.text;
    }
}

TEST(ArticleDataTexts, SearchErrorsByKindAndOnlyForeignErrorsAreLogged) {
    // Unlike in the status text, cancelled reads here as data that could not be read. An offline
    // failure gets a more exact sentence when it carries a DownloadTrouble, and the HTTP status
    // 503 does not reach the text.
    const struct {
        std::exception_ptr error;
        const char* text;
        bool logged;
    } cases[] = {
        {std::make_exception_ptr(CorpusException(CorpusFailure::offline)), "Could not reach data.example.org.", false},
        {std::make_exception_ptr(CorpusException(CorpusFailure::http, 503)), "Could not reach data.example.org.", false},
        {std::make_exception_ptr(CorpusException(CorpusFailure::offline, std::nullopt, DownloadTrouble::noAnswer)),
         "data.example.org did not answer.", false},
        {std::make_exception_ptr(CorpusException(CorpusFailure::offline, std::nullopt, DownloadTrouble::tooSlow)),
         "data.example.org sent the article data too slowly.", false},
        {std::make_exception_ptr(CorpusException(CorpusFailure::offline, std::nullopt, DownloadTrouble::cutShort)),
         "data.example.org broke off the download.", false},
        {std::make_exception_ptr(CorpusException(CorpusFailure::offline, std::nullopt, DownloadTrouble::redirected)),
         "data.example.org sent the download to another address, which is not followed.", false},
        {std::make_exception_ptr(CorpusException(CorpusFailure::tooNew)),
         "Newer article data needs a newer version of the app.", false},
        {std::make_exception_ptr(CorpusException(CorpusFailure::format)), "The article data could not be read.", false},
        {std::make_exception_ptr(CorpusException(CorpusFailure::integrity)), "The article data could not be read.", false},
        {std::make_exception_ptr(CorpusException(CorpusFailure::cancelled)), "The article data could not be read.", false},
        {std::make_exception_ptr(Error(QStringLiteral("disk gone"))), "The article data could not be read.", true},
        {std::make_exception_ptr(std::runtime_error("boom")), "The article data could not be read.", true},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps the count at 0 or 1 for that row alone.
        LogCapture log;
        EXPECT_EQ(searchErrorText(c.error, QStringLiteral("data.example.org")), QString::fromUtf8(c.text));
        EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] find papers failed")).size(), c.logged ? 1 : 0) << c.text;
    }
}

TEST(ArticleDataTexts, TheToolNoticeListsTheHostsOfTheDownloadBase) {
    EXPECT_EQ(toolHostsNotice({}), QStringList{QStringLiteral("Uses nothing outside the app.")});
    // The hosts go in as b, a and come out sorted, so the sentence does not depend on the order
    // given.
    EXPECT_EQ(toolHostsNotice({QStringLiteral("b.example.org"), QStringLiteral("a.example.org")}),
              QStringList{QStringLiteral("Downloads files from a.example.org, b.example.org.")});
    const auto base = articleDataDownloadBase(QStringLiteral("https://grove.example.net"));
    EXPECT_EQ(toolHostsNotice(articleDataHosts(base)),
              QStringList{QStringLiteral("Downloads files from grove.example.net.")});
    EXPECT_EQ(articleDataDomain(base), QStringLiteral("grove.example.net"));
    // Having no download base is a valid state and means no hosts.
    EXPECT_TRUE(articleDataHosts(std::nullopt).isEmpty());
}

TEST(ArticleDataTexts, OnlyTheFourCapsAreChoices) {
    QStringList labels;
    for (const ArticleDataCapChoice& choice : articleDataCapChoices()) labels << choice.label;
    EXPECT_EQ(labels, (QStringList{"150 MB", "500 MB", "1 GB", "2 GB"}));
    // 524288000 is 500 * 1048576, the second cap, so the caps count in binary units. A size
    // between two caps, such as 300 MB, gives no index instead of the nearest one.
    EXPECT_EQ(articleDataCapIndex(524288000), 1);
    EXPECT_EQ(articleDataCapIndex(2147483648LL), 3);
    EXPECT_EQ(articleDataCapIndex(300 * 1048576LL), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::test
