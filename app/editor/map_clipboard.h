#pragma once
// The editor's own clipboard for branches: one entry for the whole program, so that a branch cut or
// copied in one map can be pasted under a node of another sheet or map. Only a reference is held;
// the branch is read from its map when it is pasted.

#include "app/core/providers.h"
#include "app/model/map_node.h"

#include <QSet>

#include <optional>

namespace tarnwell {

class Clock;

enum class ClipboardMode { copy, cut };

struct ClipboardEntry {
    ClipboardMode mode = ClipboardMode::copy;
    QString mapId;
    QString sheetId;
    QString nodeId;
    // The node's text when it was cut or copied.
    QString title;
    friend bool operator==(const ClipboardEntry&, const ClipboardEntry&) = default;
};

class MapClipboardNotifier : public Notifier<std::optional<ClipboardEntry>> {
public:
    void set(ClipboardEntry entry) { setState(std::move(entry)); }
    void clear() {
        if (state()) setState(std::nullopt);
    }
};

// Lives as long as the application's scope; never invalidated by a change of map.
extern const Provider<MapClipboardNotifier> clipboardProvider;

// A cut whose map and sheet are the target's.
bool isCutFromSameSheet(const ClipboardEntry& entry, const MapNode& target);

// The root's id and the ids of every node below it among `nodes`.
QSet<QString> branchIds(const QString& rootId, const QList<MapNode>& nodes);

// Whether the entry may be pasted under `target`: a copy, or a cut from elsewhere, goes anywhere; a
// cut from this sheet needs its node still on the sheet, and never goes onto its own parent or into
// its own branch. Nothing while a paste on this sheet awaits its reload.
bool canPasteOnto(const std::optional<ClipboardEntry>& entry, bool pasteInFlight, const MapNode& target,
                  const QList<MapNode>& sheetNodes);

// The branch of `branchRootId` among `sourceNodes`, breadth first, as new nodes of the target map and
// sheet under `targetId`: new random ids, links "node:<id>" and summaryOf entries inside the branch
// follow the new ids, no position, not placed by hand, modified now. Empty when the root is absent.
QList<MapNode> copyBranchForPaste(const QString& targetMapId, const QString& targetId, const QString& branchRootId,
                                  const QString& targetSheetId, const QList<MapNode>& sourceNodes, const Clock& clock);

// The same branch moved rather than copied: every node keeps its id, so whatever hangs on the ids
// (chats, contributions, relations, boundaries) can follow it.
QList<MapNode> moveBranchForPaste(const QString& targetMapId, const QString& targetId, const QString& branchRootId,
                                  const QString& targetSheetId, const QList<MapNode>& sourceNodes, const Clock& clock);

// The node whose branch the layout of `mapId` leaves out: a cut of this map, unless the moved branch
// is being shown at its new place.
std::optional<QString> hiddenCutRootId(const std::optional<ClipboardEntry>& entry, const QString& mapId,
                                       bool showCutBranch);

// The notice's message, e.g. Cut "Idea" — select a node and press Paste.
QString clipboardNoticeText(const ClipboardEntry& entry, bool inEditor);

}  // namespace tarnwell
