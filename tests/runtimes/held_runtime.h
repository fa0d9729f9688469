#pragma once
// A runtime whose downloads run until the test ends them, and small event makers for the queue's
// tests.

#include "app/core/errors.h"
#include "app/runtimes/runtime_services.h"

#include <QCoreApplication>

#include <qcoro/qcorosignal.h>

#include <memory>
#include <optional>

namespace tarnwell::test {

// A runtime whose transfers run until the test ends them; it keeps every sink, so a test can
// send an event from a transfer that the queue has already let go.
class HeldRuntime final : public RuntimeDownloadService {
public:
    struct Transfer {
        QString tag;
        CancelToken cancel;
        DownloadEventSink sink;
        CancelToken ended;
        std::optional<QString> failure;
    };
    QStringList installed;
    bool installedThrows = false;
    bool listUnreadable = false;  // asked whether a model is there, it cannot tell
    QList<std::shared_ptr<Transfer>> transfers;
    PartialCleanup cleanup;
    bool reachable = true;
    // The transfers the runtime runs by itself, as its next scan finds them.
    QList<ActiveDownload> active;

    QCoro::Task<bool> isReachable(QString) override { co_return reachable; }
    int installedAsked = 0;
    QCoro::Task<ModelPresence> isInstalled(QString, QString model) override {
        ++installedAsked;
        if (installedThrows) throw Error(QStringLiteral("runtime went away"));
        if (listUnreadable) co_return ModelPresence::unknown;
        co_return installed.contains(model) ? ModelPresence::present : ModelPresence::missing;
    }
    QCoro::Task<QMap<QString, qint64>> installedNames(QString) override { co_return {}; }
    QCoro::Task<bool> evictModel(QString, QString) override { co_return false; }
    QCoro::Task<QStringList> loadedModels(QString) override { co_return {}; }
    QCoro::Task<> download(QString, QString tag, CancelToken cancel, DownloadEventSink sink) override {
        auto transfer = std::make_shared<Transfer>(Transfer{tag, cancel, std::move(sink), CancelToken(), std::nullopt});
        transfers << transfer;
        if (!transfer->ended.isCanceled()) co_await qCoro(transfer->ended.signal(), &CancelSignal::canceled);
        if (transfer->failure) throw Error(*transfer->failure);
    }
    // Copies: QCoro moves from a member named in co_return.
    QCoro::Task<PartialCleanup> discardPartial(QString, QString) override { co_return PartialCleanup(cleanup); }
    QCoro::Task<QList<ActiveDownload>> activeDownloads(QString) override { co_return QList<ActiveDownload>(active); }

    std::shared_ptr<Transfer> of(const QString& tag) const {
        for (auto it = transfers.rbegin(); it != transfers.rend(); ++it)
            if ((*it)->tag == tag) return *it;
        return nullptr;
    }
    QStringList started() const {
        QStringList tags;
        for (const auto& t : transfers) tags << t->tag;
        return tags;
    }
};

inline void end(const std::shared_ptr<HeldRuntime::Transfer>& transfer, std::optional<QString> failure = std::nullopt) {
    transfer->failure = std::move(failure);
    transfer->ended.cancel(QStringLiteral("ended"));
}

inline DownloadProgress bytes(qint64 done, qint64 total) {
    DownloadProgress event;
    event.statusText = QStringLiteral("pulling");
    event.bytesDone = done;
    event.bytesTotal = total;
    return event;
}

inline DownloadProgress doneEvent() {
    DownloadProgress event;
    event.statusText = QStringLiteral("success");
    event.done = true;
    return event;
}

inline void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace tarnwell::test
