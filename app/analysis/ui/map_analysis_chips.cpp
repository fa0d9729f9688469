/*
 * Answers each tile's request at once from a cache and fills that cache in the background. A first
 * request returns no analysis chip and queues a read; when the read ends, chipsChanged prompts the
 * tile to ask again. The running line is not cached but taken from the live session at each
 * request. Invalidated providers empty the cache wholly or for one map, and tokens keep results of
 * superseded reads out of it.
 */
#include "app/analysis/ui/map_analysis_chips.h"

#include "app/analysis/engine/analysis_controller.h"
#include "app/analysis/engine/analysis_providers.h"
#include "app/analysis/engine/analysis_session.h"
#include "app/analysis/ui/map_analysis_texts.h"
#include "app/core/async.h"

#include <QLocale>
#include <QTimer>

#include <algorithm>

namespace tarnwell {

namespace {

// A free coroutine that holds the source weakly: `apply` captures the raw pointer, so it may run
// only while `chips` is still set.
QCoro::Task<> readOverview(QPointer<MapAnalysisChips> chips, std::shared_ptr<MapOverviewFuture> overview,
                           std::function<void(std::optional<AnalysisMapOverview>)> apply) {
    std::optional<AnalysisMapOverview> shown;
    try {
        auto loading = overview->value();
        shown = co_await loading;
    } catch (...) {
        // A failed read shows as if the map had no analysis.
    }
    if (chips) apply(std::move(shown));
}

}  // namespace

MapAnalysisChips::MapAnalysisChips(ProviderScope& scope) : scope_(&scope) {
    // The connection is queued, so the handler runs from the event loop after the invalidating
    // call has returned, not in the middle of it.
    connect(
        &scope, &ProviderScope::invalidated, this,
        [this](const QString& name, const QString& argument) {
            if (name == QStringLiteral("liveSessionProvider")) {
                known_.clear();
                followSession();
                Q_EMIT everyChipChanged();
            } else if (name == QStringLiteral("mapOverviewProvider") && known_.contains(argument)) {
                forget(argument);
            }
        },
        Qt::QueuedConnection);
    followSession();
}

MapAnalysisChips::~MapAnalysisChips() = default;

QList<MapTileChip> MapAnalysisChips::chipsOf(const QString& mapId) {
    QList<MapTileChip> chips;
    auto known = known_.find(mapId);
    if (known == known_.end()) {
        known = known_.insert(mapId, Known{});
        // Read after the paint that asked, all the tiles of one paint together.
        if (pending_.isEmpty()) QTimer::singleShot(0, this, &MapAnalysisChips::readPending);
        pending_.insert(mapId);
    }
    // Counts requests rather than time, so no two entries share a value and keepWithinBound can
    // rank them.
    known->asked = ++asks_;
    if (known->chip) chips << *known->chip;
    const std::shared_ptr<AnalysisSession> session = session_.lock();
    if (session && session->mapId() == mapId && session->isRunning()) {
        if (const std::optional<QString> text = runningLineText(session->progress()->state()))
            chips << MapTileChip{QStringLiteral("map_chip_analysing_") + mapId, QStringLiteral("sync"), *text};
    }
    return chips;
}

void MapAnalysisChips::readPending() {
    // Emptied before the loop, so a request made while the reads start schedules a timer of its
    // own.
    const QSet<QString> pending = std::exchange(pending_, {});
    if (!scope_) return;
    for (const QString& mapId : pending) {
        auto known = known_.find(mapId);
        // The entry may have been dropped between the request and this timer; a later request
        // queues it again.
        if (known == known_.end()) continue;
        // Ties the result to this read. If read 5 is under way when the map is forgotten and asked
        // for again as read 6, the entry holds 6 and the late result of 5 is ignored.
        const quint64 token = known->reading = ++reads_;
        detach(readOverview(this, scope_->read(mapOverviewProvider(mapId)),
                            [this, mapId, token](std::optional<AnalysisMapOverview> overview) {
                                auto known = known_.find(mapId);
                                // Forgotten meanwhile, and perhaps asked for again by a newer read.
                                if (known == known_.end() || known->reading != token) return;
                                known->chip.reset();
                                if (overview) {
                                    const AnalysisChipText text = analysisChipText(*overview, QLocale());
                                    known->chip = MapTileChip{QStringLiteral("map_chip_analysis_") + mapId,
                                                              text.reverted ? QStringLiteral("undo")
                                                                            : QStringLiteral("schema"),
                                                              text.label};
                                }
                                Q_EMIT chipsChanged(mapId);
                            }));
    }
    keepWithinBound();
}

void MapAnalysisChips::forget(const QString& mapId) {
    // Removed before the signal, so a listener that asks again at once misses the cache and queues
    // a new read.
    known_.remove(mapId);
    Q_EMIT chipsChanged(mapId);
}

void MapAnalysisChips::followSession() {
    // Drops the previous session's progress first, or its changes would go on signalling for the
    // old map.
    disconnect(progress_);
    const std::shared_ptr<AnalysisSession> session = scope_ ? scope_->read(liveSessionProvider)->session : nullptr;
    // Kept as a weak pointer, so this object does not prolong the session's life.
    session_ = session;
    if (!session) return;
    const QString mapId = session->mapId();
    progress_ = connect(session->progress().get(), &NotifierBase::changed, this,
                        [this, mapId] { Q_EMIT chipsChanged(mapId); });
}

void MapAnalysisChips::keepWithinBound() {
    if (known_.size() <= kMostKept) return;
    // The half asked for longest ago goes; a tile asking again reads again.
    QList<quint64> asked;
    asked.reserve(known_.size());
    for (const Known& known : std::as_const(known_)) asked << known.asked;
    // With 2001 entries the middle is index 1000: the 1000 requested longest ago go and 1001 stay.
    // A read still under way for a removed entry finds no entry and is discarded.
    auto middle = asked.begin() + asked.size() / 2;
    std::nth_element(asked.begin(), middle, asked.end());
    const quint64 oldest = *middle;
    known_.removeIf([oldest](const QHash<QString, Known>::iterator& known) { return known->asked < oldest; });
}

}  // namespace tarnwell
