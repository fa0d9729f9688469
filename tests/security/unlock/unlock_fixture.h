#pragma once
// A data directory in a temporary folder, the native channels the unlock code calls (preferences,
// directories, keychain, file dialogs), and database-file services that follow the folder's files.

#include "app/core/errors.h"
#include "app/storage/data_directory.h"
#include "app/storage/master_key.h"
#include "app/security/unlock/unlock_services.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/settings/ai_settings_notifier.h"
#include "app/settings/data_dir_notifier.h"
#include "tests/support/fake_channels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <qcoro/qcorosignal.h>

#include <sqlite3.h>

// Waits on the event loop (never sleeps past the condition) for a condition, then asserts it.
#define WAIT_TRUE(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); })) << #condition
#define WAIT_EQ(actual, expected)                                        \
    do {                                                                 \
        (void)QTest::qWaitFor([&] { return (actual) == (expected); });   \
        ASSERT_EQ(actual, expected);                                     \
    } while (0)

namespace tarnwell::test {

inline const QByteArray kPlainDatabaseBytes = QByteArray("SQLite format 3", 15) + '\0' + QByteArray(100, 'p');

class MemoryCredentialStore final : public CredentialStore {
public:
    QCoro::Task<QMap<QString, QString>> selectProviderCredentialRows(QString providerId) override {
        co_return rows.value(providerId);
    }
    QCoro::Task<> write(QString providerId, QString credentialKey, QString value) override {
        if (!dropWrites) rows[providerId][credentialKey] = value;
        co_return;
    }
    QCoro::Task<> remove(QString providerId, QString credentialKey) override {
        rows[providerId].remove(credentialKey);
        co_return;
    }
    QMap<QString, QMap<QString, QString>> rows;
    bool dropWrites = false;
};

// Holds a probe until released, so a test decides when a slow disk answers.
class ProbeGate : public QObject {
    Q_OBJECT
public:
    bool closed = false;
    QCoro::Task<> pass() {
        while (closed) co_await qCoro(this, &ProbeGate::released);
    }
    void release() {
        closed = false;
        Q_EMIT released();
    }
Q_SIGNALS:
    void released();
};

// The files of the data directory stand for the database: tarnwell.db beginning with the SQLite
// magic is plaintext, any other content is encrypted.
class FakeUnlockServices final : public UnlockServices {
public:
    explicit FakeUnlockServices(QString directory) : directory_(std::move(directory)) {}

    QString databasePath() const { return QDir(directory_).filePath(QStringLiteral("tarnwell.db")); }
    QString headerPath() const { return QDir(directory_).filePath(QStringLiteral("crypto_header.json")); }
    QByteArray databaseBytes() const {
        QFile file(databasePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeDatabase(const QByteArray& bytes) const {
        QFile file(databasePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QCoro::Task<ProgramLockState> holdProgramLock() override {
        co_return programLock;
    }
    // The real look at the folder, over the fixture's preferences and directories.
    QCoro::Task<DataFolderCheck> checkDataFolder() override {
        auto checking = tarnwell::checkDataFolder();
        DataFolderCheck check = co_await std::move(checking);
        if (folderWritable) check.writable = *folderWritable;
        co_return check;
    }
    QCoro::Task<> makeDataFolder() override {
        calls << QStringLiteral("makeDataFolder");
        auto locating = dataDirectory();
        const QString folder = co_await std::move(locating);
        if (!QDir().mkpath(folder)) throw Error(QStringLiteral("cannot make ") + folder);
    }
    QCoro::Task<> recoverInterruptedRekey() override {
        calls << QStringLiteral("recover");
        if (failRecovery) throw Error(QStringLiteral("disk on fire"));
        co_return;
    }
    QCoro::Task<> removeLeftovers() override {
        calls << QStringLiteral("removeLeftovers");
        co_return;
    }
    QCoro::Task<bool> databaseIsPlaintext() override { co_return databaseBytes().startsWith(kPlainDatabaseBytes.left(16)); }
    QCoro::Task<bool> encryptedDatabaseExists() override {
        co_return QFile::exists(databasePath()) && !databaseBytes().startsWith(kPlainDatabaseBytes.left(16));
    }
    QCoro::Task<std::optional<qint64>> databaseFileSize() override {
        const QFileInfo file(databasePath());
        co_return file.exists() ? std::optional<qint64>(file.size()) : std::nullopt;
    }
    QCoro::Task<bool> sessionKeyOpensDatabase() override {
        co_await gate.pass();
        calls << QStringLiteral("opensProbe");
        if (!QFile::exists(databasePath())) co_return true;
        co_return keyOpensDatabase;
    }
    QCoro::Task<> migrateLegacySettingsFile() override {
        calls << QStringLiteral("migrateLegacySettings");
        co_return;
    }
    QCoro::Task<> encryptLegacyDatabase() override {
        calls << QStringLiteral("encrypt");
        headerExistedAtEncryption = QFile::exists(headerPath());
        if (folderGoesAtEncryption) QDir(QFileInfo(headerPath()).path()).removeRecursively();
        if (diskFullAtEncryption) throw SqliteException(SQLITE_FULL, QStringLiteral("database or disk is full"));
        if (!databaseBytes().startsWith(kPlainDatabaseBytes.left(16))) co_return;
        if (failEncryption) throw Error(QStringLiteral("export failed"));
        writeDatabase("encrypted under " + sessionMasterKey()->toHex().toLatin1());
    }
    QCoro::Task<std::optional<QString>> previousDataDirectoryWithDatabase() override { co_return previousWithDatabase; }
    QCoro::Task<> deleteDatabaseFiles() override {
        calls << QStringLiteral("deleteDatabaseFiles");
        QFile::remove(databasePath());
        co_return;
    }
    QString sqlCipherUnavailableMessage(const QString& message) override { return message; }
    void closeDatabase() override { calls << QStringLiteral("closeDatabase"); }
    void reopenAfterUnlock() override { calls << QStringLiteral("reopenAfterUnlock"); }
    std::shared_ptr<CredentialStore> credentialStore() override { return credentials; }

    QStringList calls;
    ProbeGate gate;
    bool keyOpensDatabase = true;
    bool failEncryption = false;
    // The data folder is taken away (its disk unplugged) between its making and the key header's write.
    bool folderGoesAtEncryption = false;
    // The disk fills up while the legacy database is encrypted.
    bool diskFullAtEncryption = false;
    bool failRecovery = false;
    ProgramLockState programLock = ProgramLockState::held;
    // What the kernel would say of the folder, whoever runs the test.
    std::optional<bool> folderWritable;
    std::optional<bool> headerExistedAtEncryption;
    std::optional<QString> previousWithDatabase;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();

private:
    QString directory_;
};

// A time limit that passes only when the test says so.
class ManualTimeLimit : public QObject {
    Q_OBJECT
public:
    UnlockStateNotifier::TimeLimit limit() {
        return [this]() -> QCoro::Task<> { co_await qCoro(this, &ManualTimeLimit::expired); };
    }
    void expire() { Q_EMIT expired(); }
Q_SIGNALS:
    void expired();
};

class UnlockFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { clearSessionMasterKey(); }

    // A fresh notifier over the same directory, as after a restart.
    std::shared_ptr<UnlockStateNotifier> makeNotifier();
    // The notifier's decision, run to its end.
    std::shared_ptr<UnlockStateNotifier> decide();
    // A header (and its key) made for the passphrase, written to the directory.
    std::shared_ptr<MasterKey> writeHeader(const QString& passphrase, std::optional<QByteArray> keyFile = std::nullopt);
    QString dataDir() const { return dir.path(); }

    QTemporaryDir dir;
    ScopedChannels channels;
    QMap<QString, QVariant> preferences;
    QMap<QString, QString> keychain;
    bool keychainUnavailable = false;
    // Paths that the file dialogs answer with, one per call; empty: cancelled.
    QStringList dialogAnswers;
    std::shared_ptr<FakeUnlockServices> services;
    // What new notifiers run on: the fake services unless a test puts the real ones here.
    std::shared_ptr<UnlockServices> activeServices;
    std::shared_ptr<DataDirNotifier> dataDirNotifier = std::make_shared<DataDirNotifier>();
    ManualTimeLimit timeLimit;
};

}  // namespace tarnwell::test
