/*
 * Checks the helpers around an agent's tool calls: spotting talk of papers, labelling a tool in
 * progress, building the system prompt, reading a paper source and closing a pending reply. Each
 * test calls its helper directly with fixed input, so no model or server is involved and the tests
 * can run in any order. Labels and prompt passages are compared word for word, so rewording them
 * means changing the expected text here too.
 */
#include "app/llm/agent/tool_prompts.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

TEST(MentionsPapers, MatchesCitationsIdsAndTheWordPaper) {
    // The near misses set the limits: "paperback" is not the word paper, and 2401.123 has too few
    // digits after the dot to be an id.
    const std::pair<const char*, bool> cases[] = {
        {"as Smith et al. showed", true},  {"see 2401.12345 for more", true}, {"found on ARXIV today", true},
        {"two papers agree", true},        {"a paperback edition", false},    {"version 2401.123 of it", false},
        {"nothing relevant", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(mentionsPapers(QString::fromLatin1(text)), expected) << text;
}

TEST(ToolProgressLabel, NamesTheToolInWords) {
    EXPECT_EQ(toolProgressLabel(QStringLiteral("arxiv_get_papers")), QStringLiteral("Reading arXiv: get papers\u2026"));
    // The lead text stays the same for a tool without the arxiv_ prefix; only that prefix is
    // dropped, and underscores become spaces.
    EXPECT_EQ(toolProgressLabel(QStringLiteral("code_read_file")),
              QStringLiteral("Reading arXiv: code read file\u2026"));
}

TEST(ToolPrompts, ArticlePromptStartsWithThePreambleAndEndsWithTheCitationRule) {
    const QString prompt = articleToolSystemPrompt(QStringLiteral("Base."));
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("You can call tools to look things up. ")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("another tool.\n\nBase.\n\nWhen the user asks about research")));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("never cite a paper from memory.")));
}

TEST(ToolPrompts, ModelNameOrUnknownAndPaperSources) {
    AiSettings settings = AiSettings::defaults();
    settings.model = QStringLiteral("   ");
    EXPECT_EQ(modelNameOrUnknown(settings), QStringLiteral("unknown"));
    settings.model = QStringLiteral(" m1 ");
    // Blanks decide only whether a name exists; a real name comes back untrimmed.
    EXPECT_EQ(modelNameOrUnknown(settings), QStringLiteral(" m1 "));
    // The numeric url becomes an empty string, and the other members are kept.
    EXPECT_EQ(paperSourceFromJson({{"id", "2401.00001"}, {"title", "T"}, {"url", 5}}),
              (PaperSource{QStringLiteral("2401.00001"), QStringLiteral("T"), QString()}));
}

TEST(ToolPrompts, CompletedToolTurnReplyKeepsTheReplysIdentityAndTakesTheAnswer) {
    ChatMessage pending = ChatMessage::assistant();
    pending.pending = true;
    pending.modelName = QStringLiteral("m1");
    pending.statusLine = QStringLiteral("Reading arXiv: search papers\u2026");
    pending.rawResponse = QStringLiteral("earlier");
    const QList<PaperSource> papers = {{QStringLiteral("2401.00001"), QStringLiteral("T"), QStringLiteral("u")}};

    const ChatMessage done = completeToolTurnReply(pending, QStringLiteral("Answer (arXiv:2401.00001)."), papers);
    EXPECT_EQ(done.id, pending.id);
    EXPECT_EQ(done.role, MessageRole::assistant);
    EXPECT_EQ(done.createdAt, pending.createdAt);
    EXPECT_EQ(done.modelName, QStringLiteral("m1"));
    EXPECT_FALSE(done.pending);
    EXPECT_EQ(done.text, QStringLiteral("Answer (arXiv:2401.00001)."));
    // The answer replaces the earlier raw text instead of being added to it.
    EXPECT_EQ(done.rawResponse, done.text);
    EXPECT_EQ(done.sources, papers);

    // A reply no paper backs shows no sources, not an empty list, even over sources shown before.
    pending.sources = papers;
    const ChatMessage bare = completeToolTurnReply(pending, QStringLiteral("No papers."), {});
    EXPECT_FALSE(bare.sources.has_value());
    EXPECT_EQ(bare.rawResponse, QStringLiteral("No papers."));
}

}  // namespace
}  // namespace tarnwell
