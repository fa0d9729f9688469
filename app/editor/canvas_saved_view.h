#pragma once
// The remembered view of one sheet's canvas: read from the map's database when the canvas opens,
// restored after the first frame once it is read and the viewport has a size (until then the canvas
// draws none of the sheet), and written a moment after each change.

#include "app/editor/canvas_viewport.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class CanvasTimer;
class MapCanvasState;

class CanvasSavedView {
public:
    static constexpr int kSaveDelayMs = 500;

    explicit CanvasSavedView(MapCanvasState& canvas);
    ~CanvasSavedView();
    // At the canvas's disposal, while all of it is still there: the read is no longer waited for,
    // and a pending save is written now.
    void close();

    // Starts reading the saved view; without the canvas's database the view is not remembered.
    void read();
    // The first view is shown (restored, or the root first).
    bool isReady() const { return ready_; }
    bool restorePending() const { return restorePending_; }
    // Shows the saved view once it is read and the viewport has a size.
    void restore();
    void scheduleSave();
    // Writes the view now (also run by the save timer and at disposal with a save pending).
    QCoro::Task<> save();

private:
    void applyRestored();

    struct Slot {
        bool done = false;
        std::optional<SavedView> view;
        std::function<void()> whenDone;
    };

    MapCanvasState& canvas_;
    std::shared_ptr<Slot> slot_;
    std::unique_ptr<CanvasTimer> saveTimer_;
    bool ready_ = false;
    bool restorePending_ = false;
};

}  // namespace tarnwell
