#pragma once
// What a runtime reports of a model download: the events of a transfer this app drives, the
// transfers the runtime runs by itself, and what deleting partial data achieved.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tarnwell {

struct DownloadProgress {
    QString statusText;
    std::optional<qint64> bytesDone;
    std::optional<qint64> bytesTotal;
    std::optional<QString> digest;
    std::optional<QString> error;
    std::optional<QString> progressText;
    bool done = false;
    bool stalled = false;
    // The tool driving the transfer was killed: the runtime's own transfer may go on without it.
    bool driverKilled = false;
    bool operator==(const DownloadProgress&) const = default;
};

using DownloadEventSink = std::function<void(const DownloadProgress&)>;

// A transfer found on disk: modelKey is "publisher/model".
struct ActiveDownload {
    QString modelKey;
    qint64 bytes = 0;
    QDateTime modifiedAt;
    QString path;
};

struct PartialCleanup {
    QStringList removed;
    QStringList left;
    // The runtime keeps partial data per model, so one model's data can be deleted.
    bool perModel = false;
};

}  // namespace tarnwell
