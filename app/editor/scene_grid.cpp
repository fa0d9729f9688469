/*
 * Files item indexes under the cells of a uniform grid so that an area query reads only nearby
 * cells. Building sizes the grid from the united boxes, counts the items of each cell, turns the
 * counts into offsets and fills one flat array. Queries map their area to cells with the same
 * function as the build, then add the wide items. Results are candidates by cell, not tested
 * against the boxes themselves.
 */
#include "app/editor/scene_grid.h"

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

constexpr double kMinCellSize = 400;
constexpr double kMaxCells = 4096;
constexpr int kMaxCellsPerItem = 64;

}  // namespace

void SceneGrid::build(const QList<QRectF>& boxes) {
    cellStart_.clear();
    cellItems_.clear();
    wide_.clear();
    bounds_ = {};
    count_ = int(boxes.size());
    for (const QRectF& box : boxes)
        if (!box.isEmpty()) bounds_ = bounds_.isNull() ? box : bounds_.united(box);
    const double area = bounds_.width() * bounds_.height();
    if (bounds_.isNull() || !std::isfinite(area)) {
        // Nothing to file, or boxes beyond any grid: every query returns every item.
        columns_ = rows_ = 0;
        for (int i = 0; i < count_; ++i)
            if (!boxes[i].isEmpty()) wide_.push_back(i);
        return;
    }
    // Bounds of 80000 by 80000 give sqrt(6.4e9 / 4096) = 1250, so 64 by 64 cells; smaller sheets
    // stay at 400.
    cellSize_ = std::max(kMinCellSize, std::sqrt(area / kMaxCells));
    columns_ = std::max(1, int(std::ceil(bounds_.width() / cellSize_)));
    rows_ = std::max(1, int(std::ceil(bounds_.height() / cellSize_)));
    // Counted first, then filed into one array: no list per cell to grow item by item. Each box's
    // cells, none for empty and wide boxes:
    std::vector<CellRange> ranges(size_t(count_), CellRange{0, 0, -1, -1});
    cellStart_.assign(size_t(columns_) * size_t(rows_) + 1, 0);
    const auto forEachCell = [this](const CellRange& r, const auto& visit) {
        for (int y = r.top; y <= r.bottom; ++y)
            for (int x = r.left; x <= r.right; ++x) visit(size_t(y) * size_t(columns_) + size_t(x));
    };
    for (int i = 0; i < count_; ++i) {
        if (boxes[i].isEmpty()) continue;
        const CellRange r = cellsOf(boxes[i]);
        // A box over 8 by 8 cells is still filed; 9 by 8 makes 72 and goes to the wide list.
        if ((r.right - r.left + 1) * (r.bottom - r.top + 1) > kMaxCellsPerItem) {
            wide_.push_back(i);
            continue;
        }
        ranges[size_t(i)] = r;
        forEachCell(r, [&](size_t cell) { ++cellStart_[cell + 1]; });
    }
    // Counts 2, 0, 3 were stored one slot up as 0, 2, 0, 3 and become the starts 0, 2, 2, 5.
    for (size_t cell = 1; cell < cellStart_.size(); ++cell) cellStart_[cell] += cellStart_[cell - 1];
    cellItems_.resize(size_t(cellStart_.back()));
    // Write positions advance in a copy, because queries need the starts unchanged.
    std::vector<int> fill(cellStart_.begin(), cellStart_.end() - 1);
    for (int i = 0; i < count_; ++i)
        forEachCell(ranges[size_t(i)], [&](size_t cell) { cellItems_[size_t(fill[cell]++)] = i; });
}

SceneGrid::CellRange SceneGrid::cellsOf(const QRectF& box) const {
    const auto column = [this](double x) {
        // The far edge needs the clamp: at width 800 and cell size 400, x = 800 gives column 2,
        // but the last is 1.
        return std::clamp(int(std::floor((x - bounds_.left()) / cellSize_)), 0, columns_ - 1);
    };
    const auto row = [this](double y) {
        return std::clamp(int(std::floor((y - bounds_.top()) / cellSize_)), 0, rows_ - 1);
    };
    return {column(box.left()), row(box.top()), column(box.right()), row(box.bottom())};
}

QList<int> SceneGrid::itemsIn(const QRectF& area) const {
    QList<int> items(wide_.begin(), wide_.end());
    if (columns_ > 0 && area.intersects(bounds_)) {
        const CellRange r = cellsOf(area.intersected(bounds_));
        for (int y = r.top; y <= r.bottom; ++y)
            for (int x = r.left; x <= r.right; ++x) {
                const size_t cell = size_t(y) * size_t(columns_) + size_t(x);
                items.append(
                    QList<int>(cellItems_.begin() + cellStart_[cell], cellItems_.begin() + cellStart_[cell + 1]));
            }
    }
    // An item spanning several cells was appended once for each, and unique drops only adjacent
    // repeats.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

}  // namespace tarnwell
