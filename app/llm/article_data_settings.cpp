/*
 * Keeps the article data settings in memory and in step with the settings store. Loading fills the
 * state from the store, and each setter changes the state at once and then stores its one key.
 * Because a read may overlap writes, a growing write counter stamps each written key, and a load
 * skips keys stamped after it began. The provider creates the notifier, starts the load and
 * disposes of it.
 */
#include "app/llm/article_data_settings.h"

#include "app/core/async.h"

namespace tarnwell {

// Returns the stored value only if it is present, has the expected type and was not written since
// the load began. For example, a load that started at counter 3 ignores a key stamped 4. With no
// value returned, the caller keeps what the state holds.
std::optional<OrderedJson> ArticleDataSettingsNotifier::readIfUnchanged(const SettingsMap& stored, const char* key,
                                                                        ValueType type, int loadWriteCounter) const {
    if (writeStamps_.value(QString::fromLatin1(key), 0) > loadWriteCounter) return std::nullopt;
    if (!stored.is_object()) return std::nullopt;
    const auto found = stored.find(key);
    if (found == stored.end()) return std::nullopt;
    const bool fits = type == ValueType::boolean ? found->is_boolean() : found->is_number_integer();
    return fits ? std::optional(*found) : std::nullopt;
}

QCoro::Task<> ArticleDataSettingsNotifier::load() {
    // Keeps the notifier alive while the coroutine is suspended, even if its other owners let go.
    std::shared_ptr<ArticleDataSettingsNotifier> self = shared_from_this();
    const int generation = ++loadGeneration_;
    const int writeCounter = writeCounter_;
    auto reading = settings_.read();
    const SettingsMap stored = co_await std::move(reading);
    // A newer load or a disposal during the read makes this result obsolete.
    if (disposed_ || generation != loadGeneration_) co_return;
    // Taken after the wait, so changes made during the read are the starting point and are not
    // overwritten.
    ArticleDataSettings next = state();
    if (auto value = readIfUnchanged(stored, kArticleDataEnabledKey, ValueType::boolean, writeCounter))
        next.enabled = value->get<bool>();
    if (auto value = readIfUnchanged(stored, kArticleDataEverUsedKey, ValueType::boolean, writeCounter))
        next.everUsed = value->get<bool>();
    if (auto value = readIfUnchanged(stored, kArticleDataCapKey, ValueType::integer, writeCounter))
        next.capBytes = value->get<qint64>();
    setState(next);
}

QCoro::Task<> ArticleDataSettingsNotifier::write(const char* key, ArticleDataSettings next, OrderedJson value) {
    std::shared_ptr<ArticleDataSettingsNotifier> self = shared_from_this();
    // Stamped before the store is updated, so a load already under way sees the key as changed and
    // leaves the new value in place.
    writeStamps_.insert(QString::fromLatin1(key), ++writeCounter_);
    setState(std::move(next));
    // Changes this one key inside the stored map, leaving the other settings as they are.
    auto updating = settings_.update([key, value](SettingsMap& settings) { settings[key] = value; });
    co_await std::move(updating);
}

QCoro::Task<> ArticleDataSettingsNotifier::setEnabled(bool enabled) {
    ArticleDataSettings next = state();
    next.enabled = enabled;
    co_await write(kArticleDataEnabledKey, next, enabled);
}

QCoro::Task<> ArticleDataSettingsNotifier::markEverUsed() {
    ArticleDataSettings next = state();
    next.everUsed = true;
    co_await write(kArticleDataEverUsedKey, next, true);
}

QCoro::Task<> ArticleDataSettingsNotifier::setCapBytes(qint64 capBytes) {
    ArticleDataSettings next = state();
    next.capBytes = capBytes;
    co_await write(kArticleDataCapKey, next, capBytes);
}

const Provider<ArticleDataSettingsNotifier> articleDataSettingsProvider(
    QStringLiteral("articleDataSettingsProvider"), [](ProviderRef& ref) {
        auto notifier = std::make_shared<ArticleDataSettingsNotifier>();
        // A strong pointer in the dispose callback would let the callback itself keep the notifier
        // alive.
        std::weak_ptr<ArticleDataSettingsNotifier> weak = notifier;
        ref.onDispose([weak] {
            if (const auto held = weak.lock()) held->dispose();
        });
        // The provider does not wait for the read; the notifier is handed out and the stored
        // values arrive later through setState.
        detach(notifier->load());
        return notifier;
    });

}  // namespace tarnwell
