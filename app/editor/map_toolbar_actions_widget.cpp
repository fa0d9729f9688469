/*
 * Shows undo and redo buttons whose enabled state and tooltips mirror one map's undo history.
 * follow() reads the history from the scope and listens to it, refresh() copies its state to the
 * buttons, and clicks go to the two callbacks.
 */
#include "app/editor/map_toolbar_actions_widget.h"

#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QToolButton>

namespace tarnwell {

MapToolbarActions::MapToolbarActions(ProviderScope& scope, QString mapId, std::function<void()> onUndo,
                                     std::function<void()> onRedo, QWidget* parent)
    : QWidget(parent), scope_(scope), mapId_(std::move(mapId)), undo_(new QToolButton), redo_(new QToolButton) {
    undo_->setObjectName(QStringLiteral("map_undo"));
    redo_->setObjectName(QStringLiteral("map_redo"));
    // The tooltips then follow the history; the accessible names stay.
    setIconOnly(undo_, QStringLiteral("undo"), QStringLiteral("Undo"));
    setIconOnly(redo_, QStringLiteral("redo"), QStringLiteral("Redo"));
    for (QToolButton* button : {undo_, redo_}) button->setAutoRaise(true);
    connect(undo_, &QToolButton::clicked, this, std::move(onUndo));
    connect(redo_, &QToolButton::clicked, this, std::move(onRedo));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(undo_);
    row->addWidget(redo_);
    // A history made anew (its provider invalidated) is followed from the next event on.
    connect(&scope_, &ProviderScope::invalidated, this, [this](const QString& name, const QString& argument) {
        // The read waits for the event loop, so it runs after the invalidation's signal has
        // returned. If the widget is destroyed first, the timer's call is dropped.
        if (name == QStringLiteral("undoHistoryFor") && argument == mapId_)
            QTimer::singleShot(0, this, [this] { follow(); });
    });
    follow();
}

// The listener captures this, and the shared history may outlive the widget.
MapToolbarActions::~MapToolbarActions() { unfollow(); }

void MapToolbarActions::unfollow() {
    // An id of 0 means no listener, as on the first follow().
    if (history_ && listener_ != 0) history_->removeListener(listener_);
    history_.reset();
    listener_ = 0;
}

void MapToolbarActions::follow() {
    // Comes before history_ is replaced, as the listener id belongs to the old history.
    unfollow();
    history_ = scope_.read(undoHistoryFor(mapId_));
    listener_ = history_->addListener([this] { refresh(); });
    refresh();
}

void MapToolbarActions::refresh() {
    undo_->setEnabled(history_->canUndo());
    redo_->setEnabled(history_->canRedo());
    undo_->setToolTip(history_->undoActionText());
    redo_->setToolTip(history_->redoActionText());
}

}  // namespace tarnwell
