// The texts a chat turn sends, byte for byte.

#include "app/chat/chat_prompt.h"
#include "tests/chat/chat_test_maps.h"

#include <gtest/gtest.h>

#include <iterator>

namespace tarnwell {
namespace {

using test::chatNode;
using test::nodeOf;
using test::twoSheetMap;

// The expected system prompts below end with this text, whether or not there is an outline or a
// block of papers, so a change to its wording has to be made here too.
const QString kMath = QStringLiteral(
    "Write every formula, equation and mathematical symbol as LaTeX: inline between $ and $, a displayed equation on "
    "its own line between $$ and $$. Never write mathematics as ASCII and never put a formula in backticks (no m_i, "
    "sqrt(x), x^2, <=).");
// A long note is cut to 220 characters and then gets one ellipsis character, so the clipped text
// is 221 long.
const QString kClippedNote = QString(220, u'n') + QChar(0x2026);
const QString kBlock = QStringLiteral("Related papers:\n- Lens theory (arXiv:2401.00001)");

// Starts from the defaults and fixes the provider, so that a test varies only the map context
// switch unless it sets more itself.
AiSettings settings(bool useMapContext = true) {
    AiSettings s = AiSettings::defaults();
    s.providerId = QStringLiteral("ollama");
    s.useMapContext = useMapContext;
    return s;
}

// Detail lines of the "Optics" node, in the order the prompt writes them. The same lines stand at
// two depths, four spaces in the outline and two in the connected context, so the caller gives the
// indent. The text ends with a newline and the next part can follow directly.
QString opticsDetails(const QString& indent) {
    return indent + QStringLiteral("Node ID: [branch-b]\n") + indent + QStringLiteral("Note: ") + kClippedNote + u'\n' +
           indent + QStringLiteral("Tags: light, waves\n") + indent + QStringLiteral("Attributes: unit=nm\n") + indent +
           QStringLiteral("Link: https://example.org\n") + indent + QStringLiteral("Icons: star\n");
}

// Builds the outline of both sheets. Each level indents its bullet by two more spaces, and the
// details stand two further in than their bullet, so a lens at depth two has its bullet at four
// and its id at six. The ids are padded to two digits: "Lens 3" has c03 and "Lens 11" has c11.
// There is no newline at the end, and the tests add the gap to the next part themselves.
QString expectedOutline() {
    QString lenses;
    for (int i = 0; i < 12; ++i)
        lenses += QStringLiteral("    - \"Lens %1\"\n      Node ID: [c%2]\n").arg(i).arg(i, 2, 10, QLatin1Char('0'));
    return QStringLiteral("## Map context: \"Physics\"\nSheets: Main, Extra\n\n### Main\n"
                          "- Root: \"Physics\"\n  Node ID: [root-nod]\n"
                          "  - Branch: \"Mechanics\"\n    Node ID: [branch-a]\n"
                          "  - Branch: \"Optics\"\n") +
           opticsDetails(QStringLiteral("    ")) + lenses +
           QStringLiteral("\n### Extra\n- Root: \"Side\"\n  Node ID: [r2]\n  - Branch: \"Only\"\n    Node ID: [s2-a]");
}

const QString kMapIntro = QStringLiteral(
    "You are an expert assistant focused on the mind map \"Physics\". Your goal is to help the user understand, "
    "research, and expand the knowledge in this mind map.");

// With no node selected, the parts come in a fixed order: intro, outline, papers, math rule.
// Turning the map context off drops only the outline; the papers still go in.
TEST(ChatSystemPrompt, MapChatWithAndWithoutContextAndGrounding) {
    const MapDocument map = twoSheetMap();
    // The gap after the outline is three newlines, while the other parts are parted by two. The
    // texts are compared whole, so this difference has to stay.
    struct Case {
        bool context;
        std::optional<QString> block;
        QString expected;
    } cases[] = {
        {true, std::nullopt, kMapIntro + QStringLiteral("\n\n") + expectedOutline() + QStringLiteral("\n\n\n") + kMath},
        {true, kBlock,
         kMapIntro + QStringLiteral("\n\n") + expectedOutline() + QStringLiteral("\n\n\n") + kBlock +
             QStringLiteral("\n\n") + kMath},
        {false, std::nullopt, kMapIntro + QStringLiteral("\n\n") + kMath},
        {false, kBlock, kMapIntro + QStringLiteral("\n\n") + kBlock + QStringLiteral("\n\n") + kMath},
    };
    // The two flags printed on failure tell which of the four cases broke.
    for (const Case& c : cases)
        EXPECT_EQ(buildChatSystemPrompt({settings(c.context), map, std::nullopt, map.nodes, c.block}), c.expected)
            << c.context << c.block.has_value();
}

// With a node selected, the path to that node takes the place of the outline, and the map context
// switch has no effect on it.
TEST(ChatSystemPrompt, NodeChatAlwaysCarriesTheConnectedContext) {
    const MapDocument map = twoSheetMap();
    const QString intro = QStringLiteral(
        "You are an expert assistant focused on the node \"Lens 3\" within the mind map \"Physics\". Your goal is to "
        "help the user understand, research, and expand the knowledge related to this specific node.");
    // "Lens 3" has eleven siblings among the twelve lenses. The first ten in list order are named,
    // 0 to 2 and 4 to 10, and the ellipsis stands for "Lens 11". An ancestor with siblings gets
    // the same line after its details, while the root has none.
    const QString connected =
        QStringLiteral("## Connected context (root -> selected node)\n- Root: \"Physics\"\n  Node ID: [root-nod]\n"
                       "- Ancestor: \"Optics\"\n") +
        opticsDetails(QStringLiteral("  ")) +
        QStringLiteral("  Siblings: \"Mechanics\"\n- Selected: \"Lens 3\"\n  Node ID: [c03]\n"
                       "  Siblings: \"Lens 0\", \"Lens 1\", \"Lens 2\", \"Lens 4\", \"Lens 5\", \"Lens 6\", "
                       "\"Lens 7\", \"Lens 8\", \"Lens 9\", \"Lens 10\", …\n"
                       "Path from root: Physics > Optics > Lens 3\n\nImmediate children:\n- none");
    const MapNode lens = nodeOf(map, QStringLiteral("c03"));
    // Both settings must give the same text, so the expected string does not depend on the loop
    // variable.
    for (bool context : {true, false}) {
        EXPECT_EQ(buildChatSystemPrompt({settings(context), map, lens, map.nodes, std::nullopt}),
                  QString(intro + QStringLiteral("\n\n") + connected + QStringLiteral("\n\n") + kMath));
        EXPECT_EQ(buildChatSystemPrompt({settings(context), map, lens, map.nodes, kBlock}),
                  QString(intro + QStringLiteral("\n\n") + connected + QStringLiteral("\n\n") + kBlock +
                          QStringLiteral("\n\n") + kMath));
    }
}

// The path climbs from "X one" to "X two" and stops there, because the next parent is already on
// the path. "X two" is therefore labelled Root although it has a parent. Children are found by
// scanning the list for the parent id and not by looking at the path, so "X two" shows up again as
// a child.
TEST(ConnectedContext, ParentCycleEndsThePathAndChildrenFollowTheList) {
    const MapDocument map = twoSheetMap();
    EXPECT_EQ(buildConnectedContext(nodeOf(map, QStringLiteral("x1")), map.nodes),
              QStringLiteral("## Connected context (root -> selected node)\n"
                             "- Root: \"X two\"\n  Node ID: [x2]\n"
                             "- Selected: \"X one\"\n  Node ID: [x1]\n"
                             "Path from root: X two > X one\n\nImmediate children:\n- \"X two\"\n  Node ID: [x2]"));
}

TEST(ConnectedContext, RootAloneAndSiblingCounts) {
    const MapDocument map = twoSheetMap();
    // A root: one node labelled Selected, no siblings line, its children listed with details.
    EXPECT_EQ(buildConnectedContext(nodeOf(map, QStringLiteral("r2")), map.nodes),
              QStringLiteral("## Connected context (root -> selected node)\n- Selected: \"Side\"\n  Node ID: [r2]\n"
                             "Path from root: Side\n\nImmediate children:\n- \"Only\"\n  Node ID: [s2-a]"));
    // Exactly ten siblings: no ellipsis.
    QList<MapNode> eleven;
    // The parent comes first, so index 1 is the child "0". Eleven children leave it ten siblings,
    // "1" to "10", which is the most that are named without an ellipsis.
    eleven << chatNode(QStringLiteral("p"), QStringLiteral("s"), std::nullopt, QStringLiteral("P"));
    for (int i = 0; i < 11; ++i)
        eleven << chatNode(QString::number(i), QStringLiteral("s"), QStringLiteral("p"), QString::number(i));
    const QString context = buildConnectedContext(eleven[1], eleven);
    // The newline right after "10" is what proves that no ellipsis was added.
    EXPECT_TRUE(context.contains(QStringLiteral("  Siblings: \"1\", \"2\", \"3\", \"4\", \"5\", \"6\", \"7\", \"8\", "
                                                "\"9\", \"10\"\nPath from root")))
        << context.toStdString();
    // A selected node missing from the list still makes a path of one.
    const MapNode stray = chatNode(QStringLiteral("stray"), QStringLiteral("s"), QStringLiteral("gone"), QStringLiteral("S"));
    EXPECT_EQ(pathFromRoot(stray, eleven).size(), 1);
}

TEST(ConnectedContext, SiblingsAndChildrenByParentTextsNoNodeHas) {
    const QString s = QStringLiteral("s");
    // Two nodes under a parent the list lacks, a selected node the list lacks with a child, and a
    // cycle above the first: each is found by its parent's text alone.
    const QList<MapNode> nodes{chatNode(QStringLiteral("a"), s, QStringLiteral("gone"), QStringLiteral("A")),
                               chatNode(QStringLiteral("b"), s, QStringLiteral("gone"), QStringLiteral("B")),
                               chatNode(QStringLiteral("k"), s, QStringLiteral("stray"), QStringLiteral("K")),
                               chatNode(QStringLiteral("x"), s, QStringLiteral("y"), QStringLiteral("X")),
                               chatNode(QStringLiteral("y"), s, QStringLiteral("x"), QStringLiteral("Y"))};
    // "A" and "B" both name the parent "gone", which no node has. They still count as siblings,
    // but the path cannot climb and holds "B" alone.
    EXPECT_EQ(buildConnectedContext(nodes[1], nodes),
              QStringLiteral("## Connected context (root -> selected node)\n- Selected: \"B\"\n  Node ID: [b]\n"
                             "  Siblings: \"A\"\nPath from root: B\n\nImmediate children:\n- none"));
    const MapNode stray = chatNode(QStringLiteral("stray"), s, QStringLiteral("a"), QStringLiteral("S"));
    // The selected node is passed apart from the list. Its parent "a" is in the list, so the path
    // is A > S, and "K" is its child because it names "stray" as parent. "S" has no siblings line,
    // since no listed node has "a" as parent.
    EXPECT_EQ(buildConnectedContext(stray, nodes),
              QStringLiteral("## Connected context (root -> selected node)\n- Root: \"A\"\n  Node ID: [a]\n"
                             "  Siblings: \"B\"\n- Selected: \"S\"\n  Node ID: [stray]\nPath from root: A > S\n\n"
                             "Immediate children:\n- \"K\"\n  Node ID: [k]"));
    // "X" and "Y" are each other's parent, so "Y" is both the top of the path and a child of "X".
    EXPECT_EQ(buildConnectedContext(nodes[3], nodes),
              QStringLiteral("## Connected context (root -> selected node)\n- Root: \"Y\"\n  Node ID: [y]\n"
                             "- Selected: \"X\"\n  Node ID: [x]\nPath from root: Y > X\n\nImmediate children:\n"
                             "- \"Y\"\n  Node ID: [y]"));
}

// "C" knows its parent only by the id "a", which two nodes share. Walking below both of them would
// report "C" twice, so the id has to be entered once.
TEST(SheetTreeWalk, NodesSharingAnIdAreOneNodeReachedOnce) {
    const QString s = QStringLiteral("s");
    MapDocument map;
    map.sheets = {MapSheet{s, {}, QStringLiteral("S"), QStringLiteral("r")}};
    // The two nodes with the root id stand at the two ends of the list, so that taking the first
    // and taking the last give different texts.
    map.nodes = {chatNode(QStringLiteral("r"), s, std::nullopt, QStringLiteral("first root")),
                 chatNode(QStringLiteral("a"), s, QStringLiteral("r"), QStringLiteral("A1")),
                 chatNode(QStringLiteral("a"), s, QStringLiteral("r"), QStringLiteral("A2")),
                 chatNode(QStringLiteral("c"), s, QStringLiteral("a"), QStringLiteral("C")),
                 chatNode(QStringLiteral("o"), QStringLiteral("other"), QStringLiteral("r"), QStringLiteral("Other")),
                 chatNode(QStringLiteral("r"), s, std::nullopt, QStringLiteral("last root"))};
    QStringList visits;
    // Depth counts from zero at the sheet's root, and the recorded strings check order and depth
    // together.
    walkSheetTree(map, map.sheets.first(),
                  [&](const MapNode& node, int depth) { visits << QString::number(depth) + u' ' + node.text; });
    // The root is the last node with its id; the first node with a shared id is reached, with the
    // children of the id, and the second is not; nodes of other sheets are not followed.
    EXPECT_EQ(visits, QStringList({QStringLiteral("0 last root"), QStringLiteral("1 A1"), QStringLiteral("2 C")}));
}

TEST(NodeDetails, EmptyNoteLineAndShortIds) {
    MapDocument map;
    map.title = QStringLiteral("T");
    map.sheets = {MapSheet{QStringLiteral("s"), {}, QStringLiteral("S"), QStringLiteral("r")}};
    MapNode root = chatNode(QStringLiteral("r"), QStringLiteral("s"), std::nullopt, QStringLiteral("R"));
    // The markup makes this note non-blank, so its line is written even though no text is left
    // after conversion. Detail and link hold only spaces and give no line.
    root.noteHtml = QStringLiteral("<p></p>");
    root.detailHtml = QStringLiteral("   ");
    root.link = QStringLiteral("   ");
    // An attribute with this key is kept out of the prompt, so no "Attributes:" line appears.
    root.attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("k")}};
    // "Note:" stands without a space after it because the end of the whole outline is trimmed.
    // When more lines follow, the space stays, as it does for the "<br>" note in
    // LinesReadAsTheStagedConversions.
    map.nodes = {root};
    // One sheet: no sheet list and no sheet heading; a note of tags alone still gives its line.
    EXPECT_EQ(buildMapOutlineContext(map), QStringLiteral("## Map context: \"T\"\n- Root: \"R\"\n  Node ID: [r]\n  Note:"));
}

// Checks two conversions of the same HTML. The prompt form puts everything on one line with single
// spaces, while the plain form keeps line breaks, blank lines between paragraphs and the original
// spacing.
TEST(NoteHtml, PromptAndPlainConversions) {
    // In the third case "&amp;lt;" is decoded twice, first to "&lt;" and then to "<". The "&nbsp;"
    // becomes an ordinary space, so the prompt form folds it with its neighbour and the plain form
    // keeps both.
    struct Case {
        const char* html;
        const char* prompt;
        const char* plain;
    } cases[] = {
        {"<p>One<br/>two</p><p>three</p>", "One two three", "One\ntwo\n\nthree"},
        {"<div>a</div><div>b</div><BR>c", "a b c", "a\n\nb\n\nc"},
        {"x &amp;lt; y &nbsp;&quot;z&quot; &gt;", "x < y \"z\" >", "x < y  \"z\" >"},
        {"<p></p><p></p><p></p>", "", ""},
        {"<b>bold</b>   and\n\t<i>it</i>", "bold and it", "bold   and\n\tit"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(htmlToPromptText(QString::fromUtf8(c.html)), QString::fromUtf8(c.prompt)) << c.html;
        EXPECT_EQ(htmlToPlainText(QString::fromUtf8(c.html)), QString::fromUtf8(c.plain)) << c.html;
    }
    // Breaks are replaced before tags go, half tags stay, and only ASCII white space is folded.
    const struct {
        // In the first case the break turns into a space, giving "a<a b>c", and then "<a b>" goes
        // as one tag and leaves "ac". "<>" is too short to be a tag and stays. "<br/ >" is not
        // read as a break, so it goes like other tags without leaving a space. Unicode spaces
        // inside the text are kept, but the one at the end is trimmed.
        const char16_t* html;
        const char16_t* prompt;
    } edges[] = {
        {u"a<a<br>b>c", u"ac"},
        {u"<<br>>x", u"x"},
        {u"<>x<p>y", u"<>xy"},
        {u"p<br \v/>q", u"p q"},
        {u"a<br/ >b", u"ab"},
        {u"x<b", u"x<b"},
        {u"x</DIV>y</Div", u"x y</Div"},
        {u"a<b>>c", u"a>c"},
        {u"u\u00a0v \u2003w\u2028", u"u\u00a0v \u2003w"},
        {u"\U0001F600<p>x</p>  y", u"\U0001F600x y"},
    };
    for (const auto& c : edges)
        EXPECT_EQ(htmlToPromptText(QString::fromUtf16(c.html)), QString::fromUtf16(c.prompt))
            << QString::fromUtf16(c.html).toStdString();
    // 300 characters become 220 and the ellipsis.
    EXPECT_EQ(clipPromptText(QString(300, u'x')).size(), 221);
    EXPECT_EQ(clipPromptText(QStringLiteral("  a \n b  ")), QStringLiteral("a b"));
}

// The outline writes notes, details, attributes and links without the staged conversions; each
// line must still read as the stages give it.
TEST(NodeDetails, LinesReadAsTheStagedConversions) {
    // After the tags go and the spaces fold, this is 110 + 1 + 110 = 221 characters, one over the
    // limit. The cut must count folded text and not the raw HTML.
    const QString padded = QStringLiteral("<p>") + QString(110, u'a') + QStringLiteral(" </b>  <i>") +
                           QString(110, u'b') + QStringLiteral("</i></p>");
    // The notes are given as UTF-16 units so that some can hold half of a surrogate pair, which
    // has to pass through unchanged.
    const char16_t* htmls[] = {
        u"<p>One<br/>two</p><p>three</p>",
        u"x &amp;lt; y &nbsp;&quot;z&quot; &gt;",
        u"a<a<br>b>c",
        u"<<br>>x",
        u"<>x<p>y",
        u"x<b",
        u"x</DIV>y</Div",
        u"a<b>>c",
        u"p<br \v/>q",
        u"  lead <b> </b> trail\t\n ",
        u"u\u00a0v \u2003w\u2028",
        u"<b\U0001F600>x</b>  y",
        u"<b\xD800>x</b>  y",
        u"a\xDC00<p>b</p>",
        u"tab\tand\r\nbreak",
        u"<br>",
        // Runs of white space that start and end at every place in a group of eight characters.
        u"abc  def   ghij    k l\t m\t\tn",
        u"a  bc   def    ghij     klmno      pqrstu       vwxyzab        c",
        u" abcd efgh  ",
        u"<p>one</p> two  <br>  three</p>    four",
        u"caf\u00e9 cr\u00e8me  br\u00fbl\u00e9e",
        u"a\u0001b\u001fc\u007fd\u0080e",
        u"one\u00a0two\u3000three four",
        u"x &amp; y and then some more words",
    };
    QStringList notes;
    for (const char16_t* html : htmls) notes << QString::fromUtf16(html);
    // Two more notes at the limit. The first folds to 219 + 1 + 1 = 221 characters, so the cut
    // falls right after the space. The second is 221 letters once the Unicode space at its end is
    // trimmed.
    notes << padded << QString(219, u'c') + QStringLiteral("  <b>d</b>") << QString(221, u'e') + u'\u2003';
    // Notes drawn from the characters the conversions treat apart, so that each meets every place
    // in a run of plain characters.
    const char16_t alphabet[] = u"abcdefgh     \t\n<<>>/pbrdiv\u00e9&";
    // The fixed seed gives the same notes on each run, so a failure can be repeated.
    quint32 seed = 7;
    // Lengths run from 0 to 39, ten notes of each. Spaces and angle brackets are repeated in the
    // alphabet to make runs of white space and pieces of tags more likely.
    for (int drawn = 0; drawn < 400; ++drawn) {
        QString note;
        for (int length = drawn % 40; length > 0; --length) {
            // The unsigned product wraps at 32 bits, which is well defined. The first step gives 7
            // * 1664525 + 1013904223 = 1025555898.
            seed = seed * 1664525u + 1013904223u;
            // The upper 16 bits are used because the low bits of such a generator repeat quickly.
            // Taking one off the size leaves out the terminating zero, so 28 characters can be
            // drawn. For the first step, 15648 % 28 is 24, which picks "i".
            note += alphabet[(seed >> 16) % (std::size(alphabet) - 1)];
        }
        // A blank note has no line of its own.
        if (!note.trimmed().isEmpty()) notes << note;
    }
    for (const QString& note : notes) {
        MapDocument map;
        map.title = QStringLiteral("T");
        map.sheets = {MapSheet{QStringLiteral("s"), {}, QStringLiteral("S"), QStringLiteral("r")}};
        MapNode root = chatNode(QStringLiteral("r"), QStringLiteral("s"), std::nullopt, QStringLiteral("R"));
        // One note fills four fields, so each way of writing a line meets the same awkward text.
        root.noteHtml = note;
        root.detailHtml = note;
        root.attributes = {{QStringLiteral("k"), note}};
        root.link = note;
        root.icons = {QStringLiteral("star")};
        map.nodes = {root};
        // This is the reference: the conversion and the clipping run one after the other. The
        // outline must give the same text for note and details.
        const QString text = clipPromptText(htmlToPromptText(note));
        // Attributes and links are not HTML here. Their tags stay in and they are only folded and
        // clipped, the attribute together with its "k=", which counts towards the 220 characters.
        EXPECT_EQ(buildMapOutlineContext(map),
                  QStringLiteral("## Map context: \"T\"\n- Root: \"R\"\n  Node ID: [r]\n  Note: ") + text +
                      QStringLiteral("\n  Details: ") + text + QStringLiteral("\n  Attributes: ") +
                      clipPromptText(QStringLiteral("k=") + note) + QStringLiteral("\n  Link: ") +
                      clipPromptText(note.trimmed()) + QStringLiteral("\n  Icons: star"))
            << note.toStdString();
    }
}

// Only role and length matter to trimming, so the text is filler. The message is made as a user
// message and its role is then replaced.
ChatMessage message(MessageRole role, int chars) {
    ChatMessage m = ChatMessage::user(QString(chars, u'x'));
    m.role = role;
    return m;
}

QList<MessageRole> rolesOf(const QList<ChatMessage>& messages) {
    QList<MessageRole> roles;
    for (const auto& m : messages) roles << m.role;
    return roles;
}

TEST(TrimHistory, KeepsTheTailFromTheLastQuestionAndStartsWithAQuestion) {
    using R = MessageRole;
    // Costs are ceil(chars / 3).
    const QList<ChatMessage> history{message(R::user, 30),      message(R::assistant, 30), message(R::user, 3),
                                     message(R::assistant, 300), message(R::user, 90),      message(R::assistant, 90)};
    // The six messages cost 10, 10, 1, 100, 30 and 30, which makes 181. The last question and its
    // answer cost 60 and are kept in any case. With 159, 99 are left and the 100-token reply does
    // not fit. With 161, that reply and the question before it fit exactly. With 171, the first
    // reply fits too, but it would come first and is dropped again.
    struct Case {
        qint64 budget;
        qsizetype kept;
    } cases[] = {
        {1000, 6},
        {181, 6},  // exactly the sum
        {60, 2},   // the tail from the last question
        {10, 2},   // the tail is kept whatever it costs
        {159, 2},  // the 100-token reply does not fit and ends the walk, though older small ones would
        {161, 4},
        {171, 4},  // the oldest kept would be a reply: start at the next question
    };
    for (const Case& c : cases) {
        const auto kept = trimHistory(history, c.budget);
        EXPECT_EQ(kept.size(), c.kept) << c.budget;
        // A failed EXPECT does not end the test, and taking the first element of an empty list is
        // not allowed, so the list is checked first.
        if (!kept.isEmpty()) {
            EXPECT_EQ(kept.first().role, R::user) << c.budget;
        }
    }
    // Without any question the last message is kept.
    const QList<ChatMessage> replies{message(R::assistant, 30), message(R::assistant, 30)};
    // Each reply costs 10, more than the budget of 5, yet the last one stays, so the result is not
    // empty.
    EXPECT_EQ(rolesOf(trimHistory(replies, 5)), QList<R>{R::assistant});
}

// For the cloud provider the limit comes from the settings and no store is needed. For the local
// one it comes from what the store holds for that model.
TEST(ContextWindow, CloudLimitOrLearnedLimit) {
    AiSettings cloud = settings();
    cloud.providerId = QStringLiteral("openai");
    cloud.cloudPromptLimit = 4000;
    EXPECT_EQ(chatContextWindow(cloud, nullptr), 4000);
    // Zero means that no limit is set, not a window of zero tokens.
    cloud.cloudPromptLimit = 0;
    EXPECT_EQ(chatContextWindow(cloud, nullptr), std::nullopt);

    AiSettings local = settings();
    local.baseUrl = QStringLiteral("http://127.0.0.1:11434");
    local.model = QStringLiteral("qwen");
    ContextLimitStore store([](const ContextLimitMap&) {});
    EXPECT_EQ(chatContextWindow(local, &store), std::nullopt);
    // The key is built from the same provider, address and model that the settings carry; with any
    // other key the lookup would find nothing.
    const QString key = modelLimitKey(local.providerId, local.baseUrl, local.model);
    store.replaceAll({{key, ContextLimit{100000, std::nullopt, std::nullopt}}});
    EXPECT_EQ(chatContextWindow(local, &store), std::nullopt);  // the proven value is not used
    // With both the second and the third value set, the window is the third, 6000 and not 8192.
    // The next case shows that the second value is used when it stands alone.
    store.replaceAll({{key, ContextLimit{std::nullopt, 8192, 6000}}});
    EXPECT_EQ(chatContextWindow(local, &store), 6000);
    store.replaceAll({{key, ContextLimit{std::nullopt, 4096, std::nullopt}}});
    EXPECT_EQ(chatContextWindow(local, &store), 4096);
}

// Without a selected node, the queries are the trimmed map title and the root text of each sheet,
// all at full weight. "Physics" appears twice because equal texts are not merged.
TEST(GroundingQueries, MapAndNodeQueriesWithWeights) {
    MapDocument map = twoSheetMap();
    map.title = QStringLiteral("  Physics  ");
    EXPECT_EQ(groundingQueriesFor(map, std::nullopt, std::nullopt),
              (QList<GroundingQuery>{{QStringLiteral("Physics"), 1.0}, {QStringLiteral("Physics"), 1.0},
                                     {QStringLiteral("Side"), 1.0}}));
    // Depth 3 under an empty-text parent: the parent gives no query but keeps its place.
    QList<MapNode> nodes = map.nodes;
    // Writing to this list detaches it from the map's own nodes. The map therefore still has the
    // text "Lens 3", which the last check of this test relies on.
    for (MapNode& node : nodes)
        if (node.id == QLatin1String("c03")) node.text = QStringLiteral("  ");
    nodes << chatNode(QStringLiteral("deep"), QStringLiteral("s1"), QStringLiteral("c03"), QStringLiteral(" Deep "));
    const MapNode deep = nodes.last();
    // Weights halve with each step up but do not fall below 0.25. The blank parent would have had
    // 0.5; "Optics" at two steps gets 0.25, and "Physics" at three steps also gets 0.25 and not
    // 0.125.
    EXPECT_EQ(groundingQueriesFor(map, deep, nodes),
              (QList<GroundingQuery>{{QStringLiteral("Deep"), 1.0}, {QStringLiteral("Optics"), 0.25},
                                     {QStringLiteral("Physics"), 0.25}}));
    // Without a node list the map's nodes are used.
    EXPECT_EQ(groundingQueriesFor(map, nodeOf(map, QStringLiteral("c03")), std::nullopt),
              (QList<GroundingQuery>{{QStringLiteral("Lens 3"), 1.0}, {QStringLiteral("Optics"), 0.5},
                                     {QStringLiteral("Physics"), 0.25}}));
}

TEST(PromptTranscript, RolesAndTexts) {
    ChatMessage answer = ChatMessage::assistant(QStringLiteral("A"));
    // A blank line parts the messages, and nothing follows the last one.
    EXPECT_EQ(promptTranscript({systemPromptMessage(QStringLiteral("S")), ChatMessage::user(QStringLiteral("Q")), answer}),
              QStringLiteral("### system\nS\n\n### user\nQ\n\n### assistant\nA"));
}

TEST(ResearchQuestion, StartsWithTheNodeAndItsNote) {
    const MapDocument map = twoSheetMap();
    const ResearchQuestionStart start = startResearchQuestion(nodeOf(map, QStringLiteral("c03")), map.nodes);
    EXPECT_EQ(start.question, QStringLiteral("Tell me about \"Lens 3\""));
    EXPECT_EQ(start.pair, (QuestionPair{start.question, std::nullopt}));
    // One query for each node on the path Physics > Optics > Lens 3.
    EXPECT_EQ(start.queries.size(), 3);
    EXPECT_FALSE(start.noteHtml);
    const ResearchQuestionStart optics = startResearchQuestion(nodeOf(map, QStringLiteral("branch-b")), map.nodes);
    // The plain text of the note runs to 500 characters here, well past the 220 at which the
    // prompt lines are cut.
    EXPECT_EQ(optics.notePlainText, QString(500, u'n'));
}

}  // namespace
}  // namespace tarnwell
