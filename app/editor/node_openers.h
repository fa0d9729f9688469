#pragma once
// What a node of one sheet's canvas opens outside the canvas: its link, through the desktop, and the
// find-papers panel with the node's weighted path queries.

#include "app/gui/desktop_links.h"
#include "app/papers/paper_services.h"

#include <QList>
#include <QString>

#include <functional>

namespace tarnwell {

class MapCanvasState;

class NodeOpeners {
public:
    explicit NodeOpeners(MapCanvasState& canvas) : canvas_(canvas) {}

    void setUrlOpener(UrlOpener opener) { urlOpener_ = std::move(opener); }
    // Only web and mail addresses are opened; every refusal or failure is told in a message.
    void openLink(const QString& link);

    void setFindPapersOpener(std::function<void(QList<GroundingQuery>)> opener) {
        findPapersOpener_ = std::move(opener);
    }
    void openFindPapers(const QString& nodeId);

private:
    MapCanvasState& canvas_;
    UrlOpener urlOpener_ = platformUrlOpener();
    std::function<void(QList<GroundingQuery>)> findPapersOpener_;
};

}  // namespace tarnwell
