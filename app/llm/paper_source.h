#pragma once
// A paper offered to or cited by a reply.

#include <QList>
#include <QSet>
#include <QString>

namespace tarnwell {

struct PaperSource {
    QString arxivId;
    QString title;
    QString url;  // the paper's arXiv abstract page

    bool operator==(const PaperSource&) const = default;
};

inline QSet<QString> paperIdsOf(const QList<PaperSource>& papers) {
    QSet<QString> ids;
    for (const PaperSource& paper : papers) ids.insert(paper.arxivId);
    return ids;
}

}  // namespace tarnwell
