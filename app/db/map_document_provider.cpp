#include "app/db/map_document_provider.h"

#include "app/db/database_providers.h"
#include "app/db/db_errors.h"
#include "app/db/map_database.h"
#include "app/logging/logger.h"

#include "app/core/async.h"

#include <qcoro/qcorosignal.h>

namespace tarnwell {

void LoadedMapDocument::start(const std::shared_ptr<LoadedMapDocument>& load, std::shared_ptr<MapDatabase> database) {
    detach(run(load, std::move(database)));
}

QCoro::Task<> LoadedMapDocument::run(std::shared_ptr<LoadedMapDocument> self, std::shared_ptr<MapDatabase> database) {
    try {
        auto load = database->loadMapDocument(self->mapId_, true);
        self->document_ = co_await load;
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
    Q_EMIT self->finished();
}

QCoro::Task<MapDocument> LoadedMapDocument::document() {
    if (state_ == MapDocumentState::loading) {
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
        LoadedMapDocument::start(load, ref.watch(mapDatabaseProvider));
        return load;
    });

}  // namespace tarnwell
