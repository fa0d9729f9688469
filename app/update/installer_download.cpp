/*
 * Downloads the installer offered by an update check, verifies it and starts it.
 * downloadAndOpenInstaller drives the whole path: install source, missing fields, file name,
 * address and signature are all checked before anything is written to disk, then fetchInto streams
 * the body into a new temporary folder. The finished file is read back and hashed against the
 * signed digest, and goes to openInstaller only on a match. Refusals come back as an UpdateOutcome
 * with a message for the user; fetchInto also throws HttpFailure, which transferFailure turns into
 * such an outcome.
 */
#include "app/update/installer_download.h"

#include "app/core/cancel_token.h"
#include "app/core/crypto.h"
#include "app/logging/logger.h"
#include "app/update/update_settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace tarnwell {

namespace {

const QString kFailedPrefix = QStringLiteral("Update download failed: ");

UpdateOutcome failure(const QString& message) { return UpdateOutcome{false, message}; }

QString installedElsewhereMessage(const InstallSource& source) {
    const QString from = QStringLiteral("This copy was installed from ") + source.displayName();
    if (!source.updateCommand) return from + QStringLiteral(", which manages updates for it.");
    return from + QStringLiteral(". Update it with: ") + *source.updateCommand;
}

// The total for the progress: the content length unless the body is compressed.
qint64 announcedTotal(const HttpResponse& response) {
    // Content-Length counts the encoded bytes, so for these encodings it does not give the size
    // after decoding and the total counts as unknown.
    const QString encoding = response.header("Content-Encoding").value_or(QString()).trimmed().toLower();
    if (encoding == u"gzip" || encoding == u"deflate" || encoding == u"compress") return -1;
    bool ok = false;
    // A missing header becomes empty text, which toLongLong rejects, so missing, malformed and
    // negative lengths all give -1.
    const qint64 length = response.header("Content-Length").value_or(QString()).trimmed().toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

// A failed removal is only logged, so the caller's own outcome still reaches the user.
void removeFolder(const QString& path, const QString& warning) {
    if (QDir(path).removeRecursively()) return;
    logWarn(warning, {TextLogField(QStringLiteral("err"), QStringLiteral("could not remove the folder"))});
}

// Carries a failure already worded for the user; an empty one means that the whole body was
// written.
struct Transfer {
    std::optional<UpdateOutcome> failure;
};

// Writes the body chunk by chunk. Disk problems are returned in the Transfer while network
// problems are thrown, so the caller has to handle both. url and path are taken by value because
// the coroutine still needs them after it has been suspended; checker and cancel must outlive it.
QCoro::Task<Transfer> fetchInto(UpdateChecker& checker, QString url, QString path, const CancelToken* cancel,
                                InstallerDownloadProgress progress) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        co_return Transfer{failure(kFailedPrefix + QStringLiteral("the installer could not be saved."))};
    auto open = checker.http().openStream("GET", url, std::nullopt,
                                          HttpRequestOptions{cancel, std::chrono::milliseconds(kInstallerReceiveTimeout)});
    std::unique_ptr<HttpBodyStream> stream = co_await std::move(open);
    const HttpResponse& head = stream->response();
    // Tested before any of the body is written, so an error page is not saved as the installer.
    if (head.statusCode >= 400)
        throw HttpFailure(HttpFailureKind::badResponse,
                          QStringLiteral("the server answered %1").arg(head.statusCode), head);
    const qint64 total = announcedTotal(head);
    qint64 received = 0;
    for (;;) {
        // The timeout is given anew for each chunk, not for the whole transfer, so a slow download
        // may take far longer than 30 seconds in total.
        HttpBodyStream::Chunk chunk = co_await stream->next(kInstallerReceiveTimeout);
        if (chunk.status == HttpBodyStream::Status::end) break;
        if (chunk.status == HttpBodyStream::Status::timedOut)
            throw HttpFailure(HttpFailureKind::receiveTimeout, QStringLiteral("no data arrived"));
        // A write that takes fewer bytes than the chunk holds, as on a full disk, is reported as a
        // save failure and not as a network error.
        if (file.write(chunk.bytes) != chunk.bytes.size())
            co_return Transfer{failure(kFailedPrefix + QStringLiteral("the installer could not be saved."))};
        received += chunk.bytes.size();
        if (progress) progress(received, total);
    }
    // Leaving the coroutine destroys file, which flushes and closes it before the caller resumes
    // and reads it back.
    co_return Transfer{};
}

UpdateOutcome transferFailure(const HttpFailure& error) {
    switch (error.kind()) {
        case HttpFailureKind::cancel:
            logDebug(QStringLiteral("[update] download cancelled by user"));
            return failure(QStringLiteral("Update download cancelled."));
        case HttpFailureKind::receiveTimeout:
        case HttpFailureKind::connectionTimeout:
            return failure(kFailedPrefix +
                           QStringLiteral("the download timed out (the update server may be unreachable)") +
                           QLatin1Char('.'));
        default: {
            // An error without text falls back to the name of its kind. The text "the server
            // answered 404" becomes "Update download failed: the server answered 404."
            const QString message = error.message().isEmpty() ? name(error.kind()) : error.message();
            return failure(kFailedPrefix + message + QLatin1Char('.'));
        }
    }
}

}  // namespace

// Makes the same isDirectDownload test that downloadAndOpenInstaller starts with.
QCoro::Task<bool> canSelfUpdate(UpdateChecker& checker) {
    co_return (co_await checker.options().installSource()).isDirectDownload();
}

std::optional<QString> installerFileName(const QString& assetName, const QStringList& expected) {
    const QString name = assetName.trimmed();
    // Without a separator both searches give -1, so mid(0) keeps the whole name. Both kinds of
    // slash count on every platform: "a\b.exe" gives "b.exe", which differs from the name and is
    // refused.
    const QString base = name.mid(std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
    // A name with any folder part is refused, not shortened: "../x" names another file than "x".
    if (base != name || !expected.contains(base)) return std::nullopt;
    return base;
}

// The signed message is the digest's hex text, not the raw bytes it stands for. Trimming and
// lowering it first makes "AB12" and "ab12" the same message.
bool verifyDigestSignature(const QString& publicKeyBase64, const QString& sha256Hex, const QString& signatureBase64) {
    // Without the abort flag Qt skips characters outside the Base64 alphabet, so a damaged key
    // would decode to other bytes and not be refused here.
    const auto key = QByteArray::fromBase64Encoding(publicKeyBase64.trimmed().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    const auto signature = QByteArray::fromBase64Encoding(signatureBase64.trimmed().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
    if (!key || !signature) return false;
    return crypto::ed25519Verify(*key, sha256Hex.trimmed().toLower().toLatin1(), *signature);
}

QCoro::Task<UpdateOutcome> downloadAndOpenInstaller(UpdateChecker& checker, UpdateCheckResult result,
                                                    const CancelToken* cancel, InstallerDownloadProgress progress) {
    const InstallSource source = co_await checker.options().installSource();
    if (!source.isDirectDownload()) co_return failure(installedElsewhereMessage(source));

    const QString url = result.assetUrl.value_or(QString()).trimmed();
    const QString name = result.assetName.value_or(QString()).trimmed();
    if (url.isEmpty() || name.isEmpty())
        co_return failure(QStringLiteral("No installer is available for this platform in the latest release."));
    const QString digest = result.sha256.value_or(QString()).trimmed();
    const QString signature = result.signature.value_or(QString()).trimmed();
    // Both are needed: the signature vouches for the digest, and the digest for the downloaded
    // bytes.
    if (digest.isEmpty() || signature.isEmpty())
        co_return failure(QStringLiteral("The installer cannot be verified: the update feed gives no signed checksum "
                                         "for it."));
    const auto fileName = installerFileName(name, checker.options().installerNames);
    if (!fileName) co_return failure(QStringLiteral("The update feed names an installer this copy does not expect."));
    if (!isTrustedTransport(QUrl(url)))
        co_return failure(QStringLiteral("The installer's address is not a secure (https) address."));
    const SettingsMap settings = co_await readSettings();
    // A key in the settings takes precedence over the built-in one, and a blank setting counts as
    // unset.
    QString publicKey = updateSettingText(settings, update_keys::kPublicKey).value_or(QString()).trimmed();
    if (publicKey.isEmpty()) publicKey = checker.options().builtInPublicKey;
    // Checked ahead of the transfer, so a digest with a bad signature costs no download.
    if (!verifyDigestSignature(publicKey, digest, signature))
        co_return failure(QStringLiteral("The installer's checksum is not signed by the maker's release key."));

    QTemporaryDir folder(QDir(QDir::tempPath()).filePath(QString::fromLatin1(kUpdateTempPrefix) + QStringLiteral("XXXXXX")));
    if (!folder.isValid()) co_return failure(kFailedPrefix + QStringLiteral("no temporary folder could be created."));
    // The installer runs detached and needs its file after this coroutine and the program have
    // ended, so the folder must not vanish with this object. In exchange, each failure return
    // below removes it explicitly.
    folder.setAutoRemove(false);
    const QString path = QDir(folder.path()).filePath(*fileName);

    std::optional<UpdateOutcome> transferFailed;
    try {
        auto fetch = fetchInto(checker, url, path, cancel, std::move(progress));
        const Transfer transfer = co_await std::move(fetch);
        transferFailed = transfer.failure;
    } catch (const HttpFailure& error) {
        transferFailed = transferFailure(error);
    }
    if (transferFailed) {
        removeFolder(folder.path(), QStringLiteral("[update] a partial download was not cleaned up"));
        co_return *transferFailed;
    }

    // Hashes what is on the disk, not the chunks as they arrived, so a write lost on the way also
    // shows up as a mismatch.
    QFile file(path);
    const bool read = file.open(QIODevice::ReadOnly);
    const QByteArray actual = read ? crypto::sha256(file.readAll()).toHex() : QByteArray();
    file.close();
    if (!read || QString::fromLatin1(actual) != digest.toLower()) {
        removeFolder(folder.path(), QStringLiteral("[update] a rejected installer was not cleaned up"));
        co_return failure(read ? QStringLiteral("Downloaded installer failed integrity verification (SHA-256 mismatch).")
                               : kFailedPrefix + QStringLiteral("the installer could not be read."));
    }
    auto open = openInstaller(checker, path);
    // With the default launcher a successful start ends the process inside this call, so the lines
    // below run after a failed start or with a launcher whose exitProgram returns.
    const UpdateOutcome opened = co_await std::move(open);
    if (!opened.success) removeFolder(folder.path(), QStringLiteral("[update] a rejected installer was not cleaned up"));
    co_return opened;
}

QCoro::Task<UpdateOutcome> openInstaller(UpdateChecker& checker, QString installerPath) {
    if (!checker.options().launcher.start(installerPath))
        co_return failure(QStringLiteral("The installer could not be started."));
    co_await checker.options().launcher.exitProgram();
    co_return UpdateOutcome{true, {}};
}

}  // namespace tarnwell
