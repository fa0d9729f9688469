/*
 * Passes links to the desktop through QDesktopServices, either directly from text or as the
 * callbacks of a UrlOpener.
 */
#include "app/gui/desktop_links.h"

#include <QDesktopServices>
#include <QUrl>

namespace tarnwell {

bool openLinkExternally(const QString& target) {
    const std::optional<QString> safe = safeLinkTarget(target);
    // Opens the string safeLinkTarget returned, not the raw target; false also when the desktop
    // fails to open it.
    return safe && QDesktopServices::openUrl(QUrl(*safe));
}

UrlOpener platformUrlOpener() {
    return {[](const QUrl&) { return true; }, [](const QUrl& url) { return QDesktopServices::openUrl(url); }};
}

}  // namespace tarnwell
