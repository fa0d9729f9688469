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

void writeFormula(QTextDocument& document, const ContentSpan& span) {
    QTextCursor cursor(&document);
    QTextBlockFormat spacing;
    spacing.setTopMargin(6);
    spacing.setBottomMargin(6);
    cursor.setBlockFormat(spacing);
    // Shown as written until a typesetter draws it.
    cursor.insertText(QString(span.source).replace(u'\n', QChar::LineSeparator));
}

}  // namespace

RichMarkdownView::RichMarkdownView(QWidget* parent) : RichTextView(parent) {}

void RichMarkdownView::setMarkdown(const QString& markdown) {
    markdown_ = markdown;
    setContent([this](QTextDocument& document) {
        const QColor quote = palette().color(QPalette::AlternateBase);
        writeMarkdownDocument(document, markdown_, MarkdownDocumentStyle{linkColourOf(*this), quote});
    });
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
    for (const PreviewBlock& block : notePreviewBlocks(noteHtml_)) {
        auto* view = new RichTextView(this);
        if (linkHandler_) view->setLinkHandler(linkHandler_);
        if (block.math) {
            view->setContent([span = *block.math](QTextDocument& document) { writeFormula(document, span); });
        } else {
            view->setMaxLines(maxLines_);
            view->setContent([runs = block.runs, colour = linkColourOf(*this)](QTextDocument& document) {
                QTextCursor cursor(&document);
                insertStyledRuns(cursor, runs, colour);
            });
        }
        layout()->addWidget(view);
    }
}

}  // namespace tarnwell
