#pragma once
// Joins a sheet's canvas to the semantic search of its (map, sheet): the bar's actions, the hits
// kept to the nodes the canvas lays out, the highlighted and centred hit, a search run again after
// the sheet's document is replaced, and the reset when the canvas goes.

#include "app/search/node_search_bar.h"

#include <QObject>

#include <memory>
#include <optional>

namespace tarnwell {

class MapCanvasState;

class CanvasSearch : public QObject {
    Q_OBJECT
public:
    CanvasSearch(MapCanvasState* canvas, std::shared_ptr<SemanticSearchNotifier> search,
                 std::shared_ptr<SemanticIndexTaskNotifier> task, QObject* parent = nullptr);
    // The previous (map, sheet) is cancelled and reset after the next frame.
    ~CanvasSearch() override;

    // The state as the canvas shows it (hits without a layout position dropped).
    const SemanticSearchState& shownState() const { return shown_; }
    const SemanticSearchNotifier& search() const { return *search_; }
    const std::shared_ptr<SemanticIndexTaskNotifier>& task() const { return task_; }

    void submit(const QString& text);
    void next();
    void previous();
    void clear();
    void cancel();

Q_SIGNALS:
    void shownStateChanged();

private:
    void refresh();
    void onDocumentApplied();

    MapCanvasState* canvas_;
    std::shared_ptr<SemanticSearchNotifier> search_;
    std::shared_ptr<SemanticIndexTaskNotifier> task_;
    SemanticSearchState shown_;
    std::optional<QString> lastFocusedHitId_;
};

}  // namespace tarnwell
