/*
 * Builds the texts and addresses for the program's outside links and opens them. Platform labels
 * start from the platform chosen at build time; link addresses are assembled with their parts
 * encoded. Opening goes through launchUrl(), which awaits the platform's URL launcher channel, and
 * launchExternally() wraps it for callers that ignore the answer.
 */
#include "app/update/about_links.h"

#include "app/core/channel.h"
#include "bridge/channel_names.h"

#include <QUrlQuery>

namespace tarnwell {

QString label(AppPlatform platform) {
    switch (platform) {
        case AppPlatform::windows: return QStringLiteral("Windows");
        case AppPlatform::macOS: return QStringLiteral("macOS");
        case AppPlatform::linux: return QStringLiteral("Linux");
        case AppPlatform::android: return QStringLiteral("Android");
    }
    // Reached only by a value outside the enumerators, which gets an empty label.
    return {};
}

AppPlatform runningPlatform() {
#if defined(Q_OS_MACOS)
    return AppPlatform::macOS;
#elif defined(Q_OS_WIN)
    return AppPlatform::windows;
#elif defined(Q_OS_ANDROID)
    return AppPlatform::android;
#else
    // Any system not matched above counts as Linux.
    return AppPlatform::linux;
#endif
}

QList<AppPlatform> otherPlatforms(AppPlatform running) {
    QList<AppPlatform> others;
    for (AppPlatform platform : {AppPlatform::windows, AppPlatform::macOS, AppPlatform::linux, AppPlatform::android})
        if (platform != running) others.append(platform);
    return others;
}

QString otherPlatformsLabel(AppPlatform running) {
    QStringList labels;
    for (AppPlatform platform : otherPlatforms(running)) labels.append(label(platform));
    // Split off so that " and " can precede it. Leaving out one of four platforms keeps three
    // labels, so the list is not empty here.
    const QString last = labels.takeLast();
    return QStringLiteral("Also on ") + (labels.isEmpty() ? last : labels.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last);
}

QUrl downloadPageUri(const QString& channel) {
    QUrl url(QString::fromLatin1(kWebsiteUrl));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("from"), QStringLiteral("app-") + channel);
    url.setQuery(query);
    url.setFragment(QStringLiteral("download"));
    return url;
}

// The comparison is exact and case-sensitive; every other channel, an empty one included, has the
// link.
bool hasDownloadPageLink(const QString& channel) { return channel != u"play"; }

QString feedbackSubject(const std::optional<QString>& displayVersion) {
    // A missing version and an empty one are treated alike, which avoids an empty "(v)".
    if (displayVersion && !displayVersion->isEmpty())
        return QStringLiteral("Tarnwell feedback (v") + *displayVersion + QLatin1Char(')');
    return QStringLiteral("Tarnwell feedback");
}

// Encoding turns "&" into %26, so a subject containing it cannot start another mailto field.
QString feedbackMailto(const QString& subject) {
    // As encodeURIComponent: only !'()* stay besides the unreserved characters.
    return QStringLiteral("mailto:") + QString::fromLatin1(kFeedbackAddress) + QStringLiteral("?subject=") +
           QString::fromLatin1(subject.toUtf8().toPercentEncoding("!'()*"));
}

QCoro::Task<bool> launchUrl(QString url) {
    // Kept in the coroutine's frame, so the channel lives until the awaited reply arrives; url is
    // taken by value for the same reason.
    const Channel launcher(QString::fromLatin1(bridge::channels::kUrlLauncher));
    auto launch = launcher.invoke(QStringLiteral("launch"), url);
    co_return (co_await std::move(launch)).toBool();
}

QCoro::Task<> launchExternally(QString url) {
    auto launch = launchUrl(url);
    // The result is dropped, but an exception from the launch still passes through this await.
    co_await std::move(launch);
}

}  // namespace tarnwell
