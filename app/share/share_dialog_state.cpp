/*
 * Builds the share dialog's texts and runs its work, from offering a password to saving the sealed
 * file. seal() checks the input and raises busy_, then sealSteps() reads the map, seals it, has it
 * saved and copies the password; every change the dialog must show ends in changed(). The work is
 * made of coroutines that may outlive the ShareDialogState, so members are touched after a wait
 * only once a QPointer shows the object is still there. The clipboard helpers share one counter,
 * which tells a waiting removal whether its copy is still the latest.
 */
#include "app/share/share_dialog_state.h"

#include "app/core/async.h"
#include "app/core/worker.h"
#include "app/io/export_files.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/security/passphrase_strength.h"
#include "app/share/share_container.h"
#include "app/share/share_errors.h"
#include "app/share/share_snapshot.h"
#include "app/storage/master_key.h"

#include <QPointer>

namespace tarnwell {

namespace {

constexpr int kPasswordLength = 20;
// The array's size counts the closing NUL, so one is taken off: 32 - 1 = 31 characters. The limit
// below is then 256 / 31 * 31 = 8 * 31 = 248.
constexpr int kAlphabetSize = int(sizeof(kSharePasswordAlphabet)) - 1;
// The largest multiple of the alphabet's size that a byte holds, so every character is equally likely.
constexpr int kUnbiasedByteLimit = 256 / kAlphabetSize * kAlphabetSize;

// Gives "1 node" for 1, but "0 nodes" and "2 nodes". Only an "s" is added, so the noun must have a
// regular plural.
QString counted(int count, const char* singular) {
    return QString::number(count) + QLatin1Char(' ') + QString::fromLatin1(singular) +
           (count == 1 ? QString() : QStringLiteral("s"));
}

QString inDoubleQuotes(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// Clears the clipboard when the password's time is up, unless it holds something else by then or
// the password was copied again since. Runs on after the dialog has closed.
QCoro::Task<> clearPasswordLater(ShareDialogSeams seams, std::shared_ptr<quint64> copies, quint64 copy,
                                 QString password) {
    try {
        auto wait = seams.timer(kSharePasswordClipboardTime);
        co_await std::move(wait);
        // With a copy at 0 s and another at 30 s, the first wait wakes at 45 s, finds the counter
        // at 2 instead of 1 and leaves; the second clears the text at 75 s.
        if (*copies != copy) co_return;
        auto read = seams.readClipboard();
        const QString held = co_await std::move(read);
        if (held != password) co_return;
        auto clear = seams.copyToClipboard(QString());
        co_await std::move(clear);
    } catch (...) {
        // This coroutine runs detached, so no caller could receive the exception; the log is where
        // it ends.
        logWarn(QStringLiteral("[share] could not clear the password from the clipboard"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

// The seams by value: the dialog may close while the clipboard is written.
QCoro::Task<> copyPasswordForAWhile(ShareDialogSeams seams, std::shared_ptr<quint64> copies, QString password) {
    // Counted before the write, so an older wait that wakes while the write is pending already
    // sees that it is outdated.
    const quint64 copy = ++*copies;
    auto write = seams.copyToClipboard(password);
    co_await std::move(write);
    // Detached so that the caller goes on as soon as the text is on the clipboard, not 45 seconds
    // later. A failed write throws before this line, and no removal is started.
    detach(clearPasswordLater(seams, std::move(copies), copy, std::move(password)));
}

}  // namespace

QString generateSharePassword(const RandomBytes& randomBytes) {
    QString characters;
    while (characters.size() < kPasswordLength) {
        // Asks only for what is still missing: if 1 of the first 20 bytes is rejected, the next
        // round draws 1.
        const QByteArray drawn = randomBytes(kPasswordLength - characters.size());
        for (const char byte : drawn) {
            const int value = quint8(byte);
            if (value >= kUnbiasedByteLimit) continue;
            // Byte 35 gives 35 % 31 = 4, the letter "e".
            characters += QLatin1Char(kSharePasswordAlphabet[value % kAlphabetSize]);
            // Guards against a source that returns more bytes than asked for; the grouping below
            // counts on exactly 20 characters.
            if (characters.size() == kPasswordLength) break;
        }
    }
    QStringList groups;
    for (int i = 0; i < kPasswordLength; i += 4) groups << characters.mid(i, 4);
    // The dashes are part of the password: the same 24 characters are copied and go into the
    // sealing.
    return groups.join(QLatin1Char('-'));
}

QString generateSharePassword() { return generateSharePassword(randomSecretBytes); }

QString shareScopeSummary(const ShareDialogRequest& request, std::optional<int> nodeCount,
                          std::optional<int> parentCount) {
    if (!nodeCount) return QStringLiteral("Preparing\u2026");
    if (request.nodeIds.isEmpty())
        return counted(*nodeCount, "node") + QStringLiteral(" \u2014 the whole of ") + inDoubleQuotes(request.mapTitle) +
               QLatin1Char('.');
    QString summary = counted(*nodeCount, "node") + QStringLiteral(" under ") +
                      inDoubleQuotes(request.branchTitle.value_or(QStringLiteral("the selected node")));
    if (parentCount.value_or(0) > 0)
        summary += QStringLiteral(", plus ") + counted(*parentCount, "parent node") + QStringLiteral(" up to the root");
    return summary + QLatin1Char('.');
}

QString shareParentsLine(const ShareDialogRequest& request, std::optional<int> parentCount) {
    // Also keeps the dereferences below valid, since an absent count is taken as 0 and returns
    // here.
    if (request.nodeIds.isEmpty() || parentCount.value_or(0) <= 0) return {};
    return QStringLiteral("The ") + counted(*parentCount, "parent node") +
           (*parentCount == 1 ? QStringLiteral(" above it travels in full, with its notes and chat.")
                              : QStringLiteral(" above it travel in full, with their notes and chat."));
}

// Rethrows the stored exception to find its type again, so `failure` must not be null; seal()
// calls this only when it has caught something. Only ShareTooLarge gets advice, worded for a
// branch or a whole map.
QString shareSealFailureText(std::exception_ptr failure, bool isBranch) {
    try {
        std::rethrow_exception(failure);
    } catch (const ShareTooLarge& error) {
        return (isBranch ? QStringLiteral("this branch is too large to share (")
                         : QStringLiteral("this map is too large to share (")) +
               error.message() +
               (isBranch ? QStringLiteral("). Try a smaller branch.")
                         : QStringLiteral("). Try sharing one of its branches."));
    } catch (...) {
        return errorTextForm(failure);
    }
}

ShareDialogState::ShareDialogState(ShareDialogRequest request, ShareDialogSeams seams, QObject* parent)
    : QObject(parent), request_(std::move(request)), seams_(std::move(seams)) {}

// Made on the first call and kept, so the dialog, the copy button and the sealing all get the same
// text. The reference points into generatedPassword_ and does not survive regeneratePassword().
const QString& ShareDialogState::generatedPassword() {
    if (!generatedPassword_)
        generatedPassword_ = seams_.randomBytes ? generateSharePassword(seams_.randomBytes) : generateSharePassword();
    return *generatedPassword_;
}

QString ShareDialogState::effectivePassword() { return typeOwn_ ? password_ : generatedPassword(); }

// Returns the first problem found, or none when sealing may start. The password checks apply only
// to a typed password; a key file lifts the strength check, but not the need for a password and a
// matching confirmation. A strength of exactly 0.5 passes.
std::optional<QString> ShareDialogState::validationError() const {
    if (typeOwn_) {
        if (password_.isEmpty()) return QStringLiteral("Enter a password.");
        if (confirmation_ != password_) return QStringLiteral("Passwords do not match.");
        if (!useKeyFile_ && passphraseStrength(password_) < 0.5)
            return QStringLiteral("That password is too weak. Use a longer mix of letters, numbers and symbols "
                                  "\u2014 or add a key file.");
    }
    if (useKeyFile_ && !keyFile_) return QStringLiteral("Select your key file.");
    return std::nullopt;
}

void ShareDialogState::setTypeOwn(bool typeOwn) {
    if (busy_) return;
    typeOwn_ = typeOwn;
    // Switching back to the offered password brings back the same text, but it counts as copied
    // only after another copy.
    generatedPasswordCopied_ = false;
    error_.reset();
    Q_EMIT changed();
}

void ShareDialogState::setPassword(const QString& password) {
    password_ = password;
    Q_EMIT changed();
}

void ShareDialogState::setConfirmation(const QString& confirmation) {
    confirmation_ = confirmation;
    Q_EMIT changed();
}

void ShareDialogState::setUseKeyFile(bool on) {
    useKeyFile_ = on;
    error_.reset();
    Q_EMIT changed();
}

void ShareDialogState::setKeyFile(KeyFileChoice choice) {
    keyFile_ = std::move(choice);
    error_.reset();
    Q_EMIT changed();
}

void ShareDialogState::setError(const QString& error) {
    error_ = error;
    Q_EMIT changed();
}

// Refused while busy, so the offered password stays the one being sealed. A removal already
// waiting for the old password holds its own copy of that text and is not disturbed.
void ShareDialogState::regeneratePassword() {
    if (busy_) return;
    generatedPassword_.reset();
    generatedPassword();
    generatedPasswordCopied_ = false;
    Q_EMIT changed();
}

QCoro::Task<> ShareDialogState::copyPassword() {
    QPointer<ShareDialogState> self(this);
    const QString text = effectivePassword();
    auto copy = copyPasswordForAWhile(seams_, clipboardCopies_, text);
    co_await std::move(copy);
    // During the write the user may have closed the dialog, switched to typing, saved the file or
    // drawn a new password; the copied mark would then be wrong. The check of self comes first
    // because the others read members.
    if (!self || typeOwn_ || savedPath_ || text != generatedPassword()) co_return;
    generatedPasswordCopied_ = true;
    Q_EMIT changed();
}

QCoro::Task<> ShareDialogState::describeScope() {
    QPointer<ShareDialogState> self(this);
    // The dialog shows "Preparing…" first; a large map takes a while to read.
    co_await NextEventLoopTurn{};
    if (!self) co_return;
    try {
        auto describe = shareSnapshotScopeSize(seams_.database, request_.nodeIds, request_.mapId);
        const ShareScopeSize size = co_await std::move(describe);
        if (!self) co_return;
        nodeCount_ = size.members;
        parentCount_ = size.ancestors;
        Q_EMIT changed();
    } catch (...) {
        // Touches no member, so it needs no check of self.
        logError(QStringLiteral("[share] could not describe the scope"), std::current_exception());
    }
}

QCoro::Task<> ShareDialogState::seal() {
    if (busy_) co_return;
    if (const std::optional<QString> invalid = validationError()) {
        error_ = invalid;
        Q_EMIT changed();
        co_return;
    }
    // Set before the first wait, so a second press of the button returns at the top. sealSteps()
    // lowers it after a save or a cancel, and the code below does so after a failure.
    busy_ = true;
    error_.reset();
    Q_EMIT changed();
    QPointer<ShareDialogState> self(this);
    std::exception_ptr failure;
    try {
        auto steps = sealSteps();
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Logged before the check of self, so a failure is recorded even when the dialog has closed
    // meanwhile.
    logError(QStringLiteral("[share] sealing the transfer failed"), failure);
    if (!self) co_return;
    busy_ = false;
    error_ = QStringLiteral("Couldn't create the file: ") + shareSealFailureText(failure, isBranch());
    Q_EMIT changed();
}

QCoro::Task<> ShareDialogState::sealSteps() {
    QPointer<ShareDialogState> self(this);
    // The progress row paints before the map is read.
    co_await NextEventLoopTurn{};
    if (!self) co_return;
    // Copies: the state may be gone after any wait.
    const ShareDialogRequest request = request_;
    const ShareDialogSeams seams = seams_;
    // Read once, so the file is sealed with the very text that later goes to the clipboard.
    const QString password = effectivePassword();
    // A key file chosen earlier stays in keyFile_ when the option is switched off, so the option
    // decides whether it counts.
    const std::optional<KeyFileChoice> keyFile = useKeyFile_ ? keyFile_ : std::nullopt;

    auto build = buildShareSnapshot(seams.database, request.nodeIds, request.mapId);
    TransferPayload payload = co_await std::move(build);
    if (!self) co_return;

    auto sealing = sealShareFile(std::move(payload),
                                 keyFile ? std::optional<QByteArray>(keyFile->bytes) : std::nullopt, password);
    const QByteArray file = co_await std::move(sealing);
    if (!self) co_return;

    const QString name = safeFileName(request.nodeIds.isEmpty() ? request.mapTitle
                                                                : request.branchTitle.value_or(request.mapTitle));
    auto save = seams.saveFile(file, QStringLiteral("twshare"), name);
    const std::optional<QString> path = co_await std::move(save);
    if (!self) co_return;
    // No path means the user cancelled: the form becomes usable again, with no error shown and no
    // password copied.
    if (!path) {
        busy_ = false;
        Q_EMIT changed();
        co_return;
    }

    auto copy = copyPasswordForAWhile(seams, clipboardCopies_, password);
    co_await std::move(copy);
    if (!self) co_return;
    busy_ = false;
    // Taken from the local copy, so it names the key file the file was sealed with even if
    // keyFile_ has changed during the waits.
    savedKeyFileName_ = keyFile ? std::optional<QString>(keyFile->name) : std::nullopt;
    savedPath_ = path;
    Q_EMIT changed();
}

}  // namespace tarnwell
