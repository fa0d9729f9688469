// The agent's paper tools through the real dispatcher, over the builder's data set on 127.0.0.1.

#include "app/papers/article_tools.h"

#include "tests/papers/paper_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

// Runs the paper tools against the fixture's local server. The first call() prepares the tools and
// later ones reuse them with the same session, so cited ids and the reading budget add up across a
// test as they do in one run.
class ArticleToolsTest : public CorpusFixture {
protected:
    // Builds a set whose callbacks read the fixture's members when called, so a test may still
    // change the server or the enabled switch after this returns.
    std::shared_ptr<ArticleToolSet> makeSet() {
        ArticleToolSetOptions options;
        options.store = [this]() -> QCoro::Task<std::shared_ptr<CorpusStore>> {
            // The store is opened at the first request and then shared, so sets made in the same
            // test work on one cache.
            if (!store) store = openStore();
            std::shared_ptr<CorpusStore> shared = store;
            co_return shared;
        };
        options.enabled = [this] { return enabled; };
        // Records what would be prefetched and downloads nothing, which keeps the server's request
        // counts down to what the tools themselves read.
        options.enqueuePrefetch = [this](QSet<QString> categories, std::shared_ptr<PaperData>) {
            prefetched << categories;
        };
        return std::make_shared<ArticleToolSet>(std::move(options));
    }

    // The run's tools as the agent prepares them.
    PreparedTools prepare() {
        set = makeSet();
        return runTask(prepareTools({set}, session, [](const ToolSet&) { return true; }));
    }

    ToolResult call(const QString& name, const OrderedJson& arguments) {
        // A test that swaps the session has to reset prepared as well, or the old preparation
        // would be used with the new session.
        if (!prepared) prepared = prepare();
        return runTask(prepared->dispatcher->dispatch(name, arguments, session));
    }
    QString callText(const QString& name, const OrderedJson& arguments) {
        return toolResultText(call(name, arguments));
    }
    OrderedJson payloadOf(const QString& name, const OrderedJson& arguments) {
        const ToolResult result = call(name, arguments);
        // Google Test's fatal assertions need a void function, so a tool error is recorded with
        // its message and an empty value returned instead.
        if (const auto* error = std::get_if<ToolError>(&result)) {
            ADD_FAILURE() << "tool error: " << error->message.toStdString();
            return {};
        }
        return std::get<ToolSuccess>(result).payload;
    }
    // Keeps the order of the rows, because the tests compare ranking and date order through it.
    static QStringList idsOf(const OrderedJson& payload) {
        QStringList ids;
        for (const auto& row : payload.at("papers")) ids << fromUtf8(row.at("id").get<std::string>());
        return ids;
    }

    std::shared_ptr<CorpusStore> store;
    std::shared_ptr<ArticleToolSet> set;
    ToolSession session;
    // Declared after the store, the set and the session, so it is destroyed before them.
    std::optional<PreparedTools> prepared;
    QList<QSet<QString>> prefetched;
};

TEST_F(ArticleToolsTest, OffersTheFiveToolsWithTheirSchemasInOrder) {
    const PreparedTools tools = prepare();
    QStringList names;
    for (const AgentTool& tool : tools.tools) names << tool.name;
    EXPECT_EQ(names, (QStringList{"arxiv_search_papers", "arxiv_get_papers", "arxiv_whats_new", "arxiv_related_fields",
                                  "arxiv_novelty_claims"}));
    // Compared as text, so the order of the schema's keys is fixed along with their values.
    EXPECT_EQ(compactJson(tools.tools[0].inputSchema),
              R"({"type":"object","properties":{"query":{"type":"string","description":"Words to search for."},)"
              R"("category":{"type":"string","description":"An arXiv category code, e.g. cs.LG."},)"
              R"("since_year":{"type":"integer","minimum":1991,"maximum":2100},)"
              R"("limit":{"type":"integer","minimum":1,"maximum":10}},"required":["query"]})");
    // The schema asks for nothing, although the tool needs a category or a query; that rule is
    // enforced when the tool runs, with an error that names both.
    EXPECT_EQ(compactJson(tools.tools[2].inputSchema.at("required")), "[]");
    EXPECT_EQ(tools.tools[1].description,
              QStringLiteral("arXiv: the full records of up to 5 papers by id — authors and abstract as well."));
    // Sixty papers are twelve full arxiv_get_papers calls of five ids.
    EXPECT_EQ(set->budget(), 60);
    const auto grants = set->permissions();
    ASSERT_TRUE(grants);
    EXPECT_TRUE(grants->egress);
    EXPECT_FALSE(grants->localFiles || grants->mapWrite);
    EXPECT_EQ(grants->allowedHosts, QSet<QString>{QStringLiteral("127.0.0.1")});
}

TEST_F(ArticleToolsTest, SearchAnswersRowsInRankOrderAndQueuesTheirCategories) {
    const ToolResult result = call(QStringLiteral("arxiv_search_papers"), {{"query", "graph neural"}, {"limit", 1}});
    ASSERT_TRUE(std::holds_alternative<ToolSuccess>(result)) << toolResultText(result).toStdString();
    const auto& success = std::get<ToolSuccess>(result);
    EXPECT_EQ(compactJson(success.payload),
              R"({"papers":[{"id":"2401.01234","title":"Graph neural networks for molecules","date":"2024-01-05",)"
              R"("categories":["cs.LG","physics.chem-ph"],"topic":"Graph learning",)"
              R"("url":"https://arxiv.org/abs/2401.01234"}]})");
    // The title and the link become citable beside the id, so an answer may refer to the paper in
    // three ways.
    EXPECT_EQ(success.ids, (QSet<QString>{"2401.01234", "Graph neural networks for molecules",
                                         "https://arxiv.org/abs/2401.01234"}));
    // The dispatcher keeps what the run may cite.
    EXPECT_TRUE(session.resultIds().contains(QStringLiteral("2401.01234")));
    ASSERT_EQ(prefetched.size(), 1);
    // The row has two categories, cs.LG and physics.chem-ph, and just the first is queued.
    EXPECT_EQ(prefetched[0], QSet<QString>{QStringLiteral("cs.LG")});

    EXPECT_EQ(idsOf(payloadOf(QStringLiteral("arxiv_search_papers"), {{"query", "string duality"}})),
              (QStringList{"hep-th/9901001", "0704.0001"}));
    // A search that finds nothing queues nothing.
    EXPECT_EQ(callText(QStringLiteral("arxiv_search_papers"), {{"query", "zzzz"}}), R"({"papers":[]})");
    // Two entries after three searches: the one for "graph neural" and the one for "string
    // duality".
    EXPECT_EQ(prefetched.size(), 2);
}

TEST_F(ArticleToolsTest, AnUnknownCategoryIsRefusedBeforeAnySearchFileIsRead) {
    call(QStringLiteral("arxiv_related_fields"), {{"category", "cs.LG"}});  // reads categories.json
    // Taken after the tools are prepared and the category list is loaded, so the difference below
    // belongs to the refused search alone.
    const int before = server.totalUnder("search/");
    EXPECT_EQ(callText(QStringLiteral("arxiv_search_papers"), {{"query", "graph"}, {"category", "cs.XX"}}),
              R"({"error":"There is no arXiv category \"cs.XX\".",)"
              R"("hint":"Use an arXiv category code such as cs.LG or math.PR, or leave it out."})");
    EXPECT_EQ(server.totalUnder("search/"), before);
    // Read once per opened data set.
    EXPECT_EQ(server.count("core/2024.06.01/categories.json"), 1);
}

TEST_F(ArticleToolsTest, GetPapersKeepsFiveIdsReadsNumbersAsTextAndListsTheMissing) {
    // Seven ids go in and the first five count, found or not: 2499.99999 takes a place and ends in
    // not_found, while 2301.00001 and hep-th/9901001 are dropped without a mention. The bare
    // number 2402.05678 has to become the text "2402.05678" to match its paper.
    const OrderedJson payload = payloadOf(
        QStringLiteral("arxiv_get_papers"),
        {{"ids", OrderedJson::array({"2401.01234", 2402.05678, "2499.99999", "2302.00002", "0704.0001", "2301.00001",
                                     "hep-th/9901001"})}});
    EXPECT_EQ(idsOf(payload), (QStringList{"2401.01234", "2402.05678", "2302.00002", "0704.0001"}));
    EXPECT_EQ(compactJson(payload.at("not_found")), R"(["2499.99999"])");
    const OrderedJson& first = payload.at("papers").at(0);
    EXPECT_EQ(first.at("authors"), "A. Author, B. Author");
    // The abstract comes through as stored, with its run of blanks and its line break.
    EXPECT_EQ(first.at("abstract"), "We   train graph neural\nnetworks on molecules.");
    // In the meta file only: no authors, no abstract.
    EXPECT_TRUE(payload.at("papers").at(2).at("authors").is_null());
    EXPECT_TRUE(payload.at("papers").at(2).at("abstract").is_null());
    // Four and not five: an id that is not found costs nothing from the budget.
    EXPECT_EQ(session.usage().value(QStringLiteral("articles")), 4);
}

TEST_F(ArticleToolsTest, LongAuthorListsAreCutAtTwoHundredAndAbstractsAtTwelveHundred) {
    struct Case {
        int authors;
        int abstract;
        int authorsShown;
        int abstractShown;
    };
    // The limits count characters. A cut text is the limit plus an ellipsis, so an author text of
    // 201 comes out as 200 + 1 = 201 and an abstract of 1201 as 1200 + 1 = 1201. The lengths look
    // untouched, and it takes the check of the last character to tell a cut from a copy.
    const Case cases[] = {{201, 1200, 201, 1200}, {200, 1201, 200, 1201}, {199, 0, 199, 0}};
    for (const Case& c : cases) {
        const QString authors(c.authors, u'a');
        const QString abstract(c.abstract, u'b');
        // The files are served from the inside out, since each name carries a hash of its content:
        // the group must name the meta and text files, and the index below must name the group.
        const QString meta = serveHashed(server, "papers", QStringLiteral("meta-%1").arg(c.authors),
                                         R"({"papers":[{"id":"2401.01234","title":"T","categories":["cs.LG"]}]})");
        const QString text = serveHashed(
            server, "papers", QStringLiteral("text-%1").arg(c.authors),
            toUtf8(QStringLiteral(R"({"papers":[{"id":"2401.01234","authors":"%1","abstract":"%2"}]})").arg(authors, abstract))
                .c_str());
        const QString group = serveHashed(
            server, "papers", QStringLiteral("group-%1").arg(c.authors),
            toUtf8(QStringLiteral(R"({"chunks":{"2401/002":{"meta":"%1","text":"%2"}}})").arg(meta, text)).c_str());
        // One store serves the three cases; the author length in each file name keeps them from
        // sharing cached files.
        if (!store) store = openStore();
        // Built by hand around a small index, which bypasses the descriptor and the server's own
        // data set.
        auto data = std::make_shared<PaperData>(
            store, QStringLiteral("2024.06.01"),
            std::make_shared<const ReadJson>(OrderedJson{{"groups", {{"2401", toUtf8(group)}}}}),
            std::make_shared<const ReadJson>(OrderedJson::object()));
        const ToolSession call = ToolSession::forCall(session, {}, kArticleToolBudget, QStringLiteral("articles"));
        const PaperRows rows = runTask(lookupPaperRows(data, call, {QStringLiteral("2401.01234")}, true));
        ASSERT_EQ(rows.rows.size(), 1u);
        const QString shownAuthors = fromUtf8(rows.rows[0].at("authors").get<std::string>());
        const QString shownAbstract = fromUtf8(rows.rows[0].at("abstract").get<std::string>());
        EXPECT_EQ(shownAuthors.size(), c.authorsShown) << c.authors;
        EXPECT_EQ(shownAbstract.size(), c.abstractShown) << c.abstract;
        EXPECT_EQ(shownAuthors.endsWith(QChar(0x2026)), c.authors > 200);
        EXPECT_EQ(shownAbstract.endsWith(QChar(0x2026)), c.abstract > 1200);
        // The meta file gives neither date nor topic; the keys are still present, as null.
        EXPECT_TRUE(rows.rows[0].at("date").is_null());
        EXPECT_TRUE(rows.rows[0].at("topic").is_null());
    }
}

TEST_F(ArticleToolsTest, WhatsNewListsACategorysNewestWithoutSearchingOrSearchesThisYear) {
    EXPECT_EQ(callText(QStringLiteral("arxiv_whats_new"), OrderedJson::object()),
              R"({"error":"Give a category, a query, or both.","hint":"For example {\"category\": \"cs.LG\"}."})");
    // The two listings by category alone must leave this count unchanged, so they have to come
    // from files outside search/.
    const int searchReads = server.totalUnder("search/");
    EXPECT_EQ(idsOf(payloadOf(QStringLiteral("arxiv_whats_new"), {{"category", "math.CO"}})),
              (QStringList{"2302.00002", "2301.00001"}));
    EXPECT_EQ(idsOf(payloadOf(QStringLiteral("arxiv_whats_new"), {{"category", "cs.LG"}, {"limit", 2}})),
              (QStringList{"2405.11111", "2404.33333"}));
    EXPECT_EQ(server.totalUnder("search/"), searchReads);
    // With a query: only the current year, so the 2023 graph papers stay out.
    const QStringList found = idsOf(payloadOf(QStringLiteral("arxiv_whats_new"), {{"query", "graph"}, {"limit", 10}}));
    EXPECT_TRUE(found.contains(QStringLiteral("2401.01234")));
    // The limit of 10 is the largest the schema allows, which gives this paper the most room to
    // appear if the year were not applied.
    EXPECT_FALSE(found.contains(QStringLiteral("2301.00001")));
    EXPECT_TRUE(callText(QStringLiteral("arxiv_whats_new"), {{"category", "nope"}}).contains("There is no arXiv category"));
}

TEST_F(ArticleToolsTest, RelatedFieldsAreSortedByPapersInCommon) {
    EXPECT_EQ(callText(QStringLiteral("arxiv_related_fields"), {{"category", "cs.LG"}}),
              R"({"category":"cs.LG","related":[{"category":"math.CO","papers_in_common":3},)"
              R"({"category":"physics.chem-ph","papers_in_common":1}]})");
    const ToolResult limited = call(QStringLiteral("arxiv_related_fields"), {{"category", "cs.LG"}, {"limit", 1}});
    EXPECT_EQ(std::get<ToolSuccess>(limited).ids, QSet<QString>{QStringLiteral("math.CO")});
    // A known category without relations is an empty success; an unknown one is an error.
    EXPECT_EQ(callText(QStringLiteral("arxiv_related_fields"), {{"category", "hep-th"}}),
              R"({"category":"hep-th","related":[]})");
    EXPECT_TRUE(callText(QStringLiteral("arxiv_related_fields"), {{"category", "xx.YY"}})
                    .startsWith(R"({"error":"There is no arXiv category \"xx.YY\".")"));
}

TEST_F(ArticleToolsTest, AnUnreadableCategoryListSkipsTheCheckInsteadOfRefusingEveryCategory) {
    // Broken before the first call, so no earlier read can have loaded the list.
    server.failWith("core/2024.06.01/categories.json", PaperSetServer::Failure::serverError);
    LogCapture log;
    // The check is skipped but the filter is not: both rows are papers of math.CO.
    EXPECT_EQ(idsOf(payloadOf(QStringLiteral("arxiv_search_papers"), {{"query", "graph"}, {"category", "math.CO"}})),
              (QStringList{"2301.00001", "2302.00002"}));
    EXPECT_EQ(callText(QStringLiteral("arxiv_related_fields"), {{"category", "cs.LG"}}),
              R"({"error":"The article data could not be read just now.",)"
              R"("hint":"Answer without it, or try a different question later."})");
    const QStringList lines = log.linesWith(QStringLiteral("[tool] article data unavailable"));
    // The search met the same unreadable list, yet the one line comes from the related-fields
    // call, which cannot answer without it.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("name=arxiv_related_fields")));
    EXPECT_TRUE(lines[0].contains(QStringLiteral("kind=http")));
}

TEST_F(ArticleToolsTest, NoveltyClaimsAnswerScoredUnscoredAndUnknownPapers) {
    EXPECT_EQ(callText(QStringLiteral("arxiv_novelty_claims"), {{"paper_id", "2401.01234"}}),
              R"({"id":"2401.01234","title":"Graph neural networks for molecules","date":"2024-01-05",)"
              R"("categories":["cs.LG","physics.chem-ph"],"topic":"Graph learning",)"
              R"("url":"https://arxiv.org/abs/2401.01234","scored":true,)"
              R"("new_claims":[{"claim":"Message passing suffices","sentence":"We show it."}],)"
              R"("claims":3,"prior_papers":12,"novelty":0.75})");
    // A paper without scores is a success with scored set to false and a note, which tells it
    // apart from an unknown paper, answered with an error.
    const OrderedJson unscored = payloadOf(QStringLiteral("arxiv_novelty_claims"), {{"paper_id", "2402.05678"}});
    EXPECT_EQ(unscored.at("scored"), false);
    EXPECT_EQ(unscored.at("note"), "PaperGrove has not scored this paper's claims; only a few topics are scored so far.");
    EXPECT_EQ(callText(QStringLiteral("arxiv_novelty_claims"), {{"paper_id", "2499.99999"}}),
              R"({"error":"There is no paper 2499.99999 in the data.","hint":"Use an id from arxiv_search_papers."})");
}

TEST_F(ArticleToolsTest, ARunReadsAtMostSixtyPapers) {
    // All five exist, so each call is charged in full and 12 * 5 reaches the budget of 60 exactly.
    const OrderedJson five{{"ids", {"2401.01234", "2402.05678", "2301.00001", "2302.00002", "0704.0001"}}};
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(std::holds_alternative<ToolSuccess>(call(QStringLiteral("arxiv_get_papers"), five))) << i;
    // The thirteenth call is refused, and the usage stays at 60.
    EXPECT_EQ(callText(QStringLiteral("arxiv_get_papers"), five),
              R"({"error":"This run has used up what it may read from this source.","hint":"Answer with what you have."})");
    EXPECT_EQ(session.usage().value(QStringLiteral("articles")), 60);
    // Another run has its own budget.
    ToolSession other;
    // The tools must be prepared again for the new session; call() does that at the next use,
    // after session has been replaced.
    prepared.reset();
    session = other;
    EXPECT_TRUE(std::holds_alternative<ToolSuccess>(call(QStringLiteral("arxiv_get_papers"), five)));
}

TEST_F(ArticleToolsTest, AToolWithoutTheEgressGrantDoesNotRun) {
    const PreparedTools tools = prepare();
    ToolDispatcher ungranted;
    // The null stands where the set's permissions would go, so the tool has no egress grant.
    ungranted.add(tools.tools[0], nullptr);
    // Preparing has already made requests, so the check is on the difference and not on zero.
    const int before = server.total();
    const ToolResult result =
        runTask(ungranted.dispatch(QStringLiteral("arxiv_search_papers"), OrderedJson{{"query", "graph"}}, session));
    EXPECT_EQ(toolResultText(result), R"({"error":"The tool arxiv_search_papers is not allowed to do that."})");
    EXPECT_EQ(server.total(), before);
}

TEST_F(ArticleToolsTest, PreparingRefusesWithTheReasonOfTheFailure) {
    struct Case {
        const char* name;
        std::function<void(PaperSetServer&)> arrange;
        bool on;
        const char* reason;
    };
    // A server error and a dropped connection share the reason offline. An empty core and empty
    // extensions give failed, while a descriptor that states their format versions gives too_new.
    const Case cases[] = {
        {"off", [](PaperSetServer&) {}, false, "disabled"},
        {"server error", [](PaperSetServer& s) { s.failWith("dataset.json", PaperSetServer::Failure::serverError); }, true,
         "offline"},
        {"reset", [](PaperSetServer& s) { s.failWith("dataset.json", PaperSetServer::Failure::reset); }, true, "offline"},
        {"too new",
         [](PaperSetServer& s) {
             s.replace("dataset.json", R"({"version":"2024.06.01","format_version":2,"core":{},"extensions":{}})");
         },
         true, "failed"},
        {"newer format",
         [](PaperSetServer& s) {
             s.replace("dataset.json", R"({"version":"2024.06.01","format_version":2,"core":{"format_version":5},)"
                                       R"("extensions":{"papers":{"format_version":2},"search":{"format_version":4}}})");
         },
         true, "too_new"},
    };
    for (const Case& c : cases) {
        // Each case has its own server, so a failure set for one does not reach the next and the
        // request count starts from zero.
        PaperSetServer own;
        c.arrange(own);
        CorpusStoreOptions options;
        // A folder per case matters too: with a shared one, a descriptor stored earlier could
        // stand in for the one that fails here.
        options.folder = dir.path() + QStringLiteral("/") + QString::fromLatin1(c.name);
        options.http = std::make_shared<HttpClient>(HttpClientOptions{});
        options.downloadBase = articleDataDownloadBase(own.baseUrl());
        auto ownStore = CorpusStore::open(std::move(options));
        ArticleToolSetOptions setOptions;
        setOptions.store = [ownStore]() -> QCoro::Task<std::shared_ptr<CorpusStore>> { co_return ownStore; };
        setOptions.enabled = [on = c.on] { return on; };
        auto articles = std::make_shared<ArticleToolSet>(std::move(setOptions));
        ToolSession owner;
        const ToolSetPreparation answer = runTask(articles->prepare(owner));
        ASSERT_TRUE(std::holds_alternative<ProjectRefused>(answer)) << c.name;
        EXPECT_EQ(std::get<ProjectRefused>(answer).reason, QString::fromLatin1(c.reason)) << c.name;
        // A refused owner is left without tools, not with tools that fail one by one.
        EXPECT_TRUE(runTask(articles->tools(owner)).isEmpty()) << c.name;
        if (!c.on) {
            // Switched off, the set refuses before it asks the server for anything.
            EXPECT_EQ(own.total(), 0);
        }
    }
}

TEST_F(ArticleToolsTest, EachOwnerGetsItsOwnOpenedDataSet) {
    auto articles = makeSet();
    ToolSession first;
    ToolSession second;
    ASSERT_TRUE(std::holds_alternative<ProjectReady>(runTask(articles->prepare(first))));
    EXPECT_EQ(runTask(articles->tools(first)).size(), 5);
    // Preparing for the first owner opens nothing for the second, though both share the set and
    // the store.
    EXPECT_TRUE(runTask(articles->tools(second)).isEmpty());
    ASSERT_TRUE(std::holds_alternative<ProjectReady>(runTask(articles->prepare(second))));
    // One read of the descriptor per owner, even with the same store behind both.
    EXPECT_EQ(server.count("dataset.json"), 2);
    EXPECT_EQ(runTask(articles->tools(second)).size(), 5);
}

}  // namespace
}  // namespace tarnwell::test
