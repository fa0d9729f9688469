#pragma once
// A model's Markdown answer (chat replies, research notes, documentation pages) as formatted,
// selectable text with display and inline formulas and arXiv citations as links.

#include "app/richtext/formula_text_object.h"
#include "app/ui/rich_text_view_widget.h"

namespace tarnwell {

class RichMarkdownView : public RichTextView {
    Q_OBJECT
public:
    explicit RichMarkdownView(QWidget* parent = nullptr);
    void setMarkdown(const QString& markdown);

protected:
    void changeEvent(QEvent* event) override;

private:
    QString markdown_;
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
