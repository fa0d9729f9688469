/*
 * Lays out and paints one tile of the map list. MapTileDelegate::parts turns a cell, the model's
 * data and the tile's state into rectangles, and paint draws into those, treating an empty
 * rectangle as a part to leave out. Widths are shared out from the right edge: the options button
 * and the format badge take theirs first, and title and date get what remains. The chips have a
 * row of their own below. Both steps rely on the same fonts and spacing constants, so a change to
 * one has to be matched in the other.
 */
#include "app/library/map_tile_view.h"

#include "app/gui/colour_blend.h"
#include "app/gui/theme_colours.h"
#include "app/library/library_analysis_places.h"
#include "app/library/map_list_model.h"
#include "app/ui/themed_icon.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace tarnwell {

namespace {

// Half the space between neighbouring tiles.
constexpr int kInset = 4;
constexpr QMargins kPadding(16, 8, 8, 8);
constexpr int kGap = 12;
constexpr int kLeadingSide = 24;
constexpr int kOptionsSide = 32;
constexpr int kOptionsIcon = 20;
constexpr int kLineGap = 2;
constexpr int kChipRowGap = 4;
constexpr int kChipMark = 14;
constexpr int kChipMarkGap = 4;
constexpr int kChipGap = 6;
constexpr QMargins kChipInsets(6, 2, 8, 2);
constexpr QMargins kFormatInsets(6, 2, 6, 2);
constexpr int kSmallPixels = 11;
// Narrower than this a chip is left out rather than cut to nothing.
constexpr int kNarrowestChip = kChipInsets.left() + kChipMark + kChipMarkGap + 24 + kChipInsets.right();

// Reserves two lines of text even for tiles whose chips need one or that have no chips, which
// keeps all tiles of a given font equally high.
int chipHeight(const QFont& font) {
    return 2 * QFontMetrics(MapTileDelegate::smallFont(font)).lineSpacing() + kChipInsets.top() + kChipInsets.bottom();
}

int blockHeight(const QFont& font) {
    return QFontMetrics(MapTileDelegate::titleFont(font)).height() + kLineGap + QFontMetrics(font).height();
}

QColor secondaryContainer(const QPalette& palette) {
    return blend(palette.color(QPalette::Highlight), 0.18, palette.color(QPalette::Base));
}

void drawPixmapCentred(QPainter* painter, const QRect& rect, const QPixmap& pixmap) {
    // A pixmap for a high-density screen holds more pixels than it covers, so its size is first
    // brought back to logical units: 48 pixels at ratio 2 cover 24.
    const QSizeF side = QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
    // QRect::center() rounds down, hence the + 1 for even sides. In a rectangle covering columns
    // 20 to 43 the centre is 31, and 31 + 1 - 12 puts a 24 wide icon at 20.
    painter->drawPixmap(QPointF(rect.center().x() + 1 - side.width() / 2, rect.center().y() + 1 - side.height() / 2),
                        pixmap);
}

}  // namespace

// Fits the text into at most two lines, joined by a line break. The text layout decides where the
// first line ends, and whatever follows is cut with an ellipsis if it is too wide for the second.
QString chipLines(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(text) <= width) return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    layout.endLayout();
    // Takes at least one character for the first line, so the split moves forward even when the
    // layout reports none.
    const int firstLength = std::max(1, first.textLength());
    // Trimming removes the space at the break, which would otherwise indent the second line.
    const QString rest = text.mid(firstLength).trimmed();
    const QString head = text.left(firstLength).trimmed();
    return rest.isEmpty() ? head : head + u'\n' + metrics.elidedText(rest, Qt::ElideRight, width);
}

MapTileDelegate::MapTileDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QFont MapTileDelegate::titleFont(const QFont& font) {
    QFont bold = font;
    bold.setBold(true);
    return bold;
}

QFont MapTileDelegate::smallFont(const QFont& font) {
    QFont small = font;
    // A pixel size replaces the size of the incoming font, so chips and badge stay this small even
    // when the view's font is enlarged.
    small.setPixelSize(kSmallPixels);
    return small;
}

QSize MapTileDelegate::tileSize(int width, const QFont& font) {
    // The sum of the vertical steps that parts() takes: with these constants, the block and chip
    // heights plus 28. A new row or gap there must be added here too, or it would run out of the
    // card.
    const int height = 2 * kInset + kPadding.top() + blockHeight(font) + kChipRowGap + chipHeight(font) + kPadding.bottom();
    return {width, height};
}

MapTileParts MapTileDelegate::parts(const QRect& cell, const QModelIndex& index, const TileState& state,
                                    const QFont& font) {
    MapTileParts parts;
    parts.card = cell.adjusted(kInset, kInset, -kInset, -kInset);
    const QRect inner = parts.card.marginsRemoved(kPadding);
    const bool unreadable = index.data(MapListModel::UnreadableRole).toBool();
    const bool selecting = state.selecting;
    const int block = blockHeight(font);

    int right = inner.right();
    if (!selecting) {
        // QRect::right() is the last column inside, so a width is left + width - 1 and the + 1
        // makes up for it. In a cell 360 wide starting at 0, the inner area spans columns 20 to
        // 347 and the button 316 to 347, which leaves 304 as the last column for the badge.
        parts.options = QRect(inner.right() - kOptionsSide + 1, inner.top() + (block - kOptionsSide) / 2, kOptionsSide,
                              kOptionsSide);
        right = parts.options.left() - kGap;
    }
    if (!unreadable) {
        const QFontMetrics small(smallFont(font));
        const QString format = index.data(MapListModel::SourceFormatRole).toString();
        const QSize size(small.horizontalAdvance(format) + kFormatInsets.left() + kFormatInsets.right(),
                         small.height() + kFormatInsets.top() + kFormatInsets.bottom());
        parts.format = QRect(QPoint(right - size.width() + 1, inner.top() + (block - size.height()) / 2), size);
        right = parts.format.left() - kGap;
    }
    // Button, badge and leading mark are all centred on the block of title and date, not on the
    // whole card, so the chip row doesn't pull them down.
    parts.leadingRect = QRect(inner.left(), inner.top() + (block - kLeadingSide) / 2, kLeadingSide, kLeadingSide);
    // Being unreadable wins over the other states, so such a tile shows its warning icon even in
    // selection mode. A tile that matches no case keeps the default of MapTileParts.
    if (unreadable) parts.leading = MapTileParts::Leading::icon;
    else if (selecting) parts.leading = MapTileParts::Leading::selectionCheck;
    else if (state.hovered && state.desktop) parts.leading = MapTileParts::Leading::hoverCheck;

    const int left = parts.leadingRect.right() + 1 + kGap;
    // In a very narrow cell the fixed parts can use up all the room; the width then stops at zero
    // instead of going negative.
    const int width = std::max(0, right - left + 1);
    const int titleHeight = QFontMetrics(titleFont(font)).height();
    parts.title = QRect(left, inner.top(), width, titleHeight);
    parts.date = QRect(left, parts.title.bottom() + 1 + kLineGap, width, QFontMetrics(font).height());

    if (unreadable) return parts;
    const QList<MapTileChip> chips = index.data(MapListModel::ChipsRole).value<QList<MapTileChip>>();
    const QFontMetrics small(smallFont(font));
    // The chips lie below the button and the badge, so they may run to the card's padding rather
    // than stop at the title's right edge.
    const int chipsRight = parts.card.right() - kPadding.right();
    int x = left;
    const int top = parts.date.bottom() + 1 + kChipRowGap;
    for (const MapTileChip& chip : chips) {
        // With 292 pixels of room, a text 100 wide gives a chip of 6 + 14 + 4 + 100 + 8 = 132. The
        // next chip starts 138 further on and has 154 left, so a text 150 wide, needing 182, gets
        // two lines in those 154.
        const int natural = kChipInsets.left() + kChipMark + kChipMarkGap + small.horizontalAdvance(chip.text) +
                            kChipInsets.right();
        const int room = chipsRight - x + 1;
        // Stops at the first chip without enough room instead of trying later ones, so the
        // rectangles match the first entries of the chip list by index, as paint() expects.
        if (room < kNarrowestChip) break;
        const bool twoLines = natural > room;
        const int height = (twoLines ? 2 * small.lineSpacing() : small.height()) + kChipInsets.top() + kChipInsets.bottom();
        parts.chips << QRect(x, top, std::min(natural, room), height);
        x += parts.chips.last().width() + kChipGap;
    }
    return parts;
}

QSize MapTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // Until size_ is valid, a width of 360 stands in for the real one.
    return size_.isValid() ? size_ : tileSize(360, option.font);
}

void MapTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QPalette& palette = option.palette;
    const QFont& font = option.font;
    const MapTileParts tile =
        parts(option.rect, index, TileState{selecting_, index.row() == hoveredRow_, desktop_}, font);
    const bool unreadable = index.data(MapListModel::UnreadableRole).toBool();
    // The mark comes from the model's check state; the view's own selection flag in option.state
    // is not consulted.
    const bool selected = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    const qreal ratio = painter->device()->devicePixelRatioF();

    // The view goes on to use this painter for other items, so pen, brush, font and render hints
    // are put back by the restore() at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const bool focused = option.state.testFlag(QStyle::State_HasFocus);
    painter->setPen(focused ? QPen(palette.color(QPalette::Highlight), 2) : QPen(palette.color(QPalette::Mid), 1));
    painter->setBrush(selected ? blend(palette.color(QPalette::Highlight), 0.16, palette.color(QPalette::Base))
                               : palette.color(QPalette::Base));
    // Moving the outline in by half a pixel centres a pen of width 1 on whole pixels, which keeps
    // the line sharp under antialiasing.
    painter->drawRoundedRect(QRectF(tile.card).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

    switch (tile.leading) {
    case MapTileParts::Leading::icon:
        drawPixmapCentred(painter, tile.leadingRect,
                          themedIconPixmap(unreadable ? QStringLiteral("warning_amber") : QStringLiteral("map"),
                                           kLeadingSide,
                                           palette.color(unreadable ? QPalette::WindowText : QPalette::Highlight),
                                           ratio));
        break;
    case MapTileParts::Leading::hoverCheck:
    case MapTileParts::Leading::selectionCheck: {
        QStyleOptionButton check;
        check.initFrom(option.widget);
        // Replaces the state that initFrom took from the widget, so that the hover or focus of the
        // whole view doesn't show on each tile's box.
        check.state = QStyle::State_Enabled | (selected ? QStyle::State_On : QStyle::State_Off);
        const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        const QRect box = style->subElementRect(QStyle::SE_CheckBoxIndicator, &check, option.widget);
        // Only the size of the style's indicator is kept, since its position refers to the widget
        // and not to this tile.
        check.rect = QRect(QPoint(0, 0), box.size());
        check.rect.moveCenter(tile.leadingRect.center());
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, option.widget);
        break;
    }
    }

    const QString title = index.data(Qt::DisplayRole).toString();
    const QFont bold = titleFont(font);
    painter->setFont(bold);
    painter->setPen(palette.color(QPalette::Text));
    QRect noteRect = tile.date;
    if (!title.isEmpty()) {
        painter->drawText(tile.title, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(bold).elidedText(title, Qt::ElideRight, tile.title.width()));
    } else {
        // An unreadable map may have no title; its message then moves up to the title's line. A
        // readable map without one leaves that line blank and keeps its date in place.
        noteRect = tile.title;
    }
    painter->setFont(font);
    if (unreadable) {
        painter->setPen(errorColour(palette));
        painter->drawText(noteRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(font).elidedText(QStringLiteral("This map could not be read"), Qt::ElideRight,
                                                        noteRect.width()));
    } else {
        painter->setPen(palette.color(QPalette::PlaceholderText));
        painter->drawText(tile.date, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(font).elidedText(index.data(MapListModel::DateLineRole).toString(),
                                                        Qt::ElideRight, tile.date.width()));
    }

    const QFont small = smallFont(font);
    painter->setFont(small);
    if (!tile.chips.isEmpty()) {
        const QList<MapTileChip> chips = index.data(MapListModel::ChipsRole).value<QList<MapTileChip>>();
        // parts() may have placed fewer chips than the model offers, so the rectangles set the
        // count.
        for (qsizetype i = 0; i < tile.chips.size() && i < chips.size(); ++i) {
            const QRect chip = tile.chips[i];
            painter->setPen(Qt::NoPen);
            painter->setBrush(secondaryContainer(palette));
            painter->drawRoundedRect(QRectF(chip), 8, 8);
            const QRect inner = chip.marginsRemoved(kChipInsets);
            const QRect mark(inner.left(), inner.top() + (inner.height() - kChipMark) / 2, kChipMark, kChipMark);
            drawPixmapCentred(painter, mark, themedIconPixmap(chips[i].icon, kChipMark, palette.color(QPalette::Text), ratio));
            const QRect label = inner.adjusted(kChipMark + kChipMarkGap, 0, 0, 0);
            painter->setPen(palette.color(QPalette::Text));
            // The label's width is the chip's width minus the 32 pixels of insets, mark and gap
            // that parts() added. The text therefore breaks here in just those chips that were
            // given the height for two lines.
            painter->drawText(label, Qt::AlignLeft | Qt::AlignVCenter, chipLines(chips[i].text, small, label.width()));
        }
    }
    if (!tile.format.isEmpty()) {
        painter->setPen(palette.color(QPalette::Mid));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(tile.format).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        painter->setPen(palette.color(QPalette::Text));
        painter->drawText(tile.format, Qt::AlignCenter, index.data(MapListModel::SourceFormatRole).toString());
    }
    if (!tile.options.isEmpty())
        drawPixmapCentred(painter, tile.options,
                          themedIconPixmap(QStringLiteral("more_vert"), kOptionsIcon, palette.color(QPalette::Text), ratio));
    painter->restore();
}

}  // namespace tarnwell
