/*
 * Takes size-and-time stamps of files and checks stored ones against the disk. Both list methods
 * go through stampFile one path at a time, and it turns every failure into a missing stamp, so one
 * bad file does not end their loop with an exception. The coroutines copy the members they use
 * before first waiting, so a call under way does not depend on the stamper staying alive.
 */
#include "app/analysis/engine/evidence_stamper.h"

#include "app/analysis/project/project_sandbox.h"
#include "app/logging/logger.h"

#include <QSet>

namespace tarnwell {

EvidenceStamper::EvidenceStamper(std::shared_ptr<const ProjectSandbox> sandbox, ModifiedTimeReader reader)
    : sandbox_(std::move(sandbox)), reader_(std::move(reader)) {}

QCoro::Task<std::optional<EvidenceStamp>> EvidenceStamper::stampFile(QString path) const {
    const auto sandbox = sandbox_;
    const auto reader = reader_;
    try {
        auto resolving = sandbox->resolve(path);
        const ResolvedProjectPath resolved = co_await resolving;
        if (resolved.kind != FsKind::file) co_return std::nullopt;
        auto measuring = sandbox->fileSystem()->length(resolved.realPath);
        const std::optional<qint64> size = co_await measuring;
        auto dating = reader ? reader(resolved.realPath) : sandbox->fileSystem()->modifiedMillis(resolved.realPath);
        const std::optional<qint64> modified = co_await dating;
        // Half a stamp could not be compared later, so a gap in either reading yields none.
        if (!size || !modified) co_return std::nullopt;
        co_return EvidenceStamp{*size, *modified};
    } catch (const SandboxViolation&) {
        co_return std::nullopt;
    } catch (...) {
        logDebug(QStringLiteral("[analysis] an evidence file could not be stamped"),
                 {TypeLogField(QStringLiteral("err"), std::current_exception())});
        co_return std::nullopt;
    }
}

QCoro::Task<EvidenceStamps> EvidenceStamper::stampAll(QStringList paths) const {
    const EvidenceStamper self = *this;
    EvidenceStamps stamps;
    QSet<QString> seen;
    for (const QString& path : paths) {
        if (seen.contains(path)) continue;
        seen.insert(path);
        if (path.trimmed().isEmpty()) continue;
        auto stamping = self.stampFile(path);
        if (const std::optional<EvidenceStamp> stamp = co_await stamping) stamps.append({path, *stamp});
    }
    co_return stamps;
}

QCoro::Task<bool> EvidenceStamper::unchangedSince(EvidenceStamps stored, QStringList paths) const {
    const EvidenceStamper self = *this;
    // Without a baseline nothing can be proven unchanged, so even an empty path list gives false
    // here.
    if (stored.isEmpty()) co_return false;
    for (const QString& path : paths)
        if (!path.trimmed().isEmpty() && !findStamp(stored, path)) co_return false;
    // Every stored file counts, also one no longer in the paths. A file that has vanished gives no
    // stamp, which differs from any stored one.
    for (const auto& [path, stamp] : stored) {
        auto stamping = self.stampFile(path);
        const std::optional<EvidenceStamp> fresh = co_await stamping;
        if (fresh != stamp) co_return false;
    }
    co_return true;
}

}  // namespace tarnwell
