#pragma once
// The analysis chips of the library's map tiles: the chip of a map's analyses and, while an
// analysis of the map runs, the running line. A map's analyses are read when its tile first asks,
// and kept for the tiles asked for most lately.

#include "app/library/library_analysis_places.h"

#include <QHash>
#include <QPointer>
#include <QSet>

#include <optional>

namespace tarnwell {

class AnalysisSession;
class ProviderScope;
struct AnalysisMapOverview;

class MapAnalysisChips : public MapChipSource {
    Q_OBJECT
public:
    // How many maps' analyses are kept at most.
    static constexpr qsizetype kMostKept = 2000;

    explicit MapAnalysisChips(ProviderScope& scope);
    ~MapAnalysisChips() override;

    QList<MapTileChip> chipsOf(const QString& mapId) override;

private:
    struct Known {
        // None until read, and for a map never analysed.
        std::optional<MapTileChip> chip;
        // The read under way or done.
        quint64 reading = 0;
        quint64 asked = 0;
    };
    void readPending();
    void forget(const QString& mapId);
    void followSession();
    void keepWithinBound();

    QPointer<ProviderScope> scope_;
    QHash<QString, Known> known_;
    QSet<QString> pending_;
    quint64 asks_ = 0;
    quint64 reads_ = 0;
    std::weak_ptr<AnalysisSession> session_;
    QMetaObject::Connection progress_;
};

}  // namespace tarnwell
