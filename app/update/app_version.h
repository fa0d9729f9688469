#pragma once
// The program's version information, as the version channel tells it, and its display form.

#include <QString>

#include <qcoro/qcorotask.h>

namespace tarnwell {

struct AppVersionInfo {
    QString appName;
    QString packageName;
    QString version;
    QString buildNumber;
};

QCoro::Task<AppVersionInfo> readAppVersionInfo();

// "1.4.0" with build 12 -> "1.4.0+12"; "1.5.0-test.3" with build 7 -> "1.5.0+7 (test)".
QString displayVersion(const AppVersionInfo& info);

}  // namespace tarnwell
