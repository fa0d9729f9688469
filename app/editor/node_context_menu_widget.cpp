#include "app/editor/node_context_menu_widget.h"

#include "app/ui/themed_icon.h"

#include <QGuiApplication>
#include <QScreen>

namespace tarnwell {

namespace {

const QColor kErrorColour(0xB3, 0x26, 0x1E);

}  // namespace

QMenu* showNodeContextMenu(QWidget* parent, const QList<NodeMenuEntry>& entries, QPoint globalPosition,
                           std::function<void(const QString&)> onChosen, std::function<void()> onClosed) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("node_context_menu"));
    menu->setSeparatorsCollapsible(false);
    for (const NodeMenuEntry& entry : entries) {
        if (entry.isDivider()) {
            menu->addSeparator();
            continue;
        }
        // A menu row holds one line: the subtitle takes the column on the right.
        const QString text = entry.subtitle.isEmpty() ? entry.label : entry.label + QStringLiteral("\t") + entry.subtitle;
        QAction* action = menu->addAction(
            entry.destructive ? themedIcon(entry.icon, kErrorColour) : themedIcon(entry.icon, QPalette::Text), text);
        action->setObjectName(entry.key.isEmpty() ? entry.id : entry.key);
        action->setData(entry.id);
        action->setEnabled(entry.enabled);
        if (!entry.subtitle.isEmpty()) action->setToolTip(entry.subtitle);
        // A hint only: the canvas acts on the key itself, and the open menu answers it like a click.
        action->setShortcut(entry.shortcut);
        action->setShortcutContext(Qt::WidgetShortcut);
    }
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu, onClosed] {
        // Later: the chosen action is reported after the menu hid.
        menu->deleteLater();
        if (onClosed) onClosed();
    });
    QObject::connect(menu, &QMenu::triggered, menu, [onChosen](QAction* action) {
        if (onChosen) onChosen(action->data().toString());
    });
    // Qt puts a menu that fits neither below nor above the pointer at the screen's top edge.
    const QScreen* screen = QGuiApplication::screenAt(globalPosition);
    if (!screen) screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    menu->popup(screen ? contextMenuPosition(globalPosition, menu->sizeHint(), screen->availableGeometry())
                       : globalPosition);
    return menu;
}

}  // namespace tarnwell
