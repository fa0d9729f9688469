#pragma once
// Which link targets the app opens: text from models and share files holds links of every kind, and
// only web and mail addresses are handed to another application.

#include <QString>

#include <optional>

namespace tarnwell {

// http, https and mailto; the scheme in any case.
bool isOpenableLinkScheme(const QString& scheme);
// The trimmed target when it parses as a URI with an openable scheme; none otherwise.
std::optional<QString> safeLinkTarget(const QString& target);
// Opens the target in an external application when safeLinkTarget accepts it; false otherwise.
bool openLinkExternally(const QString& target);

}  // namespace tarnwell
