#include "app/model/reserved_attributes.h"

#include <algorithm>
#include <string_view>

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

bool isReservedAttributeKey(QStringView key) {
    // Keys as the program writes them start with the prefix itself: told apart without the
    // library's case folding, which a revert would pay for every key of thousands of nodes.
    static constexpr std::u16string_view prefix = u"twl.";
    if (key.size() >= qsizetype(prefix.size()) && std::equal(prefix.begin(), prefix.end(), key.utf16())) return true;
    return key.trimmed().startsWith(u"twl.", Qt::CaseInsensitive);
}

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
