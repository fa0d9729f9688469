#pragma once
// Scene items filed by the grid cells their boxes cover, so that a frame of a large sheet looks
// only at what lies near the area it paints instead of at every node.

#include <QList>
#include <QRectF>

#include <vector>

namespace tarnwell {

class SceneGrid {
public:
    // Item i is boxes[i]; an empty box is never returned.
    void build(const QList<QRectF>& boxes);
    // The items whose boxes may meet area, ascending and each once (so drawing order holds).
    QList<int> itemsIn(const QRectF& area) const;
    bool isEmpty() const { return count_ == 0; }

private:
    struct CellRange {
        int left, top, right, bottom;
    };
    CellRange cellsOf(const QRectF& box) const;

    QRectF bounds_;
    double cellSize_ = 1;
    int columns_ = 0;
    int rows_ = 0;
    int count_ = 0;
    // The items of cell c are cellItems_[cellStart_[c], cellStart_[c + 1]), ascending.
    std::vector<int> cellStart_;
    std::vector<int> cellItems_;
    // Items that would cover too many cells (long links): looked at in every query.
    std::vector<int> wide_;
};

}  // namespace tarnwell
