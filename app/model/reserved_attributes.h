#pragma once
// Attribute keys beginning "twl." belong to the program's own features (above all the code
// analysis); the user's attribute editor neither shows nor changes them.

#include "app/model/map_node.h"

#include <QList>
#include <QStringView>

#include <array>
#include <optional>

namespace tarnwell {

// The analysis marks that MapNode::withoutAnalysisMarks removes, matched exactly.
namespace analysis_mark {
inline constexpr char16_t key[] = u"twl.analysisKey";
inline constexpr char16_t runId[] = u"twl.analysisRunId";
inline constexpr char16_t runAt[] = u"twl.analysisRunAt";
inline constexpr char16_t hash[] = u"twl.analysisHash";
inline constexpr char16_t stale[] = u"twl.analysisStale";
inline constexpr char16_t incomplete[] = u"twl.analysisIncomplete";
inline constexpr char16_t truncated[] = u"twl.analysisTruncated";
// Not constexpr: g++ with null-pointer sanitizing cannot take these arrays' addresses in a constant.
inline const std::array<QStringView, 7> all = {key, runId, runAt, hash, stale, incomplete, truncated};
}  // namespace analysis_mark

bool isAnalysisMarkKey(QStringView key);

// The files an analysis cites for a node, as a JSON list of paths.
inline constexpr char16_t kAnalysisEvidenceKey[] = u"twl.analysisEvidence";
// The node's role ("service", "data", ...), which gives it its role style.
inline constexpr char16_t kAnalysisRoleKey[] = u"twl.analysisRole";
// "1" on a node added by hand through Extend from code: a revert of the analysis keeps it.
inline constexpr char16_t kAnalysisManualKey[] = u"twl.analysisManual";

// The node's analysis key (the first twl.analysisKey entry), none when missing or empty.
std::optional<QString> analysisKeyOf(const MapNode& node);

// True when the key, with surrounding blanks removed and in lower case, begins with "twl.".
bool isReservedAttributeKey(QStringView key);

// The entries the user sees and edits: those whose key is not reserved, in order.
QList<NodeAttribute> userAttributes(const QList<NodeAttribute>& attributes);

// The user's entries of `userSource` (non-reserved, in order), then the reserved entries of
// `reservedSource`, in order.
QList<NodeAttribute> mergeReservedAttributes(const QList<NodeAttribute>& reservedSource,
                                             const QList<NodeAttribute>& userSource);

}  // namespace tarnwell
