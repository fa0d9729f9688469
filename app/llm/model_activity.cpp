/*
 * Tracks who is using the model and what the runtime is doing with its memory, and words both for
 * the user. ModelActivityRegistry admits work through tryBegin and hands out a ModelClaim, whose
 * release removes the entry again. ModelMemoryActivities keeps a separate set of handles and shows
 * the newest one still open. Both number their entries upwards, so the last entry in the map is
 * the latest begun.
 */
#include "app/llm/model_activity.h"

namespace tarnwell {

QString name(AiActivityKind kind) {
    switch (kind) {
        case AiActivityKind::none: return QStringLiteral("none");
        case AiActivityKind::analysis: return QStringLiteral("analysis");
        case AiActivityKind::chat: return QStringLiteral("chat");
        case AiActivityKind::nodeExtend: return QStringLiteral("nodeExtend");
        case AiActivityKind::mapExtend: return QStringLiteral("mapExtend");
        case AiActivityKind::research: return QStringLiteral("research");
    }
    return {};
}

QString name(ModelActivityKind kind) {
    switch (kind) {
        case ModelActivityKind::loading: return QStringLiteral("loading");
        case ModelActivityKind::offloaded: return QStringLiteral("offloaded");
        case ModelActivityKind::unloading: return QStringLiteral("unloading");
    }
    return {};
}

// An analysis excludes all other work, another analysis included, whichever came first. Other
// kinds share the model: a chat does not block a nodeExtend, but it does block an analysis. An
// entry of kind none blocks nothing.
bool ModelActivity::blocks(AiActivityKind requested) const {
    return kind != AiActivityKind::none && (kind == AiActivityKind::analysis || requested == AiActivityKind::analysis);
}

// The claim held so far is released first, or its entry would stay in the registry with nobody
// left to remove it. The exchange empties the source, so its own release does nothing afterwards.
// Without the self check, assigning a claim to itself would end it.
ModelClaim& ModelClaim::operator=(ModelClaim&& other) noexcept {
    if (this != &other) {
        release();
        registry_ = std::exchange(other.registry_, {});
        id_ = other.id_;
    }
    return *this;
}

// The pointer is cleared before remove runs, so a second release finds nothing to do. A registry
// that is already gone fails the lock and is skipped.
void ModelClaim::release() {
    if (auto registry = std::exchange(registry_, {}).lock()) registry->remove(id_);
}

// The stop call is dropped when the claim was released or the registry no longer exists.
void ModelClaim::onStopRequested(std::function<void()> stop) {
    if (auto registry = registry_.lock()) registry->attachStop(id_, std::move(stop));
}

ModelClaimResult ModelActivityRegistry::tryBegin(AiActivityKind kind, std::optional<QString> mapId, QString subject,
                                                 std::optional<QString> nodeId) {
    // Every entry is checked, not just the one current() shows, since several may run side by
    // side. A refusal leaves the registry unchanged and reports current(): with a chat and then a
    // research running, a refused analysis is told about the research.
    for (const auto& [id, entry] : entries_)
        if (entry.blocks(kind)) return ModelClaimRefused{current()};
    const int id = nextId_++;
    entries_[id] = ModelActivity{kind, std::move(mapId), std::move(nodeId), std::move(subject), {}};
    publish();
    // The claim holds a weak reference, so it does not keep the registry alive. weak_from_this
    // needs a registry owned by a shared_ptr; otherwise the claim would be empty and could not
    // remove its entry.
    return ModelClaimGranted{ModelClaim(weak_from_this(), id)};
}

// An analysis is preferred, then the latest begun. When that one ends, the one before it shows
// again.
ModelActivity ModelActivityRegistry::current() const {
    if (entries_.empty()) return ModelActivity();
    for (const auto& [id, entry] : entries_)
        if (entry.kind == AiActivityKind::analysis) return entry;
    return entries_.rbegin()->second;
}

void ModelActivityRegistry::remove(int id) {
    if (entries_.erase(id) > 0) publish();
}

// An entry begins without a stop call, so attaching one publishes again.
void ModelActivityRegistry::attachStop(int id, std::function<void()> stop) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) return;
    found->second.stop = std::move(stop);
    publish();
}

const Provider<ModelActivityRegistry> modelActivityRegistryProvider(
    QStringLiteral("modelActivityRegistryProvider"),
    [](ProviderRef&) { return std::make_shared<ModelActivityRegistry>(); });

std::optional<ModelBusyNotice> modelBusyText(const ModelActivity& holder, AiActivityKind requested,
                                             const QString& verb) {
    // A holder that does not block the request yields no notice.
    if (!holder.blocks(requested)) return std::nullopt;
    if (holder.kind == AiActivityKind::analysis)
        return ModelBusyNotice{activityLabel(holder) + QStringLiteral(" is using the model. Stop it to ") + verb +
                                   QLatin1Char('.'),
                               holder.stop};
    // Reached only when an analysis is requested, because other holders block nothing else. The
    // notice has no stop call, so its text asks the user to wait.
    return ModelBusyNotice{
        activityLabel(holder) + QStringLiteral(" is using the model. Wait for it to finish to ") + verb + QLatin1Char('.'),
        {}};
}

// Gives a notice only while an analysis holds the model.
std::optional<ModelBusyNotice> chatBusyText(const ModelActivity& holder) {
    return modelBusyText(holder, AiActivityKind::chat, QStringLiteral("chat"));
}

// The subject is used for analysis, nodeExtend and research when it is not empty; a chat and a
// mapExtend read the same whatever their subject.
QString activityLabel(const ModelActivity& activity) {
    const bool named = !activity.subject.isEmpty();
    switch (activity.kind) {
        case AiActivityKind::none: return QString();
        case AiActivityKind::analysis:
            return named ? QStringLiteral("Analysis of ") + activity.subject : QStringLiteral("An analysis");
        case AiActivityKind::chat: return QStringLiteral("A chat reply");
        case AiActivityKind::nodeExtend:
            return named ? QStringLiteral("An AI extend of \u201c") + activity.subject + QStringLiteral("\u201d")
                         : QStringLiteral("An AI extend");
        case AiActivityKind::mapExtend: return QStringLiteral("An AI extend of the map");
        case AiActivityKind::research:
            return named ? QStringLiteral("AI research on \u201c") + activity.subject + QStringLiteral("\u201d")
                         : QStringLiteral("AI research");
    }
    return QString();
}

ModelMemoryActivity::ModelMemoryActivity(ModelActivityKind kind, QString modelLabel)
    : kind(kind), modelLabel(std::move(modelLabel)) {
    // Time counts from construction, not from the later call to begin.
    stopwatch.start();
}

QString modelMemoryTitle(const ModelMemoryActivity& activity) {
    switch (activity.kind) {
        case ModelActivityKind::loading: return QStringLiteral("Loading %1 into memory\u2026").arg(activity.modelLabel);
        case ModelActivityKind::unloading:
            return QStringLiteral("Unloading %1 from memory\u2026").arg(activity.modelLabel);
        case ModelActivityKind::offloaded:
            return QStringLiteral("Answering with %1 on the CPU\u2026").arg(activity.modelLabel);
    }
    return {};
}

QString modelMemoryExplanation(ModelActivityKind kind) {
    switch (kind) {
        case ModelActivityKind::loading:
            return QStringLiteral("The runtime is reading the weights. A large model can take a minute.");
        case ModelActivityKind::unloading:
            return QStringLiteral("Freeing the memory it holds. The runtime answers when the weights are really gone.");
        case ModelActivityKind::offloaded:
            return QStringLiteral(
                "This prompt needs a larger context window than the graphics card can hold, so part of the model is "
                "running in system memory. The reply will be slow.");
    }
    return {};
}

// The map keeps a copy, so that end can show this activity again after a newer one closes.
int ModelMemoryActivities::begin(ModelMemoryActivity activity) {
    const int handle = nextHandle_++;
    entries_.insert_or_assign(handle, activity);
    setState(std::move(activity));
    return handle;
}

// An unknown or already ended handle changes nothing. Otherwise the state falls back to the newest
// activity left, or to none: with A begun before B, ending B shows A, and ending A as well clears
// it.
void ModelMemoryActivities::end(int handle) {
    if (entries_.erase(handle) == 0) return;
    setState(entries_.empty() ? std::nullopt : std::optional<ModelMemoryActivity>(entries_.rbegin()->second));
}

// Running the returned call twice has no further effect, since end ignores an erased handle and
// handles are not reused.
std::function<void()> ModelMemoryActivities::beginOffloaded(const QString& model) {
    const int handle = begin(ModelMemoryActivity(ModelActivityKind::offloaded, model));
    // The client holding this sink outlives its requests.
    return [this, handle] { end(handle); };
}

const Provider<ModelMemoryActivities> modelMemoryActivitiesProvider(
    QStringLiteral("modelMemoryActivitiesProvider"),
    [](ProviderRef&) { return std::make_shared<ModelMemoryActivities>(); });

}  // namespace tarnwell
