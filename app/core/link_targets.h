#pragma once
// Which link targets the app opens: text from models and share files holds links of every kind, and
// only web and mail addresses are handed to another application.

#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <optional>

namespace tarnwell {

// http, https and mailto; the scheme in any case.
bool isOpenableLinkScheme(const QString& scheme);
// The trimmed target when it parses as a URI with an openable scheme; none otherwise.
std::optional<QString> safeLinkTarget(const QString& target);

// How links reach the platform: whether anything can open the address, and opening it (false or a
// thrown error when that failed). Tests put their own in place.
struct UrlOpener {
    std::function<bool(const QUrl&)> canOpen;
    std::function<bool(const QUrl&)> open;
};

// What became of a link handed to an opener.
struct LinkOpening {
    enum class Outcome { opened, refused, nothingCanOpen, failed };
    Outcome outcome = Outcome::refused;
    // Why it failed.
    std::exception_ptr error;
};
// Refuses what safeLinkTarget refuses; asks the opener first whether it can, then opens.
LinkOpening openLinkWith(const QString& link, const UrlOpener& opener);

}  // namespace tarnwell
