/*
 * Wires a real UpdateChecker to test doubles, so a test scripts the world and reads back what
 * happened. The JSON given to serveManifest is what the local feed route answers, and SigningKey
 * supplies both the public key the checker trusts and the signatures a test puts in that JSON. The
 * option callbacks read the fixture's public members when called, so runningVersion, channel and
 * startSucceeds may change after construction. Launch attempts end up in started and exits, and
 * nothing is really run or ended.
 */
#pragma once
// A checker for a copy running 1.5.0 from the direct download, reading a feed on a local server and
// settings in an unlocked temporary data directory, with a hand-set clock and a recording launcher.

#include "app/update/update_checker.h"
#include "tests/library/library_test_support.h"
#include "tests/support/local_http_server.h"
#include "tests/support/manual_clock.h"

#include <QStringList>

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace tarnwell::test {

inline constexpr char kInstallerName[] = "tarnwell-linux-x86_64.AppImage";

// A fresh Ed25519 key pair standing in for the release signing key.
class SigningKey {
public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
    QByteArray publicKey() const {
        // An Ed25519 public key is 32 raw bytes. length goes in as the room available and comes
        // back as the bytes written.
        QByteArray raw(32, '\0');
        size_t length = size_t(raw.size());
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
        return raw;
    }
    // Base64 of the signature of the message.
    QByteArray sign(const QByteArray& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        QByteArray signature(64, '\0');
        size_t length = size_t(signature.size());
        // The digest argument stays null because Ed25519 does its own hashing. It also signs only
        // in one shot, hence EVP_DigestSign with the whole message and no update calls.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()));
        return signature.toBase64();
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

class UpdateFixture {
public:
    UpdateFixture() {
        server.server().Get("/feed/latest.json", [this](const httplib::Request&, httplib::Response& response) {
            // The handler runs on a server thread while the test thread may be replacing the
            // manifest, so both sides take mutex_.
            std::lock_guard lock(mutex_);
            response.set_content(manifest_, "application/json");
        });
        server.start();
        UpdateCheckerOptions options;
        options.builtInFeedUrl = feedUrl();
        options.builtInPublicKey = QString::fromLatin1(signingKey.publicKey().toBase64());
        // A copy: the task moves from what it returns.
        options.runningVersion = [this]() -> QCoro::Task<QString> { co_return QString(runningVersion); };
        options.installSource = [this]() -> QCoro::Task<InstallSource> { co_return InstallSource::forChannel(channel); };
        options.installerNames = {QString::fromLatin1(kInstallerName)};
        options.clock = clock;
        options.launcher.start = [this](const QString& path) {
            started.append(path);
            return startSucceeds;
        };
        options.launcher.exitProgram = [this]() -> QCoro::Task<> {
            ++exits;
            co_return;
        };
        checker = std::make_unique<UpdateChecker>(std::move(options));
    }

    QString feedUrl() const { return server.baseUrl() + QStringLiteral("/feed/"); }
    void serveManifest(std::string json) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(json);
    }
    qsizetype manifestRequests() const {
        qsizetype count = 0;
        // Each comparison adds 0 or 1, so installer downloads from the same server are not
        // counted.
        for (const auto& request : server.requests()) count += request.path == "/feed/latest.json";
        return count;
    }

    SigningKey signingKey;
    UnlockedDataDirectory data;
    LocalHttpServer server;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    QString runningVersion = QStringLiteral("1.5.0");
    QString channel = QStringLiteral("cdn");
    QStringList started;
    bool startSucceeds = true;
    int exits = 0;
    // Declared after the server, clock and data directory, so it is destroyed before them.
    std::unique_ptr<UpdateChecker> checker;

private:
    std::mutex mutex_;
    std::string manifest_ = "{}";
};

}  // namespace tarnwell::test
