#include "app/richtext/rich_markdown_view.h"

#include "app/richtext/markdown_document.h"
#include "app/richtext/note_preview.h"

#include <QEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

QColor linkColourOf(const QWidget& widget) { return widget.palette().color(QPalette::Highlight); }

QColor textColourOf(const QWidget& widget) { return widget.palette().color(QPalette::Text); }

void writeFormula(QTextDocument& document, const ContentSpan& span, FormulaWriter& formulas) {
    QTextCursor cursor(&document);
    QTextBlockFormat spacing;
    spacing.setTopMargin(6);
    spacing.setBottomMargin(6);
    cursor.setBlockFormat(spacing);
    formulas.write(cursor, span, QString(span.source).replace(u'\n', QChar::LineSeparator), {});
}

}  // namespace

RichMarkdownView::RichMarkdownView(QWidget* parent) : RichTextView(parent) {
    formulas_.refillWhenTypeset(this, [this] { refresh(); });
}

void RichMarkdownView::setMarkdown(const QString& markdown) {
    if (!cuts_.blocked() && !markdown_.isEmpty() && markdown.size() > markdown_.size() && markdown.startsWith(markdown_)) {
        markdown_ = markdown;
        cuts_.read(markdown_);
        if (!cuts_.blocked()) return editContent([this](QTextDocument& document) { writeAfterCut(document); });
    }
    markdown_ = markdown;
    cuts_ = MarkdownCuts();
    cuts_.read(markdown_);
    setContent([this](QTextDocument& document) {
        formulas_.start(textColourOf(*this));
        keptCut_ = 0;
        keptEnd_ = 0;
        opened_ = false;
        writeAfterCut(document);
    });
}

MarkdownDocumentStyle RichMarkdownView::style() {
    return MarkdownDocumentStyle{linkColourOf(*this), palette().color(QPalette::AlternateBase), &formulas_};
}

void RichMarkdownView::writeAfterCut(QTextDocument& document) {
    const MarkdownDocumentStyle written = style();
    QTextCursor after(&document);
    after.setPosition(keptEnd_);
    after.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    after.removeSelectedText();
    if (!opened_) document.clear();
    if (const qsizetype cut = cuts_.lastCut(); cut > keptCut_) {
        opened_ = appendMarkdown(document, markdown_.mid(keptCut_, cut - keptCut_), written, opened_);
        keptCut_ = cut;
        keptEnd_ = document.characterCount() - 1;
    }
    appendMarkdown(document, markdown_.mid(keptCut_), written, opened_);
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

QList<RichTextView*> MarkdownPreview::blockViews() const {
    return findChildren<RichTextView*>(QString(), Qt::FindDirectChildrenOnly);
}

void MarkdownPreview::rebuild() {
    for (RichTextView* view : blockViews()) delete view;
    formulas_.start(textColourOf(*this));
    for (const PreviewBlock& block : notePreviewBlocks(noteHtml_)) {
        auto* view = new RichTextView(this);
        if (linkHandler_) view->setLinkHandler(linkHandler_);
        if (block.math) {
            view->setContent([this, span = *block.math](QTextDocument& document) {
                writeFormula(document, span, formulas_);
            });
        } else {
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
