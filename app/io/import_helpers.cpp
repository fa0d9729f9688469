#include "app/io/import_helpers.h"

#include "app/core/errors.h"
#include "app/io/freeplane_format.h"
#include "app/io/import_fault.h"
#include "app/richtext/note_html.h"

#include <QHash>

#include <algorithm>
#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarnwell {

void reserveNodeRecords(QList<MapNode>& nodes, qsizetype count) {
    nodes.reserve(nodes.size() + count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only lists that the C library maps on their own (it maps every block from 32 MiB up): the
    // advice then ends with the list and never reaches memory it hands out again.
    constexpr std::uintptr_t kOwnMapping = std::uintptr_t{32} << 20;
    const auto first = reinterpret_cast<std::uintptr_t>(nodes.constData() + nodes.size());
    const auto last = reinterpret_cast<std::uintptr_t>(nodes.constData() + nodes.capacity());
    if (last - first < kOwnMapping) return;
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (first + page - 1) & ~(page - 1);
    const std::uintptr_t end = last & ~(page - 1);
    // Advice only: where it is refused, the list is faulted in as before.
    madvise(reinterpret_cast<void*>(begin), size_t(end - begin), MADV_HUGEPAGE);
#endif
}

void balanceRootSides(QList<MapNode>& nodes, const QSet<QString>& rootIds) {
    struct FirstLevel {
        QList<qsizetype> positions;
        bool anyLeft = false;
        bool anyRight = false;
    };
    // One pass for every root: scanning the whole list once per sheet grows with sheets times nodes.
    QHash<QString, FirstLevel> byRoot;
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        const MapNode& node = std::as_const(nodes)[i];
        if (!node.parentId || node.nodeType == NodeType::floating || !rootIds.contains(*node.parentId)) continue;
        FirstLevel& level = byRoot[*node.parentId];
        level.positions.append(i);
        (node.positionSide == PositionSide::topOrLeft ? level.anyLeft : level.anyRight) = true;
    }
    for (const FirstLevel& level : std::as_const(byRoot)) {
        if (level.positions.size() < 2 || (level.anyLeft && level.anyRight)) continue;
        const qsizetype rightCount = (level.positions.size() + 1) / 2;
        for (qsizetype k = 0; k < level.positions.size(); ++k)
            nodes[level.positions[k]].positionSide = k < rightCount ? PositionSide::bottomOrRight : PositionSide::topOrLeft;
    }
}

QString titleFromFileName(const QString& fileName) {
    const qsizetype dot = fileName.indexOf(QLatin1Char('.'));
    return dot < 0 ? fileName : fileName.left(dot);
}

void checkNestingDepth(int depth) {
    if (depth > kMaxFreeplaneNodeDepth)
        throw MapFileError(ImportFault::tooDeep, QStringLiteral("This mind map nests more than 512 levels deep, which "
                                                                "no editor produces — the file is damaged or not a "
                                                                "mind map."));
}

QString plainNoteHtml(const QString& text) {
    // Lines end at CR LF, CR or LF; found by hand, as a pattern costs far more per note. Written
    // into one text: a text for every line and each of its paragraphs cost more than the topic.
    QString html;
    html.reserve(text.size() + 16);
    qsizetype start = 0;
    const auto appendLine = [&](qsizetype end) {
        html += u"<p>";
        appendEscapedHtmlText(html, QStringView(text).sliced(start, end - start));
        html += u"</p>";
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c != u'\r' && c != u'\n') continue;
        appendLine(i);
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    appendLine(text.size());
    return html;
}

qsizetype leaveOutRelationsBetweenSheets(MapDocument& document) {
    if (document.sheets.size() < 2 || document.edges.isEmpty()) return 0;
    QHash<QString, QString> sheetOf;
    sheetOf.reserve(document.nodes.size());
    for (const MapNode& node : std::as_const(document.nodes)) sheetOf.insert(node.id, node.sheetId);
    const auto between = [&](const MapEdge& edge) {
        const auto source = sheetOf.constFind(edge.sourceId);
        const auto target = sheetOf.constFind(edge.targetId);
        return source != sheetOf.cend() && target != sheetOf.cend() && *source != *target;
    };
    const qsizetype before = document.edges.size();
    document.edges.removeIf(between);
    return before - document.edges.size();
}

}  // namespace tarnwell
