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

}  // namespace tarnwell
