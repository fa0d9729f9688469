#pragma once
// Encrypted databases in temporary data directories.

#include "app/db/map_database.h"

#include <QTemporaryDir>

#include <coroutine>
#include <vector>

namespace tarnwell::test {

// A 32-byte key whose bytes count up from `first`.
std::shared_ptr<MasterKey> makeKey(int first = 1);

// Holds coroutines back until the test opens it.
class ManualGate {
public:
    struct Wait {
        ManualGate* gate;
        bool await_ready() const noexcept { return gate->opened_; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiting_.push_back(handle); }
        void await_resume() const noexcept {}
    };
    Wait wait() { return Wait{this}; }
    void open();

private:
    bool opened_ = false;
    std::vector<std::coroutine_handle<>> waiting_;
};

// A database over `directory`; the directory is given at once, or only after `gate` opens.
std::shared_ptr<MapDatabase> databaseIn(const QString& directory, std::shared_ptr<MasterKey> key,
                                        CipherVersionReader reader = readCipherVersion, ManualGate* gate = nullptr);

QString databasePath(const QTemporaryDir& directory);
QByteArray fileBytes(const QString& path);

// From now on every `event` (INSERT, UPDATE or DELETE) on `table` fails as on a full disk: with the
// engine's own SQLITE_FULL, which also takes back the transaction under way, as a full disk does.
QCoro::Task<> failAsOnAFullDisk(MapDatabase& database, QString event, QString table);

// Inserts a minimal maps row through plain SQL.
QCoro::Task<> insertMapRow(MapDatabase& database, QString id);
QStringList mapIdsInRowOrder(MapDatabase& database);

}  // namespace tarnwell::test
