#pragma once
// How the editor opens the Extend with AI dialogs and the research panel, which live with the AI map
// edits above the editor. The application installs them on its scope; until then the editor's entries
// for them do nothing.

#include "app/core/providers.h"
#include "app/editor/commands/node_field_command.h"
#include "app/model/map_document.h"

#include <QList>
#include <QString>

#include <functional>

class QWidget;

namespace tarnwell {

struct AiEditEntries {
    std::function<void(QWidget* from, MapNode node, QList<MapNode> sheetNodes, MapDocument map, QString sheetId)>
        openExtendNode;
    std::function<void(QWidget* from, MapDocument map, QString sheetId)> openExtendMap;
    std::function<void(QWidget* from, MapNode node, ReflowContext reflow)> openResearch;
};

extern const Provider<AiEditEntries> aiEditEntriesProvider;

}  // namespace tarnwell
