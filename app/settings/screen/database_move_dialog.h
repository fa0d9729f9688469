#pragma once
// Runs the move of the data directory: confirm, migrating, failed (with Retry) and done. Closes
// accepted with the result of a successful move, rejected otherwise.

#include "app/security/data_directory_move.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace tarnwell {

class ProviderScope;

enum class MoveDialogPhase { confirm, migrating, failed, done };

// Told after a move that carried the unencrypted backup along.
extern const char kMovedPlainBackupNotice[];
// The question before copying over a database that nothing can open.
extern const char kReplaceUnopenableQuestion[];

class DatabaseMoveDialog : public AppDialog {
    Q_OBJECT
public:
    DatabaseMoveDialog(ProviderScope& scope, QString target, QString current, QWidget* parent,
                       DataMoveSteps steps = {});
    ~DatabaseMoveDialog() override;

    MoveDialogPhase phase() const { return phase_; }
    const std::optional<MigrationResult>& result() const { return result_; }
    void runMove();
    // Nothing closes the dialog while the move runs.
    void reject() override;

private:
    struct Parts;
    DatabaseMoveDialog(ProviderScope& scope, QString target, QString current, QWidget* parent, DataMoveSteps steps,
                       Parts parts);
    void enterPhase(MoveDialogPhase phase, const std::optional<DatabaseMigrationException>& error = std::nullopt);
    // True when the destination holds a database that nothing can open and the user was not asked yet.
    bool askFirst();

    QPointer<ProviderScope> scope_;
    QString target_;
    QString current_;
    DataMoveSteps steps_;
    MoveDialogPhase phase_ = MoveDialogPhase::confirm;
    std::optional<MigrationResult> result_;
    // The user saw the question and Migrate now replaces the unopenable database.
    bool replaceUnopenable_ = false;
    QLabel* title_;
    QStackedWidget* pages_;
    QLabel* errorText_;
    QLabel* doneText_;
    QLabel* backupText_;
    QLabel* replaceText_;
    QPushButton* cancel_;
    QPushButton* migrate_;
    QPushButton* retry_;
    QPushButton* close_;
};

}  // namespace tarnwell
