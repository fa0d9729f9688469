#include "app/richtext/popup_text_card_widget.h"
#include "app/richtext/rich_markdown_view.h"
#include "app/richtext/rich_text_draft.h"
#include "app/richtext/rich_text_input_widget.h"

#include <QDesktopServices>
#include <QDialog>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url.toString()); }
};

// Links open externally only for http, https and mailto; no resource is ever loaded.
TEST(RichTextView, OpensOnlySafeLinksAndLoadsNothing) {
    UrlRecorder recorder;
    for (const char* scheme : {"https", "mailto", "file", "javascript"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
    RichMarkdownView view;
    for (const char* target : {"https://x.org", "mailto:a@b.co", "file:///etc/passwd", "javascript:alert(1)"})
        Q_EMIT view.anchorClicked(QUrl(QString::fromLatin1(target)));
    for (const char* scheme : {"https", "mailto", "file", "javascript"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    EXPECT_EQ(recorder.opened, QStringList({"https://x.org", "mailto:a@b.co"}));
    EXPECT_FALSE(view.loadResource(QTextDocument::ImageResource, QUrl("file:///etc/passwd")).isValid());
    EXPECT_FALSE(view.loadResource(QTextDocument::ImageResource, QUrl("https://x.org/i.png")).isValid());
}

// The card's Markdown may come from a model: images are never loaded, raw HTML stays text.
TEST(PopupTextCard, ShowsMarkdownOrTheFallbackWithoutLoadingAnything) {
    PopupTextCard card({QStringLiteral("**bold** <b>x</b> ![i](file:///etc/hostname)"), QStringLiteral("No detail"), 13,
                        300, 200, 1.0});
    const auto* view = card.findChild<RichMarkdownView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->document()->toPlainText(), "bold <b>x</b> ");
    EXPECT_FALSE(view->document()->toRawText().contains(QChar::ObjectReplacementCharacter)) << "an image was inserted";
    PopupTextCard empty({QString(), QStringLiteral("No detail"), 13, 300, 200, 1.0});
    EXPECT_EQ(empty.shownMarkdown(), QStringLiteral("No detail"));
    EXPECT_EQ(empty.maximumWidth(), 300);
}

TEST(MarkdownPreview, DisplayFormulasSplitBlocksAndEachTextBlockHasTheLineLimit) {
    MarkdownPreview preview;
    preview.resize(400, 400);
    preview.setMaxLines(1);
    preview.setNoteHtml("<p>before</p><p>more</p>$$\\frac{a}{b}$$after");
    const QList<RichTextView*> views = preview.blockViews();
    ASSERT_EQ(views.size(), 3);
    EXPECT_EQ(views[0]->document()->toPlainText(), "befor\u2026");
    EXPECT_EQ(views[1]->document()->toPlainText(), "$$\\frac{a}{b}$$");
    EXPECT_EQ(views[2]->document()->toPlainText(), "after");
}

struct InputFixture : ::testing::Test {
    RichTextDraft draft{QString("<p>one two</p>")};
    RichTextInput input{draft, RichTextInputOptions{"Note", true, 120, 280, true}};

    void select(int anchor, int position) {
        QTextCursor cursor(draft.document());
        cursor.setPosition(anchor);
        cursor.setPosition(position, QTextCursor::KeepAnchor);
        input.editor()->setTextCursor(cursor);
    }
    QToolButton* button(const QString& tooltip) {
        for (QToolButton* candidate : input.toolbarButtons())
            if (candidate->toolTip() == tooltip) return candidate;
        return nullptr;
    }
    void press(const QString& tooltip) {
        QToolButton* target = button(tooltip);
        ASSERT_NE(target, nullptr) << tooltip.toStdString();
        QTest::mouseClick(target, Qt::LeftButton);
        QCoreApplication::processEvents();
    }
};

TEST_F(InputFixture, BoldTogglesOnTheSelectionWhichStays) {
    input.show();
    select(0, 3);
    press("Bold");
    EXPECT_EQ(draft.html(), "<p><b>one</b> two</p>");
    EXPECT_EQ(input.editor()->textCursor().selectedText(), "one");
    EXPECT_TRUE(button("Bold")->property("selected").toBool());
    press("Bold");
    EXPECT_EQ(draft.html(), "<p>one two</p>");
    EXPECT_FALSE(draft.hasChanges());
}

TEST_F(InputFixture, CaretActsOnTheEarlierRangeOrTheNextTypedText) {
    select(4, 4);
    input.toggleFormat("italic");
    QTest::keyClicks(input.editor(), "x");
    EXPECT_EQ(draft.html(), "<p>one <i>x</i>two</p>");

    select(0, 3);
    select(1, 1);
    input.toggleFormat("background");
    EXPECT_EQ(draft.html(), "<p><mark>one</mark> <i>x</i>two</p>");
    select(1, 1);
    EXPECT_TRUE(input.isFormatActive("background"));
    select(6, 6);
    EXPECT_FALSE(input.isFormatActive("background"));
}

TEST_F(InputFixture, RangeBeyondTheDocumentIsNotRestored) {
    select(4, 7);
    QTextCursor cursor(draft.document());
    cursor.select(QTextCursor::Document);
    cursor.insertText("ab");
    select(1, 1);
    input.toggleFormat("bold");
    EXPECT_EQ(draft.html(), "<p>ab</p>");
}

TEST(RichTextInput, BoxStaysBetweenItsHeights) {
    RichTextDraft draft;
    RichTextInput input(draft, RichTextInputOptions{"", false, 44, 160, false});
    EXPECT_TRUE(input.toolbarButtons().isEmpty());
    EXPECT_EQ(input.editorBox()->height(), 44);
    QTextCursor(draft.document()).insertText(QString("line\n").repeated(40));
    EXPECT_EQ(input.editorBox()->height(), 160);
}

// Records the keys that reach it from its children.
class KeyRecorder : public QWidget {
public:
    QList<int> keys;

protected:
    void keyPressEvent(QKeyEvent* event) override { keys.append(event->key()); }
};

// Inside a dialog Escape stays with the input, so the note being written is not thrown away with the
// dialog; elsewhere it goes on as usual, and every other key still edits.
TEST(RichTextInput, EscapeStaysWithTheInputInsideADialogOnly) {
    RichTextDraft inDialogDraft;
    QDialog dialog;
    auto* inDialog = new RichTextInput(inDialogDraft, RichTextInputOptions{"", true, 120, 280, true}, &dialog);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClicks(inDialog->editor(), "note");
    QTest::keyClick(inDialog->editor(), Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(rejected.count(), 0);
    EXPECT_EQ(inDialogDraft.document()->toPlainText(), "note");
    dialog.close();

    RichTextDraft draft;
    KeyRecorder page;
    auto* input = new RichTextInput(draft, RichTextInputOptions{"", false, 44, 160, false}, &page);
    QTest::keyClick(input->editor(), Qt::Key_Escape);
    QTest::keyClick(input->editor(), Qt::Key_A);
    EXPECT_EQ(page.keys, QList<int>({Qt::Key_Escape})) << "Escape goes on to the page; letters are typed";
    EXPECT_EQ(draft.document()->toPlainText(), "a");
}

}  // namespace
}  // namespace tarnwell

#include "rich_text_widgets_test.moc"
