/*
 * Keeps three data-directory texts in the platform preferences store and mirrors one of them, the
 * override, as the notifier's state. Reads and writes all pass through one channel helper, and the
 * writes that may clear a value first choose between "set" and "remove". The provider starts the
 * load detached, so the stored override reaches the state only after the store has answered.
 */
#include "app/settings/data_dir_notifier.h"

#include "app/core/async.h"
#include "app/core/channel.h"
#include "app/storage/data_directory.h"
#include "bridge/channel_names.h"

#include <QPointer>
#include <QVariantMap>

namespace tarnwell {

namespace {

// Both parameters are taken by value because a coroutine keeps its own copies, which stay valid
// while it is suspended; a reference could dangle by then.
QCoro::Task<QVariant> callPreferences(QString method, QVariant arguments) {
    const Channel preferences(QString::fromLatin1(bridge::channels::kPreferences));
    auto call = preferences.invoke(method, arguments);
    co_return co_await std::move(call);
}

// A non-empty text is stored under the key; the empty text removes it.
QCoro::Task<> setOrRemovePreference(QString key, QString path) {
    // "remove" takes the bare key as its argument, while "set" takes a map with key and value, so
    // method and arguments have to change together.
    QVariant arguments = key;
    QString method = QStringLiteral("remove");
    if (!path.isEmpty()) {
        method = QStringLiteral("set");
        arguments = QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("value"), path}};
    }
    auto call = callPreferences(method, arguments);
    co_await std::move(call);
}

}  // namespace

QCoro::Task<> setDataDirPreference(QString path) {
    auto write = setOrRemovePreference(QString::fromLatin1(kDataDirPreferenceKey), std::move(path));
    co_await std::move(write);
}

QCoro::Task<> setHeldDataDirectory(QString path) {
    auto write = setOrRemovePreference(QString::fromLatin1(kHeldDataDirPreferenceKey), std::move(path));
    co_await std::move(write);
}

QCoro::Task<QString> heldDataDirectory() {
    auto call = callPreferences(QStringLiteral("get"), QString::fromLatin1(kHeldDataDirPreferenceKey));
    co_return (co_await std::move(call)).toString();
}

// Always sends "set", so an empty path is written as an empty text and the key is not removed.
QCoro::Task<> rememberPreviousDataDirectory(QString path) {
    auto call = callPreferences(
        QStringLiteral("set"),
        QVariantMap{{QStringLiteral("key"), QString::fromLatin1(kPreviousDataDirPreferenceKey)}, {QStringLiteral("value"), path}});
    co_await std::move(call);
}

QCoro::Task<QString> previousDataDirectory() {
    auto call = callPreferences(QStringLiteral("get"), QString::fromLatin1(kPreviousDataDirPreferenceKey));
    co_return (co_await std::move(call)).toString();
}

QCoro::Task<> DataDirNotifier::load() {
    // The notifier can be destroyed while the store is being asked. The guarded pointer then turns
    // null and the reply is dropped.
    QPointer<DataDirNotifier> self(this);
    auto call = callPreferences(QStringLiteral("get"), QString::fromLatin1(kDataDirPreferenceKey));
    const QVariant stored = co_await std::move(call);
    if (self) self->setState(stored.toString());
}

QCoro::Task<> DataDirNotifier::set(QString path) {
    // Has to come before the write, which moves the path away. If the write throws, the new state
    // stays.
    setState(path);
    auto write = setDataDirPreference(std::move(path));
    co_await std::move(write);
}

const Provider<DataDirNotifier> dataDirProvider(QStringLiteral("dataDirProvider"), [](ProviderRef&) {
    auto notifier = std::make_shared<DataDirNotifier>();
    detach(notifier->load());
    return notifier;
});

}  // namespace tarnwell
