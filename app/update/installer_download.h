#pragma once
// The installer download: the file is fetched over https into a fresh temporary folder, its SHA-256
// compared with the feed's digest, and that digest's signature checked against the release key
// before the installer is opened and the program ends.

#include "app/update/update_checker.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

class CancelToken;

struct UpdateOutcome {
    bool success = false;
    QString message;
};

// received and total bytes; total is -1 when unknown.
using InstallerDownloadProgress = std::function<void(qint64 received, qint64 total)>;

inline constexpr char kUpdateTempPrefix[] = "tarnwell-update-";
inline constexpr auto kInstallerReceiveTimeout = std::chrono::seconds(30);

QCoro::Task<bool> canSelfUpdate(UpdateChecker& checker);
// The asset name reduced to its base name when that is one of the expected installer names.
std::optional<QString> installerFileName(const QString& assetName, const QStringList& expected);
// Whether signatureBase64 is the release key's Ed25519 signature of the lower-case hex digest.
bool verifyDigestSignature(const QString& publicKeyBase64, const QString& sha256Hex, const QString& signatureBase64);
QCoro::Task<UpdateOutcome> downloadAndOpenInstaller(UpdateChecker& checker, UpdateCheckResult result,
                                                    const CancelToken* cancel, InstallerDownloadProgress progress);
// Starts the installer and ends the program; gives a failure only when it could not be started.
QCoro::Task<UpdateOutcome> openInstaller(UpdateChecker& checker, QString installerPath);

}  // namespace tarnwell
