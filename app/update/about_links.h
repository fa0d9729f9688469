#pragma once
// What the About tab links to: the other platforms, the maker's website and download page, and the
// feedback mail; addresses are opened by the platform's URL launcher.

#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tarnwell {

enum class AppPlatform { windows, macOS, linux, android };

QString label(AppPlatform platform);
// Fixed when the program is built.
AppPlatform runningPlatform();
QList<AppPlatform> otherPlatforms(AppPlatform running);
// "Also on Windows, macOS and Android".
QString otherPlatformsLabel(AppPlatform running);

inline constexpr char kWebsiteUrl[] = "https://tarnwell.app/";
inline constexpr char kLicensePageUrl[] = "https://tarnwell.app/license";
inline constexpr char kFeedbackAddress[] = "feedback@tarnwell.app";

// The website with from=app-<channel> and the fragment "download".
QUrl downloadPageUri(const QString& channel);
bool hasDownloadPageLink(const QString& channel);

// "Tarnwell feedback (v<version>)", or "Tarnwell feedback" without a version.
QString feedbackSubject(const std::optional<QString>& displayVersion);
// mailto with the subject encoded as a URI component (blanks as %20).
QString feedbackMailto(const QString& subject);

// Asks the platform to open the address; false when nothing was opened.
QCoro::Task<bool> launchUrl(QString url);
// launchUrl for a caller that does not wait; a failing platform call reaches the uncaught-error handler.
QCoro::Task<> launchExternally(QString url);

}  // namespace tarnwell
