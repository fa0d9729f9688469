#pragma once
// A paper offered to or cited by a reply.

#include <QString>

namespace tarnwell {

struct PaperSource {
    QString arxivId;
    QString title;
    QString url;  // the paper's arXiv abstract page

    bool operator==(const PaperSource&) const = default;
};

}  // namespace tarnwell
