#pragma once
// The library's maps as a grid of tiles that fills the width: only the tiles in view are drawn,
// whatever the number of maps. It turns clicks, long presses and keys on a tile into the library's
// requests; which map a request is for is the model's row.

#include "app/library/map_tile_view.h"

#include <QListView>
#include <QTimer>

namespace tarnwell {

class MapListModel;

class MapListView : public QListView {
    Q_OBJECT
public:
    // Tiles are at least this wide; a narrower list shows one column.
    static constexpr int kNarrowestTile = 360;

    MapListView(MapListModel* model, bool desktop, QWidget* parent = nullptr);

    MapListModel* mapModel() const { return model_; }
    void setSelecting(bool selecting);
    // -1 when the pointer is over no tile.
    int hoveredRow() const { return hoveredRow_; }
    // Where the parts of the row's tile lie now, in the viewport.
    MapTileParts tileParts(int row) const;
    // The space above the first row, below the floating clipboard notice while it shows.
    void setTopMargin(int margin);

Q_SIGNALS:
    void tileTapped(int row, Qt::KeyboardModifiers modifiers);
    void tileLongPressed(int row);
    // The hover checkbox (outside selection mode) or the selection checkbox was clicked.
    void checkClicked(int row);
    // The options button was clicked, or the menu key pressed on the current tile; `at` is where
    // the menu opens, in global coordinates.
    void optionsRequested(int row, QPoint at);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void setHoveredRow(int row);
    void fitTiles();

    MapListModel* model_;
    MapTileDelegate* delegate_;
    bool desktop_;
    bool selecting_ = false;
    int hoveredRow_ = -1;
    int pressedRow_ = -1;
    bool longPressFired_ = false;
    QPoint pressedAt_;
    QTimer longPress_;
};

}  // namespace tarnwell
