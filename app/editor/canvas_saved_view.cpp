/*
 * Reads a sheet's stored view, applies it once the viewport has a size, and writes the current
 * view back after changes. The read fills a slot shared with its callback, so it can end after
 * this object is gone. restore() applies the slot at once when the read is done, or else leaves a
 * callback in it. Saves are scheduled only after the first view was applied, so the starting view
 * cannot overwrite the stored one in the meantime.
 */
#include "app/editor/canvas_saved_view.h"

#include "app/core/async.h"
#include "app/db/map_database.h"
#include "app/editor/map_canvas_state.h"
#include "app/logging/logger.h"

#include <QPointer>

namespace tarnwell {

namespace {

// Parameters are taken by value because the coroutine's frame must own them across the suspension.
// A failed read is logged and reported as no view, so `done` runs either way.
QCoro::Task<> readSavedView(std::shared_ptr<MapDatabase> database, QString mapId, QString sheetId,
                            std::shared_ptr<std::function<void(std::optional<SavedView>)>> done) {
    std::optional<SavedView> view;
    try {
        auto read = database->viewStateFor(mapId, sheetId);
        const std::optional<DbMapViewState> row = co_await read;
        if (row) view = SavedView{QPointF(row->centreDx, row->centreDy), row->scale};
    } catch (...) {
        logWarn(QStringLiteral("[map] could not read the saved view"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    (*done)(view);
}

}  // namespace

CanvasSavedView::CanvasSavedView(MapCanvasState& canvas)
    : canvas_(canvas), slot_(std::make_shared<Slot>()), saveTimer_(canvas.timing().makeTimer()) {}

CanvasSavedView::~CanvasSavedView() = default;

void CanvasSavedView::close() {
    // Drops the wait, not the read: a read still running fills the slot, and then finds no
    // callback to run.
    slot_->whenDone = nullptr;
    if (saveTimer_->isActive()) detach(save());
}

void CanvasSavedView::read() {
    const std::shared_ptr<MapDatabase>& database = canvas_.database();
    auto slot = slot_;
    // Without a database the read counts as done with no view, so restore() goes on instead of
    // waiting forever.
    if (!database) {
        slot->done = true;
        return;
    }
    auto done = std::make_shared<std::function<void(std::optional<SavedView>)>>([slot](std::optional<SavedView> view) {
        slot->view = view;
        slot->done = true;
        if (auto whenDone = std::move(slot->whenDone)) whenDone();
    });
    detach(readSavedView(database, canvas_.mapId(), canvas_.sheetId(), done));
}

void CanvasSavedView::restore() {
    restorePending_ = true;
    const QSizeF viewport = canvas_.view().viewportSize();
    // restorePending_ stays true here, so the owner can see that restore() has to be called again
    // once there is a size.
    if (viewport.width() <= 0 || viewport.height() <= 0) return;
    if (!slot_->done) {
        // The canvas may be gone when the read ends, and another restore() may have applied the
        // view by then: the guard covers the first, restorePending_ the second.
        QPointer<MapCanvasState> guard(&canvas_);
        slot_->whenDone = [guard] {
            if (guard && guard->savedView().restorePending_) guard->savedView().applyRestored();
        };
        return;
    }
    applyRestored();
}

void CanvasSavedView::applyRestored() {
    restorePending_ = false;
    CanvasViewControl& view = canvas_.view();
    const auto root = canvas_.rootCentre();
    std::optional<QTransform> matrix;
    if (root && slot_->view)
        matrix = restoredViewMatrix(*slot_->view, *root, view.viewportSize(), canvas_.layout().positions);
    // A zoom asked for before would move on from a view nobody saw.
    view.stopAnimation();
    const QTransform before = view.matrix();
    // Set before the view changes, so whatever that change sets off can already schedule a save.
    ready_ = true;
    if (matrix)
        view.setMatrix(*matrix);
    else
        view.showSheetFirst();
    // Until now the canvas drew none of the sheet: it is drawn even in the view it already had.
    if (view.matrix() == before) Q_EMIT canvas_.changed();
    view.centreAsAskedBefore();
    scheduleSave();
}

void CanvasSavedView::scheduleSave() {
    if (!ready_ || !canvas_.database()) return;
    // Starting over joins a burst into one write: changes at 0, 200 and 400 ms are saved once, at
    // 900 ms.
    saveTimer_->stop();
    saveTimer_->start(kSaveDelayMs, [this] { detach(save()); });
}

QCoro::Task<> CanvasSavedView::save() {
    // Everything of the canvas is read before the first suspension: disposal may follow at once.
    saveTimer_->stop();
    const std::shared_ptr<MapDatabase> database = canvas_.database();
    const auto root = canvas_.rootCentre();
    // The saved centre is worked out against the root's centre, so without a root there is nothing
    // to write.
    if (!database || !root) co_return;
    const QSizeF viewport = canvas_.view().viewportSize();
    if (viewport.width() <= 0 || viewport.height() <= 0) co_return;
    const SavedView view = viewportCentreInScene(canvas_.view().matrix(), viewport, *root);
    if (!view.isUsable()) co_return;
    const QString map = canvas_.mapId();
    const QString sheet = canvas_.sheetId();
    try {
        auto save = database->saveViewState(map, sheet, view.centreOffset.x(), view.centreOffset.y(), view.scale);
        co_await save;
    } catch (...) {
        logWarn(QStringLiteral("[map] could not save the view"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

}  // namespace tarnwell
