#pragma once
// The loaded document of each map, for the screens. A load cut off by the closing of the database
// ends in a state of its own: its stand-in document is empty, and save refuses it, so it can never
// be written over the real map.

#include "app/core/providers.h"
#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <exception>
#include <memory>

namespace tarnwell {

class MapDatabase;

enum class MapDocumentState { loading, loaded, databaseClosed, failed };

class LoadedMapDocument : public QObject {
    Q_OBJECT
public:
    explicit LoadedMapDocument(QString mapId) : mapId_(std::move(mapId)) {}

    // Starts the load; the object stays alive until it ends.
    static void start(const std::shared_ptr<LoadedMapDocument>& load, std::shared_ptr<MapDatabase> database);

    MapDocumentState state() const { return state_; }
    // Waits for the load: the document (the empty stand-in after databaseClosed), or the failure.
    QCoro::Task<MapDocument> document();

Q_SIGNALS:
    void finished();

private:
    static QCoro::Task<> run(std::shared_ptr<LoadedMapDocument> self, std::shared_ptr<MapDatabase> database);

    QString mapId_;
    MapDocumentState state_ = MapDocumentState::loading;
    MapDocument document_;
    std::exception_ptr error_;
};

// Keyed by map id; invalidate a member to load that map again.
extern const ProviderFamily<LoadedMapDocument, QString> mapDocumentProvider;

// True for MapDocument::empty(id) and anything indistinguishable from it.
bool isUnreadMapPlaceholder(const MapDocument& document);

}  // namespace tarnwell
