// A passphrase change or a move of the data directory in a process of its own, which kills itself
// (SIGKILL) as its n-th changing file step (write, rename, copy or delete) begins, so that a test
// can check what the next start makes of what is left.
//   killed_data_change_child <root> rekey|move <n>
// The folders under <root> are those of data_change_fixture.h; the data directory in force holds a
// database, key header and settings under the old passphrase. Exits 0 when the work finished
// before that step, and prints how many steps it made.

#include "app/db/cipher_setup.h"
#include "app/db/sqlite_connection.h"
#include "app/security/data_directory_move.h"
#include "app/security/key_derivation.h"
#include "app/security/key_header.h"
#include "app/security/passphrase_change.h"
#include "app/settings/data_dir_notifier.h"
#include "app/storage/master_key.h"
#include "tests/security/data_change_fixture.h"
#include "tests/support/run_task.h"

#include <QGuiApplication>

#include <csignal>
#include <iostream>

using namespace tarnwell;

namespace {

class KillingFiles final : public FileOperations {
public:
    explicit KillingFiles(int killAt) : killAt_(killAt) {}

    void writeDurably(const QString& path, const QByteArray& bytes) override {
        step();
        FileOperations::writeDurably(path, bytes);
    }
    void rename(const QString& from, const QString& to) override {
        step();
        FileOperations::rename(from, to);
    }
    void copy(const QString& from, const QString& to) override {
        step();
        FileOperations::copy(from, to);
    }
    void removeIfPresent(const QString& path) override {
        step();
        FileOperations::removeIfPresent(path);
    }
    int steps() const { return steps_; }

private:
    void step() {
        if (steps_++ == killAt_) std::raise(SIGKILL);
    }
    int killAt_;
    int steps_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string work = argc == 4 ? argv[2] : "";
    if (work != "rekey" && work != "move") {
        std::cerr << "usage: killed_data_change_child <root> rekey|move <n>\n";
        return 2;
    }
    const test::DataChangeFolders folders{QString::fromLocal8Bit(argv[1])};
    KillingFiles files(std::atoi(argv[3]));
    test::ScopedChannels channels;
    test::serveDataChangeChannels(channels, folders);

    const QString directory = folders.inForce();
    const std::optional<KeyHeader> header = readKeyHeaderAt(QDir(directory).filePath(QString::fromLatin1(kKeyHeaderFileName)));
    if (!header) return 3;
    auto key = std::make_shared<MasterKey>(
        test::runTask(deriveKeyWithHeader(QString::fromLatin1(test::kOldPassphrase), std::nullopt, *header)));
    if (!verifyMasterKey(*key, *header)) return 4;
    setSessionMasterKey(key);

    if (work == "rekey") {
        DatabaseControl database;
        database.close = [] {};
        database.reopenAndProve = [directory]() -> QCoro::Task<> {
            SqliteConnection connection(QDir(directory).filePath(QStringLiteral("tarnwell.db")));
            keyDatabaseConnection(connection, sessionMasterKey());
            connection.query(QStringLiteral("SELECT count(*) FROM maps"));
            co_return;
        };
        test::runTask(changePassphraseIn(directory, database, QString::fromLatin1(test::kNewPassphrase), std::nullopt,
                                         files));
    } else {
        auto notifier = std::make_shared<DataDirNotifier>();
        test::runTask(notifier->load());
        DataMoveSteps steps;
        steps.files = &files;
        const MigrationResult result = test::runTask(moveDataDirectory(notifier, folders.moved(), directory, steps));
        if (!result.success) {
            std::cerr << describeMigrationError(result.error).toStdString() << '\n';
            return 5;
        }
    }
    clearSessionMasterKey();
    std::cout << "steps " << files.steps() << '\n';
    return 0;
}
