/*
 * Follows node field edits from the request, through a dialog's answer, to the stored row and the
 * undo history, and checks the openers for links and papers. Fake dialogs record what each edit
 * shows and keep its callback, so a test decides when, in which order and in what state of the
 * canvas an answer arrives. Edits that should take effect are awaited with a condition on the
 * reloaded node. Where nothing should happen, the test lets pending work settle first and then
 * looks at the history or the database.
 */
#include "app/editor/map_canvas_state.h"
#include "app/editor/undo_actions.h"

#include "canvas_test_support.h"
#include "tests/support/log_capture.h"

#include <QSignalSpy>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Dialogs that remember what they were opened with and hold their answer until the test gives it.
struct FakeDialogs {
    // Shared by the text, link, tags and attributes dialogs, so it holds the value of whichever
    // opened last.
    QString shown;
    std::optional<QString> shownHtml;
    bool shownAsNew = false;
    QStringList shownIcons;
    std::optional<NodeStyle> shownStyle;
    // Waiting callbacks, oldest first. The four plain dialogs, the note and the details all use
    // this one queue, so answers must be given with the opening order in mind.
    QList<DialogAnswer<QString>> textAnswers;
    QList<DialogAnswer<QStringList>> iconAnswers;
    QList<DialogAnswer<NodeStyle>> styleAnswers;

    // The returned functions capture this object's address, so it must stay in place and outlive
    // whoever holds them.
    NodeEditDialogs dialogs() {
        const auto plain = [this](QString value, DialogAnswer<QString> answer) {
            shown = value;
            textAnswers.append(std::move(answer));
        };
        NodeEditDialogs d;
        d.text = plain;
        d.link = plain;
        d.tags = plain;
        d.attributes = plain;
        d.note = [this](std::optional<QString> html, bool isNew, DialogAnswer<QString> answer) {
            shownHtml = html;
            shownAsNew = isNew;
            textAnswers.append(std::move(answer));
        };
        d.details = [this](std::optional<QString> html, DialogAnswer<QString> answer) {
            shownHtml = html;
            textAnswers.append(std::move(answer));
        };
        d.icons = [this](QStringList icons, DialogAnswer<QStringList> answer) {
            shownIcons = icons;
            iconAnswers.append(std::move(answer));
        };
        d.style = [this](NodeStyle style, DialogAnswer<NodeStyle> answer) {
            shownStyle = style;
            styleAnswers.append(std::move(answer));
        };
        return d;
    }
    // Answers the dialog that has waited longest and removes it from the queue. At least one must
    // be waiting, as takeFirst needs a non-empty list.
    void answer(const QString& text) { textAnswers.takeFirst()(text); }
};

class NodeFieldEditsTest : public CanvasFixture {
protected:
    void SetUp() override {
        // The base fixture comes first because the updates below need its database.
        CanvasFixture::SetUp();
        // One of the two tags contains a comma itself, which makes the comma-separated form shown
        // in the dialog ambiguous.
        run("UPDATE nodes SET note_html = '<p>old note</p>', link = 'https://old.example', "
            "tags_json = '[\"x, y\",\"z\"]' WHERE id = 'b'");
        run("UPDATE nodes SET note_html = '  ' WHERE id = 'a1'");
        // The reserved entry sits between two ordinary ones and has a leading blank and capitals
        // in its key. The value of "note" contains a line break.
        run("UPDATE nodes SET attributes_json = "
            "'[{\"key\":\"owner\",\"value\":\"me\"},{\"key\":\" TWL.analysisKey\",\"value\":\"K\"},"
            "{\"key\":\"note\",\"value\":\"two\\nlines\"}]' WHERE id = 'c'");
        // Loaded after the updates, so that the state starts from the changed rows.
        state = std::make_unique<MapCanvasState>(&scope, loadDocument(), 0, timers.timing());
        state->fieldEdits().setDialogs(fake.dialogs());
    }
    void TearDown() override {
        // The state was given a pointer to the scope, so it goes before the base fixture is torn
        // down.
        state.reset();
        CanvasFixture::TearDown();
    }
    // Read from the scope and not from the state, so it still works after a test has destroyed the
    // state.
    std::shared_ptr<UndoHistory> history() { return scope.read(undoHistoryFor(QStringLiteral("m1"))); }
    // Dereferences the lookup, so the node must exist. The tests call this anew after a reload
    // instead of keeping the reference.
    const MapNode& node(const char* id) { return *state->findNode(QString::fromLatin1(id)); }

    // Declared before the state, so it outlives the state that holds functions pointing at it.
    FakeDialogs fake;
    std::unique_ptr<MapCanvasState> state;
};

TEST_F(NodeFieldEditsTest, FindPapersOpensWithTheNodesWeightedPath) {
    QList<QList<GroundingQuery>> opened;
    state->openers().setFindPapersOpener([&](QList<GroundingQuery> queries) { opened << queries; });
    state->openers().openFindPapers("a1");
    ASSERT_EQ(opened.size(), 1);
    // The weight halves with each step towards the root: 1.0 for the node, 0.5 for its parent,
    // 0.25 for the root.
    const QList<GroundingQuery> expected = {{node("a1").text, 1.0}, {node("a").text, 0.5}, {node("root").text, 0.25}};
    EXPECT_EQ(opened[0], expected);
    state->openers().openFindPapers("gone");
    EXPECT_EQ(opened.size(), 1) << "a node no longer there opens nothing";
}

TEST_F(NodeFieldEditsTest, AnswersBecomeFieldValuesAndEmptiedFieldsAreRemoved) {
    state->fieldEdits().editNote("b");
    EXPECT_EQ(fake.shownHtml, QStringLiteral("<p>old note</p>"));
    EXPECT_FALSE(fake.shownAsNew);
    fake.answer("<p>new note</p>");
    ASSERT_TRUE(reloadedUntil([&] { return node("b").noteHtml == QStringLiteral("<p>new note</p>"); }));

    state->fieldEdits().editLink("b");
    EXPECT_EQ(fake.shown, QStringLiteral("https://old.example"));
    fake.answer("  https://new.example/a  ");
    ASSERT_TRUE(reloadedUntil([&] { return node("b").link == QStringLiteral("https://new.example/a"); }));

    state->fieldEdits().editTags("b");
    EXPECT_EQ(fake.shown, QStringLiteral("x, y, z"));
    // The existing tag "x, y" is recognised and kept whole instead of being split at its comma, q
    // is added, and the second z is dropped as a duplicate. Five pieces thus become three tags.
    fake.answer("x, y, z, q, z");
    ASSERT_TRUE(reloadedUntil([&] { return node("b").tags == QStringList({"x, y", "z", "q"}); }));

    state->fieldEdits().editNote("b");
    fake.answer("");
    state->fieldEdits().editLink("b");
    fake.answer("   ");
    state->fieldEdits().editDetail("b");
    EXPECT_EQ(fake.shownHtml, std::nullopt);
    fake.answer("");
    ASSERT_TRUE(reloadedUntil([&] { return !node("b").noteHtml && !node("b").link; }));
    // The expression is 1 only if all three columns are NULL; an empty text in one of them would
    // make it 0.
    EXPECT_EQ(scalar("SELECT note_html IS NULL AND link IS NULL AND detail_html IS NULL FROM nodes WHERE id = 'b'"),
              SqlValue(qint64(1)))
        << "cleared fields are stored as none, not as empty texts";
    // Three edits with values and three clearings make one entry each. Clearing the details counts
    // although they were already none.
    EXPECT_EQ(history()->undoStack().size(), 6);
}

TEST_F(NodeFieldEditsTest, ANoteThatIsOnlyBlanksOpensAsNew) {
    // The fixture gave a1 a note of two blanks, left a alone and gave b a real one. The callbacks
    // are never answered, as only the opening matters here.
    state->fieldEdits().editNote("a1");
    EXPECT_TRUE(fake.shownAsNew);
    state->fieldEdits().editNote("a");
    EXPECT_TRUE(fake.shownAsNew);
    state->fieldEdits().editNote("b");
    EXPECT_FALSE(fake.shownAsNew);
}

TEST_F(NodeFieldEditsTest, RenameIgnoresBlankAndUnchangedAnswersAndTrimsTheRest) {
    // The last answer equals the current text once its blanks and line break are trimmed, so the
    // comparison has to come after the trimming.
    for (const char* ignored : {"   ", "text c", "  text c \n"}) {
        state->fieldEdits().editText("c");
        EXPECT_EQ(fake.shown, QStringLiteral("text c"));
        fake.answer(QString::fromLatin1(ignored));
    }
    // Gives a command that was pushed by mistake the time to appear before the history is checked.
    settle();
    EXPECT_FALSE(history()->canUndo()) << "a blank or unchanged rename must record nothing";
    state->fieldEdits().editText("c");
    fake.answer("  Budget  ");
    ASSERT_TRUE(reloadedUntil([&] { return node("c").text == QStringLiteral("Budget"); }));
    EXPECT_EQ(history()->undoStack().last()->label(), QStringLiteral("Rename node"));
}

TEST_F(NodeFieldEditsTest, ANodeDeletedWhileItsDialogIsOpenIsNotEdited) {
    state->fieldEdits().editTags("b");
    state->fieldEdits().editText("b");
    state->deleteBranch("b");
    // The answers must wait until the node is really gone; given earlier, they would meet a node
    // that can still be edited.
    ASSERT_TRUE(reloadedUntil([&] { return state->findNode("b") == nullptr; }));
    fake.answer("new tag");
    fake.answer("new text");
    settle();
    EXPECT_EQ(history()->undoStack().size(), 1) << "only the delete may be recorded";
    EXPECT_EQ(count("nodes"), 5);
}

TEST_F(NodeFieldEditsTest, ACanvasClosedWhileTheDialogIsOpenRecordsNothing) {
    state->fieldEdits().editLink("b");
    // The callback stays in the fake's queue after the state is destroyed, so calling it must not
    // touch the state any more.
    state.reset();
    fake.answer("https://late.example");
    settle();
    EXPECT_FALSE(history()->canUndo());
    EXPECT_EQ(scalar("SELECT link FROM nodes WHERE id = 'b'"), SqlValue(QStringLiteral("https://old.example")));
}

TEST_F(NodeFieldEditsTest, TheCommandStartsFromTheNodeAsItIsWhenTheAnswerComes) {
    // Two tag dialogs on the same node: the later answer must be parsed and undone against the
    // tags the first one left.
    state->fieldEdits().editTags("b");
    state->fieldEdits().editTags("b");
    // Answers the second dialog first. The one left was opened while the node still had "x, y" and
    // "z", so an undo based on its opening values would bring those back instead of "kept".
    fake.textAnswers.takeLast()("kept");
    ASSERT_TRUE(reloadedUntil([&] { return node("b").tags == QStringList({"kept"}); }));
    fake.answer("kept, more");
    ASSERT_TRUE(reloadedUntil([&] { return node("b").tags == QStringList({"kept", "more"}); }));
    runTask(undoLastCommand(scope, "m1"));
    ASSERT_TRUE(reloadedUntil([&] { return node("b").tags == QStringList({"kept"}); }))
        << "undo must restore the tags the node had when the answer came";
}

TEST_F(NodeFieldEditsTest, ReservedAttributesAreNeitherShownNorChangedByTheDialog) {
    state->fieldEdits().editAttributes("c");
    EXPECT_EQ(fake.shown, QStringLiteral("owner: me\nnote: two\nlines"));
    // The line "lines" has no colon and stays part of the stored value of "note", while "flag"
    // becomes a key with an empty value. The reserved line typed by the user is dropped, and the
    // stored entry survives with its value K.
    fake.answer("owner: you\ntwl.analysisKey: forged\nnote: two\nlines\nflag");
    // Three stored attributes become four: owner, note, flag and the reserved one, which now comes
    // last.
    ASSERT_TRUE(reloadedUntil([&] { return node("c").attributes.size() == 4; }));
    const QList<NodeAttribute> stored = node("c").attributes;
    const QList<std::pair<QString, QString>> expected = {
        {"owner", "you"}, {"note", "two\nlines"}, {"flag", ""}, {" TWL.analysisKey", "K"}};
    QList<std::pair<QString, QString>> got;
    for (const NodeAttribute& a : stored) got.append({a.key, a.value});
    EXPECT_EQ(got, expected);
}

TEST_F(NodeFieldEditsTest, IconsAndStyleArePushedWithTheirAnswers) {
    state->fieldEdits().editIcons("a");
    EXPECT_TRUE(fake.shownIcons.isEmpty());
    fake.iconAnswers.takeFirst()({"star", "flag"});
    ASSERT_TRUE(reloadedUntil([&] { return node("a").icons == QStringList({"star", "flag"}); }));

    state->fieldEdits().editStyle("a");
    ASSERT_TRUE(fake.shownStyle);
    // Starts from the style the dialog was shown, so that only the bold flag differs in the
    // answer.
    NodeStyle bold = *fake.shownStyle;
    bold.bold = true;
    fake.styleAnswers.takeFirst()(bold);
    ASSERT_TRUE(reloadedUntil([&] { return node("a").style.bold; }));
    EXPECT_EQ(history()->undoStack().last()->label(), QStringLiteral("Restyle node"));
}

TEST_F(NodeFieldEditsTest, AnEditWithoutItsDialogDoesNothing) {
    // All the functions are empty now, and calling an empty std::function throws. Each edit
    // therefore has to check before it opens a dialog.
    state->fieldEdits().setDialogs({});
    using Edit = void (NodeFieldEdits::*)(const QString&);
    const Edit edits[] = {&NodeFieldEdits::editText,   &NodeFieldEdits::editIcons, &NodeFieldEdits::editNote,
                          &NodeFieldEdits::editLink,   &NodeFieldEdits::editTags,  &NodeFieldEdits::editAttributes,
                          &NodeFieldEdits::editDetail, &NodeFieldEdits::editStyle};
    for (const Edit edit : edits) (state->fieldEdits().*edit)(QStringLiteral("b"));
    settle();
    EXPECT_FALSE(history()->canUndo());
}

TEST_F(NodeFieldEditsTest, OnlyWebAndMailLinksAreOpenedAndEveryRefusalIsTold) {
    QStringList opened;
    // Both switches are captured by reference, so the later steps change the opener's behaviour
    // without installing a new one.
    bool canOpen = true;
    bool throws = false;
    state->openers().setUrlOpener({[&](const QUrl&) { return canOpen; },
                                   [&](const QUrl& url) {
                                       if (throws) throw std::runtime_error("no handler");
                                       opened.append(url.toString());
                                       return true;
                                   }});
    QSignalSpy messages(state.get(), &MapCanvasState::message);
    const QString refused = QStringLiteral("That isn't a kind of link this app will open.");
    // No message means the link must be opened silently. The padded mail address passes, whereas
    // the empty text is refused with the same message as an unknown scheme.
    const struct {
        QString link;
        std::optional<QString> message;
    } cases[] = {
        {"https://example.org/a", std::nullopt},
        {"HTTP://EXAMPLE.ORG", std::nullopt},
        {"  mailto:someone@example.org ", std::nullopt},
        {"ftp://example.org/file", refused},
        {"example.org", refused},
        {"javascript:alert(1)", refused},
        {"", refused},
    };
    for (const auto& c : cases) {
        messages.clear();
        opened.clear();
        state->openers().openLink(c.link);
        if (c.message) {
            ASSERT_EQ(messages.size(), 1) << c.link.toStdString();
            EXPECT_EQ(messages[0][0].toString(), *c.message);
            EXPECT_TRUE(opened.isEmpty()) << c.link.toStdString();
        } else {
            EXPECT_EQ(messages.size(), 0) << c.link.toStdString();
            EXPECT_EQ(opened.size(), 1) << c.link.toStdString();
        }
    }

    messages.clear();
    // The address itself is acceptable here, so the message must tell that the device can't open
    // it, not that its kind is refused.
    canOpen = false;
    state->openers().openLink("https://example.org");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0][0].toString(), QStringLiteral("Nothing on this device can open that link."));

    messages.clear();
    canOpen = true;
    throws = true;
    // Has to exist before the call to catch its output. The exception must end in one message and
    // one log line and not reach the caller.
    LogCapture log;
    state->openers().openLink("https://example.org");
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0][0].toString(), QStringLiteral("Couldn't open that link."));
    EXPECT_EQ(log.linesWith("[canvas] opening a node link failed").size(), 1);
}

}  // namespace
