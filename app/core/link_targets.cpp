/*
 * Screens a link by its scheme, then hands it to the caller's opener and reports each result as a
 * LinkOpening value.
 */
#include "app/core/link_targets.h"

#include <QUrl>

#include <stdexcept>

namespace tarnwell {

bool isOpenableLinkScheme(const QString& scheme) {
    const QString lower = scheme.toLower();
    return lower == u"http" || lower == u"https" || lower == u"mailto";
}

std::optional<QString> safeLinkTarget(const QString& target) {
    const QString trimmed = target.trimmed();
    const QUrl url(trimmed);
    // A target with no scheme, such as "example.com/a", parses as a relative URL and is refused
    // here.
    if (trimmed.isEmpty() || !url.isValid() || !isOpenableLinkScheme(url.scheme())) return std::nullopt;
    return trimmed;
}

LinkOpening openLinkWith(const QString& link, const UrlOpener& opener) {
    const std::optional<QString> safe = safeLinkTarget(link);
    if (!safe) return {LinkOpening::Outcome::refused, {}};
    const QUrl url(*safe);
    try {
        if (!opener.canOpen(url)) return {LinkOpening::Outcome::nothingCanOpen, {}};
        // Thrown so that a false return ends in the catch below, as a throw from either callback
        // does, and failed always carries an error.
        if (!opener.open(url)) throw std::runtime_error("the platform did not open the link");
        return {LinkOpening::Outcome::opened, {}};
    } catch (...) {
        return {LinkOpening::Outcome::failed, std::current_exception()};
    }
}

}  // namespace tarnwell
