#pragma once
// A model's Markdown answer written into a QTextDocument by our own code: the model's delimiter and
// list-indentation habits repaired first, display formulas as blocks, inline formulas and arXiv
// citations inside the text. Nothing is loaded: no image or other resource is ever inserted.

#include "app/richtext/styled_text.h"

#include <QColor>
#include <QFont>

class QTextDocument;

namespace tarnwell {

class FormulaWriter;

struct MarkdownDocumentStyle {
    QColor linkColour;
    QColor quoteBackground;
    FormulaWriter* formulas = nullptr;  // none: formulas stay their source text
};

// Lines that form a display formula in double dollars or backslash brackets become the formula.
struct MathBlockLines {
    qsizetype lineCount = 0;  // lines consumed, from the opening line
    ContentSpan span;
};
// The math block that opens at the line, when it closes with nothing but blanks after the delimiter.
std::optional<MathBlockLines> matchMathBlock(const QStringList& lines, qsizetype first);

void writeMarkdownDocument(QTextDocument& document, const QString& markdown, const MarkdownDocumentStyle& style);
// Writes the Markdown after what the document holds. `opened`: the document already has a block of
// earlier Markdown (else the first block written takes the document's empty first block). Returns
// whether the document has such a block now.
bool appendMarkdown(QTextDocument& document, const QString& markdown, const MarkdownDocumentStyle& style, bool opened);

// Where a Markdown text that only grows (a streamed reply) may be cut: the text before a cut writes
// the same blocks whatever follows it, so a writer keeps them and writes only the rest again. A cut
// is the start of a plain paragraph after a blank line with no code fence or formula open; a text
// holding a construct that reaches back (a link definition, an HTML block that spans blank lines)
// has no cut from then on.
class MarkdownCuts {
public:
    // Reads the lines `text` completed since the last call; `text` extends the text read before.
    void read(const QString& text);
    // The last cut found; 0 when there is none.
    qsizetype lastCut() const { return blocked_ ? 0 : cut_; }
    bool blocked() const { return blocked_; }

private:
    void readLine(QStringView line, qsizetype start);

    qsizetype next_ = 0;  // the start of the first line not read
    qsizetype cut_ = 0;
    bool blocked_ = false;
    bool previousBlank_ = false;
    QString fence_;
    qsizetype fenceIndent_ = 0;
    enum class OpenMath { none, dollars, bracket, paren } math_ = OpenMath::none;
    qsizetype mathContent_ = 0;  // non-blank characters inside the open formula
};

}  // namespace tarnwell
