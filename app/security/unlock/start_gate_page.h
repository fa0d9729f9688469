#pragma once
// The pages of the lock gate other than unlock and set-up: the splash while the start decision
// runs, the page for an encrypted database without its key header, the page of a data directory
// that went missing, the page of a second copy of the program, and the load-error page.

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

class QPushButton;

namespace tarnwell {

class BusySpinner;
class UnlockStateNotifier;

class SplashPage : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kSlowAfter{8};
    explicit SplashPage(std::shared_ptr<UnlockStateNotifier> notifier, QWidget* parent = nullptr);
    bool slow() const { return slow_; }
    // The 8-second timer, started when the page is first shown and stopped with the page.
    QTimer& slowTimer() { return slowTimer_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void becomeSlow();
    std::shared_ptr<UnlockStateNotifier> notifier_;
    QTimer slowTimer_;
    bool slow_ = false;
    bool started_ = false;
    QWidget* slowPart_;
};

class OrphanedDatabasePage : public QWidget {
    Q_OBJECT
public:
    // `previousDirectory`: the data directory in force before, when it still holds a database.
    // `tooShortBytes`: the length of a tarnwell.db too short to be any database.
    OrphanedDatabasePage(std::shared_ptr<UnlockStateNotifier> notifier, const std::optional<QString>& previousDirectory,
                         std::optional<qint64> tooShortBytes = std::nullopt, QWidget* parent = nullptr);

private:
    void confirmAndReset();
    void setBusy(bool busy);
    std::shared_ptr<UnlockStateNotifier> notifier_;
    QPushButton* delete_;
    BusySpinner* spinner_;
};

// The data directory in force went missing: it is not taken for a first start, and nothing is made
// in its place unless the user asks for a new database there.
class MissingDataFolderPage : public QWidget {
    Q_OBJECT
public:
    MissingDataFolderPage(std::shared_ptr<UnlockStateNotifier> notifier, const QString& folder,
                          const std::optional<QString>& previousDirectory, QWidget* parent = nullptr);
};

// Another running copy of the program holds its lock: two copies on one data directory get in each
// other's way. Offers only to quit.
class AnotherCopyPage : public QWidget {
    Q_OBJECT
public:
    explicit AnotherCopyPage(QWidget* parent = nullptr);
};

class DatabaseErrorPage : public QWidget {
    Q_OBJECT
public:
    DatabaseErrorPage(std::shared_ptr<UnlockStateNotifier> notifier, const std::optional<QString>& message,
                      const std::optional<QString>& dataDirectory, QWidget* parent = nullptr);
};

}  // namespace tarnwell
