// Content hashes, their text form, the comparable text of detail and note HTML, and evidence lists.

#include "app/analysis/engine/analysis_attributes.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(AnalysisAttributes, HashIsTheStartOfSha1OverUtf8) {
    // Only the first eight hex digits are kept: SHA-1 of abc begins a9993e364706, which gives
    // a9993e36.
    EXPECT_EQ(analysisHash8(QStringLiteral("abc")), QStringLiteral("a9993e36"));
    // A null string hashes as zero bytes, so an empty field has a hash of its own, da39a3ee, and
    // differs from a field that has no hash at all.
    EXPECT_EQ(analysisHash8(QString()), QStringLiteral("da39a3ee"));
    // Over the two UTF-8 bytes of the letter, not its one Latin-1 byte (1599e9fa).
    EXPECT_EQ(analysisHash8(QStringLiteral("\u00e9")), QStringLiteral("bf15be71"));
}

TEST(AnalysisAttributes, HtmlToText) {
    struct Case {
        const char* name;
        std::optional<QString> html;
        QString text;
    };
    // Appended to the text when the HTML holds formatting besides block tags, so two texts that
    // read alike but differ in a bold word compare as different. The control character keeps the
    // mark apart from words a user types.
    const QString formatted = QStringLiteral(" \u0001formatted");
    // Block tags become blanks that then collapse, while a tag counts as a block tag only by its
    // whole name, so pre is not taken for p. Entities are decoded once: the result of decoding
    // &amp;lt; is not decoded a second time.
    const Case cases[] = {
        {"none", std::nullopt, ""},
        {"empty", QString(), ""},
        {"two paragraphs", "<p>a</p><p>b</p>", "a b"},
        {"tags in capitals and with blanks", "<P>a</ P><Br/>< p class=\"x\">b</p >", "a b"},
        {"a bold word is formatting", "<p>a <b>b</b></p>", QStringLiteral("a b") + formatted},
        {"a tag that only starts like a block tag", "<pre>x</pre>", QStringLiteral("x") + formatted},
        {"list items", "<ul><li>one</li><li>two</li></ul>", "one two"},
        {"entities", "&lt;x&gt; &quot;q&quot; it&#39;s&nbsp;a &amp; b", "<x> \"q\" it's a & b"},
        {"an escaped entity stays its text", "&amp;lt;", "&lt;"},
        {"whitespace collapses", "<p>  a\n\t b  </p>", "a b"},
        {"plain text without tags", "just text", "just text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(htmlToText(c.html), c.text);
    }
}

TEST(AnalysisAttributes, HashParsingKeepsOnlyWellFormedParts) {
    const QString t = QStringLiteral("0123abcd");
    struct Case {
        const char* name;
        std::optional<QString> text;
        AnalysisHash hash;
    };
    // A value counts only as exactly eight lower-case hex digits under one of the four names.
    // Among the malformed pieces ABCDEF12 has capitals, 1234567 is too short and 123456789 too
    // long, so only t and the later n remain. The value 0123:abc has eight characters, but the
    // colon is no digit.
    const Case cases[] = {
        {"none", std::nullopt, {}},
        {"empty", QString(), {}},
        {"all four",
         "t:0123abcd;d:11111111;n:22222222;p:33333333",
         {t, QStringLiteral("11111111"), QStringLiteral("22222222"), QStringLiteral("33333333")}},
        {"malformed pieces among good ones",
         " t : 0123abcd ;d:ABCDEF12;n:1234567;p:123456789;nocolon;:deadbeef;x:deadbeef;n:22222222",
         {t, std::nullopt, QStringLiteral("22222222"), std::nullopt}},
        {"a later piece of a name wins", "t:aaaaaaaa;t:0123abcd", {t, std::nullopt, std::nullopt, std::nullopt}},
        {"a malformed later piece does not erase", "t:0123abcd;t:zz", {t, std::nullopt, std::nullopt, std::nullopt}},
        {"a value with a second colon", "t:0123:abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnalysisHash::parse(c.text), c.hash);
    }
    // The input has p before t, yet t is written first and absent parts leave no piece, so equal
    // hashes have one text form whatever order they were read in.
    const AnalysisHash full = AnalysisHash::parse(QStringLiteral("p:33333333;t:0123abcd"));
    EXPECT_EQ(full.format(), QStringLiteral("t:0123abcd;p:33333333"));
    EXPECT_EQ(AnalysisHash::parse(full.format()), full);
    EXPECT_EQ(AnalysisHash{}.format(), QString());
}

TEST(AnalysisAttributes, FieldOwnerComparesTheNormalisedText) {
    // Without a stored hash nothing can be said about who wrote the text, which is kept apart from
    // a text known to be changed by the user.
    EXPECT_EQ(fieldOwner(std::nullopt, QStringLiteral("anything")), FieldOwner::unknown);
    // The hash is taken over collapsed text, so the text compared with it has to be collapsed too;
    // otherwise a mere line break would look like a user's edit.
    const QString stored = analysisHash8(collapseWhitespace(QStringLiteral("Payment  service")));
    EXPECT_EQ(fieldOwner(stored, collapseWhitespace(QStringLiteral(" Payment\n service "))), FieldOwner::analysis);
    EXPECT_EQ(fieldOwner(stored, QStringLiteral("Payments service")), FieldOwner::user);

    // Each field is normalised its own way before hashing: whitespace collapsed in the text, tags
    // removed from the detail. The note is left unset and still gets the hash of empty text,
    // whereas p stays absent.
    MapNode node;
    node.text = QStringLiteral("  Payment\nservice");
    node.detailHtml = QStringLiteral("<p>Takes the money.</p>");
    const AnalysisHash hash = nodeContentHash(node);
    EXPECT_EQ(hash.t, stored);
    EXPECT_EQ(hash.d, analysisHash8(QStringLiteral("Takes the money.")));
    EXPECT_EQ(hash.n, analysisHash8(QString()));
    EXPECT_FALSE(hash.p);
}

TEST(AnalysisAttributes, ProposalDetailAndParentReference) {
    NodeProposal proposal{QStringLiteral("k"),
                          QStringLiteral("module"),
                          QStringLiteral("T"),
                          QStringLiteral("Handles  carts."),
                          {QStringLiteral("src/cart.cpp"), QStringLiteral("./x ")}};
    // Blanks inside the detail collapse and evidence entries are trimmed, but a path is not
    // rewritten: ./x keeps its prefix.
    EXPECT_EQ(proposalDetailText(proposal), QStringLiteral("Handles carts. Evidence: src/cart.cpp, ./x"));
    proposal.detail.clear();
    EXPECT_EQ(proposalDetailText(proposal), QStringLiteral("Evidence: src/cart.cpp, ./x"));
    proposal.evidence.clear();
    EXPECT_EQ(proposalDetailText(proposal), QString());

    EXPECT_EQ(parentReference(QStringLiteral("layer.api"), QStringLiteral("n1")), QStringLiteral("layer.api"));
    // The parent's key wins when there is one; the node id is only the fallback, marked by the
    // prefix. With neither, the bare prefix is left.
    EXPECT_EQ(parentReference(std::nullopt, QStringLiteral("n1")), QStringLiteral("node:n1"));
    EXPECT_EQ(parentReference(std::nullopt, std::nullopt), QStringLiteral("node:"));
}

TEST(AnalysisAttributes, EvidenceListDropsBlanksAndRepeats) {
    // Entries are trimmed before they are compared, so the first two are one path. The first
    // occurrence keeps its place.
    EXPECT_EQ(encodeEvidenceList({QStringLiteral(" src/a.cpp"), QStringLiteral("src/a.cpp"), QString(),
                                  QStringLiteral("  "), QStringLiteral("b.h")}),
              QStringLiteral(R"(["src/a.cpp","b.h"])"));
    EXPECT_EQ(encodeEvidenceList({}), QStringLiteral("[]"));
}

TEST(AnalysisAttributes, RolesOfLensLevels) {
    // The kind is matched without regard to case or outer blanks, but only as a whole word: the
    // plural modules has no role.
    EXPECT_EQ(roleForKind(QStringLiteral(" MODULE ")), QStringLiteral("service"));
    EXPECT_EQ(roleForKind(QStringLiteral("aggregate")), QStringLiteral("data"));
    EXPECT_EQ(roleForKind(QStringLiteral("Technology")), QStringLiteral("external"));
    EXPECT_FALSE(roleForKind(QStringLiteral("unit")));
    EXPECT_FALSE(roleForKind(QStringLiteral("modules")));
}

}  // namespace
}  // namespace tarnwell
