/*
 * Turns the reserved attributes of an analysed node into marks with user texts, and takes those
 * marks off again. analysisMarksOf builds the full list for display, while firstAnalysisMarkKind
 * answers the canvas without building texts. Both apply the same key test and the same order, so a
 * change to one must be made in the other, or the badge shows a different sign from the first
 * listed mark.
 */
#include "app/editor/analysis_marks.h"

#include "app/editor/commands/set_attributes_command.h"
#include "app/editor/layout_engine.h"
#include "app/model/reserved_attributes.h"

namespace tarnwell {

QString name(AnalysisMarkKind kind) {
    switch (kind) {
        case AnalysisMarkKind::stale: return QStringLiteral("AnalysisMarkKind.stale");
        case AnalysisMarkKind::incomplete: return QStringLiteral("AnalysisMarkKind.incomplete");
        case AnalysisMarkKind::truncated: return QStringLiteral("AnalysisMarkKind.truncated");
    }
    return {};
}

QString name(AnalysisMarkAction action) {
    switch (action) {
        case AnalysisMarkAction::clear: return QStringLiteral("AnalysisMarkAction.clear");
        // The text ends in "delete", unlike the enumerator deleteNode.
        case AnalysisMarkAction::deleteNode: return QStringLiteral("AnalysisMarkAction.delete");
        case AnalysisMarkAction::extendFromCode: return QStringLiteral("AnalysisMarkAction.extendFromCode");
    }
    return {};
}

QList<AnalysisMarkInfo> analysisMarksOf(const MapNode& node, bool staleShown) {
    const auto valueOf = [&node](const char16_t* key) { return attributeValue(node, key); };
    const auto key = valueOf(analysis_mark::key);
    // A missing or empty analysis key hides every mark, even when mark attributes are present.
    if (!key || key->isEmpty()) return {};
    QList<AnalysisMarkInfo> marks;
    // Needs both the caller's flag and the stored attribute; only the attribute's presence counts,
    // its value is not read.
    if (staleShown && valueOf(analysis_mark::stale))
        marks.append({AnalysisMarkKind::stale, QString::fromUtf16(analysis_mark::stale),
                      QStringLiteral("No longer found in the project"),
                      QStringLiteral("The last complete analysis did not find this in the project any more. It was "
                                     "kept, not deleted, so nothing you wrote here is lost.")});
    if (const auto code = valueOf(analysis_mark::incomplete))
        marks.append({AnalysisMarkKind::incomplete, QString::fromUtf16(analysis_mark::incomplete),
                      QStringLiteral("The analysis gave up on this branch"), incompleteMarkText(*code)});
    if (const auto count = valueOf(analysis_mark::truncated))
        marks.append({AnalysisMarkKind::truncated, QString::fromUtf16(analysis_mark::truncated),
                      QStringLiteral("Holds more than the map shows"), truncatedMarkText(*count)});
    return marks;
}

std::optional<AnalysisMarkKind> firstAnalysisMarkKind(const MapNode& node, bool staleShown) {
    // Presence is enough: an attribute with an empty value still counts as a mark.
    const auto has = [&node](const char16_t* key) { return attributeValue(node, key).has_value(); };
    const auto key = attributeValue(node, analysis_mark::key);
    if (!key || key->isEmpty()) return std::nullopt;
    if (staleShown && has(analysis_mark::stale)) return AnalysisMarkKind::stale;
    if (has(analysis_mark::incomplete)) return AnalysisMarkKind::incomplete;
    if (has(analysis_mark::truncated)) return AnalysisMarkKind::truncated;
    return std::nullopt;
}

QString incompleteReasonText(const QString& code) {
    if (code == QLatin1String("undecided")) return QStringLiteral("the model did not decide what is beneath it");
    if (code == QLatin1String("rejected")) return QStringLiteral("the model\u2019s answer was refused");
    if (code == QLatin1String("budget")) return QStringLiteral("the request ran out of turns");
    if (code == QLatin1String("unsupportedModel")) return QStringLiteral("the model did not use the tools");
    if (code == QLatin1String("timeout")) return QStringLiteral("the request took too long");
    if (code == QLatin1String("unavailable")) return QStringLiteral("the project could not be read");
    // Any code not listed above, an empty one included, reads as a failed request.
    return QStringLiteral("a request failed");
}

// The reason is placed in mid-sentence, so the reason texts start in lower case and carry no full
// stop. "timeout" gives "The analysis could not finish here: the request took too long. What is
// beneath this node may be missing."
QString incompleteMarkText(const QString& code) {
    return QStringLiteral("The analysis could not finish here: ") + incompleteReasonText(code) +
           QStringLiteral(". What is beneath this node may be missing.");
}

// " 12 " reads as "12 more children" and "1" as "1 more child". Text that is no number, a number
// too large for qlonglong, and values below 1 all read as "more children", without a figure.
QString truncatedMarkText(const QString& countText) {
    bool ok = false;
    const qlonglong n = countText.trimmed().toLongLong(&ok);
    const QString count = !ok || n < 1 ? QStringLiteral("more children")
                          : n == 1     ? QStringLiteral("1 more child")
                                       : QString::number(n) + QStringLiteral(" more children");
    // The verb follows the count: only a valid 1 takes "it was".
    const QString closing = ok && n == 1 ? QStringLiteral("it was") : QStringLiteral("they were");
    return QStringLiteral("The analysis found ") + count + QStringLiteral(" here than one node may hold; ") + closing +
           QStringLiteral(" left out.");
}

// Removes only the marks passed in. A stale attribute that analysisMarksOf left out because
// staleShown was false therefore stays on the node, and so does the analysis key.
QList<NodeAttribute> attributesWithoutMarks(const MapNode& node, const QList<AnalysisMarkInfo>& marks) {
    ReservedAttributeChanges removals;
    for (const AnalysisMarkInfo& mark : marks) removals.append({mark.attributeKey, std::nullopt});
    return applyReservedAttributeUpdates(node.attributes, removals);
}

}  // namespace tarnwell
