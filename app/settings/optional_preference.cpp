#include "app/settings/optional_preference.h"

#include "app/core/channel.h"
#include "bridge/channel_names.h"

namespace tarnwell {

QCoro::Task<QString> optionalPreference(QString key) {
    QString text;
    try {
        const Channel preferences(QString::fromLatin1(bridge::channels::kPreferences));
        auto reading = preferences.invoke(QStringLiteral("get"), key);
        text = (co_await std::move(reading)).toString();
    } catch (...) {
        // No preferences store answers: the caller's default holds.
    }
    co_return text;
}

}  // namespace tarnwell
