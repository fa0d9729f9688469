#include "app/model/reserved_attributes.h"

#include <algorithm>

namespace tarnwell {

bool isAnalysisMarkKey(QStringView key) {
    return std::any_of(analysis_mark::all.begin(), analysis_mark::all.end(),
                       [key](QStringView mark) { return mark == key; });
}

std::optional<QString> analysisKeyOf(const MapNode& node) {
    std::optional<QString> key = attributeValue(node, analysis_mark::key);
    if (key && key->isEmpty()) return std::nullopt;
    return key;
}

bool isReservedAttributeKey(QStringView key) { return key.trimmed().startsWith(u"twl.", Qt::CaseInsensitive); }

QList<NodeAttribute> userAttributes(const QList<NodeAttribute>& attributes) {
    QList<NodeAttribute> shown;
    for (const NodeAttribute& entry : attributes)
        if (!isReservedAttributeKey(entry.key)) shown.append(entry);
    return shown;
}

QList<NodeAttribute> mergeReservedAttributes(const QList<NodeAttribute>& reservedSource,
                                             const QList<NodeAttribute>& userSource) {
    QList<NodeAttribute> merged;
    for (const NodeAttribute& entry : userSource)
        if (!isReservedAttributeKey(entry.key)) merged.append(entry);
    for (const NodeAttribute& entry : reservedSource)
        if (isReservedAttributeKey(entry.key)) merged.append(entry);
    return merged;
}

}  // namespace tarnwell
