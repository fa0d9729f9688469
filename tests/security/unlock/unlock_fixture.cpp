/*
 * Builds the surroundings in which the unlock code runs under test: a temporary data folder, fake
 * services over it, and channel handlers that answer from plain members of the fixture. The
 * handlers look those members up at each call, so a test can change preferences, keychain or
 * dialog answers after SetUp and the next call sees it. The remaining helpers make a notifier, let
 * it reach its decision, and write a key header that the notifier can find in the folder.
 */
#include "tests/security/unlock/unlock_fixture.h"

#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "bridge/channel_names.h"
#include "tests/support/run_task.h"

namespace tarnwell::test {

using bridge::MethodResult;

void UnlockFixture::SetUp() {
    ASSERT_TRUE(dir.isValid());
    services = std::make_shared<FakeUnlockServices>(dir.path());
    // Notifiers take their services from activeServices, so a test that wants others must replace
    // it before calling makeNotifier() or decide().
    activeServices = services;
    auto& registry = channels.registry();
    registry.setMethodHandler(QString::fromLatin1(bridge::channels::kPreferences),
                              [this](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
                                  // Only "set" sends a map with key and value; "get" and "remove"
                                  // send the bare key as a string. For those two this map is
                                  // simply empty and args is read directly.
                                  const QVariantMap map = args.toMap();
                                  if (method == QLatin1String("get")) return reply(MethodResult::success(preferences.value(args.toString())));
                                  if (method == QLatin1String("set")) {
                                      preferences.insert(map.value(QStringLiteral("key")).toString(), map.value(QStringLiteral("value")));
                                      return reply(MethodResult::success());
                                  }
                                  if (method == QLatin1String("remove")) {
                                      preferences.remove(args.toString());
                                      return reply(MethodResult::success());
                                  }
                                  reply(MethodResult::notImplemented());
                              });
    registry.setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                              [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                  // The method name is ignored: whichever directory is asked for,
                                  // the answer is the temporary folder, which keeps the code under
                                  // test away from the user's real ones.
                                  reply(MethodResult::success(dir.path()));
                              });
    registry.setMethodHandler(QString::fromLatin1(bridge::channels::kKeychain),
                              [this](const QString& method, const QVariant& args, bridge::ResultCallback reply) {
                                  // This comes before the method is looked at, so with the flag
                                  // set reads, writes, deletes and lookups all fail alike, as an
                                  // error and not as a missing entry.
                                  if (keychainUnavailable)
                                      return reply(MethodResult::error(QStringLiteral("unavailable"), QStringLiteral("no service")));
                                  const QVariantMap map = args.toMap();
                                  const QString key = map.value(QStringLiteral("key")).toString();
                                  // A missing key is answered with success and a null value, which
                                  // keeps it apart from a stored empty string and from the error
                                  // of an unavailable keychain.
                                  if (method == QLatin1String("read"))
                                      return reply(MethodResult::success(keychain.contains(key) ? QVariant(keychain.value(key)) : QVariant()));
                                  if (method == QLatin1String("write")) {
                                      keychain.insert(key, map.value(QStringLiteral("value")).toString());
                                      return reply(MethodResult::success());
                                  }
                                  if (method == QLatin1String("delete")) {
                                      keychain.remove(key);
                                      return reply(MethodResult::success());
                                  }
                                  if (method == QLatin1String("containsKey")) return reply(MethodResult::success(keychain.contains(key)));
                                  reply(MethodResult::notImplemented());
                              });
    registry.setMethodHandler(QString::fromLatin1(bridge::channels::kFileDialogs),
                              [this](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                                  // Each call uses up one answer, whichever dialog it opens, so
                                  // the answers must be queued in the order the dialogs appear. An
                                  // exhausted list acts like a cancelled dialog: success with no
                                  // value.
                                  const QString answer = dialogAnswers.isEmpty() ? QString() : dialogAnswers.takeFirst();
                                  if (answer.isEmpty()) return reply(MethodResult::success());
                                  // "openFile" replies with a list even for a single path; the
                                  // other dialog methods reply with the path itself.
                                  if (method == QLatin1String("openFile")) return reply(MethodResult::success(QStringList{answer}));
                                  reply(MethodResult::success(answer));
                              });
}

std::shared_ptr<UnlockStateNotifier> UnlockFixture::makeNotifier() {
    return std::make_shared<UnlockStateNotifier>(activeServices, dataDirNotifier, timeLimit.limit());
}

std::shared_ptr<UnlockStateNotifier> UnlockFixture::decide() {
    auto notifier = makeNotifier();
    runTask(notifier->decideWithTimeout());
    return notifier;
}

std::shared_ptr<MasterKey> UnlockFixture::writeHeader(const QString& passphrase, std::optional<QByteArray> keyFile) {
    // Key and header are made together and belong together: a second call, even with the same
    // passphrase, overwrites the header file. The key is only returned, not put into the session
    // slot, so a test that needs an unlocked session must do that itself.
    auto [key, header] = runTask(createKeyHeader(passphrase, std::move(keyFile)));
    writeKeyHeaderAt(QDir(dir.path()).filePath(QString::fromLatin1(kKeyHeaderFileName)), header);
    return key;
}

}  // namespace tarnwell::test
