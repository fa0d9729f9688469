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
    cells_.clear();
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
    cellSize_ = std::max(kMinCellSize, std::sqrt(area / kMaxCells));
    columns_ = std::max(1, int(std::ceil(bounds_.width() / cellSize_)));
    rows_ = std::max(1, int(std::ceil(bounds_.height() / cellSize_)));
    cells_.assign(size_t(columns_) * size_t(rows_), {});
    for (int i = 0; i < count_; ++i) {
        if (boxes[i].isEmpty()) continue;
        const CellRange r = cellsOf(boxes[i]);
        if ((r.right - r.left + 1) * (r.bottom - r.top + 1) > kMaxCellsPerItem) {
            wide_.push_back(i);
            continue;
        }
        for (int y = r.top; y <= r.bottom; ++y)
            for (int x = r.left; x <= r.right; ++x) cells_[size_t(y) * size_t(columns_) + size_t(x)].push_back(i);
    }
}

SceneGrid::CellRange SceneGrid::cellsOf(const QRectF& box) const {
    const auto column = [this](double x) {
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
                const auto& cell = cells_[size_t(y) * size_t(columns_) + size_t(x)];
                items.append(QList<int>(cell.begin(), cell.end()));
            }
    }
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

}  // namespace tarnwell
