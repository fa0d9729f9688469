// The records of a conversation and the stored form of a reply's sources.

#include "app/chat/chat_messages.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

PaperSource paper(const char* id, const char* title) {
    return paperSourceForId(QString::fromUtf8(id), QString::fromUtf8(title));
}

TEST(StoredSources, WrittenListsReadBack) {
    // Sources and readBack are kept apart because writing can change a title: runs of white space
    // shrink to one blank and the ends are trimmed. A title of white space alone leaves nothing,
    // so the id takes its place, and 2401.00003 reads back as its own title.
    struct Case {
        const char* name;
        QList<PaperSource> sources;
        const char* stored;
        QList<PaperSource> readBack;
    } cases[] = {
        {"two papers", {paper("2401.00001", "Lens theory"), paper("hep-ph/0101001v2", "Old one")},
         "Answer\n\nSources:\n- Lens theory (arXiv:2401.00001)\n- Old one (arXiv:hep-ph/0101001v2)",
         {paper("2401.00001", "Lens theory"), paper("hep-ph/0101001v2", "Old one")}},
        // arXiv titles often hold line breaks; written on one line they still read back.
        {"title with line breaks", {paper("2401.00002", "Top quarks at Tevatron and\n  LHC energies ")},
         "Answer\n\nSources:\n- Top quarks at Tevatron and LHC energies (arXiv:2401.00002)",
         {paper("2401.00002", "Top quarks at Tevatron and LHC energies")}},
        {"empty title", {paper("2401.00003", " \n ")},
         "Answer\n\nSources:\n- 2401.00003 (arXiv:2401.00003)", {paper("2401.00003", "2401.00003")}},
    };
    for (const Case& c : cases) {
        // Each case goes both ways, and the stored text is also compared literally. A round trip
        // alone would still pass if writer and reader changed their format together, and rows
        // already stored would then no longer be read.
        const QString stored = contentWithSources(QStringLiteral("Answer"), c.sources);
        EXPECT_EQ(stored, QString::fromUtf8(c.stored)) << c.name;
        const SplitContent split = splitStoredSources(stored);
        EXPECT_EQ(split.text, QStringLiteral("Answer")) << c.name;
        EXPECT_EQ(split.sources, c.readBack) << c.name;
    }
    EXPECT_EQ(contentWithSources(QStringLiteral("Plain"), std::nullopt), QStringLiteral("Plain"));
    // An empty list is written like no list at all. A bare marker would not read back, as the case
    // with nothing after the marker below shows.
    EXPECT_EQ(contentWithSources(QStringLiteral("Plain"), QList<PaperSource>{}), QStringLiteral("Plain"));
    EXPECT_EQ(paper("2401.00001", "x").url, QStringLiteral("https://arxiv.org/abs/2401.00001"));
}

TEST(StoredSources, BrokenTailsStayWhole) {
    // Each tail misses the stored form in one place. The reader takes all or nothing: in the case
    // with an empty line both entries are well formed, yet neither is taken.
    const char* whole[] = {
        "Text\n\nSources:\n- A (arXiv:1)\n",            // trailing newline
        "Text\n\nSources:\n- A (arXiv:1)\n\n- B (arXiv:2)",  // empty line
        "Text\n\nSources:\n- A (arXiv:1 2)",            // blank in the id
        "Text\n\nSources:\n- A (arXiv:(1))",            // parenthesis in the id
        "Text\n\nSources:\n- A (arxiv:1)",              // case matters
        "Text\n\nSources:\n",                           // nothing after the marker
        "Text\n\nSources:\n-  (arXiv:1)x",
    };
    for (const char* content : whole) {
        const SplitContent split = splitStoredSources(QString::fromUtf8(content));
        EXPECT_EQ(split.text, QString::fromUtf8(content)) << content;
        EXPECT_TRUE(split.sources.isEmpty()) << content;
    }
}

TEST(StoredSources, OnlyTheLastMarkerSplits) {
    // The first list is followed by "more", so it belongs to the reply's own words. The text is
    // cut at the second marker, which leaves X in the text and gives Y as the only source.
    const SplitContent split =
        splitStoredSources(QStringLiteral("A\n\nSources:\n- X (arXiv:1)\nmore\n\nSources:\n- Y (arXiv:2)"));
    EXPECT_EQ(split.text, QStringLiteral("A\n\nSources:\n- X (arXiv:1)\nmore"));
    EXPECT_EQ(split.sources, (QList<PaperSource>{paper("2", "Y")}));
}

TEST(ChatRecords, RoleNamesAndFamilyKeys) {
    EXPECT_EQ(messageRoleFromName(QStringLiteral("assistant")), MessageRole::assistant);
    EXPECT_EQ(messageRoleFromName(QStringLiteral("system")), MessageRole::system);
    // Unknown names fall back to user, and the comparison is exact: "Assistant" with a capital is
    // unknown too.
    EXPECT_EQ(messageRoleFromName(QStringLiteral("tool")), MessageRole::user);
    EXPECT_EQ(messageRoleFromName(QStringLiteral("Assistant")), MessageRole::user);
    EXPECT_EQ(chatFamilyKey(QStringLiteral("m"), std::nullopt), QStringLiteral("map:m"));
    // The node's key holds the node id alone, so the map id given with it does not show in the
    // result.
    EXPECT_EQ(chatFamilyKey(QStringLiteral("m"), QStringLiteral("n")), QStringLiteral("node:n"));
    EXPECT_FALSE(isNotBlank(QStringLiteral(" \n\t")));
    EXPECT_TRUE(isNotBlank(QStringLiteral(" x ")));
}

TEST(ChatRecords, CopiesNeverClearAndStateCopiesDropTheError) {
    ChatMessage reply = ChatMessage::assistant(QStringLiteral("partial"));
    reply.modelName = QStringLiteral("m");
    reply.contentHtml = QStringLiteral("<p>x</p>");
    reply.sources = QList<PaperSource>{paper("1", "A")};
    reply.reasoning = QStringLiteral("thinking");
    // copyWith replaces just the fields it is given, so a field left out is never cleared.
    // Streaming relies on this: the final text arrives without the reasoning and sources having to
    // be passed again.
    const ChatMessage copy = reply.copyWith({.text = QStringLiteral("done"), .pending = false});
    EXPECT_EQ(copy.text, QStringLiteral("done"));
    EXPECT_EQ(copy.sources, reply.sources);
    EXPECT_EQ(copy.reasoning, QStringLiteral("thinking"));
    EXPECT_EQ(copy.contentHtml, reply.contentHtml);
    EXPECT_EQ(copy.id, reply.id);

    ChatState state;
    state.error = QStringLiteral("failed");
    state.isSending = true;
    state.omittedCount = 3;
    // The state's copy treats its error differently from its other fields: it is dropped unless
    // passed on, while the sending flag and the count of 3 are carried over. An old failure thus
    // goes away with the next change.
    const ChatState dropped = state.copyWith({.messages = QList<ChatMessage>{reply}});
    EXPECT_FALSE(dropped.error);
    EXPECT_TRUE(dropped.isSending);
    EXPECT_EQ(dropped.omittedCount, 3);
    EXPECT_EQ(state.copyWith({.isSending = false, .error = state.error}).error, QStringLiteral("failed"));
}

TEST(ChatRows, RowsCarryEveryMappedColumn) {
    ChatMessage question = ChatMessage::user(QStringLiteral("Q"), QStringLiteral("### user\nQ"));
    // Set on purpose although it does not belong on a question: the row has to leave it out, while
    // the same field of a reply is stored.
    question.modelName = QStringLiteral("ignored");
    const MapChatMessagesCompanion asked = mapChatRow(QStringLiteral("m1"), question);
    EXPECT_EQ(asked.role.value(), QStringLiteral("user"));
    EXPECT_EQ(asked.modelName.value(), std::nullopt);  // questions store no model name
    EXPECT_EQ(asked.rawPrompt.value(), QStringLiteral("### user\nQ"));
    EXPECT_EQ(asked.rawResponse.value(), std::nullopt);
    // The origin is absent from the row, which is not the same as the raw response above, present
    // with an empty value.
    EXPECT_FALSE(asked.originId.present());

    ChatMessage reply = ChatMessage::assistant(QStringLiteral("A"));
    reply.modelName = QStringLiteral("qwen");
    reply.rawResponse = QStringLiteral("A");
    reply.sources = QList<PaperSource>{paper("2401.00001", "T")};
    const NodeChatMessagesCompanion answered = nodeChatRow(QStringLiteral("m1"), QStringLiteral("n1"), reply);
    EXPECT_EQ(answered.nodeId.value(), QStringLiteral("n1"));
    // There is no separate place for sources in this check: they travel inside the content, in the
    // form splitStoredSources takes apart on loading.
    EXPECT_EQ(answered.content.value(), QStringLiteral("A\n\nSources:\n- T (arXiv:2401.00001)"));
    EXPECT_EQ(answered.modelName.value(), QStringLiteral("qwen"));
}

}  // namespace
}  // namespace tarnwell
