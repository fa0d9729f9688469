#pragma once
// Which features are using the model now (only code analysis is exclusive), the sentences that
// refuse a conflicting use, and what the local runtimes are doing with model memory.

#include "app/core/providers.h"
#include "app/llm/llm_client.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace tarnwell {

enum class AiActivityKind { none, analysis, chat, nodeExtend, mapExtend, research };
QString name(AiActivityKind kind);

struct ModelActivity {
    AiActivityKind kind = AiActivityKind::none;
    std::optional<QString> mapId;
    std::optional<QString> nodeId;
    QString subject;  // the map title, node text or project name the label quotes
    std::function<void()> stop;

    // An analysis blocks everything, and anything running blocks an analysis.
    bool blocks(AiActivityKind requested) const;
};

class ModelActivityRegistry;

// One registered use. Move-only; the use ends when the claim is released or destroyed, so no path
// (an error included) leaves the model marked busy.
class ModelClaim {
public:
    ModelClaim(std::weak_ptr<ModelActivityRegistry> registry, int id) : registry_(std::move(registry)), id_(id) {}
    ModelClaim(ModelClaim&& other) noexcept
        : registry_(std::exchange(other.registry_, {})), id_(other.id_) {}
    ModelClaim& operator=(ModelClaim&& other) noexcept;
    ModelClaim(const ModelClaim&) = delete;
    ModelClaim& operator=(const ModelClaim&) = delete;
    ~ModelClaim() { release(); }

    // Twice does no harm.
    void release();
    void onStopRequested(std::function<void()> stop);

private:
    std::weak_ptr<ModelActivityRegistry> registry_;
    int id_ = 0;
};

struct ModelClaimGranted {
    ModelClaim claim;
};
struct ModelClaimRefused {
    ModelActivity holder;
};
using ModelClaimResult = std::variant<ModelClaimGranted, ModelClaimRefused>;

class ModelActivityRegistry : public Notifier<ModelActivity>,
                              public std::enable_shared_from_this<ModelActivityRegistry> {
public:
    // The check and the insertion happen without a wait, so two callers never both pass.
    ModelClaimResult tryBegin(AiActivityKind kind, std::optional<QString> mapId, QString subject,
                              std::optional<QString> nodeId = std::nullopt);
    // The first analysis, else the most recently begun use, else the none activity.
    ModelActivity current() const;

private:
    friend class ModelClaim;
    void remove(int id);
    void attachStop(int id, std::function<void()> stop);
    void publish() { setState(current()); }

    std::map<int, ModelActivity> entries_;  // ids grow, so the order is that of insertion
    int nextId_ = 0;
};

extern const Provider<ModelActivityRegistry> modelActivityRegistryProvider;

struct ModelBusyNotice {
    QString message;
    std::function<void()> stop;
};

// None when the holder does not block the request; callers then say "The model is in use.".
std::optional<ModelBusyNotice> modelBusyText(const ModelActivity& holder, AiActivityKind requested, const QString& verb);
std::optional<ModelBusyNotice> chatBusyText(const ModelActivity& holder);
QString activityLabel(const ModelActivity& activity);

enum class ModelActivityKind { loading, offloaded, unloading };
QString name(ModelActivityKind kind);

struct ModelMemoryActivity {
    ModelActivityKind kind = ModelActivityKind::loading;
    QString modelLabel;
    QElapsedTimer stopwatch;  // started when the record is made

    ModelMemoryActivity(ModelActivityKind kind, QString modelLabel);
};

// What the banner and the closing overlay say about the operation.
QString modelMemoryTitle(const ModelMemoryActivity& activity);
QString modelMemoryExplanation(ModelActivityKind kind);

// The local-model status banner's state: the most recently begun operation still running.
class ModelMemoryActivities : public Notifier<std::optional<ModelMemoryActivity>>, public ModelMemoryActivitySink {
public:
    int begin(ModelMemoryActivity activity);
    void end(int handle);
    std::function<void()> beginOffloaded(const QString& model) override;

private:
    std::map<int, ModelMemoryActivity> entries_;
    int nextHandle_ = 0;
};

extern const Provider<ModelMemoryActivities> modelMemoryActivitiesProvider;

// Shows the activity while the action runs, and ends it however the action ends.
template <class T>
QCoro::Task<T> trackModelActivity(std::shared_ptr<ModelMemoryActivities> activities, ModelActivityKind kind,
                                  QString label, std::function<QCoro::Task<T>()> action) {
    struct Ending {
        ModelMemoryActivities& activities;
        int handle;
        ~Ending() { activities.end(handle); }
    } ending{*activities, activities->begin(ModelMemoryActivity(kind, std::move(label)))};
    auto running = action();
    if constexpr (std::is_void_v<T>)
        co_await std::move(running);
    else
        co_return co_await std::move(running);
}

// The action untracked when there is nowhere to show it.
template <class T>
QCoro::Task<T> runTracked(std::shared_ptr<ModelMemoryActivities> activities, ModelActivityKind kind, QString label,
                          std::function<QCoro::Task<T>()> action) {
    auto running = activities ? trackModelActivity<T>(std::move(activities), kind, std::move(label), std::move(action))
                              : action();
    if constexpr (std::is_void_v<T>)
        co_await std::move(running);
    else
        co_return co_await std::move(running);
}

}  // namespace tarnwell
