/*
 * Reports the outcome of opening a link as a canvas message, and turns a node id into path queries
 * for the find-papers callback.
 */
#include "app/editor/node_openers.h"

#include "app/chat/chat_prompt.h"
#include "app/editor/map_canvas_state.h"
#include "app/logging/logger.h"

namespace tarnwell {

void NodeOpeners::openLink(const QString& link) {
    const LinkOpening opening = openLinkWith(link, urlOpener_);
    switch (opening.outcome) {
        case LinkOpening::Outcome::opened:
            return;
        case LinkOpening::Outcome::refused:
            Q_EMIT canvas_.message(QStringLiteral("That isn't a kind of link this app will open."));
            return;
        case LinkOpening::Outcome::nothingCanOpen:
            Q_EMIT canvas_.message(QStringLiteral("Nothing on this device can open that link."));
            return;
        // Only this outcome is logged with its error; the user's message leaves the details out.
        case LinkOpening::Outcome::failed:
            logError(QStringLiteral("[canvas] opening a node link failed"), opening.error);
            Q_EMIT canvas_.message(QStringLiteral("Couldn't open that link."));
            return;
    }
}

void NodeOpeners::openFindPapers(const QString& nodeId) {
    const MapNode* node = canvas_.findNode(nodeId);
    // An id no longer on the canvas, or a callback not set yet, ends the call without a message.
    if (!node || !findPapersOpener_) return;
    // The queries are worked out afresh from the sheet's current nodes at each call.
    findPapersOpener_(pathSearchQueries(*node, canvas_.sheetNodes()));
}

}  // namespace tarnwell
