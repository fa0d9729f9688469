/*
 * Shows a node's AI contributions under a header, one row each: a coloured badge, the model's name
 * with the row's age, and a preview where there is one. The header is built once, while setRows
 * empties and refills an inner container; the constructor fills it the same way. Ages are computed
 * when a row is built, so they stand still until the next setRows.
 */
#include "app/editor/ai_contributions_section_widget.h"

#include "app/core/clock.h"
#include "app/editor/ai_contributions.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/swap_widget.h"
#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

constexpr int kPreviewLines = 4;
const QColor kAiAccent(0x7C, 0x4D, 0xFF);

// Model text wrapped to at most four lines, the last cut with an ellipsis; cut again on each resize.
class PreviewLabel : public QLabel {
public:
    explicit PreviewLabel(QString text) : full_(std::move(text)) {
        setObjectName(QStringLiteral("ai_contribution_preview"));
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setToolTip(full_);
        // The whole text stands until the first resize supplies a width to cut it to.
        setText(full_);
    }
    QString fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        const QString shown = elided(event->size().width());
        // Setting the text can change the size hint and bring on another resize; writing only a
        // different text lets that settle.
        if (shown != text()) setText(shown);
    }

private:
    // Works from the full text, not the shown one, so a wider label gets back words that were cut
    // before.
    QString elided(int width) const {
        if (width <= 0) return full_;
        QTextLayout layout(full_, font());
        layout.beginLayout();
        QString out;
        for (int line = 0; line < kPreviewLines; ++line) {
            QTextLine next = layout.createLine();
            if (!next.isValid()) break;
            next.setLineWidth(width);
            // True on the fourth line when text is left after it. With 200 characters and a fourth
            // line of 40 starting at 120, 160 < 200, so everything from 120 on is squeezed into
            // that line.
            if (line == kPreviewLines - 1 && next.textStart() + next.textLength() < full_.size()) {
                // simplified() turns line breaks in the rest into spaces, as it must fit on one
                // line. The added ellipsis marks the cut even if the simplified rest would fit the
                // width.
                out += fontMetrics().elidedText(full_.mid(next.textStart()).simplified() + QStringLiteral(" \u2026"),
                                                Qt::ElideRight, width);
                layout.endLayout();
                return out;
            }
            // Lines are joined without breaks, so a text that fits comes back unchanged and the
            // label wraps it itself.
            out += full_.mid(next.textStart(), next.textLength());
        }
        layout.endLayout();
        return out;
    }

    QString full_;
};

// The returned widget has no parent yet; the caller has to put it into a layout, which gives it
// one.
QWidget* contributionRow(const DbAiContribution& row, const Clock& clock) {
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("ai_contribution_row"));
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(10);

    const ContributionBadge kind = contributionBadge(row.contributionType);
    auto* badge = new QLabel(kind.text);
    badge->setObjectName(QStringLiteral("ai_contribution_badge"));
    // An alpha of 30 out of 255 leaves a faint fill of the badge's own colour. HexArgb is needed
    // below because the plain name drops the alpha: NODE's fill becomes "#1e1976d2".
    const QColor tint(kind.colour.red(), kind.colour.green(), kind.colour.blue(), 30);
    badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %1; border-radius: 6px; "
                                        "padding: 1px 6px; font-size: 10px; font-weight: bold; }")
                             .arg(kind.colour.name(), tint.name(QColor::HexArgb)));
    line->addWidget(badge, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* meta = new QLabel(row.modelName + QStringLiteral("  \u00b7  ") + contributionAge(row.addedAt, clock.now()));
    meta->setObjectName(QStringLiteral("ai_contribution_meta"));
    // Keeps a model name that contains markup from being rendered as rich text.
    meta->setTextFormat(Qt::PlainText);
    QPalette muted = meta->palette();
    muted.setColor(QPalette::WindowText, mutedColour(muted));
    meta->setPalette(muted);
    texts->addWidget(meta);
    // A missing and an empty preview are treated alike: the row ends with the meta line.
    if (row.contentPreview && !row.contentPreview->isEmpty()) {
        auto* preview = new PreviewLabel(*row.contentPreview);
        QPalette dimmed = preview->palette();
        QColor colour = dimmed.color(QPalette::WindowText);
        colour.setAlphaF(0.85);
        dimmed.setColor(QPalette::WindowText, colour);
        preview->setPalette(dimmed);
        texts->addWidget(preview);
    }
    line->addLayout(texts, 1);
    return widget;
}

}  // namespace

AiContributionsSection::AiContributionsSection(QList<DbAiContribution> rows, std::shared_ptr<const Clock> clock,
                                               QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)), rows_(new QWidget) {
    setObjectName(QStringLiteral("ai_contributions_section"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* header = new QLabel(QStringLiteral("AI CONTRIBUTIONS"));
    header->setObjectName(QStringLiteral("ai_contributions_header"));
    QFont font = header->font();
    font.setWeight(QFont::Bold);
    header->setFont(font);
    setScaledFont(header, 0.85);
    header->setStyleSheet(QStringLiteral("color: %1;").arg(kAiAccent.name()));
    auto* headerRow = new QHBoxLayout;
    headerRow->setSpacing(6);
    headerRow->addWidget(iconLabel(QStringLiteral("auto_awesome"), QFontMetrics(font).height(), kAiAccent));
    headerRow->addWidget(header, 1);
    column->addLayout(headerRow);
    // The layout installs itself on rows_, which then owns it. This must come before setRows,
    // which fetches it through layout().
    new QVBoxLayout(rows_);
    rows_->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(rows_);
    setRows(std::move(rows));
}

void AiContributionsSection::setRows(QList<DbAiContribution> rows) {
    QLayout* column = rows_->layout();
    // The earlier rows, or the "none" label, have to leave first, or the new ones would be added
    // below them.
    retireLayoutItems(column);
    if (rows.isEmpty()) {
        auto* none = new QLabel(QStringLiteral("No AI contributions yet."));
        none->setObjectName(QStringLiteral("ai_contributions_none"));
        QFont italic = none->font();
        italic.setItalic(true);
        none->setFont(italic);
        QPalette muted = none->palette();
        muted.setColor(QPalette::WindowText, mutedColour(muted));
        none->setPalette(muted);
        column->addWidget(none);
        return;
    }
    // Rows appear in the order given; nothing is sorted here.
    for (const DbAiContribution& row : rows) column->addWidget(contributionRow(row, *clock_));
}

}  // namespace tarnwell
