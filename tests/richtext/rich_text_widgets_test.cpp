/*
 * Drives the rich text widgets with signals, simulated keys and clicks, then reads back the
 * documents, heights or HTML they leave. The view tests set Markdown or note HTML and compare the
 * view's QTextDocument with expected text or with a second document written in one go. The input
 * tests put a draft and an input on the same document: selections and keys go in through the
 * editor, and the draft's HTML shows the effect. Checks on the shown width need the window exposed
 * and events processed first.
 */
#include "app/richtext/markdown_document.h"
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

#include <cmath>

namespace tarnwell {
namespace {

// Stands in for the desktop's URL opener. QDesktopServices calls the slot by its name through the
// meta-object, so the class needs Q_OBJECT, and the moc file must be included at the end of this
// source.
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
    // The schemes that must be refused get a handler too, so an attempt to open one would land in
    // the recorder and fail the comparison instead of reaching the desktop.
    for (const char* scheme : {"https", "mailto", "file", "javascript"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
    RichMarkdownView view;
    // Emitting the signal runs whatever the view has connected to it, without having to lay out
    // text and click on a link.
    for (const char* target : {"https://x.org", "mailto:a@b.co", "file:///etc/passwd", "javascript:alert(1)"})
        Q_EMIT view.anchorClicked(QUrl(QString::fromLatin1(target)));
    // Handlers are registered for the whole process and point at a local object, so they must go
    // before the recorder does.
    for (const char* scheme : {"https", "mailto", "file", "javascript"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    EXPECT_EQ(recorder.opened, QStringList({"https://x.org", "mailto:a@b.co"}));
    // An invalid QVariant tells the document that there is no data for the resource.
    EXPECT_FALSE(view.loadResource(QTextDocument::ImageResource, QUrl("file:///etc/passwd")).isValid());
    EXPECT_FALSE(view.loadResource(QTextDocument::ImageResource, QUrl("https://x.org/i.png")).isValid());
}

// The card's Markdown may come from a model: images are never loaded, raw HTML stays text.
TEST(PopupTextCard, ShowsMarkdownOrTheFallbackWithoutLoadingAnything) {
    PopupTextCard card({QStringLiteral("**bold** <b>x</b> ![i](file:///etc/hostname)"), QStringLiteral("No detail"), 13,
                        300, 200, 1.0});
    const auto* view = card.findChild<RichMarkdownView*>();
    ASSERT_NE(view, nullptr);
    // The trailing space is the one that stood before the image: the image leaves nothing behind,
    // not even its alternative text.
    EXPECT_EQ(view->document()->toPlainText(), "bold <b>x</b> ");
    // Qt marks an embedded image in the document text with the object replacement character, so
    // its absence shows that no image format was inserted.
    EXPECT_FALSE(view->document()->toRawText().contains(QChar::ObjectReplacementCharacter)) << "an image was inserted";
    // With empty Markdown the second value is shown instead; the fourth comes back as the maximum
    // width.
    PopupTextCard empty({QString(), QStringLiteral("No detail"), 13, 300, 200, 1.0});
    EXPECT_EQ(empty.shownMarkdown(), QStringLiteral("No detail"));
    EXPECT_EQ(empty.maximumWidth(), 300);
}

// The formula splits the note into three views: text, formula, text. The first holds two
// paragraphs but may show one line, so "more" is dropped and the ellipsis takes the place of the
// last letter of "before". The formula keeps its source as document text, and "after" fits its own
// limit, which is counted anew for each text view.
TEST(MarkdownPreview, DisplayFormulasSplitBlocksAndEachTextBlockHasTheLineLimit) {
    MarkdownPreview preview;
    preview.resize(400, 400);
    preview.setMaxLines(1);
    preview.setNoteHtml("<p>before</p><p>more</p>$$\\frac{a}{b}$$after");
    const QList<RichTextView*> views = preview.blockViews();
    // Must stop the test on a wrong count, because the views are indexed below.
    ASSERT_EQ(views.size(), 3);
    EXPECT_EQ(views[0]->document()->toPlainText(), "befor\u2026");
    EXPECT_EQ(views[1]->document()->toPlainText(), "$$\\frac{a}{b}$$");
    EXPECT_EQ(views[2]->document()->toPlainText(), "after");
}

// A streamed answer keeps the blocks before its last cut and writes only the rest again; at every
// piece the view must hold exactly what writing the whole text at once gives.
TEST(RichMarkdownView, AStreamedAnswerShowsWhatWritingItWholeShowsAtEveryPiece) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"paragraphs and headings",
         "# Title\n\nFirst paragraph with **bold**.\n\nSecond one, `code`.\n\n## Part\n\nThird.\n\nFourth."},
        {"ordered list over blank lines", "Intro.\n\n1. one\n\n2. two\n\n3. three\n\nAfter the list.\n\nMore."},
        {"fences holding blank lines and paragraphs",
         "Code:\n\n```\nfirst\n\nSecond line in code\n```python\n\nStill code\n    ```\n\nYet code\n```\n\nAfter code.\n\n"
         "~~~~\nx\n\nY\n~~~\n\nStill code\n~~~~\n\nEnd."},
        {"formulas over blank lines",
         "Formula $$a\n\nBody$$ done.\n\nNext \\[x\n\nY\\] and \\(p\n\nQ\\)\n\nLast $$ $$ odd\n\nText $$b$$\n\nEnd."},
        {"display formula blocks", "Text\n\n$$\nx = 1\n\ny\n$$\n\nThen\n\n  $$\n  z\n  $$\n\nDone\n\n\\[\nq\n\\]\n\nLast"},
        {"a link definition after its use", "See [the paper][p] now.\n\nMore text.\n\n[p]: https://example.org\n\nTail."},
        {"HTML blocks over blank lines", "Before\n\n<pre>\nx\n\nInside pre\n</pre>\n\nAfter\n\n<!-- c\n\nD -->\n\nE"},
        {"quotes, nested lists, tables",
         "> quote\n> more\n\nPara\n\n- a\n  - b\n\n        deep\n\nEnd\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter table.\n\n"
         "a | b\n--|--\nc | d\n\nLast\n---\n\nrule\n\n***\n\nend"},
        {"blank start", "\n\nHello\n\nWorld"},
    };
    // Uneven steps, used in rotation, end the pieces at 1, 3, 6, 11, 19, 20 characters and so on,
    // so that pieces also stop in the middle of markers such as a fence or a formula delimiter.
    const int steps[] = {1, 2, 3, 5, 8};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = QString::fromUtf8(c.text);
        // One view lives through all pieces of a case and so carries its kept blocks along, while
        // the other document is rewritten from the start for each piece.
        RichMarkdownView view;
        view.resize(400, 300);
        QTextDocument whole;
        whole.setDocumentMargin(0);
        // The comparison is on HTML, which includes the default font and the colours of the
        // formats, so both documents need the same font and palette colours.
        whole.setDefaultFont(view.document()->defaultFont());
        const MarkdownDocumentStyle style{view.palette().color(QPalette::Highlight),
                                          view.palette().color(QPalette::AlternateBase), nullptr};
        qsizetype shown = 0;
        for (int step = 0; shown < text.size(); ++step) {
            // The clamp makes the last piece the full text even when the step would run past its
            // end.
            shown = std::min(text.size(), shown + steps[step % std::size(steps)]);
            const QString piece = text.left(shown);
            view.setMarkdown(piece);
            writeMarkdownDocument(whole, piece, style);
            // Stops at the first piece that differs, since later ones would only repeat the
            // difference; the trace and the length identify it.
            ASSERT_EQ(view.document()->toHtml(), whole.toHtml()) << "after " << shown << " characters";
        }
    }
}

// A piece added to a long answer leaves the blocks before the last cut untouched (the cut before the
// last finished line: the line being written may still turn out to continue it).
TEST(RichMarkdownView, APieceRewritesOnlyTheBlocksAfterTheLastCut) {
    RichMarkdownView view;
    view.resize(400, 300);
    QString text;
    for (int i = 0; i < 50; ++i) text += QStringLiteral("Paragraph %1 with **bold** text.\n\n").arg(i);
    view.setMarkdown(text + QStringLiteral("Last one gro"));
    // The last block is the growing line and the one before it is "Paragraph 49", the last
    // finished line. The rewrite may start there but no earlier.
    const int tailStart = view.document()->lastBlock().previous().position();
    QSignalSpy changes(view.document(), &QTextDocument::contentsChange);
    view.setMarkdown(text + QStringLiteral("Last one grows"));
    ASSERT_FALSE(changes.isEmpty());
    // The first signal argument is the position of the change. One less than the block's start is
    // allowed, because the separator that ends the preceding block sits there.
    for (const QList<QVariant>& change : changes) EXPECT_GE(change[0].toInt(), tailStart - 1);
    EXPECT_EQ(view.document()->lastBlock().text(), QStringLiteral("Last one grows"));

    // Any other text is written whole.
    changes.clear();
    // This text does not begin with the one shown before, so no block can be kept and the first
    // change must be at position 0.
    view.setMarkdown(QStringLiteral("Something else"));
    ASSERT_FALSE(changes.isEmpty());
    EXPECT_EQ(changes.first()[0].toInt(), 0);
    EXPECT_EQ(view.document()->toPlainText(), QStringLiteral("Something else"));
}

// Markdown set before the view is placed: its height for a width is the height of the same text laid
// out at that width, before it is shown, once shown at another width, and as the text grows.
TEST(RichMarkdownView, HeightForAWidthIsTheTextsHeightThereBeforeAndAfterShowingAndAsItGrows) {
    RichMarkdownView view;
    // The reference height: a new document with the view's font and colours and no margin, wrapped
    // at the given width. Layout heights are fractional, so they are rounded up to whole pixels to
    // compare with the widget's integers.
    const auto heightOf = [&view](const QString& markdown, int width) {
        QTextDocument whole;
        whole.setDocumentMargin(0);
        whole.setDefaultFont(view.document()->defaultFont());
        writeMarkdownDocument(whole, markdown,
                              {view.palette().color(QPalette::Highlight), view.palette().color(QPalette::AlternateBase), nullptr});
        whole.setTextWidth(width);
        return int(std::ceil(whole.size().height()));
    };
    QString text;
    for (int i = 0; i < 12; ++i) text += QStringLiteral("Paragraph %1 has **enough** words to wrap more at a narrow width.\n\n").arg(i);
    view.setMarkdown(text);
    // Guards the test itself: if both widths gave the same height, a view that ignored the width
    // would pass.
    EXPECT_GT(heightOf(text, 200), heightOf(text, 500)) << "the widths wrap differently";
    EXPECT_EQ(view.heightForWidth(200), heightOf(text, 200));

    view.resize(500, view.heightForWidth(500));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Lets pending resize and layout events finish, so that the width read next is the settled
    // one.
    QCoreApplication::processEvents();
    EXPECT_EQ(view.document()->textWidth(), view.viewport()->width()) << "wrapped where it is shown";
    EXPECT_EQ(view.heightForWidth(500), heightOf(text, 500));
    // The size hint has to follow the width at which the view is shown, not the 200 that was asked
    // about earlier.
    EXPECT_EQ(view.sizeHint().height(), heightOf(text, 500));

    // The text so far ends in a blank line, so this piece starts a paragraph of its own.
    text += QStringLiteral("A streamed piece adds a last paragraph that is long enough to take more than one line.");
    view.setMarkdown(text);
    QCoreApplication::processEvents();
    EXPECT_EQ(view.heightForWidth(500), heightOf(text, 500));
    EXPECT_EQ(view.sizeHint().height(), heightOf(text, 500));
    // Asks for a width other than the shown one, so the height of the current layout cannot serve
    // as the answer.
    EXPECT_EQ(view.heightForWidth(200), heightOf(text, 200));
}

// The draft is declared before the input because the input is built on it, and members are
// destroyed in reverse order. In "one two" the words span positions 0 to 3 and 4 to 7, which the
// selections below rely on.
struct InputFixture : ::testing::Test {
    RichTextDraft draft{QString("<p>one two</p>")};
    RichTextInput input{draft, RichTextInputOptions{"Note", true, 120, 280, true}};

    // The first setPosition moves both ends and the second only the caret. Equal arguments give a
    // bare caret. The editor does not see this separate cursor until it is set.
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
    // A failed ASSERT returns from this helper only, so the calling test goes on with its next
    // line.
    void press(const QString& tooltip) {
        QToolButton* target = button(tooltip);
        ASSERT_NE(target, nullptr) << tooltip.toStdString();
        QTest::mouseClick(target, Qt::LeftButton);
        QCoreApplication::processEvents();
    }
};

// The second press must lead back to the loaded HTML exactly, and the draft then reports no
// changes although it was edited twice.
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
    // No range has been selected yet, so the toggle applies to the text typed next.
    select(4, 4);
    input.toggleFormat("italic");
    QTest::keyClicks(input.editor(), "x");
    EXPECT_EQ(draft.html(), "<p>one <i>x</i>two</p>");

    select(0, 3);
    // The caret now stands inside the range selected just before, so the toggle marks the whole of
    // "one" and not the letter at the caret.
    select(1, 1);
    input.toggleFormat("background");
    EXPECT_EQ(draft.html(), "<p><mark>one</mark> <i>x</i>two</p>");
    select(1, 1);
    EXPECT_TRUE(input.isFormatActive("background"));
    // The text is now "one xtwo", so position 6 lies between "t" and "w", outside the marked
    // range.
    select(6, 6);
    EXPECT_FALSE(input.isFormatActive("background"));
}

TEST_F(InputFixture, TheUsualKeysToggleBoldItalicAndUnderlineWhereTheCaretIs) {
    input.show();
    select(0, 3);
    QTest::keyClick(input.editor(), Qt::Key_B, Qt::ControlModifier);
    EXPECT_EQ(draft.html(), "<p><b>one</b> two</p>");
    EXPECT_TRUE(button("Bold")->property("selected").toBool());

    // A caret after an earlier selection: the key acts on what is typed next, not on that range.
    select(7, 7);
    QTest::keyClick(input.editor(), Qt::Key_I, Qt::ControlModifier);
    QTest::keyClicks(input.editor(), "s");
    // Switches italic off again; otherwise the "!" would be both italic and underlined.
    QTest::keyClick(input.editor(), Qt::Key_I, Qt::ControlModifier);
    QTest::keyClick(input.editor(), Qt::Key_U, Qt::ControlModifier);
    QTest::keyClicks(input.editor(), "!");
    EXPECT_EQ(draft.html(), "<p><b>one</b> two<i>s</i><u>!</u></p>");

    // Without the toolbar the input offers no formatting, and the keys type nothing either.
    RichTextDraft plainDraft;
    // The last option is the toolbar. With it off Ctrl+B must neither format nor insert a
    // character, which leaves plain "abc".
    RichTextInput plain(plainDraft, RichTextInputOptions{"", true, 44, 160, false});
    QTest::keyClicks(plain.editor(), "ab");
    QTest::keyClick(plain.editor(), Qt::Key_B, Qt::ControlModifier);
    QTest::keyClicks(plain.editor(), "c");
    EXPECT_EQ(plainDraft.html(), "<p>abc</p>");
}

// The remembered range 4 to 7 no longer exists once the document is replaced by the two letters
// "ab". Toggling at the caret must then leave the HTML unformatted rather than apply to positions
// past the end.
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
    // The height is read straight after the insertion, without running events, so the box has to
    // resize as part of the document change. Forty lines would need more than 160, where it stops.
    QTextCursor(draft.document()).insertText(QString("line\n").repeated(40));
    EXPECT_EQ(input.editorBox()->height(), 160);
}

// Records the keys that reach it from its children.
class KeyRecorder : public QWidget {
public:
    QList<int> keys;

protected:
    // A parent receives a key only after the child has ignored it, so keys the editor consumes do
    // not appear here.
    void keyPressEvent(QKeyEvent* event) override { keys.append(event->key()); }
};

// Inside a dialog Escape stays with the input, so the note being written is not thrown away with the
// dialog; elsewhere it goes on as usual, and every other key still edits.
TEST(RichTextInput, EscapeStaysWithTheInputInsideADialogOnly) {
    RichTextDraft inDialogDraft;
    QDialog dialog;
    // The dialog owns the input. The draft is declared before the dialog and therefore outlives
    // it.
    auto* inDialog = new RichTextInput(inDialogDraft, RichTextInputOptions{"", true, 120, 280, true}, &dialog);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClicks(inDialog->editor(), "note");
    // QDialog rejects itself on Escape, so a key passed on by the input would hide the dialog and
    // emit rejected.
    QTest::keyClick(inDialog->editor(), Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(rejected.count(), 0);
    EXPECT_EQ(inDialogDraft.document()->toPlainText(), "note");
    // Closing a visible dialog also rejects it, so the signal count has to be read before this.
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
