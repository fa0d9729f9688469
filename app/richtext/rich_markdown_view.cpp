/*
 * Shows Markdown answers and note HTML as formatted documents. RichMarkdownView keeps the text,
 * its cuts and a record of the blocks already final, so a growing text rewrites just its tail; a
 * text without formulas can also be written on another thread with writeAway and taken over by
 * showWritten. MarkdownPreview instead builds one child view for each preview block and builds
 * them all again on each change. Both own a FormulaWriter, which is started with the text colour
 * before a full write and asks for a refill once formulas are typeset.
 */
#include "app/richtext/rich_markdown_view.h"

#include "app/richtext/markdown_document.h"
#include "app/richtext/note_preview.h"

#include <QEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

QColor linkColourOf(const QWidget& widget) { return widget.palette().color(QPalette::Highlight); }

QColor textColourOf(const QWidget& widget) { return widget.palette().color(QPalette::Text); }

// A null writer is for documents written away from the view, and for comparing colours alone.
MarkdownDocumentStyle styleIn(const QPalette& palette, FormulaWriter* formulas) {
    return MarkdownDocumentStyle{palette.color(QPalette::Highlight), palette.color(QPalette::AlternateBase), formulas};
}

// Replaces what follows the kept blocks with the text from the kept cut on, after keeping the
// blocks up to the last cut found.
void writeAfterCut(QTextDocument& document, const QString& markdown, const MarkdownCuts& cuts,
                   const MarkdownDocumentStyle& style, KeptMarkdown& kept) {
    // Whatever lies beyond kept.end is the provisional tail of the previous call; it goes before
    // new text is appended.
    QTextCursor after(&document);
    after.setPosition(kept.end);
    after.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    after.removeSelectedText();
    if (!kept.opened) document.clear();
    // With kept.cut at 40 and a last cut at 100, characters 40 to 99 are written for good, and the
    // rest from 100 on becomes the new tail.
    if (const qsizetype cut = cuts.lastCut(); cut > kept.cut) {
        kept.opened = appendMarkdown(document, markdown.mid(kept.cut, cut - kept.cut), style, kept.opened);
        kept.cut = cut;
        // characterCount also counts the final paragraph separator, so one less is the last cursor
        // position, where the tail will start.
        kept.end = document.characterCount() - 1;
    }
    // The tail is left out of kept, so the next call removes and rewrites it.
    appendMarkdown(document, markdown.mid(kept.cut), style, kept.opened);
}

void writeFormula(QTextDocument& document, const ContentSpan& span, FormulaWriter& formulas) {
    QTextCursor cursor(&document);
    QTextBlockFormat spacing;
    spacing.setTopMargin(6);
    spacing.setBottomMargin(6);
    cursor.setBlockFormat(spacing);
    // Line breaks in the source become line separators, which keep the whole formula in one text
    // block.
    formulas.write(cursor, span, QString(span.source).replace(u'\n', QChar::LineSeparator), {});
}

}  // namespace

RichMarkdownView::RichMarkdownView(QWidget* parent) : RichTextView(parent) {
    formulas_.refillWhenTypeset(this, [this] { refresh(); });
}

void RichMarkdownView::setMarkdown(const QString& markdown) {
    // Only a strictly longer text with the shown one as its prefix is extended. The same text
    // again falls through to a full write, which changeEvent relies on to apply new colours.
    if (!cuts_.blocked() && !markdown_.isEmpty() && markdown.size() > markdown_.size() && markdown.startsWith(markdown_)) {
        markdown_ = markdown;
        cuts_.read(markdown_);
        // Reading the added text can block the cuts; the full write below then starts over with
        // fresh ones.
        if (!cuts_.blocked()) {
            return editContent([this](QTextDocument& document) {
                writeAfterCut(document, markdown_, cuts_, styleIn(palette(), &formulas_), kept_);
            });
        }
    }
    markdown_ = markdown;
    cuts_ = MarkdownCuts();
    cuts_.read(markdown_);
    // The writer reads the members when it runs, so a later refill writes the current text,
    // including what was streamed in since.
    setContent([this](QTextDocument& document) { writeWhole(document); });
}

// Resetting kept_ makes writeAfterCut clear the document and write from the first character.
void RichMarkdownView::writeWhole(QTextDocument& document) {
    formulas_.start(textColourOf(*this));
    kept_ = KeptMarkdown();
    writeAfterCut(document, markdown_, cuts_, styleIn(palette(), &formulas_), kept_);
}

// Errs on the careful side: "It costs $5" holds no formula, yet it is written on the view's
// thread.
bool RichMarkdownView::writableAway(QStringView markdown) {
    // Every formula's delimiter holds a dollar or a backslash.
    return !markdown.contains(u'$') && !markdown.contains(u'\\');
}

WrittenMarkdown RichMarkdownView::writeAway(const QString& markdown, const QPalette& palette, QThread* home) {
    WrittenMarkdown written{markdown, {}, {}, std::make_unique<QTextDocument>(), styleIn(palette, nullptr)};
    written.cuts.read(markdown);
    // Nothing to undo in a document being written; the view that shows it sets its own choice.
    written.document->setUndoRedoEnabled(false);
    writeAfterCut(*written.document, markdown, written.cuts, written.style, written.kept);
    // A QObject can be pushed to another thread only from the one it lives in, so this is done
    // here and last; the calling thread must not touch the document afterwards.
    written.document->moveToThread(home);
    return written;
}

void RichMarkdownView::showWritten(WrittenMarkdown written) {
    const MarkdownDocumentStyle current = styleIn(palette(), nullptr);
    if (written.style.linkColour != current.linkColour || written.style.quoteBackground != current.quoteBackground)
        return setMarkdown(written.markdown);
    // Taking over cuts and kept along with the text lets a longer text that follows extend this
    // document as if the view had written it.
    markdown_ = std::move(written.markdown);
    cuts_ = written.cuts;
    kept_ = written.kept;
    showFilled(std::move(written.document), [this](QTextDocument& document) { writeWhole(document); });
}

void RichMarkdownView::changeEvent(QEvent* event) {
    RichTextView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) setMarkdown(markdown_);
}

MarkdownPreview::MarkdownPreview(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    formulas_.refillWhenTypeset(this, [this] { rebuild(); });
}

void MarkdownPreview::setNoteHtml(const QString& noteHtml) {
    noteHtml_ = noteHtml;
    rebuild();
}

void MarkdownPreview::setMaxLines(std::optional<int> maxLines) {
    maxLines_ = maxLines;
    rebuild();
}

void MarkdownPreview::setLinkHandler(RichTextView::LinkHandler handler) {
    linkHandler_ = std::move(handler);
    rebuild();
}

// Children are listed in the order they were created, which is the order of the blocks.
QList<RichTextView*> MarkdownPreview::blockViews() const {
    return findChildren<RichTextView*>(QString(), Qt::FindDirectChildrenOnly);
}

void MarkdownPreview::rebuild() {
    // Deleted at once, not later, so the layout and blockViews hold just the new views.
    for (RichTextView* view : blockViews()) delete view;
    formulas_.start(textColourOf(*this));
    for (const PreviewBlock& block : notePreviewBlocks(noteHtml_)) {
        auto* view = new RichTextView(this);
        if (linkHandler_) view->setLinkHandler(linkHandler_);
        if (block.math) {
            // The span is copied into the writer, since the view may run it again after the block
            // list is gone; the runs below are copied for the same reason.
            view->setContent([this, span = *block.math](QTextDocument& document) {
                writeFormula(document, span, formulas_);
            });
        } else {
            // The line limit is for text; a formula block is shown without one.
            view->setMaxLines(maxLines_);
            view->setContent([this, runs = block.runs, colour = linkColourOf(*this)](QTextDocument& document) {
                QTextCursor cursor(&document);
                insertStyledRuns(cursor, runs, colour, {}, &formulas_);
            });
        }
        layout()->addWidget(view);
    }
}

}  // namespace tarnwell
