#pragma once
// The catalogue models of one local runtime with their download state, in the sections Ongoing,
// Failed, Completed and Available, and the actions that start, stop, retry and clean up downloads.

#include "app/runtimes/download_queue.h"

#include <QDialog>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace tarnwell {

class ProviderScope;

struct RuntimeModelEntry {
    QString tag;
    QString displayName;
    bool installed = false;
    std::optional<DownloadEntry> entry;
    std::optional<qint64> size;
};

// The rows of the runtime: its catalogue models, then queue entries of other models.
QList<RuntimeModelEntry> downloadRows(const QString& runtimeId, const DownloadQueueState& queue,
                                      const std::optional<InstalledModels>& check);

class ModelDownloadsPanel : public QWidget {
    Q_OBJECT
public:
    ModelDownloadsPanel(std::shared_ptr<DownloadQueueNotifier> queue, QString runtimeId, QString baseUrl,
                        std::function<void()> onClose, QWidget* parent = nullptr);

    bool checked() const { return check_.has_value(); }

Q_SIGNALS:
    // After each rebuild.
    void refreshed();

private:
    void refresh();
    QWidget* row(const RuntimeModelEntry& model);
    QList<QWidget*> actions(const RuntimeModelEntry& model);
    QCoro::Task<> confirmDiscard(DownloadEntry entry);

    std::shared_ptr<DownloadQueueNotifier> queue_;
    QString runtimeId_;
    QString baseUrl_;
    QString label_;
    std::function<void()> onClose_;
    std::optional<InstalledModels> check_;
    QLabel* unreachable_;
    QVBoxLayout* list_;
};

// The panel in a sheet over the parent's window; completes when the user closes it, clicks beside
// it or closes the window. Downloads go on afterwards.
QCoro::Task<> showDownloadsDialog(QWidget* parent, std::shared_ptr<DownloadQueueNotifier> queue, QString runtimeId,
                                  QString baseUrl);

}  // namespace tarnwell
