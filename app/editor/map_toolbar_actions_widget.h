#pragma once
// The undo and redo buttons of the editor page: they follow the map's undo history.

#include "app/editor/undo_history.h"

#include <QWidget>

#include <functional>
#include <memory>

class QToolButton;

namespace tarnwell {

class ProviderScope;

class MapToolbarActions : public QWidget {
    Q_OBJECT
public:
    MapToolbarActions(ProviderScope& scope, QString mapId, std::function<void()> onUndo, std::function<void()> onRedo,
                      QWidget* parent = nullptr);
    ~MapToolbarActions() override;

    QToolButton* undoButton() const { return undo_; }
    QToolButton* redoButton() const { return redo_; }

private:
    // Drops the listener from the history followed so far and follows the map's current one.
    void follow();
    void unfollow();
    void refresh();

    ProviderScope& scope_;
    QString mapId_;
    QToolButton* undo_;
    QToolButton* redo_;
    std::shared_ptr<UndoHistory> history_;
    UndoHistory::ListenerId listener_ = 0;
};

}  // namespace tarnwell
