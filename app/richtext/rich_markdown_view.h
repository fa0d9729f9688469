#pragma once
// A model's Markdown answer (chat replies, research notes, documentation pages) as formatted,
// selectable text with display and inline formulas and arXiv citations as links.

#include "app/richtext/formula_text_object.h"
#include "app/richtext/markdown_document.h"
#include "app/ui/rich_text_view_widget.h"

#include <memory>

class QThread;

namespace tarnwell {

// How much of a Markdown text a document holds for good: the text before `cut` is written and
// stays, its blocks ending at `end`; `opened`: the document holds a block of it.
struct KeptMarkdown {
    qsizetype cut = 0;
    int end = 0;
    bool opened = false;
};

// A Markdown text written into a document of its own, away from any view, for a view to show.
struct WrittenMarkdown {
    QString markdown;
    MarkdownCuts cuts;
    KeptMarkdown kept;
    std::unique_ptr<QTextDocument> document;
    MarkdownDocumentStyle style;  // the colours it was written in
};

class RichMarkdownView : public RichTextView {
    Q_OBJECT
public:
    explicit RichMarkdownView(QWidget* parent = nullptr);
    // A text that extends the one shown (a streamed reply) writes again only what follows its last
    // cut; any other text is written whole.
    void setMarkdown(const QString& markdown);

    // Whether a text can be written away from the window's thread: one that may hold a formula
    // cannot, its formulas being typeset for the view that shows them.
    static bool writableAway(QStringView markdown);
    // Writes a text that is writableAway on the calling thread, as a view in `palette` would, and
    // hands the document to `home`, the thread of the view that will show it.
    static WrittenMarkdown writeAway(const QString& markdown, const QPalette& palette, QThread* home);
    // Shows what writeAway wrote as setMarkdown would have written it; written in colours other than
    // the view's (the theme changed meanwhile), the text is written again here.
    void showWritten(WrittenMarkdown written);

protected:
    void changeEvent(QEvent* event) override;

private:
    // Writes the whole text anew into the document.
    void writeWhole(QTextDocument& document);

    QString markdown_;
    MarkdownCuts cuts_;
    KeptMarkdown kept_;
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
