/*
 * Filters link targets by scheme before they reach the desktop. The trimmed text that was checked
 * is also the text that is opened; a relative target has an empty scheme and is refused.
 */
#include "app/ui/safe_links.h"

#include <QDesktopServices>
#include <QUrl>

namespace tarnwell {

bool isOpenableLinkScheme(const QString& scheme) {
    const QString lower = scheme.toLower();
    return lower == u"http" || lower == u"https" || lower == u"mailto";
}

std::optional<QString> safeLinkTarget(const QString& target) {
    const QString trimmed = target.trimmed();
    const QUrl url(trimmed);
    if (trimmed.isEmpty() || !url.isValid() || !isOpenableLinkScheme(url.scheme())) return std::nullopt;
    return trimmed;
}

bool openLinkExternally(const QString& target) {
    const std::optional<QString> safe = safeLinkTarget(target);
    return safe && QDesktopServices::openUrl(QUrl(*safe));
}

}  // namespace tarnwell
