/*
 * Pins down the steps from a mind-map node to a weighted search: the prompt that asks for terms,
 * the parsing of the reply, the check that a text names a subject at all, and the merging of terms
 * into one query. The functions get literal input, without a model or a store, so the expected
 * values spell out the rules. Parsed terms carry a flag that is true for node and question lines
 * and false for context.
 */
#include "app/papers/search_terms.h"

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

TEST(SearchTermsParsing, RepliesAreReadLineByLine) {
    const QString reply = QStringLiteral(
        "<think>node: ignored</think>\n"
        "1. node: Graph neural networks\n"
        "2. context: Chemistry\n"
        "- question: \"protein folding.\"\n");
    // The think block is dropped whole, though it holds a line that looks like a term. List marks,
    // quotes and the final full stop are stripped from the others.
    EXPECT_EQ(parseSearchTerms(reply),
              (QList<SearchTerm>{{true, QStringLiteral("Graph neural networks")},
                                 {false, QStringLiteral("Chemistry")},
                                 {true, QStringLiteral("protein folding")}}));

    struct Case {
        QString line;
        std::optional<QList<SearchTerm>> terms;
    };
    // Without a label a line must look like a term: the five words and the question are refused,
    // yet kept after "node:". GraphNeuralNetworks is split into three words, while GNN and
    // graphNeural stay as they are. Input that yields no term gives nullopt, not an empty list.
    const Case cases[] = {
        {QStringLiteral("one two three four five"), std::nullopt},
        {QStringLiteral("node: one two three four five"), QList<SearchTerm>{{true, QStringLiteral("one two three four five")}}},
        {QStringLiteral("what is this?"), std::nullopt},
        {QStringLiteral("Node: what is this?"), QList<SearchTerm>{{true, QStringLiteral("what is this?")}}},
        {QStringLiteral("node: GraphNeuralNetworks"), QList<SearchTerm>{{true, QStringLiteral("Graph Neural Networks")}}},
        {QStringLiteral("node: GNN"), QList<SearchTerm>{{true, QStringLiteral("GNN")}}},
        {QStringLiteral("node: graphNeural"), QList<SearchTerm>{{true, QStringLiteral("graphNeural")}}},
        {QStringLiteral("Search terms:"), std::nullopt},
        {QStringLiteral("* \u201Cquoted\u201D;"), QList<SearchTerm>{{true, QStringLiteral("quoted")}}},
        {QStringLiteral("context: ''"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseSearchTerms(c.line), c.terms) << c.line.toStdString();
}

TEST(SearchTermsParsing, StopsAtSixTerms) {
    QStringList lines;
    for (int i = 1; i <= 8; ++i) lines << QStringLiteral("node: term%1").arg(i);
    const auto terms = parseSearchTerms(lines.join(u'\n'));
    ASSERT_TRUE(terms);
    ASSERT_EQ(terms->size(), 6);
    // Eight lines go in; the first six are kept in order, and term7 and term8 are dropped.
    EXPECT_EQ(terms->last().text, QStringLiteral("term6"));
}

TEST(SearchTermsPrompt, NamesTheLanguagesQuestionAndPath) {
    // With a path of one node and no question, the prompt has neither a context line nor a
    // "question:" label.
    SearchTermsRequest node{{QStringLiteral("Graph networks")}, {QStringLiteral("en")}, std::nullopt, std::nullopt};
    EXPECT_EQ(buildSearchTermsPrompt(node),
              QStringLiteral(
                  "Turn a mind-map node into search terms for an index of scientific articles written in English.\n"
                  "\n"
                  "Node: \"Graph networks\"\n"
                  "\n"
                  "Write at most 6 search terms, one per line, each one to three words, in English only.\n"
                  "Translate every word that is not in English. Keep only words that name the subject; leave out "
                  "filler such as \"tell me about\", \"overview\" or \"introduction\".\n"
                  "Start each line with \"node:\" for a term from the node itself, or \"context:\" for a term from its "
                  "context.\n"
                  "Answer with the lines only."));

    // The path runs from the leaf to the root, while the prompt gives the ancestors from the root
    // down. The code xx has no language name and is printed as it stands.
    SearchTermsRequest asked{{QStringLiteral("Leaf"), QStringLiteral("Parent"), QStringLiteral("Root")},
                             {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("xx")},
                             QString(800, u'q'), QStringLiteral("  before \n it ")};
    const QStringList lines = buildSearchTermsPrompt(asked).split(u'\n');
    EXPECT_EQ(lines[0], QStringLiteral("Turn a question about a mind-map node into search terms for an index of "
                                       "scientific articles written in English or German or xx."));
    // The 800 characters are cut to 500 plus an ellipsis.
    EXPECT_EQ(lines[2], QStringLiteral("Question: \"") + QString(500, u'q') + QChar(0x2026) + u'"');
    // Runs of white space, line breaks included, shrink to one blank; a line break left in would
    // also shift the indexes checked below.
    EXPECT_EQ(lines[3], QStringLiteral("Asked before it: \"before it\""));
    EXPECT_EQ(lines[4], QStringLiteral("Node: \"Leaf\""));
    EXPECT_EQ(lines[5], QStringLiteral("Context, from the root: \"Root\" > \"Parent\""));
    EXPECT_EQ(lines[9], QStringLiteral("Start each line with \"question:\" for what the question asks about, \"node:\" "
                                       "for a term from the node itself, or \"context:\" for a term from its context. "
                                       "Keep the node's subject among the terms."));
}

TEST(SearchTermsWords, GenericWordsNumbersAndStopWordsAreNotSubjects) {
    EXPECT_FALSE(hasSubjectWord(QStringLiteral("Overview of the notes, 2024")));
    EXPECT_TRUE(hasSubjectWord(QStringLiteral("Overview of graphs")));
    EXPECT_FALSE(isSubjectWord(QStringLiteral("Topics")));
    // Neither text names a subject, whatever its weight; in the next check the question supplies
    // one, "knots".
    EXPECT_FALSE(worthGrounding({{QStringLiteral("Notes"), 1.0}, {QStringLiteral("Ideas 42"), 0.5}}, std::nullopt));
    EXPECT_TRUE(worthGrounding({{QStringLiteral("Notes"), 1.0}}, QuestionPair{QStringLiteral("what about knots"), {}}));
}

TEST(SearchTermsWords, MergedWeightsKeepTheHighest) {
    const auto [query, weights] =
        combineSearchTerms({{QStringLiteral("graph theory"), 0.5}, {QStringLiteral("Graph colouring"), 1.0},
                            {QStringLiteral("colouring"), 0.25}});
    // The query keeps the texts in order, repeats and capitals included, while weights are kept
    // per lower-case word. For colouring, the 0.25 of the third term doesn't lower the 1.0 of the
    // second; graph rises from 0.5 to 1.0.
    EXPECT_EQ(query, QStringLiteral("graph theory Graph colouring colouring"));
    EXPECT_EQ(weights.value(QStringLiteral("graph")), 1.0);
    EXPECT_EQ(weights.value(QStringLiteral("theory")), 0.5);
    EXPECT_EQ(weights.value(QStringLiteral("colouring")), 1.0);
}

TEST(SearchTermsWords, TheDataSetsLanguagesDefaultToEnglish) {
    const auto data = [](OrderedJson search) {
        return PaperData(nullptr, QStringLiteral("v"), std::make_shared<const ReadJson>(OrderedJson::object()),
                         std::make_shared<const ReadJson>(std::move(search)));
    };
    EXPECT_EQ(corpusLanguages(data(OrderedJson::object())), QStringList{QStringLiteral("en")});
    // The empty string and the number are skipped, and "en" isn't added once a usable code is
    // left. A plain string in place of the list gives the default.
    EXPECT_EQ(corpusLanguages(data({{"languages", {"", 3, "de"}}})), QStringList{QStringLiteral("de")});
    EXPECT_EQ(corpusLanguages(data({{"languages", "de"}})), QStringList{QStringLiteral("en")});
}

}  // namespace
}  // namespace tarnwell::test
