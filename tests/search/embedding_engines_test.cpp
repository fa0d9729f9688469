/*
 * Checks the way from a node's fields to a vector, piece by piece. Node text is stripped of HTML
 * and joined per model, then goes either to the hashing vectorizer or, for the ONNX engine,
 * through the WordPiece tokenizer. Hashing is compared with fixed slots and values, and tokenizing
 * with fixed ids. The ONNX engine is only created here, so no inference runs. The tests share no
 * state, but two of them read the vocabulary file whose path the build supplies in
 * TARNWELL_BERT_VOCAB.
 */
#include "app/search/embedding_engine_factory.h"
#include "app/search/embedding_text.h"
#include "app/search/hashed_embedding.h"
#include "app/search/onnx_embedding_engine.h"
#include "app/search/wordpiece_tokenizer.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// At most one ending goes: "things" becomes "thing" and keeps its "ing". Short words stay whole,
// as "sing" and "bus" do, since too little would be left. "nodes" loses "es" and gives "nod" while
// "node" is unchanged, so these two do not meet in one stem.
TEST(HashedEmbedding, StemsDropOneEndingOfLongEnoughWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"indexing", "index"}, {"tested", "test"}, {"nodes", "nod"}, {"node", "node"}, {"things", "thing"},
        {"thing", "thing"},    {"sing", "sing"},   {"maps", "map"},  {"bus", "bus"},   {"boxes", "box"},
        {"sings", "sing"},     {"", ""},
    };
    for (const auto& [word, stem] : cases) EXPECT_EQ(stemSuffix(QString::fromUtf8(word)), QString::fromUtf8(stem)) << word;
}

// With no units the result is the FNV offset basis 2166136261 with its top bit cleared, which is
// 18652613. Changing the hash or the mask would move words to other slots, and vectors stored
// earlier would no longer be comparable with new ones.
TEST(HashedEmbedding, HashIsFnv1aOverUtf16UnitsKeptTo31Bits) {
    // Values from an independent implementation over the UTF-16 code units.
    EXPECT_EQ(fnv1a31(QString()), 18652613u);
    EXPECT_EQ(fnv1a31(QStringLiteral("a")), 1678518572u);
    EXPECT_EQ(fnv1a31(QStringLiteral("cat")), 108289031u);
}

TEST(HashedEmbedding, VectorsMatchHandComputedSlots) {
    struct Case {
        const char* text;
        // Lists just the slots that differ from zero; the loop below expects 0 in those left out.
        std::map<int, float> nonZero;
    };
    // The slot of "cat" follows from its hash above: 108289031 modulo 384 is 263. "map nodes" has
    // two equal weights of 1.35, so each becomes 1 / sqrt(2), about 0.7071. "ab" is too short for
    // a trigram and has the word's weight alone. Text without words gives an all-zero vector and
    // must not be divided by its zero length.
    const Case cases[] = {
        // A stem of three units: the word and its one trigram share the slot (1.35, normalised to 1).
        {"cat", {{263, -1.0f}}},
        {"<p>Cat</p>", {{263, -1.0f}}},
        // Two stems of three units in different slots.
        {"map nodes", {{49, 0.70710677f}, {58, -0.70710677f}}},
        // "index": the word (1.0) and three trigrams (0.35 each), all negative, over sqrt(1.3675).
        {"Indexing", {{14, -0.29929838f}, {174, -0.29929838f}, {286, -0.29929838f}, {299, -0.85513824f}}},
        {"ab", {{330, -1.0f}}},
        {"", {}},
        {"?!, ... --", {}},
    };
    const HashedTextVectorizer vectorizer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const EmbeddingVector vector = vectorizer.embed(QString::fromUtf8(c.text));
        // Fatal, because the loop below would read past the end of a shorter vector.
        ASSERT_EQ(vector.size(), 384u);
        for (int slot = 0; slot < 384; ++slot) {
            const auto expected = c.nonZero.find(slot);
            EXPECT_FLOAT_EQ(vector[size_t(slot)], expected == c.nonZero.end() ? 0.0f : expected->second) << slot;
        }
    }
}

TEST(HashedEmbedding, EngineIsReadyAtOnceAndEmbedsOffTheEventLoop) {
    // The default services are enough: this engine loads without assets or an inference bridge,
    // and its vector must equal the one the vectorizer gives directly.
    const auto engine = createEmbeddingEngine(QStringLiteral("local-hash-384"), EmbeddingEngineServices{});
    EXPECT_TRUE(runTask(engine->load()));
    EXPECT_EQ(runTask(engine->embed(QStringLiteral("cat"))), HashedTextVectorizer().embed(QStringLiteral("cat")));
}

TEST(HashedEmbedding, TextsOutsideAsciiGiveTheSameWordsAsAscii) {
    // A dash outside ASCII splits words as blanks and ASCII punctuation do, but the text takes the
    // other way through the vectorizer.
    const QStringList texts{QStringLiteral("Harbour_Cranes lift 40 BOXES, don't they?"), QStringLiteral("abc123DEF-x9"),
                            QStringLiteral("Notes about item 7 and its neighbours."), QStringLiteral("Z")};
    const HashedTextVectorizer vectorizer;
    // Each run of characters other than ASCII letters and digits becomes one dash. The underscore
    // is among them, so "Harbour_Cranes" must split into two words just as it does at the dash,
    // and "don't" into "don" and "t".
    static const QRegularExpression punctuation(QStringLiteral("[^A-Za-z0-9]+"));
    for (const QString& text : texts) {
        const QString dashed = QString(text).replace(punctuation, QStringLiteral("\u2014"));
        EXPECT_EQ(vectorizer.embed(text), vectorizer.embed(dashed)) << text.toStdString();
        // Without this check two all-zero vectors would count as a match.
        EXPECT_NE(vectorizer.embed(text), EmbeddingVector(384, 0.0f)) << text.toStdString();
    }
    // Lower-casing has to work for accented letters too, not just for A to Z.
    EXPECT_EQ(vectorizer.embed(QStringLiteral("Ébène CAFÉ")), vectorizer.embed(QStringLiteral("ébène café")));
}

// embedLeading may handle only part of the list, but at least one text. The vectors belong to the
// texts from the front in the same order, so a caller goes on from the number it got back.
TEST(HashedEmbedding, ARunOfTextsIsEmbeddedFromTheFrontAsOneByOne) {
    const auto engine = createEmbeddingEngine(QStringLiteral("local-hash-384"), EmbeddingEngineServices{});
    QStringList texts;
    for (int i = 0; i < 100; ++i) texts.append(QStringLiteral("crane %1 lifts box %2").arg(i).arg(i * 7));
    const std::vector<EmbeddingVector> vectors = runTask(engine->embedLeading(texts));
    ASSERT_GE(vectors.size(), 1u);
    ASSERT_LE(vectors.size(), 100u);
    for (size_t i = 0; i < vectors.size(); ++i)
        EXPECT_EQ(vectors[i], HashedTextVectorizer().embed(texts.at(qsizetype(i)))) << i;
}

// The id is compared exactly, including its case. An empty or unknown id falls back to the hashed
// engine instead of giving none.
TEST(EmbeddingEngines, OnlyTheMiniLmIdGivesTheOnnxEngine) {
    const std::pair<const char*, bool> cases[] = {
        {"all-minilm-l6-v2", true}, {"local-hash-384", false}, {"ALL-MINILM-L6-V2", false}, {"", false}, {"other", false}};
    // Empty assets and a factory that returns a null bridge will do, because the engines are
    // created but not loaded.
    const EmbeddingEngineServices services{EmbeddingAssets{}, [] { return std::shared_ptr<InferenceBridge>(); }};
    for (const auto& [id, onnx] : cases) {
        const auto engine = createEmbeddingEngine(QString::fromLatin1(id), services);
        EXPECT_EQ(dynamic_cast<OnnxEmbeddingEngine*>(engine.get()) != nullptr, onnx) << id;
        if (!onnx) {
            EXPECT_NE(dynamic_cast<HashedEmbeddingEngine*>(engine.get()), nullptr) << id;
        }
    }
}

TEST(EmbeddingText, HtmlBecomesSqueezedPlainText) {
    // A tag leaves a blank behind, even an inline one: "<b>bold</b>text" becomes "bold text". Runs
    // of blanks, tabs and line ends are then squeezed to one blank and the ends trimmed. Tag names
    // match in either case.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"<p>One</p><p>Two</p>", "One Two"},
        {"a<br>b<BR/>c<br  />d</DIV>e", "a b c d e"},
        {"<b>bold</b>text", "bold text"},
        {"x&nbsp;y &amp; z &lt;tag&gt; &quot;q&quot;", "x y & z <tag> \"q\""},
        // "&amp;" is decoded first, so an encoded entity decodes twice.
        {"&amp;lt;", "<"},
        {"  spaced \n\t out  ", "spaced out"},
    };
    for (const auto& [html, text] : cases)
        EXPECT_EQ(embeddingPlainText(QString::fromUtf8(html)), QString::fromUtf8(text)) << html;
}

TEST(EmbeddingText, ClipCutsBackToAWordEnd) {
    const QString word9 = QStringLiteral("abcdefghi");
    QString tenWords;  // 10 words of 9 letters and blanks: 99 characters
    for (int i = 0; i < 10; ++i) tenWords += (i ? QStringLiteral(" ") : QString()) + word9;
    struct Case {
        const char* name;
        QString text;
        QString clipped;
    };
    // The limit is 100 characters. In "xy more" the 100th character is "x" and a "y" follows, so
    // the cut moves back to the blank at index 89 and leaves nine words. With "x more" a blank
    // follows the 100th character, so the piece already ends with a word.
    const Case cases[] = {
        {"short text stays", QStringLiteral("short text"), QStringLiteral("short text")},
        {"exactly 100 stays", tenWords + QStringLiteral("x"), tenWords + QStringLiteral("x")},
        // The tenth word runs on into "xy", so the cut goes back to the blank before it.
        {"cut inside a word goes back to the blank", tenWords + QStringLiteral("xy more"), tenWords.left(89)},
        {"cut at a blank keeps the piece", tenWords + QStringLiteral("x more"), tenWords + QStringLiteral("x")},
        {"no blank keeps 100", QString(150, QLatin1Char('z')), QString(100, QLatin1Char('z'))},
    };
    for (const Case& c : cases) EXPECT_EQ(clipToWordBoundary(c.text), c.clipped) << c.name;
}

// The MiniLM text names the trimmed title twice and then adds the second and third arguments on
// one line. The hashed text puts each on a line of its own: a missing second argument leaves its
// line empty, as in "T\n\nn", while a missing third leaves no line end behind.
TEST(EmbeddingText, NodeTextPerModel) {
    const QString onnx = QStringLiteral("all-minilm-l6-v2");
    EXPECT_EQ(embeddingTextForNode(onnx, std::nullopt, std::nullopt, QStringLiteral("  Title ")),
              QStringLiteral("Title. Title."));
    EXPECT_EQ(embeddingTextForNode(onnx, QStringLiteral("<p>Detail</p>"), QStringLiteral("<p>a &amp; b</p>"),
                                   QStringLiteral("T")),
              QStringLiteral("T. T. Detail a & b"));
    EXPECT_EQ(embeddingTextForNode(QStringLiteral("local-hash-384"), QStringLiteral("<i>d</i>"), std::nullopt,
                                   QStringLiteral(" Title")),
              QStringLiteral("Title\nd"));
    EXPECT_EQ(embeddingTextForNode(QStringLiteral("local-hash-384"), std::nullopt, QStringLiteral("n"), QStringLiteral("T")),
              QStringLiteral("T\n\nn"));
}

WordPieceTokenizer bertTokenizer() {
    QFile file(QStringLiteral(TARNWELL_BERT_VOCAB));
    // A fatal assertion cannot be used in a function that returns a value. If the file does not
    // open, the tokenizer is built from empty text and the comparisons in the tests fail as well.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return WordPieceTokenizer::fromVocabularyText(QString::fromUtf8(file.readAll()));
}

TEST(WordPiece, IdsMatchAnIndependentEncodingOfTheBertVocabulary) {
    // Ids up to [SEP] from a separate greedy longest-match encoder over the same vocabulary file;
    // the rest is [PAD] (0).
    struct Case {
        QString text;
        std::vector<qint64> ids;
    };
    // "ab" a hundred times is 200 units, the longest word that is still split. It gives one first
    // piece, 98 equal pieces and a last one: 100 pieces, which fit between 101 and 102 without
    // being cut.
    std::vector<qint64> abWord{101, 19557};
    for (int i = 0; i < 98; ++i) abWord.push_back(3676);
    abWord.insert(abWord.end(), {2497, 102});
    // The text is lower-cased, and a no-break space separates words like a tab or a line end. One
    // unit more than 200 turns a whole word into the single id 100. Empty text still gets both end
    // marks.
    const Case cases[] = {
        {QStringLiteral("Hello world"), {101, 7592, 2088, 102}},
        {QStringLiteral("  The QUICK brown fox  "), {101, 1996, 4248, 2829, 4419, 102}},
        {QStringLiteral("unaffable embeddings"), {101, 14477, 20961, 3468, 7861, 8270, 4667, 2015, 102}},
        // Accents are not stripped: no piece matches at some position, so each word is [UNK].
        {QStringLiteral("café résumé naïve"), {101, 100, 100, 100, 102}},
        {QStringLiteral("東京タワー 你好"), {101, 1879, 30281, 30235, 30262, 30265, 100, 102}},
        {QStringLiteral("hello, world! (tests) re-index?"),
         {101, 7592, 29623, 2088, 29612, 1006, 22199, 2015, 29620, 2128, 29624, 22254, 10288, 29632, 102}},
        {QStringLiteral("don't stop-believing..."), {101, 2123, 29618, 2102, 2644, 29624, 8671, 25587, 29625, 29625, 29625, 102}},
        {QString(201, QLatin1Char('x')), {101, 100, 102}},
        {QStringLiteral("ab").repeated(100), abWord},
        {QStringLiteral("tarnwell mind-map editor"), {101, 16985, 2078, 4381, 2568, 29624, 2863, 2361, 3559, 102}},
        {QStringLiteral("a\u00a0b\tc\nd"), {101, 1037, 1038, 1039, 1040, 102}},
        {QString(), {101, 102}},
    };
    const WordPieceTokenizer tokenizer = bertTokenizer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.left(40).toStdString());
        std::vector<qint64> expected = c.ids;
        // The result has a fixed length of 128, filled up with zeros.
        expected.resize(128, 0);
        EXPECT_EQ(tokenizer.encode(c.text), expected);
    }
}

TEST(WordPiece, LongTextsKeep126PiecesBetweenClsAndSep) {
    const WordPieceTokenizer tokenizer = bertTokenizer();
    QStringList words;
    for (int i = 0; i < 300; ++i) words.append(QStringLiteral("the"));
    // Of the 300 words, 128 - 2 = 126 fit. The cut has to come before the end mark is added, or
    // 102 would be lost.
    const std::vector<qint64> ids = tokenizer.encode(words.join(QLatin1Char(' ')));
    ASSERT_EQ(ids.size(), 128u);
    EXPECT_EQ(ids.front(), 101);
    EXPECT_EQ(ids.back(), 102);
    for (size_t i = 1; i < 127; ++i) EXPECT_EQ(ids[i], 1996) << i;
}

TEST(WordPiece, VocabularyLinesAreTrimmedCountedAndTheLaterDuplicateWins) {
    const WordPieceTokenizer tokenizer =
        WordPieceTokenizer::fromVocabularyText(QStringLiteral("[PAD]\n\n  ab  \nab\n##c\n\n[UNK]\nx\n##y"));
    EXPECT_EQ(tokenizer.vocabulary().value(QStringLiteral("ab")), 3);
    EXPECT_EQ(tokenizer.vocabulary().value(QStringLiteral("##c")), 4);
    EXPECT_EQ(tokenizer.vocabulary().value(QStringLiteral("[UNK]")), 6);
    EXPECT_FALSE(tokenizer.vocabulary().contains(QString()));
    // "abc" splits; "abz" matches "ab" and then nothing, so the whole word is [UNK].
    EXPECT_EQ(tokenizer.wordPieces(QStringLiteral("abc")), (std::vector<qint64>{3, 4}));
    // The id 3 already found for "ab" is dropped: a word is either split completely or unknown as
    // a whole.
    EXPECT_EQ(tokenizer.wordPieces(QStringLiteral("abz")), (std::vector<qint64>{6}));
    // Without [CLS] and [SEP] in the vocabulary the BERT ids stand in.
    const std::vector<qint64> ids = tokenizer.encode(QStringLiteral("ab xy"));
    EXPECT_EQ(std::vector<qint64>(ids.begin(), ids.begin() + 6), (std::vector<qint64>{101, 3, 7, 8, 102, 0}));
}

TEST(WordPiece, TwoHundredUnitsSplitButTwoHundredOneAreUnknown) {
    const WordPieceTokenizer tokenizer = WordPieceTokenizer::fromVocabularyText(QStringLiteral("x\n##x\n[UNK]"));
    // One "x" and 199 times "##x" make 200 pieces, so wordPieces itself does not cut to the 126
    // that encode keeps.
    EXPECT_EQ(tokenizer.wordPieces(QString(200, QLatin1Char('x'))).size(), 200u);
    EXPECT_EQ(tokenizer.wordPieces(QString(201, QLatin1Char('x'))), (std::vector<qint64>{2}));
}

}  // namespace
}  // namespace tarnwell
