#pragma once
// A model's Markdown answer (chat replies, research notes, documentation pages) as formatted,
// selectable text with display and inline formulas and arXiv citations as links.

#include "app/richtext/formula_text_object.h"
#include "app/richtext/markdown_document.h"
#include "app/ui/rich_text_view_widget.h"

namespace tarnwell {

class RichMarkdownView : public RichTextView {
    Q_OBJECT
public:
    explicit RichMarkdownView(QWidget* parent = nullptr);
    // A text that extends the one shown (a streamed reply) writes again only what follows its last
    // cut; any other text is written whole.
    void setMarkdown(const QString& markdown);

protected:
    void changeEvent(QEvent* event) override;

private:
    MarkdownDocumentStyle style();
    // Replaces what follows the kept blocks with the text from the kept cut on, after keeping the
    // blocks up to the last cut found.
    void writeAfterCut(QTextDocument& document);

    QString markdown_;
    MarkdownCuts cuts_;
    qsizetype keptCut_ = 0;  // the text before it is written and stays
    int keptEnd_ = 0;        // where its blocks end in the document
    bool opened_ = false;    // the document holds a block of the kept text
    FormulaWriter formulas_{FormulaTypesetter::shared()};
};

// Note HTML (a node's note or detail, a styled message) as compact styled text: Markdown and LaTeX
// inside its paragraphs honoured, display formulas as blocks, each text block with the line limit.
class MarkdownPreview : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownPreview(QWidget* parent = nullptr);
    void setNoteHtml(const QString& noteHtml);
    void setMaxLines(std::optional<int> maxLines);
    void setLinkHandler(RichTextView::LinkHandler handler);
    // The text views and formula views in order.
    QList<RichTextView*> blockViews() const;

private:
    void rebuild();

    QString noteHtml_;
    std::optional<int> maxLines_;
    RichTextView::LinkHandler linkHandler_;
    FormulaWriter formulas_{FormulaTypesetter::shared()};
};

}  // namespace tarnwell
