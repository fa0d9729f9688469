/*
 * Checks the paper search from the inside out: splitting a query into tokens, choosing buckets,
 * ranking posting lists held in memory, and whole searches over a served data set. Expected
 * buckets and top hits come from the data set builder's own output, so reader and builder cannot
 * drift apart unnoticed. Searches over the served set also compare log fields with the server's
 * request counts. The last part serves small handmade search files and separates content that must
 * raise a data error from headers that are merely skipped.
 */
#include "app/papers/paper_search.h"

#include "tests/papers/paper_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

// Keeps the order of the hits, so comparing the result checks the ranking as well as the
// membership.
QStringList idsOf(const QList<PaperSearchHit>& hits) {
    QStringList ids;
    for (const PaperSearchHit& hit : hits) ids << hit.id;
    return ids;
}

// Reads a whole number from the first line only. An empty list or a missing field gives -1, which
// cannot be mistaken for a logged 0. The word boundary keeps a field from matching the tail of a
// longer name.
int logged(const QStringList& lines, const QString& field) {
    const QRegularExpression pattern(QStringLiteral("\\b") + field + QStringLiteral("=(\\d+)"));
    const auto match = pattern.match(lines.value(0));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Stop words and single characters are dropped, while two-character tokens such as 42 and z9 stay.
// The upper limit is 40 characters: the run of 40 is kept and the run of 41 is left out whole, not
// cut. Lengths are counted in code points.
TEST(PaperSearchTokens, TokensAreNormalisedLowerCasedAndFiltered) {
    struct Case {
        QString text;
        QStringList tokens;
    };
    const Case cases[] = {
        {QString(), {}},
        {QStringLiteral("The graph OF a Network"), {QStringLiteral("graph"), QStringLiteral("network")}},
        {QStringLiteral("x y 42 z9"), {QStringLiteral("42"), QStringLiteral("z9")}},
        // NFKC folds the ligature and the full-width letters before lower-casing.
        {QStringLiteral("\uFB01ne \uFF27\uFF2E\uFF2E"), {QStringLiteral("fine"), QStringLiteral("gnn")}},
        {QStringLiteral("Neuronale Netze f\u00FCr Graphen"),
         {QStringLiteral("neuronale"), QStringLiteral("netze"), QStringLiteral("f\u00FCr"), QStringLiteral("graphen")}},
        {QString(40, u'a') + u' ' + QString(41, u'b'), {QString(40, u'a')}},
        // Two letters outside the basic plane are two code points, not four.
        {QStringLiteral("\U00010400\U00010401"), {QStringLiteral("\U00010428\U00010429")}},
        {QStringLiteral("知识 图谱"), {QStringLiteral("知识"), QStringLiteral("图谱")}},
    };
    for (const Case& c : cases) EXPECT_EQ(tokenizeQuery(c.text), c.tokens) << c.text.toStdString();
}

// A term's bucket decides which postings file is read. If the reader computed another number than
// the builder did, it would open the wrong file and find nothing, so the function is held to the
// builder's values.
TEST(PaperSearchTokens, BucketsMatchTheBuilder) {
    const OrderedJson expected = expectedPaperSet();
    for (const auto& bucket : expected["buckets"])
        EXPECT_EQ(bucketOf(fromUtf8(bucket["text"].get<std::string>()), bucket["n"].get<qint64>()),
                  bucket["bucket"].get<int>())
            << bucket.dump();
}

TEST(PaperSearchTokens, KeysTurnBackIntoIds) {
    // A key is the year and month followed by a five-digit number: 230112345 splits into 2301 and
    // 12345. Ids before 2015 have only four digits after the dot, so 70302345 becomes 0703.2345,
    // while 150100123 keeps all five.
    EXPECT_EQ(paperIdOfKey(230112345), QStringLiteral("2301.12345"));
    EXPECT_EQ(paperIdOfKey(70302345), QStringLiteral("0703.2345"));
    EXPECT_EQ(paperIdOfKey(150100123), QStringLiteral("1501.00123"));
    // One document of ten: ln((10 - 1 + 0.5) / (1 + 0.5) + 1), which is about 1.99.
    EXPECT_NEAR(idfOf(1, 10), std::log(9.5 / 1.5 + 1), 1e-12);
    // For small arguments the result is the sum x - x²/2 + x³/3. The next term of the series,
    // x⁴/4, is about 1.6e-18 here and so above the tolerance, which means that the exact logarithm
    // would not pass: the three-term sum itself is required.
    EXPECT_NEAR(log1pStable(0.00005), 0.00005 - 0.00005 * 0.00005 / 2 + 0.00005 * 0.00005 * 0.00005 / 3, 1e-18);
}

// Makes postings with numeric keys only. Each key is stored as its distance from the one before,
// starting from 0, so gaps of 100, 100, 100 mean keys 100, 200 and 300. The two empty lists are
// for papers with textual ids.
TermPostings numeric(std::vector<qint64> gaps, std::vector<qint64> values) { return {std::move(gaps), std::move(values), {}, {}}; }

TEST(PaperRanking, PapersMarkedForEveryMainTermComeFirstSmallestMarkerFirst) {
    // Paper 100 scores highest but lacks a mark; 200 is marked twice (marker 2 = exact); 300 carries marker 3.
    std::vector<ScoredTerm> terms(2);
    // A value packs marker * 256 + strength. 255 is therefore strength 255 without a marker, and 2
    // * 256 + 10 = 522 is marker 2 with strength 10.
    terms[0] = {{numeric({100, 100, 100}, {255, 2 * 256 + 10, 3 * 256 + 10})}, true, 1.0};
    terms[1] = {{numeric({100, 100, 100}, {255, 2 * 256 + 10, 3 * 256 + 10})}, true, 1.0};
    const auto ranked = rankPapers(terms, 2, 10);
    ASSERT_EQ(ranked.size(), 3u);
    // Paper 200 scores 10 * 1.0 from each of the two terms, 20 in all. Paper 100 reaches 510 and
    // still comes last, because marks outrank the score.
    EXPECT_EQ(ranked[0], (RankedPaper{1.0, true, QStringLiteral("0000.0200"), 20.0, true}));
    EXPECT_EQ(ranked[1].id, QStringLiteral("0000.0300"));
    EXPECT_FALSE(ranked[1].exact);
    EXPECT_EQ(ranked[2].id, QStringLiteral("0000.0100"));
    EXPECT_FALSE(ranked[2].allMain);
}

TEST(PaperRanking, AMarkWithoutStrengthIsNeverRankedAndAddsNothing) {
    std::vector<ScoredTerm> terms(1);
    // 256 is marker 1 with strength 0, so paper 2401.00001 is left out, and so is the textual id
    // added below. The second gap of 1 leads to 2401.00002, whose strength of 100 at weight 0.5
    // gives the score of 50.
    terms[0] = {{numeric({240100001, 1}, {256, 100})}, true, 0.5};
    terms[0].postings.push_back({{}, {}, {QStringLiteral("hep-th/9901001")}, {256}});
    const auto ranked = rankPapers(terms, 1, 10);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].id, QStringLiteral("2401.00002"));
    EXPECT_EQ(ranked[0].score, 50.0);
    EXPECT_EQ(ranked[0].coverage, 1.0);
}

TEST(PaperRanking, TheLimitKeepsTheBestInOrderAndAZeroWeightGivesZeroCoverage) {
    std::vector<ScoredTerm> terms(1);
    terms[0] = {{numeric({1, 1, 1, 1, 1}, {10, 50, 30, 50, 20})}, false, 0.0};
    terms[0].postings.push_back({{}, {}, {QStringLiteral("b-id"), QStringLiteral("a-id")}, {40, 40}});
    const auto ranked = rankPapers(terms, 1, 3);
    ASSERT_EQ(ranked.size(), 3u);
    // All scores are 0 with weight 0: ties go by id.
    EXPECT_EQ(ranked[0].id, QStringLiteral("0000.0001"));
    // Coverage is a share of the total weight, and that total is 0 here. It has to come out as 0
    // and not as the undefined result of dividing 0 by 0.
    for (const RankedPaper& paper : ranked) EXPECT_EQ(paper.coverage, 0.0);

    // With weight 1 the strengths decide: papers 2 and 4 have 50 each and go by id, then a-id and
    // b-id tie at 40, and the limit of 3 keeps only a-id. Numeric and textual ids thus compete in
    // one list.
    terms[0].weight = 1.0;
    const auto weighted = rankPapers(terms, 1, 3);
    EXPECT_EQ((QStringList{weighted[0].id, weighted[1].id, weighted[2].id}),
              (QStringList{QStringLiteral("0000.0002"), QStringLiteral("0000.0004"), QStringLiteral("a-id")}));
    EXPECT_TRUE(rankPapers(terms, 1, 0).empty());
}

// Opens the served data set anew for each test. Opening it already causes requests, so tests that
// measure traffic take a starting count in their own body.
class PaperSearchTest : public CorpusFixture {
protected:
    void SetUp() override { data = runTask(openPaperData(openStore())); }
    QList<PaperSearchHit> search(const QString& query, int limit = 10, PaperSearchOptions options = {}) {
        return runTask(searchPapers(data, query, limit, std::move(options)));
    }
    std::shared_ptr<PaperData> data;
};

TEST_F(PaperSearchTest, QueriesFindTheBuildersTopHits) {
    const OrderedJson expected = expectedPaperSet();
    for (const auto& query : expected["queries"]) {
        const QStringList ids = idsOf(search(fromUtf8(query["query"].get<std::string>())));
        QStringList top;
        for (const auto& id : query["top"]) top << fromUtf8(id.get<std::string>());
        // The builder lists only the leading ids, so just that many hits are compared and further
        // ones are allowed. A search that returns too few fails, as the shorter list differs.
        EXPECT_EQ(ids.mid(0, top.size()), top) << query.dump();
    }
}

TEST_F(PaperSearchTest, TheLoggedFileCountIsWhatWasDownloaded) {
    const int before = server.totalUnder("search/");
    LogCapture log;
    const auto hits = search(QStringLiteral("graph neural molecules"));
    const QStringList done = log.linesWith(QStringLiteral("[search] done"));
    ASSERT_EQ(done.size(), 1);
    // The logged figure is held against what the server really handed out during this search, so
    // files that were planned but not fetched must not be counted.
    EXPECT_EQ(logged(done, QStringLiteral("files")), server.totalUnder("search/") - before);
    EXPECT_EQ(logged(done, QStringLiteral("terms")), 3);
    EXPECT_EQ(logged(done, QStringLiteral("hits")), hits.size());
    // value(0) gives an empty hit for an empty list, so a search that found nothing fails the
    // comparison instead of crashing.
    EXPECT_EQ(hits.value(0).id, QStringLiteral("2401.01234"));
    EXPECT_EQ(hits.value(0).coverage, 1.0);
}

TEST_F(PaperSearchTest, AQueryOfNothingSearchableReadsNothing) {
    const int before = server.total();
    LogCapture log;
    // Stop words, a single letter and a token of 41 characters: every part is filtered out, so the
    // search must end before any request and before its closing log line.
    EXPECT_TRUE(search(QStringLiteral("the of a x ") + QString(41, u'q')).isEmpty());
    EXPECT_EQ(server.total(), before);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[search] done")).isEmpty());
}

TEST_F(PaperSearchTest, MaxTermsKeepsTheFirstTokensWithDocuments) {
    LogCapture log;
    PaperSearchOptions options;
    options.maxTerms = 1;
    // The repeated word must not use up a second place, and with a limit of one only graph is
    // searched, not neural.
    const auto hits = search(QStringLiteral("graph graph neural"), 10, options);
    EXPECT_EQ(logged(log.linesWith(QStringLiteral("[search] done")), QStringLiteral("terms")), 1);
    // The paper about neural operators only is not found.
    EXPECT_FALSE(idsOf(hits).contains(QStringLiteral("2402.05678")));
    EXPECT_TRUE(idsOf(hits).contains(QStringLiteral("2301.00001")));

    // A term found nowhere does not count.
    LogCapture unknown;
    // The limit would allow both words, so the logged count of 1 shows that the unknown one was
    // dropped for having no documents.
    options.maxTerms = 3;
    search(QStringLiteral("zzzunknown knot"), 10, options);
    EXPECT_EQ(logged(unknown.linesWith(QStringLiteral("[search] done")), QStringLiteral("terms")), 1);
}

TEST_F(PaperSearchTest, ASinceYearOfTheCurrentYearSearchesTheCurrentSegmentOnly) {
    PaperSearchOptions options;
    // 2024 is the current year of the served set, so papers in the older segment, such as
    // 2301.00001, are not looked at. Going back to 2023 below brings that paper in again.
    options.sinceYear = 2024;
    const QStringList recent = idsOf(search(QStringLiteral("graph"), 10, options));
    EXPECT_TRUE(recent.contains(QStringLiteral("2401.01234")));
    EXPECT_FALSE(recent.contains(QStringLiteral("2301.00001")));
    EXPECT_FALSE(recent.contains(QStringLiteral("2404.33333")));  // marked only
    options.sinceYear = 2023;
    EXPECT_TRUE(idsOf(search(QStringLiteral("graph"), 10, options)).contains(QStringLiteral("2301.00001")));
    // Cleared so that the category is the only filter in the last search.
    options.sinceYear.reset();
    options.category = QStringLiteral("math.CO");
    EXPECT_EQ(idsOf(search(QStringLiteral("graph"), 10, options)),
              (QStringList{QStringLiteral("2301.00001"), QStringLiteral("2302.00002")}));
}

// Serves handmade search files under hashed names, so their contents pass the download check and
// it is the search's own reading that has to deal with them.
class HostileSearchTest : public CorpusFixture {
protected:
    std::shared_ptr<PaperData> withSearchFiles(const QByteArray& terms, const QByteArray& header, const QByteArray& postings) {
        // The files are made from the inside out, because each one names the next: the postings'
        // name replaces POST in the header, and the header's name goes into the index. A header
        // without POST is served unchanged.
        const QString termFile = serveHashed(server, QStringLiteral("search"), QStringLiteral("terms"), terms);
        const QString postFile = serveHashed(server, QStringLiteral("search"), QStringLiteral("post"), postings);
        QByteArray headerText = header;
        headerText.replace("POST", postFile.toUtf8());
        const QString headerFile = serveHashed(server, QStringLiteral("search"), QStringLiteral("head"), headerText);
        OrderedJson index = {{"version", "v"}, {"docs", 10}, {"route", {{"frozen", {toUtf8(termFile)}}}},
                             {"segments", {{"cs.LG", {{"frozen", toUtf8(headerFile)}}}}}};
        // Built directly from the index made here and not through openPaperData(), so no index
        // file has to be served.
        return std::make_shared<PaperData>(openStore(), QStringLiteral("v"),
                                           std::make_shared<const ReadJson>(OrderedJson::object()),
                                           std::make_shared<const ReadJson>(index));
    }
};

// Counts and gaps that cannot be right must raise a FormatException, whereas a header whose
// buckets lead to no file only yields no hits. The good case comes first and shows that the
// handmade files work, with keys 240100001 and 240100002 giving two hits.
TEST_F(HostileSearchTest, BadCountsAndGapsAreDataErrorsAndUnusableHeadersAreSkipped) {
    const QByteArray goodTerms = R"({"terms":{"graph":{"df":2,"c":{"cs.LG":2}}}})";
    const QByteArray goodHeader = R"({"names":["POST"],"buckets":1})";
    const QByteArray goodPosts = R"({"terms":{"graph":{"n":[240100001,1],"nw":[100,50]}}})";
    struct Case {
        const char* name;
        QByteArray terms, header, postings;
        bool dataError;
        int hits;
    };
    // In the key range case the running sum is 9223372036854775000 + 9000, which goes past the
    // largest signed 64-bit value, so the range has to be checked before adding. Bucket counts of
    // 0 and -2 cannot be used to pick a bucket and must be caught before any division.
    const Case cases[] = {
        {"good", goodTerms, goodHeader, goodPosts, false, 2},
        {"negative gap", goodTerms, goodHeader, R"({"terms":{"graph":{"n":[240100001,-5],"nw":[100,100]}}})", true, 0},
        {"gap past the key range", goodTerms, goodHeader,
         R"({"terms":{"graph":{"n":[9223372036854775000,9000],"nw":[1,1]}}})", true, 0},
        {"posting not an integer", goodTerms, goodHeader, R"({"terms":{"graph":{"n":[1,"2"],"nw":[1,1]}}})", true, 0},
        {"negative df", R"({"terms":{"graph":{"df":-3,"c":{"cs.LG":1}}}})", goodHeader, goodPosts, true, 0},
        {"negative category count", R"({"terms":{"graph":{"df":2,"c":{"cs.LG":-1}}}})", goodHeader, goodPosts, true, 0},
        {"df not an integer", R"({"terms":{"graph":{"df":1.5}}})", goodHeader, goodPosts, true, 0},
        {"zero buckets", goodTerms, R"({"names":["POST"],"buckets":0})", goodPosts, false, 0},
        {"negative buckets", goodTerms, R"({"names":["POST"],"buckets":-2})", goodPosts, false, 0},
        {"bucket outside names", goodTerms, R"({"names":[],"buckets":1000})", goodPosts, false, 0},
        {"names not a list", goodTerms, R"({"names":"POST","buckets":1})", goodPosts, true, 0},
    };
    for (const Case& c : cases) {
        auto data = withSearchFiles(c.terms, c.header, c.postings);
        PaperSearchOptions options;
        // Limits the search to the one segment that the handmade index contains.
        options.category = QStringLiteral("cs.LG");
        // Both ways out are checked: returning normally is right only for cases without a data
        // error, and throwing only for those with one. An exception of another type is not caught
        // and fails the test.
        try {
            const auto hits = runTask(searchPapers(data, QStringLiteral("graph"), 10, options));
            EXPECT_FALSE(c.dataError) << c.name;
            EXPECT_EQ(hits.size(), c.hits) << c.name;
            for (const PaperSearchHit& hit : hits) EXPECT_TRUE(std::isfinite(hit.coverage)) << c.name;
        } catch (const FormatException&) {
            EXPECT_TRUE(c.dataError) << c.name;
        }
        // A data error is a failed read: the last check says so, as a damaged download would.
        const auto& info = data->store()->datasetInfo();
        // Compared in both directions: a data error must be recorded as a format failure, and a
        // good or skipped file must not leave one. Missing info counts as no failure.
        EXPECT_EQ(info && info->failure == CorpusFailure::format, c.dataError) << c.name;
    }
}

}  // namespace
}  // namespace tarnwell::test
