/*
 * Searches by halving for the largest budget at which the form from shortenPath still fits,
 * painting nothing and measuring each candidate with a text layout.
 */
#include "app/analysis/ui/path_fitting.h"

#include "app/analysis/project/evidence_files.h"

#include <QTextLayout>

namespace tarnwell {

namespace {

qreal paintedWidth(const QString& text, const QFont& font, Qt::LayoutDirection direction) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    qreal width = 0;
    if (line.isValid()) {
        // The line is made far wider than any path, so the natural width is that of the whole
        // text.
        line.setLineWidth(1e9);
        width = line.naturalTextWidth();
    }
    layout.endLayout();
    return width;
}

}  // namespace

QString fitPathToWidth(const QString& path, const QString& home, const QFont& font, Qt::LayoutDirection direction,
                       qreal maxWidth) {
    const QString full = shortenPath(path, home, 1'048'576);
    if (paintedWidth(full, font, direction) <= maxWidth) return full;
    QString best = shortenPath(path, home, 8);
    // The search relies on larger budgets not giving narrower forms. With a full form of 40
    // characters it tries 23 first, then 15 or 31. If nothing fits, the budget-8 form stays.
    qsizetype low = 8;
    qsizetype high = full.size() - 1;
    while (low <= high) {
        const qsizetype middle = (low + high) / 2;
        const QString form = shortenPath(path, home, middle);
        if (paintedWidth(form, font, direction) > maxWidth) {
            high = middle - 1;
        } else {
            best = form;
            low = middle + 1;
        }
    }
    return best;
}

}  // namespace tarnwell
