#pragma once
// Size and modification time of a node's evidence files, so a later analysis can tell whether the
// evidence changed. File metadata is read through the sandbox's file system, off the UI thread.

#include "app/analysis/engine/run_records.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class ProjectSandbox;

// Real path to milliseconds since the epoch, or none.
using ModifiedTimeReader = std::function<QCoro::Task<std::optional<qint64>>(QString realPath)>;

class EvidenceStamper {
public:
    // Without a reader, the sandbox file system's own modified time is used.
    explicit EvidenceStamper(std::shared_ptr<const ProjectSandbox> sandbox, ModifiedTimeReader reader = {});

    // None for anything but a regular file inside the project, or when a reading fails.
    QCoro::Task<std::optional<EvidenceStamp>> stampFile(QString path) const;
    // The distinct non-blank paths that have a stamp, in first-seen order.
    QCoro::Task<EvidenceStamps> stampAll(QStringList paths) const;
    // False without stored stamps, when a path has none, or when any stored file changed.
    QCoro::Task<bool> unchangedSince(EvidenceStamps stored, QStringList paths) const;

private:
    std::shared_ptr<const ProjectSandbox> sandbox_;
    ModifiedTimeReader reader_;
};

}  // namespace tarnwell
