#include "app/settings/optional_preference.h"

#include "app/core/channel.h"
#include "bridge/channel_names.h"

#include <QVariantMap>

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

QCoro::Task<> rememberPreference(QString key, QString value) {
    try {
        const Channel preferences(QString::fromLatin1(bridge::channels::kPreferences));
        const QVariantMap arguments{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}};
        auto writing = preferences.invoke(QStringLiteral("set"), arguments);
        co_await std::move(writing);
    } catch (...) {
        // No preferences store answers: the copy is only a convenience.
    }
}

}  // namespace tarnwell
