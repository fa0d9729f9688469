/*
 * Loads a map and hands its document to whoever awaits it. start() detaches run(), which awaits
 * the kept document's current(), settles the outcome and emits finished. document() waits for that
 * signal while the state is still loading, then returns a copy or rethrows the failure. The two
 * provider families at the end tie this together: a load watches the kept document of its map id,
 * which in turn watches the database.
 */
#include "app/db/map_document_provider.h"

#include "app/db/database_providers.h"
#include "app/db/db_errors.h"
#include "app/db/kept_map_document.h"
#include "app/db/map_database.h"
#include "app/logging/logger.h"

#include "app/core/async.h"
#include "app/core/worker.h"

#include <qcoro/qcorosignal.h>

namespace tarnwell {

namespace {

QCoro::Task<std::optional<MapDocument>> loadWholeMap(std::shared_ptr<MapDatabase> database, QString mapId,
                                                     QList<qint64>* nodeRows) {
    auto load = database->loadMapDocument(mapId, true, nodeRows);
    co_return co_await load;
}

}  // namespace

std::shared_ptr<KeptMapDocument> makeKeptMapDocument(std::shared_ptr<MapDatabase> database, QString mapId) {
    // The callback is no coroutine itself: it copies its captures into loadWholeMap's parameters,
    // so a load in progress doesn't depend on the callback still existing.
    return std::make_shared<KeptMapDocument>(database, mapId, QString(), [database, mapId](QList<qint64>* nodeRows) {
        return loadWholeMap(database, mapId, nodeRows);
    });
}

LoadedMapDocument::~LoadedMapDocument() {
    // The last hold on a large map's nodes may be this one.
    releaseOnWorker(std::move(document_));
}

void LoadedMapDocument::start(const std::shared_ptr<LoadedMapDocument>& load, std::shared_ptr<KeptMapDocument> kept) {
    detach(run(load, std::move(kept)));
}

QCoro::Task<> LoadedMapDocument::run(std::shared_ptr<LoadedMapDocument> self, std::shared_ptr<KeptMapDocument> kept) {
    // run() is detached, so no caller would receive an exception; every outcome has to become a
    // state here.
    try {
        auto load = kept->current();
        std::optional<MapDocument> document = co_await load;
        // The whole load throws when the map is gone, so there is always one.
        if (!document) throw StateError(QStringLiteral("Map ") + self->mapId_ + QStringLiteral(" not found"));
        // The document goes in before the state, and both before the signal, since directly
        // connected receivers run inside the emit.
        self->document_ = std::move(*document);
        self->state_ = MapDocumentState::loaded;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isDatabaseClosedError(error)) {
            logWarn(QStringLiteral("[map] requested after the database closed"),
                    {IdLogField(QStringLiteral("map"), self->mapId_)});
            self->document_ = MapDocument::empty(self->mapId_);
            self->state_ = MapDocumentState::databaseClosed;
        } else {
            self->error_ = error;
            logError(QStringLiteral("[map] loading failed"), self->error_, {}, {IdLogField(QStringLiteral("map"), self->mapId_)});
            self->state_ = MapDocumentState::failed;
        }
    }
    // Reached on success and on failure alike; a path that skipped it would leave callers of
    // document() waiting forever.
    Q_EMIT self->finished();
}

QCoro::Task<MapDocument> LoadedMapDocument::document() {
    if (state_ == MapDocumentState::loading) {
        // Nothing suspends between the state check and this wait, so a finish on the same thread
        // can't slip in between and be missed.
        auto done = qCoro(this, &LoadedMapDocument::finished);
        co_await done;
    }
    if (state_ == MapDocumentState::failed) std::rethrow_exception(error_);
    // A copy: co_return of a member lvalue would move it out and leave the next reader an empty map.
    co_return MapDocument(document_);
}

const ProviderFamily<LoadedMapDocument, QString> mapDocumentProvider(
    QStringLiteral("mapDocumentProvider"), [](ProviderRef& ref, const QString& mapId) {
        auto load = std::make_shared<LoadedMapDocument>(mapId);
        LoadedMapDocument::start(load, ref.watch(keptMapDocumentProvider(mapId)));
        return load;
    });

const ProviderFamily<KeptMapDocument, QString> keptMapDocumentProvider(
    QStringLiteral("keptMapDocumentProvider"), [](ProviderRef& ref, const QString& mapId) {
        return makeKeptMapDocument(ref.watch(mapDatabaseProvider), mapId);
    });

}  // namespace tarnwell
