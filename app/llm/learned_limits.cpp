/*
 * Keeps two learned tables, context windows and output ceilings, in memory and mirrors them into
 * the settings map. A store or table first decides whether a value is news; the notifier then
 * publishes the new map and starts a settings update that rebuilds the whole stored table. Loading
 * is asynchronous, so changes can arrive before it ends: until loaded_ is set, a save lays this
 * run's entries over the stored ones, and the load merges the same way before it replaces the copy
 * in memory. Separately, an output ceiling can be read from the wording of a refused request.
 */
#include "app/llm/learned_limits.h"

#include "app/core/async.h"
#include "app/settings/provider_presets.h"
#include "app/logging/logger.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace tarnwell {

namespace {

// Both bounds are inclusive and serve twice: the output table refuses a measured ceiling outside
// them, and the scan of a refusal skips numbers outside them.
constexpr int kMinOutputCeiling = 1024;
constexpr int kMaxOutputCeiling = 2000000;

// False means the member is present but not an integer that fits int. An absent or null member
// counts as readable and leaves the target untouched, so "not learned" stays distinct from
// "unreadable".
bool readLimitMember(const OrderedJson& entry, const char* name, std::optional<int>& into) {
    const auto found = entry.find(name);
    if (found == entry.end() || found->is_null()) return true;
    if (!found->is_number_integer()) return false;
    // Read as 64 bits so that the range check sees the real number: 3000000000 is turned down here
    // instead of wrapping into a wrong int.
    const auto value = found->get<qint64>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return false;
    into = int(value);
    return true;
}

// The pointer reaches into the given settings, so it is good only while that map lives unchanged.
// Null stands for a missing table as well as for one that is not an object.
const OrderedJson* storedTable(const SettingsMap& settings, const char* key) {
    if (!settings.is_object()) return nullptr;
    const auto found = settings.find(key);
    return found != settings.end() && found->is_object() ? &*found : nullptr;
}

// An unreadable entry costs only itself.
ContextLimitMap storedContextLimits(const SettingsMap& settings) {
    ContextLimitMap limits;
    const OrderedJson* table = storedTable(settings, kContextLimitsKey);
    if (!table) return limits;
    for (auto it = table->begin(); it != table->end(); ++it) {
        const QString key = fromUtf8(it.key());
        ContextLimit limit;
        // The entry is inserted only after all three members passed, so one bad member drops the
        // whole entry, including members already read into limit.
        if (!it->is_object() || !readLimitMember(*it, "proven", limit.proven) ||
            !readLimitMember(*it, "ceiling", limit.ceiling) || !readLimitMember(*it, "affordable", limit.affordable)) {
            logWarn(QStringLiteral("[fit] skipped an unreadable stored context limit"), {IdLogField(QStringLiteral("key"), key)});
            continue;
        }
        limits.insert(key, limit);
    }
    return limits;
}

OutputLimitMap storedOutputLimits(const SettingsMap& settings) {
    OutputLimitMap limits;
    const OrderedJson* table = storedTable(settings, kOutputLimitsKey);
    if (!table) return limits;
    for (auto it = table->begin(); it != table->end(); ++it) {
        if (!it->is_number_integer()) continue;
        const auto value = it->get<qint64>();
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) continue;
        limits.insert(fromUtf8(it.key()), int(value));
    }
    return limits;
}

// Entries of the second map win and replace the whole value, without merging inside a
// ContextLimit. {a:1, b:2} overlaid with {b:3, c:4} gives {a:1, b:3, c:4}.
template <class Map>
Map overlaid(Map base, const Map& over) {
    for (auto it = over.begin(); it != over.end(); ++it) base.insert(it.key(), it.value());
    return base;
}

}  // namespace

// The model keeps its letter case, so two spellings make two keys. The provider id must stay in
// front, because the context load picks out entries by the prefix "ollama|".
QString modelLimitKey(const QString& providerId, const QString& baseUrl, const QString& model) {
    return providerId + QLatin1Char('|') + serverRootUrl(baseUrl).toLower() + QLatin1Char('|') + model.trimmed();
}

OrderedJson contextLimitToJson(const ContextLimit& limit) {
    OrderedJson json = OrderedJson::object();
    if (limit.proven) json["proven"] = *limit.proven;
    if (limit.ceiling) json["ceiling"] = *limit.ceiling;
    if (limit.affordable) json["affordable"] = *limit.affordable;
    return json;
}

std::optional<ContextLimit> ContextLimitStore::lookup(const QString& key) const {
    const auto found = limits_.find(key);
    if (found == limits_.end()) return std::nullopt;
    return *found;
}

// A window that worked disproves any lower limit, so limits below it are raised to it, while unset
// ones stay unset. With proven 8192, ceiling 12288 and affordable 8192, recording 16384 sets all
// three to 16384.
void ContextLimitStore::recordProvenWindow(const QString& key, int window) {
    const ContextLimit before = limits_.value(key);
    ContextLimit after = before;
    if (!after.proven || *after.proven < window) after.proven = window;
    if (after.ceiling && *after.ceiling < window) after.ceiling = window;
    if (after.affordable && *after.affordable < window) after.affordable = window;
    // Proving the same or a smaller window again usually changes nothing, and returning here
    // spares a publish and a settings write.
    if (limits_.contains(key) && after == before) return;
    logDebug(QStringLiteral("[fit] window proven"), {IdLogField(QStringLiteral("key"), key),
                                                     IntLogField(QStringLiteral("window"), window)});
    replaceEntry(key, after);
}

void ContextLimitStore::lowerCeiling(const QString& key, int failed) {
    // A failure at 16384 gives 12288. A failure at 4096 would give 0, so the result is held at one
    // step, 4096.
    const int to = std::max(failed - kContextWindowStep, kContextWindowStep);
    ContextLimit limit = limits_.value(key);
    // The ceiling moves only downwards here: with 8192 already learned, a failure at 16384 yields
    // 12288 and is ignored.
    if (limit.ceiling && to >= *limit.ceiling) return;
    limit.ceiling = to;
    logDebug(QStringLiteral("[fit] ceiling lowered"), {IdLogField(QStringLiteral("key"), key),
                                                       IntLogField(QStringLiteral("to"), to),
                                                       IntLogField(QStringLiteral("after"), failed)});
    replaceEntry(key, limit);
}

void ContextLimitStore::lowerAffordable(const QString& key, int window, std::optional<int> retryAt) {
    // The floor applies to retryAt too: a retryAt of 2048 becomes 4096. Without one, a window of
    // 16384 gives 12288.
    const int to = std::max(retryAt.value_or(window - kContextWindowStep), kContextWindowStep);
    ContextLimit limit = limits_.value(key);
    if (limit.affordable && to >= *limit.affordable) return;
    limit.affordable = to;
    logDebug(QStringLiteral("[fit] affordable lowered"), {IdLogField(QStringLiteral("key"), key),
                                                          IntLogField(QStringLiteral("to"), to),
                                                          IntLogField(QStringLiteral("after"), window)});
    replaceEntry(key, limit);
}

void ContextLimitStore::replaceEntry(const QString& key, const ContextLimit& limit) {
    ContextLimitMap changed = limits_;
    changed.insert(key, limit);
    // The new map must be in place before the callback runs, because the notifier's save reads the
    // store again rather than relying on the map it was passed.
    limits_ = std::move(changed);
    if (persist_) persist_(limits_);
}

bool ContextLimitStore::allowReprobe(const QString& key) {
    if (reprobed_.contains(key)) return false;
    // The key is marked before its entry is looked at, so the single permission is used up even
    // when there was no ceiling to forget.
    reprobed_.insert(key);
    const auto found = limits_.find(key);
    if (found == limits_.end() || !found->ceiling) return true;
    // This bypasses replaceEntry: nothing is published or saved now, and the proven and affordable
    // windows stay. The next persisted change writes the map without this ceiling.
    ContextLimitMap changed = limits_;
    changed[key].ceiling.reset();
    limits_ = std::move(changed);
    logDebug(QStringLiteral("[fit] re-probing above the learned ceiling"), {IdLogField(QStringLiteral("key"), key)});
    return true;
}

ContextLimitsNotifier::ContextLimitsNotifier(SettingsAccess settings)
    : settings_(std::move(settings)), store_([this](const ContextLimitMap& limits) { persist(limits); }) {}

QCoro::Task<> ContextLimitsNotifier::load() {
    // The provider detaches this task, so self keeps the notifier alive across the read. The
    // notifier must therefore already be owned by a shared_ptr.
    std::shared_ptr<ContextLimitsNotifier> self = shared_from_this();
    auto reading = settings_.read();
    const SettingsMap settings = co_await std::move(reading);
    ContextLimitMap limits = storedContextLimits(settings);
    // Ollama ceilings from earlier runs are dropped before the overlay, so one learned in this run
    // while the read was pending survives. The proven and affordable windows are kept.
    for (auto it = limits.begin(); it != limits.end(); ++it) {
        if (!it.key().startsWith(QLatin1String("ollama|")) || !it->ceiling) continue;
        logDebug(QStringLiteral("[fit] dropping the stale Ollama ceiling"),
                 {IntLogField(QStringLiteral("ceiling"), *it->ceiling), IdLogField(QStringLiteral("key"), it.key())});
        it->ceiling.reset();
    }
    limits = overlaid(std::move(limits), store_.limits());
    store_.replaceAll(limits);
    // Set only once the store holds the merged map. From here on a save writes the store alone,
    // and an incomplete store would erase stored entries.
    loaded_ = true;
    setState(std::move(limits));
}

void ContextLimitsNotifier::persist(const ContextLimitMap& limits) {
    setState(limits);
    // A pending save does not keep the notifier alive; if it is gone when the update runs, the
    // callback leaves the settings as they are.
    std::weak_ptr<ContextLimitsNotifier> weak = weak_from_this();
    // The limits are read when the update runs, not when the change was made, so a delayed save
    // writes the newest state.
    auto change = [weak](SettingsMap& settings) {
        const auto self = weak.lock();
        if (!self) return;
        // Before the load the store holds only this run's changes: the stored rest stays.
        const ContextLimitMap limits =
            self->loaded_ ? self->store_.limits() : overlaid(storedContextLimits(settings), self->store_.limits());
        OrderedJson table = OrderedJson::object();
        for (auto it = limits.begin(); it != limits.end(); ++it) table[toUtf8(it.key())] = contextLimitToJson(*it);
        settings[kContextLimitsKey] = std::move(table);
    };
    // Both values are passed as parameters because a coroutine keeps copies of those in its frame.
    // Captures would stay in the closure, which ends when persist returns.
    auto saving = [](SettingsAccess settings, std::function<void(SettingsMap&)> change) -> QCoro::Task<> {
        auto updating = settings.update(std::move(change));
        co_await std::move(updating);
    };
    detach(saving(settings_, std::move(change)));
}

const Provider<ContextLimitsNotifier> contextLimitsProvider(QStringLiteral("contextLimitsProvider"), [](ProviderRef&) {
    auto notifier = std::make_shared<ContextLimitsNotifier>();
    detach(notifier->load());
    return notifier;
});

bool OutputLimitTable::recordMeasured(const QString& key, int ceiling) {
    if (ceiling < kMinOutputCeiling || ceiling > kMaxOutputCeiling) return false;
    // Only an equal value is turned away, so the newest measurement wins in both directions: 8192
    // replaces 16384 and the reverse.
    if (const auto found = limits_.find(key); found != limits_.end() && *found == ceiling) return false;
    logDebug(QStringLiteral("[limits] measured an output ceiling"),
             {IntLogField(QStringLiteral("ceiling"), ceiling), IdLogField(QStringLiteral("key"), key)});
    limits_.insert(key, ceiling);
    return true;
}

QCoro::Task<bool> OutputLimitsNotifier::recordMeasured(QString key, int ceiling) {
    std::shared_ptr<OutputLimitsNotifier> self = shared_from_this();
    if (!table_.recordMeasured(key, ceiling)) co_return false;
    // A key removed and then measured again before the load must leave the removal list, or the
    // load would delete the new value.
    removedBeforeLoad_.remove(key);
    setState(table_.snapshot());
    auto saving = save();
    co_await std::move(saving);
    co_return true;
}

QCoro::Task<bool> OutputLimitsNotifier::remove(QString key) {
    std::shared_ptr<OutputLimitsNotifier> self = shared_from_this();
    // Before the load the stored table may hold a key that this table does not know yet, so the
    // removal is remembered and also saved when nothing was found here.
    if (!loaded_) removedBeforeLoad_.insert(key);
    if (!table_.remove(key) && loaded_) co_return false;
    setState(table_.snapshot());
    auto saving = save();
    co_await std::move(saving);
    co_return true;
}

QCoro::Task<> OutputLimitsNotifier::save() {
    std::weak_ptr<OutputLimitsNotifier> weak = weak_from_this();
    auto updating = settings_.update([weak](SettingsMap& settings) {
        const auto self = weak.lock();
        if (!self) return;
        // Takes the published state, so callers must call setState before they save.
        OutputLimitMap limits = self->state();
        if (!self->loaded_) {
            // Before the load the table holds only this run's changes: the stored rest stays.
            limits = overlaid(storedOutputLimits(settings), limits);
            // Removals come after the overlay, which would otherwise bring the keys back. Stored
            // {a:4096, b:8192}, a new c:2048 and a removed b are written as {a:4096, c:2048}.
            for (const QString& removed : self->removedBeforeLoad_) limits.remove(removed);
        }
        OrderedJson table = OrderedJson::object();
        for (auto it = limits.begin(); it != limits.end(); ++it) table[toUtf8(it.key())] = *it;
        settings[kOutputLimitsKey] = std::move(table);
    });
    co_await std::move(updating);
}

QCoro::Task<> OutputLimitsNotifier::load() {
    std::shared_ptr<OutputLimitsNotifier> self = shared_from_this();
    auto reading = settings_.read();
    const SettingsMap settings = co_await std::move(reading);
    OutputLimitMap limits = overlaid(storedOutputLimits(settings), table_.snapshot());
    for (const QString& removed : removedBeforeLoad_) limits.remove(removed);
    // The merged table now reflects these removals, so later saves no longer need the list.
    removedBeforeLoad_.clear();
    table_.replaceAll(limits);
    loaded_ = true;
    setState(std::move(limits));
}

const Provider<OutputLimitsNotifier> outputLimitsProvider(QStringLiteral("outputLimitsProvider"), [](ProviderRef&) {
    auto notifier = std::make_shared<OutputLimitsNotifier>();
    detach(notifier->load());
    return notifier;
});

std::optional<int> ceilingFromRefusal(const OrderedJson& body) {
    if (!body.is_object()) return std::nullopt;
    const auto error = body.find("error");
    if (error == body.end() || !error->is_object()) return std::nullopt;
    const auto messageAt = error->find("message");
    if (messageAt == error->end() || !messageAt->is_string()) return std::nullopt;
    QString message = fromUtf8(messageAt->get<std::string>()).toLower();
    if (!message.contains(QLatin1String("max_tokens")) && !message.contains(QLatin1String("max_completion_tokens")))
        return std::nullopt;
    // Thousands separators would split a number: "16,384" has to read as 16384.
    message.remove(QLatin1Char(','));
    auto inRange = [](qint64 n) { return n >= kMinOutputCeiling && n <= kMaxOutputCeiling; };
    // The number the provider names as its maximum, when it says so.
    static const QRegularExpression named(QStringLiteral("(?:at most|maximum)[^0-9]{0,30}?(\\d+)"));
    // "max_tokens is too large: 32000. this model supports at most 16,384" gives 16384 here. A
    // number outside the range, or too long for 64 bits and so read as 0, is passed over.
    for (auto it = named.globalMatch(message); it.hasNext();) {
        const qint64 value = it.next().captured(1).toLongLong();
        if (inRange(value)) return int(value);
    }
    // Otherwise the largest standalone number after the requested one; digits inside a model name
    // ("gpt-4o-2024-08-06") are no number of tokens.
    static const QRegularExpression standalone(QStringLiteral("(?<![\\w-])\\d+(?![\\w-])"));
    std::optional<int> best;
    bool first = true;
    // The first number is taken for the requested one and skipped, whatever its size. "max_tokens:
    // 100000 > 8192" therefore gives 8192, and a message with a single number gives none.
    for (auto it = standalone.globalMatch(message); it.hasNext();) {
        const qint64 value = it.next().captured(0).toLongLong();
        if (std::exchange(first, false) || !inRange(value)) continue;
        if (!best || value > *best) best = int(value);
    }
    return best;
}

}  // namespace tarnwell
