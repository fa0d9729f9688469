// The extend and research prompts against expected texts written out by hand, byte for byte.

#include "app/edits/extend_attempts.h"
#include "app/edits/extend_prompts.h"
#include "app/edits/research_notes.h"

#include <QFile>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// A file that cannot be opened is reported by name, but the test goes on with an empty text, so
// the comparison that follows usually fails as well. Look at the first failure.
QString golden(const char* name) {
    QFile file(QStringLiteral(TW_EDITS_FIXTURES "/prompts/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

MapNode node(const QString& id, const QString& text, const std::optional<QString>& parent, const QString& sheet,
             bool collapsed = false) {
    MapNode n;
    n.id = id;
    n.mapId = QStringLiteral("m1");
    n.sheetId = sheet;
    n.parentId = parent;
    n.text = text;
    n.collapsed = collapsed;
    return n;
}

// Both ids are 36 characters long, so the prompts must shorten them. They differ from the first
// character on, which keeps their short forms apart.
const QString kRoot = QStringLiteral("root0001-2222-3333-4444-555555555555");
const QString kLenses = QStringLiteral("lens0001-2222-3333-4444-555555555555");

// Optics (36-character id) → Lenses (36) → Convex; Mirrors, collapsed, hides Concave. A second sheet
// holds Other → Kid.
MapDocument opticsMap(bool twoSheets) {
    MapDocument map;
    map.id = QStringLiteral("m1");
    map.title = QStringLiteral("Optics Map");
    map.sheets << MapSheet{.id = QStringLiteral("s1"), .mapId = QStringLiteral("m1"), .title = QStringLiteral("Main"),
                           .rootNodeId = kRoot};
    // The order is relied on elsewhere: the tests take nodes[1] as Lenses and sheets[1] as the
    // second sheet. Add new nodes at the end.
    map.nodes << node(kRoot, QStringLiteral("Optics"), std::nullopt, QStringLiteral("s1"))
              << node(kLenses, QStringLiteral("Lenses"), kRoot, QStringLiteral("s1"))
              << node(QStringLiteral("cvx"), QStringLiteral("Convex"), kLenses, QStringLiteral("s1"))
              << node(QStringLiteral("mirr"), QStringLiteral("Mirrors"), kRoot, QStringLiteral("s1"), true)
              << node(QStringLiteral("conc"), QStringLiteral("Concave"), QStringLiteral("mirr"), QStringLiteral("s1"));
    if (twoSheets) {
        map.sheets << MapSheet{.id = QStringLiteral("s2"), .mapId = QStringLiteral("m1"),
                               .title = QStringLiteral("Second"), .rootNodeId = QStringLiteral("s2root")};
        map.nodes << node(QStringLiteral("s2root"), QStringLiteral("Other"), std::nullopt, QStringLiteral("s2"))
                  << node(QStringLiteral("s2kid"), QStringLiteral("Kid"), QStringLiteral("s2root"), QStringLiteral("s2"));
    }
    return map;
}

// The node prompt is given the nodes of its own sheet beside the whole map, so nodes of the second
// sheet must not slip in here.
QList<MapNode> firstSheetNodes(const MapDocument& map) {
    QList<MapNode> nodes;
    for (const MapNode& n : map.nodes)
        if (n.sheetId == QLatin1String("s1")) nodes << n;
    return nodes;
}

// An unknown runtime or tag fails the test without stopping it. The base profile is then returned
// because the function must yield a valid reference and entry would be null.
const ModelProfile& profileOf(const char* runtime, const char* tag) {
    const CatalogueModel* entry = catalogueEntryFor(QString::fromLatin1(runtime), QString::fromLatin1(tag));
    EXPECT_TRUE(entry) << tag;
    return entry ? *entry->profile : baseModelProfile();
}

enum class Papers { none, withIds, withoutIds };

// No papers is nullopt, not an empty block, so the prompt builders can tell that there is no
// papers section to write.
std::optional<QString> papersBlock(Papers papers) {
    if (papers == Papers::withIds) return golden("papers_block.txt");
    if (papers == Papers::withoutIds) return golden("papers_block_no_id.txt");
    return std::nullopt;
}

// The tag is read only when runtime is set, so rows for the default profile leave both null.
struct PromptCase {
    const char* file;
    bool node;
    const char* runtime;  // null: the default profile
    const char* tag;
    Papers papers;
    bool twoSheets;
};

class ExtendPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(ExtendPrompt, MatchesTheHandWrittenText) {
    const PromptCase& c = GetParam();
    const ModelProfile& profile = c.runtime ? profileOf(c.runtime, c.tag) : baseModelProfile();
    const MapDocument map = opticsMap(c.twoSheets);
    const QString prompt =
        c.node ? nodeExtendPrompt(profile, {map, map.nodes[1], firstSheetNodes(map), papersBlock(c.papers)})
               : mapExtendPrompt(profile, {map, papersBlock(c.papers)});
    const QString expected = golden(c.file);
    // Compared as UTF-8 std::string so that a failure prints readable text with its differing
    // lines.
    EXPECT_EQ(prompt.toStdString(), expected.toStdString());
    // Only the 36-character ids' short forms reach the model.
    EXPECT_FALSE(prompt.contains(kLenses));
    EXPECT_FALSE(prompt.contains(kRoot));
}

// The rows set map and node prompts against the default profile and three catalogue models, with
// and without papers. The last row alone uses two sheets, to show how a node prompt treats the
// sheet its node is not on.
INSTANTIATE_TEST_SUITE_P(
    StylesAndPapers, ExtendPrompt,
    ::testing::Values(PromptCase{"map_full.txt", false, nullptr, nullptr, Papers::none, false},
                      PromptCase{"map_full_papers.txt", false, nullptr, nullptr, Papers::withIds, false},
                      PromptCase{"map_full_numbered.txt", false, "ollama", "mistral:7b", Papers::none, false},
                      PromptCase{"map_strict.txt", false, "lmstudio", "qwen/qwen2.5-7b", Papers::none, false},
                      PromptCase{"map_strict_papers_no_id.txt", false, "lmstudio", "qwen/qwen2.5-7b",
                                 Papers::withoutIds, false},
                      PromptCase{"node_strict.txt", true, "lmstudio", "qwen/qwen2.5-7b", Papers::none, false},
                      PromptCase{"node_strict_papers.txt", true, "lmstudio", "qwen/qwen2.5-7b", Papers::withIds,
                                 false},
                      PromptCase{"node_full.txt", true, nullptr, nullptr, Papers::none, false},
                      PromptCase{"node_full_explicit_papers.txt", true, "ollama", "qwen2.5:32b", Papers::withIds,
                                 false},
                      PromptCase{"node_full_numbered_two_sheets.txt", true, "ollama", "mistral:7b", Papers::none,
                                 true}));

// A root and children "Topic 1" … "Topic n-1": n outline lines.
MapDocument flatMap(int lines) {
    MapDocument map;
    map.id = QStringLiteral("m1");
    map.sheets << MapSheet{.id = QStringLiteral("s1"), .mapId = QStringLiteral("m1"), .title = QStringLiteral("Main"),
                           .rootNodeId = QStringLiteral("root")};
    map.nodes << node(QStringLiteral("root"), QStringLiteral("Root"), std::nullopt, QStringLiteral("s1"));
    for (int i = 1; i < lines; ++i)
        map.nodes << node(QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Topic %1").arg(i),
                          QStringLiteral("root"), QStringLiteral("s1"));
    return map;
}

TEST(ShortenedNodeOutline, FortyLinesStayWholeAndFortyFiveAreCutWithTheirCount) {
    EXPECT_EQ(shortenedNodeOutline(flatMap(40)).toStdString(), golden("outline_40.txt").toStdString());
    // The plain outline of the same map equals the same file, which proves that the shortened one
    // dropped nothing at 40 lines.
    EXPECT_EQ(plainNodeOutline(flatMap(40)), golden("outline_40.txt"));
    EXPECT_EQ(shortenedNodeOutline(flatMap(45)).toStdString(), golden("outline_45.txt").toStdString());
}

TEST(PlainNodeOutline, ASheetWhoseRootIsMissingWritesOnlyItsHeading) {
    MapDocument map = opticsMap(true);
    // The sheet's nodes are still in the map, but its root id now matches none of them, so the
    // outline has nowhere to start. The expected ending also shows that Concave, under the
    // collapsed Mirrors, is not written.
    map.sheets[1].rootNodeId = QStringLiteral("gone");
    EXPECT_TRUE(plainNodeOutline(map).endsWith(QStringLiteral(" - [mirr] Mirrors\n### Second\n")));
}

TEST(FixedPromptTexts, MatchTheHandWrittenTexts) {
    EXPECT_EQ(researchSystemPrompt().toStdString(), golden("research_system.txt").toStdString());
    EXPECT_EQ(researchToolSystemPrompt().toStdString(), golden("research_tool_system.txt").toStdString());
    // A short, recognisable base text makes it plain in the expected file where the base prompt
    // ends up and what is added to it.
    EXPECT_EQ(withPaperToolInstructions(QStringLiteral("BASE PROMPT")).toStdString(),
              golden("extend_tool_instructions.txt").toStdString());
    EXPECT_EQ(researchCitationRetryTurn().toStdString(), golden("research_citation_retry.txt").toStdString());
    const MapDocument map = opticsMap(false);
    // Lenses is passed along with the full node list, so that its surroundings can be worked out
    // from the parent ids.
    EXPECT_EQ(researchNodeContext(map.nodes[1], map.nodes).toStdString(),
              golden("research_node_context.txt").toStdString());
}

}  // namespace
}  // namespace tarnwell
