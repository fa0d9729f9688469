/*
 * Drives the node field dialogs and the node properties panel as real widgets inside a shown
 * window. The dialog tests call an opener from NodeEditDialogs, look up the resulting top-level
 * window by object name, type or click in it, and then read what the callback stored in a shared
 * optional. Since that optional outlives a single dialog, a test that opens several has to reset
 * the answer where an old one could mislead, and drain the event loop between them. The panel
 * tests fill a MapNode by hand, build the panel directly on it and check its labels, geometry and
 * link handling.
 */
#include "app/editor/node_field_editor_dialog.h"
#include "app/editor/node_properties_panel.h"
#include "app/richtext/rich_text_input_widget.h"
#include "app/ui/panel_header_widget.h"

#include "editor_fixtures.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

// Keeps the last answer in an optional, so "nothing was called back" stays distinct from "an empty
// text was answered". Several tests depend on that difference.
class NodeFieldDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(1000, 800);
        window.show();
        dialogs = makeNodeEditDialogs(&window);
    }
    // The field dialog open now.
    QDialog* dialog() {
        // Searches the application's top-level widgets and asks for visibility, because a dialog
        // that is closed but not yet deleted can still be in this list.
        for (QWidget* shown : QApplication::topLevelWidgets())
            if (shown->objectName() == QStringLiteral("node_field_dialog") && shown->isVisible())
                return static_cast<QDialog*>(shown);
        // Null stands for "no dialog is open", which the tests use as proof that a dialog has
        // closed.
        return nullptr;
    }
    // This and the next two lookups go through dialog() without a null check, so they need an open
    // dialog.
    QString title() { return dialog()->findChild<QLabel*>(QStringLiteral("node_field_title"))->text(); }
    QPushButton* button(const char* key) { return dialog()->findChild<QPushButton*>(QString::fromLatin1(key)); }
    // findChild also filters by type, so asking for the wrong Field gives null. The table test
    // uses that to tell a one-line field from a multi-line one.
    template <class Field>
    Field* input() { return dialog()->findChild<Field*>(QStringLiteral("node_field_input")); }
    // Lets a closed dialog go away.
    void drain() {
        // More than one round, so that events posted while handling earlier ones get their turn as
        // well.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        // processEvents leaves deferred deletes pending when it is called outside a running event
        // loop, so they are sent explicitly. The null receiver means they go out for all objects.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Declared first and therefore destroyed last, after the openers that were given its address.
    QWidget window;
    NodeEditDialogs dialogs;
    std::optional<QString> answer;
    // Overwrites the previous answer, so this shows the latest text but not how often a dialog
    // answered.
    DialogAnswer<QString> record = [this](QString text) { answer = text; };
};

TEST_F(NodeFieldDialogsTest, TextDialogsShowTheirTitlesHintsAndButtonsAndAnswerTheTextAsTyped) {
    const struct {
        const char* what;
        // Pointer to a std::function member. It lets one loop call the four openers that share the
        // text-and-answer signature.
        std::function<void(QString, DialogAnswer<QString>)> NodeEditDialogs::*open;
        QString title;
        QString hint;
        QString save;
    } cases[] = {
        {"link", &NodeEditDialogs::link, "Edit link", "https://example.com", "Save link"},
        {"tags", &NodeEditDialogs::tags, "Edit tags", "tag-1, tag-2\nuse commas or new lines", "Save tags"},
        {"attributes", &NodeEditDialogs::attributes, "Edit attributes", "priority: high\nowner: team\nflag",
         "Save attributes"},
        {"text", &NodeEditDialogs::text, "Node text", "", "OK"},
    };
    for (const auto& c : cases) {
        // Each round ends with the same text in the answer, so without the reset a dialog that
        // answered nothing would still pass.
        answer.reset();
        (dialogs.*c.open)(QStringLiteral("start"), record);
        ASSERT_TRUE(dialog()) << c.what;
        EXPECT_EQ(title(), c.title) << c.what;
        EXPECT_EQ(button("node_field_save")->text(), c.save) << c.what;
        EXPECT_EQ(button("node_field_cancel")->text(), QStringLiteral("Cancel")) << c.what;
        // The typed text is an address in every round because the link dialog refuses to save
        // ordinary words. The two blanks on each side show that the answer comes back untrimmed.
        if (auto* line = input<QLineEdit>()) {
            EXPECT_EQ(line->placeholderText(), c.hint) << c.what;
            EXPECT_EQ(line->text(), QStringLiteral("start"));
            line->setText(QStringLiteral("  https://x.org  "));
        } else {
            auto* lines = input<QPlainTextEdit>();
            ASSERT_TRUE(lines) << c.what;
            EXPECT_EQ(lines->placeholderText(), c.hint) << c.what;
            EXPECT_EQ(lines->toPlainText(), QStringLiteral("start"));
            lines->setPlainText(QStringLiteral("  https://x.org  "));
        }
        button("node_field_save")->click();
        EXPECT_EQ(answer, QStringLiteral("  https://x.org  ")) << c.what << ": the caller trims, not the dialog";
        drain();
        EXPECT_FALSE(dialog()) << c.what;
    }
}

TEST_F(NodeFieldDialogsTest, CancelAndTheHeaderCloseAnswerNothing) {
    dialogs.tags(QStringLiteral("a, b"), record);
    // The text is changed before cancelling, so that an edit that leaked out would show up as an
    // answer.
    input<QPlainTextEdit>()->setPlainText(QStringLiteral("changed"));
    button("node_field_cancel")->click();
    drain();
    dialogs.link(QString(), record);
    QToolButton* close = nullptr;
    // The header's close button is recognised by its tooltip; if several matched, the last one
    // would be used.
    for (auto* candidate : dialog()->findChildren<QToolButton*>())
        if (candidate->toolTip() == QStringLiteral("Close")) close = candidate;
    ASSERT_TRUE(close);
    close->click();
    drain();
    // The answer is not reset between the two dialogs, so this one check covers both the cancel
    // button and the header close.
    EXPECT_FALSE(answer);
    EXPECT_FALSE(dialog());
}

TEST_F(NodeFieldDialogsTest, TheLinkEditorSavesOnlyWebAndMailAddressesAndSaysWhyOtherwise) {
    // Opens the link dialog, types and presses save. After a refusal the dialog is still open, so
    // the caller has to close it before the next round.
    const auto save = [&](const QString& initial, const QString& typed) {
        answer.reset();
        dialogs.link(initial, record);
        input<QLineEdit>()->setText(typed);
        button("node_field_save")->click();
    };
    // The padded, mixed-case row shows that neither blanks nor capitals change the verdict. The
    // example.com row has no scheme at all, and the ftp row is a well-formed address of a kind
    // that isn't accepted.
    for (const char* refused : {"javascript:alert(1)", " JavaScript:void(0) ", "file:///etc/passwd", "example.com",
                                "data:text/html,<b>x</b>", "ftp://example.org/a"}) {
        save(QString(), QString::fromLatin1(refused));
        EXPECT_FALSE(answer) << refused;
        ASSERT_TRUE(dialog()) << refused << ": the dialog stays open";
        auto* error = dialog()->findChild<QLabel*>(QStringLiteral("node_field_error"));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isVisible()) << refused;
        EXPECT_EQ(error->text(), QStringLiteral("This link can't be saved. Use an address that starts with http://, "
                                                "https:// or mailto:."));
        // A real key press edits the field, and the dialog is still open, so the label found above
        // remains valid.
        QTest::keyClick(input<QLineEdit>(), Qt::Key_Backspace);
        EXPECT_FALSE(error->isVisible()) << "typing hides the complaint";
        button("node_field_cancel")->click();
        drain();
    }
    // The last two rows are not web or mail addresses and are saved all the same: blanks over an
    // old link, which is how a link gets emptied, and node:a1b2, which equals the text the dialog
    // was opened with.
    const struct {
        const char* initial;
        const char* typed;
    } saved[] = {{"", "https://example.org/a?b=1"}, {"", "HTTP://EXAMPLE.ORG"}, {"", "mailto:me@example.org"},
                 {"https://old.example", "   "}, {"node:a1b2", "node:a1b2"}};
    for (const auto& c : saved) {
        save(QString::fromLatin1(c.initial), QString::fromLatin1(c.typed));
        EXPECT_EQ(answer, QString::fromLatin1(c.typed)) << c.typed;
        drain();
        EXPECT_FALSE(dialog()) << c.typed;
    }
}

TEST_F(NodeFieldDialogsTest, EnterSubmitsTheNodeTextButBreaksLinesInTheTagsField) {
    dialogs.text(QStringLiteral("Old"), record);
    auto* field = input<QPlainTextEdit>();
    // With everything selected, the typed letters replace the old text. Without this, "Old" would
    // still be part of the answer.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("New"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(answer, QStringLiteral("New"));
    drain();

    answer.reset();
    dialogs.tags(QString(), record);
    QTest::keyClicks(input<QPlainTextEdit>(), QStringLiteral("a"));
    // Here Return has to insert a line break and leave the dialog open, since the next line looks
    // the field up again. Typing a, Return, b gives "a\nb".
    QTest::keyClick(input<QPlainTextEdit>(), Qt::Key_Return);
    QTest::keyClicks(input<QPlainTextEdit>(), QStringLiteral("b"));
    EXPECT_FALSE(answer) << "Enter in the tags field must not close the dialog";
    button("node_field_save")->click();
    EXPECT_EQ(answer, QStringLiteral("a\nb"));
}

TEST_F(NodeFieldDialogsTest, RichTextEditorsAnswerOnlyAChangeAndAnEmptiedTextClearsTheField) {
    // No text and the "new" flag set: the flag goes with the title "Add note", while false below
    // goes with "Edit note".
    dialogs.note(std::nullopt, true, record);
    EXPECT_EQ(title(), QStringLiteral("Add note"));
    EXPECT_EQ(button("node_field_save")->text(), QStringLiteral("Save note"));
    ASSERT_TRUE(input<RichTextInput>());
    EXPECT_EQ(input<RichTextInput>()->editor()->placeholderText(), QStringLiteral("Write a note for this node..."));
    button("node_field_save")->click();
    drain();
    EXPECT_FALSE(answer) << "saving an untouched note must answer nothing";
    EXPECT_FALSE(dialog());

    dialogs.note(QStringLiteral("<p>Some note</p>"), false, record);
    EXPECT_EQ(title(), QStringLiteral("Edit note"));
    QTextEdit* editor = input<RichTextInput>()->editor();
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Delete);
    button("node_field_save")->click();
    // An empty optional never equals a value, so this also proves that an answer was given at all.
    EXPECT_EQ(answer, QString()) << "an emptied note answers the empty text";
    drain();

    answer.reset();
    dialogs.details(std::nullopt, record);
    EXPECT_EQ(title(), QStringLiteral("Edit details"));
    EXPECT_EQ(button("node_field_save")->text(), QStringLiteral("Save details"));
    EXPECT_EQ(input<RichTextInput>()->editor()->placeholderText(), QStringLiteral("Write details for this node..."));
    QTest::keyClicks(input<RichTextInput>()->editor(), QStringLiteral("a < b"));
    button("node_field_save")->click();
    // The answer is HTML, not the typed characters: the text is wrapped in a paragraph and its
    // less-than sign is escaped.
    EXPECT_EQ(answer, QStringLiteral("<p>a &lt; b</p>"));
}

// --- The properties panel ---

class NodePropertiesPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(1200, 900);
        window.show();
    }
    // Titles come in the order in which findChildren walks the object tree, and the section order
    // check rests on that.
    QStringList sectionTitles(QWidget* panel) {
        QStringList titles;
        for (auto* label : panel->findChildren<QLabel*>(QStringLiteral("node_properties_section")))
            titles.append(label->text());
        return titles;
    }
    // Parent of the panels. They are locals of the test bodies, so they are destroyed first and
    // detach themselves before this window deletes its children.
    QWidget window;
};

TEST_F(NodePropertiesPanelTest, ANodeWithNothingOrOnlyReservedAttributesShowsTheEmptyState) {
    MapNode node = makeNode("n");
    // The first key has blanks around it and capitals in it, so recognising a reserved key must
    // ignore both.
    node.attributes = {{" TWL.analysisKey ", "k"}, {"twl.analysisRunId", "r"}};
    // Note and link are set to an empty text instead of none, so the empty state has to judge them
    // by content.
    node.noteHtml = QString();
    node.link = QString();
    NodePropertiesPanel panel(node, &window);
    EXPECT_TRUE(panel.isEmptyState());
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("node_properties_empty_title"))->text(),
              QStringLiteral("No properties"));
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("node_properties_empty_text"))->text(),
              QStringLiteral("This node has no links, tags, attributes, or notes yet."));
    EXPECT_EQ(panel.findChild<QToolButton*>(QStringLiteral("node_properties_close"))->toolTip(), QStringLiteral("Close"));
}

TEST_F(NodePropertiesPanelTest, SectionsAppearInOrderForWhatTheNodeHas) {
    MapNode node = makeNode("n");
    // An empty node text makes the panel fall back to the title "(node)" checked below.
    node.text = QString();
    node.link = QStringLiteral("https://example.org");
    node.tags = {"alpha", "b<c"};
    node.attributes = {{"owner", "team"}, {"twl.analysisKey", "hidden"}};
    node.detailHtml = QStringLiteral("<p>detail</p>");
    NodePropertiesPanel panel(node, &window);
    EXPECT_FALSE(panel.isEmptyState());
    EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("node_properties_title"))->text(), QStringLiteral("(node)"));
    // NOTE is listed without a note having been set here; its section then holds the placeholder
    // text looked for at the end.
    EXPECT_EQ(sectionTitles(&panel), QStringList({"LINK", "TAGS", "ATTRIBUTES", "DETAILS", "NOTE"}));
    QStringList shown;
    for (auto* label : panel.findChild<QWidget*>(QStringLiteral("node_properties_attributes"))->findChildren<QLabel*>())
        shown.append(label->text());
    EXPECT_EQ(shown, QStringList({"owner", "team"})) << "reserved attributes must not be shown";
    // The tag with a less-than sign must reach the label escaped, or it could be read as markup.
    EXPECT_TRUE(panel.findChild<QLabel*>(QStringLiteral("node_properties_tags"))->text().contains("b&lt;c"));
    bool placeholder = false;
    for (auto* label : panel.findChildren<QLabel*>())
        placeholder |= label->text() == QStringLiteral("No note yet. Use AI Research to generate one.");
    EXPECT_TRUE(placeholder);
}

TEST_F(NodePropertiesPanelTest, TheLinkStartsAtTheLeftLikeEveryOtherSection) {
    MapNode node = makeNode("n");
    node.link = QStringLiteral("https://example.org");
    node.attributes = {{"owner", "team"}};
    NodePropertiesPanel panel(node, &window);
    // Positions and widths mean something only after the layout has run, hence the show and the
    // round of events.
    panel.show();
    QCoreApplication::processEvents();
    auto* link = panel.findChild<QToolButton*>(QStringLiteral("node_properties_link"));
    ASSERT_TRUE(link);
    QLabel* key = nullptr;
    for (auto* label : panel.findChild<QWidget*>(QStringLiteral("node_properties_attributes"))->findChildren<QLabel*>())
        if (label->text() == QStringLiteral("owner")) key = label;
    ASSERT_TRUE(key);
    // A tool button draws its icon and text in its middle: it keeps to their width at the row's start.
    EXPECT_LE(link->width(), link->sizeHint().width()) << "the link stretches across the row";
    // The two widgets may sit under different parents, so both positions are mapped to the panel
    // before comparing. Up to 12 pixels of difference is accepted.
    EXPECT_NEAR(link->mapTo(&panel, QPoint(0, 0)).x(), key->mapTo(&panel, QPoint(0, 0)).x(), 12);
}

TEST_F(NodePropertiesPanelTest, TheLinkOpensOnlyWebAndMailAddressesAndNeverComplains) {
    for (const auto& [link, opens] : {std::pair{"mailto:a@example.org", true}, std::pair{"file:///etc/passwd", false},
                                      std::pair{"HTTPS://example.org", true}}) {
        MapNode node = makeNode("n");
        node.link = QString::fromLatin1(link);
        QStringList opened;
        NodePropertiesPanel panel(node, &window,
                                  {[](const QUrl&) { return true; },
                                   [&opened](const QUrl& url) {
                                       opened.append(url.toString());
                                       return true;
                                   }});
        auto* row = panel.findChild<QToolButton*>(QStringLiteral("node_properties_link"));
        ASSERT_TRUE(row) << link << ": the link is shown whatever its scheme";
        row->click();
        EXPECT_EQ(opened.size(), opens ? 1 : 0) << link;
    }
}

TEST_F(NodePropertiesPanelTest, ExpandingFillsTheWindowAndCollapsingRestoresTheLimits) {
    // The height limit depends on the width too: 900 high gives 700 in a window 1200 wide but 785
    // in one 500 wide. Expanded, the limit is the window itself.
    const struct {
        QSize window;
        bool expanded;
        QSize maximum;
    } cases[] = {
        {{1200, 900}, false, {520, 700}},
        {{500, 900}, false, {420, 785}},
        {{1200, 900}, true, {1200, 900}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nodePropertiesConstraints(c.window, c.expanded).maximum, c.maximum)
            << c.window.width() << "x" << c.window.height() << " " << c.expanded;

    MapNode node = makeNode("n");
    node.tags = {"t"};
    NodePropertiesPanel panel(node, &window);
    panel.show();
    panel.findChild<ExpandToggleButton*>(QStringLiteral("node_properties_expand"))->click();
    EXPECT_TRUE(panel.expanded());
    // Read right after the click with no events processed, so the toggle has to resize the panel
    // at once.
    EXPECT_EQ(panel.size(), window.size());
    panel.findChild<ExpandToggleButton*>(QStringLiteral("node_properties_expand"))->click();
    EXPECT_FALSE(panel.expanded());
    // 520 is the collapsed width limit from the first row of the table, which has this window's
    // size.
    EXPECT_LE(panel.width(), 520);
}

}  // namespace
