/*
 * Starts with the default sort and replaces it once the settings have been read, so listeners may
 * first see lastOpened and then the stored order.
 */
#include "app/library/map_sort_notifier.h"

#include "app/core/async.h"
#include "app/settings/settings_store.h"

#include <QPointer>

namespace tarnwell {

QCoro::Task<> MapSortNotifier::load() {
    QPointer<MapSortNotifier> self(this);
    auto read = readSettings();
    const SettingsMap settings = co_await std::move(read);
    // The notifier can be destroyed while the read is pending; setState would then run on a dead
    // object.
    if (!self) co_return;
    const auto found = settings.find(kLibraryMapSortKey);
    if (found == settings.end() || !found->is_string()) co_return;
    if (const auto sort = fromName<MapSort>(std::string_view(found->get_ref<const std::string&>())))
        setState(*sort);
}

QCoro::Task<> MapSortNotifier::set(MapSort sort) {
    setState(sort);
    const std::string stored = name(sort).toStdString();
    try {
        auto write = updateSettings([stored](SettingsMap& map) { map[kLibraryMapSortKey] = stored; });
        // Nothing of the notifier is used after this wait, so no QPointer is needed as in load().
        co_await std::move(write);
    } catch (...) {
        // Ignored: the choice still holds for this run.
    }
}

const Provider<MapSortNotifier> mapSortProvider(QStringLiteral("mapSortProvider"), [](ProviderRef&) {
    auto notifier = std::make_shared<MapSortNotifier>();
    detach(notifier->load());
    return notifier;
});

}  // namespace tarnwell
