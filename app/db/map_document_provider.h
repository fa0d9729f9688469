#pragma once
// The loaded document of each map, for the screens. A load cut off by the closing of the database
// ends in a state of its own: its stand-in document is empty, and save refuses it, so it can never
// be written over the real map. Each map's document is kept between loads, so that a load after an
// edit reads only the rows written since, not the whole map again.

#include "app/core/providers.h"
#include "app/model/map_document.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <exception>
#include <memory>

namespace tarnwell {

class KeptMapDocument;
class MapDatabase;

enum class MapDocumentState { loading, loaded, databaseClosed, failed };

class LoadedMapDocument : public QObject {
    Q_OBJECT
public:
    explicit LoadedMapDocument(QString mapId) : mapId_(std::move(mapId)) {}
    ~LoadedMapDocument() override;

    // Starts the load from the kept document; the object stays alive until it ends.
    static void start(const std::shared_ptr<LoadedMapDocument>& load, std::shared_ptr<KeptMapDocument> kept);

    MapDocumentState state() const { return state_; }
    // Waits for the load: the document (the empty stand-in after databaseClosed), or the failure.
    QCoro::Task<MapDocument> document();

Q_SIGNALS:
    void finished();

private:
    static QCoro::Task<> run(std::shared_ptr<LoadedMapDocument> self, std::shared_ptr<KeptMapDocument> kept);

    QString mapId_;
    MapDocumentState state_ = MapDocumentState::loading;
    MapDocument document_;
    std::exception_ptr error_;
};

// Keyed by map id; invalidate a member to load that map again.
extern const ProviderFamily<LoadedMapDocument, QString> mapDocumentProvider;
// The map's document kept from its whole loads, as mapDocumentProvider reads it.
std::shared_ptr<KeptMapDocument> makeKeptMapDocument(std::shared_ptr<MapDatabase> database, QString mapId);
// What the loads of mapDocumentProvider read from, by map id. Invalidating it lets the kept copy
// of the map go (and loads the map afresh); a member lives as long as the database.
extern const ProviderFamily<KeptMapDocument, QString> keptMapDocumentProvider;

// True for MapDocument::empty(id) and anything indistinguishable from it.
bool isUnreadMapPlaceholder(const MapDocument& document);

}  // namespace tarnwell
