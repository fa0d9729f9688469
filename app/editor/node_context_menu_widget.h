#pragma once
// The node context menu as a popup at the pointer.

#include "app/editor/node_context_menu.h"

#include <QMenu>

#include <functional>

namespace tarnwell {

// Opens the rows at `globalPosition`. onClosed runs whenever the menu closes, before onChosen gets
// the chosen entry's id; dismissing it calls only onClosed. The menu deletes itself after closing.
QMenu* showNodeContextMenu(QWidget* parent, const QList<NodeMenuEntry>& entries, QPoint globalPosition,
                           std::function<void(const QString&)> onChosen, std::function<void()> onClosed);

}  // namespace tarnwell
