/*
 * Defines two families of id sets, one set per sheet id, each starting empty; highlighted and
 * stale nodes are kept apart.
 */
#include "app/editor/analysis_sheet_states.h"

namespace tarnwell {

namespace {

std::shared_ptr<IdSetNotifier> emptyIdSet(ProviderRef&, const QString&) { return std::make_shared<IdSetNotifier>(); }

}  // namespace

const ProviderFamily<IdSetNotifier, QString> analysisHighlight(QStringLiteral("analysisHighlight"), emptyIdSet);
const ProviderFamily<IdSetNotifier, QString> analysisStaleNodes(QStringLiteral("analysisStaleNodes"), emptyIdSet);

}  // namespace tarnwell
