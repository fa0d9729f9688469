#pragma once
// What the share dialog holds and does, apart from its widgets: the offered or typed password, the
// key file, the scope's counts, and sealing the map or branch into a share file that the user saves.
// The password leaves it only into the file's key derivation and the clipboard seam.

#include "app/core/time_limit.h"
#include "app/db/map_database.h"
#include "app/security/key_derivation.h"

#include <QObject>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

inline constexpr char kSharePasswordAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
// A copied password leaves the clipboard after this time, unless something else was copied since.
inline constexpr std::chrono::seconds kSharePasswordClipboardTime{45};
inline constexpr char kSharePasswordClipboardNote[] = "It is removed from the clipboard after 45 seconds.";

// n bytes from a secure random source.
using RandomBytes = std::function<QByteArray(qsizetype count)>;

// Twenty characters of the alphabet, one random byte each (bytes of 248 up drawn again), shown as
// five groups of four joined by "-".
QString generateSharePassword(const RandomBytes& randomBytes);
QString generateSharePassword();

struct ShareDialogRequest {
    QString mapId;
    QString mapTitle;
    // Empty for the whole map, else the roots of the branches.
    QStringList nodeIds;
    // Absent for the whole map.
    std::optional<QString> branchTitle;
};

struct ShareDialogSeams {
    std::shared_ptr<MapDatabase> database;
    // Saves the bytes where the user says: the chosen path, or none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QByteArray bytes, QString extension, QString name)> saveFile;
    std::function<QCoro::Task<>(QString text)> copyToClipboard;
    // The clipboard's text; empty when it holds none.
    std::function<QCoro::Task<QString>()> readClipboard;
    // Waits for the copied password's time on the clipboard.
    Timer timer = realTimer;
    RandomBytes randomBytes;
};

// "4 nodes under "Ideas", plus 1 parent node up to the root." and the like; "Preparing…" until
// the counts are known.
QString shareScopeSummary(const ShareDialogRequest& request, std::optional<int> nodeCount,
                          std::optional<int> parentCount);
// The line about the parents that travel along; empty for a whole map or a branch without parents.
QString shareParentsLine(const ShareDialogRequest& request, std::optional<int> parentCount);
// What follows "Couldn't create the file: " when sealing failed.
QString shareSealFailureText(std::exception_ptr failure, bool isBranch);

class ShareDialogState : public QObject {
    Q_OBJECT
public:
    ShareDialogState(ShareDialogRequest request, ShareDialogSeams seams, QObject* parent = nullptr);

    const ShareDialogRequest& request() const { return request_; }
    bool isBranch() const { return !request_.nodeIds.isEmpty(); }

    const QString& generatedPassword();
    const QString& password() const { return password_; }
    const QString& confirmation() const { return confirmation_; }
    bool typeOwn() const { return typeOwn_; }
    bool useKeyFile() const { return useKeyFile_; }
    const std::optional<KeyFileChoice>& keyFile() const { return keyFile_; }
    bool busy() const { return busy_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QString>& savedPath() const { return savedPath_; }
    std::optional<int> nodeCount() const { return nodeCount_; }
    std::optional<int> parentCount() const { return parentCount_; }
    // The key file's name when it was part of the saved file's secret.
    const std::optional<QString>& savedKeyFileName() const { return savedKeyFileName_; }
    // The offered password was copied and has not changed since.
    bool generatedPasswordCopied() const { return generatedPasswordCopied_; }

    QString effectivePassword();
    std::optional<QString> validationError() const;

    void setTypeOwn(bool typeOwn);
    void setPassword(const QString& password);
    void setConfirmation(const QString& confirmation);
    void setUseKeyFile(bool on);
    void setKeyFile(KeyFileChoice choice);
    // A key file that could not be read.
    void setError(const QString& error);
    void regeneratePassword();
    QCoro::Task<> copyPassword();

    // The counts of the scope; run once when the dialog opens.
    QCoro::Task<> describeScope();
    // The main button: snapshot, seal, save, copy the password.
    QCoro::Task<> seal();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> sealSteps();

    const ShareDialogRequest request_;
    const ShareDialogSeams seams_;
    std::optional<QString> generatedPassword_;
    QString password_;
    QString confirmation_;
    bool typeOwn_ = false;
    bool useKeyFile_ = false;
    std::optional<KeyFileChoice> keyFile_;
    bool busy_ = false;
    std::optional<QString> error_;
    std::optional<QString> savedPath_;
    std::optional<QString> savedKeyFileName_;
    std::optional<int> nodeCount_;
    std::optional<int> parentCount_;
    bool generatedPasswordCopied_ = false;
    // Which copy of the password is the latest, shared with the waits that outlive the dialog.
    std::shared_ptr<quint64> clipboardCopies_ = std::make_shared<quint64>(0);
};

}  // namespace tarnwell
