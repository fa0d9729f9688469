#pragma once
// The keep-or-undo review of an AI change: per sheet, the nodes the change added or changed and the
// contribution rows it wrote; per map, the change itself (pendingAiChange). Session state only.

#include "app/core/providers.h"

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>

namespace tarnwell {

class IdSetNotifier : public Notifier<QSet<QString>> {
public:
    void set(QSet<QString> ids) { setState(std::move(ids)); }
};

// Keyed by sheet id.
extern const ProviderFamily<IdSetNotifier, QString> aiTouchedNodeIds;
extern const ProviderFamily<IdSetNotifier, QString> newContributionIds;

// Ends the review of the map's AI change. With `deleteContributions` (the change is being undone) the
// contribution rows it wrote are deleted first and the contribution readers load again.
QCoro::Task<> dismissAiReview(ProviderScope& scope, QString mapId, bool deleteContributions);

}  // namespace tarnwell
