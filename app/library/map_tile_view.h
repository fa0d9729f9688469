#pragma once
// How one map of the library is drawn: a card with the leading icon or checkbox, the elided title,
// the date line, the analysis chips, the source-format chip and the options button; or the marked
// card of a map whose row cannot be read. The list draws only the tiles in view with it, and asks
// it where each part of a tile lies.

#include <QFont>
#include <QRect>
#include <QStyledItemDelegate>

namespace tarnwell {

struct MapTileChip;

// Where the parts of one tile lie, in the list's viewport.
struct MapTileParts {
    enum class Leading { icon, hoverCheck, selectionCheck };
    QRect card;
    Leading leading = Leading::icon;
    QRect leadingRect;
    QRect title;
    QRect date;
    // One rectangle per chip, in the order of the model's chips.
    QList<QRect> chips;
    QRect format;
    // Empty in selection mode.
    QRect options;
};

class MapTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit MapTileDelegate(QObject* parent = nullptr);

    // The tile's outer size at this width for the list's font.
    static QSize tileSize(int width, const QFont& font);
    static QFont titleFont(const QFont& font);
    static QFont smallFont(const QFont& font);

    struct TileState {
        bool selecting = false;
        // The pointer is over the tile.
        bool hovered = false;
        // The hover checkbox exists only on the desktop.
        bool desktop = true;
    };
    static MapTileParts parts(const QRect& cell, const QModelIndex& index, const TileState& state, const QFont& font);

    void setTileSize(QSize size) { size_ = size; }
    QSize currentTileSize() const { return size_; }
    void setHoveredRow(int row) { hoveredRow_ = row; }
    void setSelecting(bool selecting) { selecting_ = selecting; }
    void setDesktop(bool desktop) { desktop_ = desktop; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QSize size_;
    int hoveredRow_ = -1;
    bool selecting_ = false;
    bool desktop_ = true;
};

// A chip's label as drawn at that width: the first line as it wraps, then the rest on a second
// line cut with an ellipsis.
QString chipLines(const QString& text, const QFont& font, int width);

}  // namespace tarnwell
