/*
 * Keeps the chips under a map's tile current and cuts their labels to the width there is. A change
 * of the map's analysis runs reload(), which starts a coroutine that awaits the overview and hands
 * it to showChips(). That sets or hides the analysis chip, creates, refreshes or deletes the
 * running line, and fits both to the row. Each reload takes a new generation number, and a result
 * is shown only while its number is still the latest. A chip keeps its full text and cuts it
 * afresh when the text, the width cap or the palette changes.
 */
#include "app/analysis/ui/analysis_chip_widget.h"

#include "app/analysis/engine/analysis_controller.h"
#include "app/analysis/ui/map_analysis_texts.h"
#include "app/analysis/ui/running_analysis_line_widget.h"
#include "app/core/async.h"
#include "app/gui/colour_blend.h"
#include "app/ui/themed_icon.h"
#include "app/ui/wrap_layout_widget.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>

namespace tarnwell {

namespace {

constexpr int kMarkSize = 14;
constexpr int kLabelPixelSize = 11;
constexpr int kMarkGap = 4;
constexpr QMargins kChipInsets(6, 2, 8, 2);

QColor secondaryContainer(const QPalette& palette) {
    return blend(palette.color(QPalette::Highlight), 0.18, palette.color(QPalette::Base));
}

QColor onSecondaryContainer(const QPalette& palette) { return palette.color(QPalette::Text); }

QPixmap markPixmap(ChipMark mark, const QColor& colour, qreal pixelRatio) {
    // circularArrows has no case of its own: whatever is neither diagram nor undo gets the sync
    // icon.
    const QString name = mark == ChipMark::diagram ? QStringLiteral("schema")
                         : mark == ChipMark::undo  ? QStringLiteral("undo")
                                                   : QStringLiteral("sync");
    return themedIconPixmap(name, kMarkSize, colour, pixelRatio);
}

// The first line as it wraps at the width, then the rest on a second line cut with an ellipsis.
QString twoLines(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(text) <= width) return text;
    // The layout serves only to find where the first line wraps. The line must be created between
    // beginLayout() and endLayout(), and has a length only once its width is set.
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    layout.endLayout();
    // At least one character goes to the first line, even where none fits. If firstLength is 16
    // for "Analysed today, 3 lenses", the head is "Analysed today," and the rest "3 lenses";
    // trimming drops the space at the break.
    const int firstLength = std::max(1, first.textLength());
    const QString rest = text.mid(firstLength).trimmed();
    const QString head = text.left(firstLength).trimmed();
    return rest.isEmpty() ? head : head + u'\n' + metrics.elidedText(rest, Qt::ElideRight, width);
}

}  // namespace

// Both labels start without a parent; the layout installed on the chip makes the chip their owner.
AnalysisChip::AnalysisChip(QWidget* parent) : QFrame(parent), mark_(new QLabel), label_(new QLabel) {
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    QFont font = label_->font();
    font.setPixelSize(kLabelPixelSize);
    label_->setFont(font);
    // Plain text shows markup in a label literally and keeps the line break that twoLines()
    // inserts.
    label_->setTextFormat(Qt::PlainText);
    // The label is cut to the width the chip gets, so it never widens the tile.
    label_->setMinimumWidth(kMarkSize);
    mark_->setFixedSize(kMarkSize, kMarkSize);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kChipInsets);
    row->setSpacing(kMarkGap);
    row->addWidget(mark_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 0, Qt::AlignVCenter);
}

void AnalysisChip::setContent(ChipMark mark, const QString& text) {
    markKind_ = mark;
    text_ = text;
    // The tooltip carries the whole text, since the label may be cut.
    setToolTip(text);
    refit();
}

QString AnalysisChip::shownText() const { return label_->text(); }

void AnalysisChip::fitToWidth(int width) {
    widthCap_ = width;
    refit();
}

void AnalysisChip::refit() {
    const QPalette colours = palette();
    QPalette labelColours = label_->palette();
    labelColours.setColor(QPalette::WindowText, onSecondaryContainer(colours));
    label_->setPalette(labelColours);
    mark_->setPixmap(markPixmap(markKind_, onSecondaryContainer(colours), devicePixelRatioF()));
    // A cap of 200 leaves 200 - 6 - 8 - 14 - 4 = 168 for the text. A cap of 30 would give -2, so
    // the next line falls back to 14.
    const int textWidth = widthCap_ - kChipInsets.left() - kChipInsets.right() - kMarkSize - kMarkGap;
    label_->setText(twoLines(text_, label_->font(), std::max(textWidth, kMarkSize)));
    updateGeometry();
}

void AnalysisChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(secondaryContainer(palette()));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

void AnalysisChip::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    // refit() sets the palette of the label, not of the chip, so it does not bring the chip back
    // here.
    if (event->type() == QEvent::PaletteChange) refit();
}

AnalysisChipRow::AnalysisChipRow(ProviderScope& scope, QString mapId, QWidget* parent)
    : QWidget(parent), scope_(&scope), mapId_(std::move(mapId)), chips_(new WrapLayout(6, 4, this)),
      analysis_(new AnalysisChip(this)) {
    setObjectName(QStringLiteral("map_analysis_chips_") + mapId_);
    analysis_->setObjectName(QStringLiteral("map_chip_analysis_") + mapId_);
    analysis_->hide();
    chips_->addWidget(analysis_);
    onMapAnalysisChanged(scope, this, mapId_, [this] { reload(); });
    reload();
}

void AnalysisChipRow::reload() {
    if (!scope_) return;
    // If reloads 2 and 3 overlap and 2 finishes last, it finds generation_ at 3 and its result is
    // dropped.
    const int generation = ++generation_;
    detach(showOverview(this, generation, scope_->read(mapOverviewProvider(mapId_))));
}

// Static, with a guarded pointer, because the row can be destroyed while the overview loads.
QCoro::Task<> AnalysisChipRow::showOverview(QPointer<AnalysisChipRow> row, int generation,
                                            std::shared_ptr<MapOverviewFuture> overview) {
    std::optional<AnalysisMapOverview> shown;
    try {
        auto loading = overview->value();
        shown = co_await loading;
    } catch (...) {
        // A failed load shows as if the map had no analysis.
    }
    if (row && row->generation_ == generation) row->showChips(shown);
}

void AnalysisChipRow::showChips(const std::optional<AnalysisMapOverview>& overview) {
    if (!scope_) return;
    std::shared_ptr<AnalysisSession> session = scope_->read(liveSessionProvider)->session;
    // A live session of another map counts as none here.
    if (session && session->mapId() != mapId_) session = nullptr;

    if (overview) {
        const AnalysisChipText chip = analysisChipText(*overview, QLocale());
        analysis_->setContent(chip.reverted ? ChipMark::undo : ChipMark::diagram, chip.label);
    }
    analysis_->setVisible(overview.has_value());

    // A line that follows an ended or replaced session goes first, so that the next branch can
    // make one for the current session.
    if (running_ && (!session || !running_->follows(session))) {
        delete running_;
        running_ = nullptr;
    }
    if (session && !running_) {
        running_ = new RunningAnalysisLine(session, QStringLiteral("map_chip_analysing_") + mapId_, this);
        chips_->addWidget(running_);
    } else if (running_) {
        running_->refresh();
    }
    // A line just created has not been given the row's width yet.
    fitChips();
}

void AnalysisChipRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitChips();
}

void AnalysisChipRow::fitChips() {
    analysis_->fitToWidth(width());
    if (running_) running_->fitToWidth(width());
}

}  // namespace tarnwell
