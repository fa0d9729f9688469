#pragma once
// The card that shows a connection test live: headline, elapsed time, one row per stage, the
// failure, and Cancel, Retry and Copy report. Idle, it shows nothing.

#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarnwell {

class ConnectionTestNotifier;

class ConnectionTestPanel : public QWidget {
    Q_OBJECT
public:
    // fix: installs, starts or downloads what a failed test's runtime fault names; none offers no fix.
    ConnectionTestPanel(std::shared_ptr<ConnectionTestNotifier> notifier, std::function<void()> retry,
                        std::function<void()> fix = {}, QWidget* parent = nullptr);

private:
    void refresh();

    std::shared_ptr<ConnectionTestNotifier> notifier_;
    QLabel* headline_;
    QLabel* elapsed_;
    QVBoxLayout* stages_;
    QLabel* sample_;
    QWidget* error_;
    std::pair<QString, QString> shownError_;
    bool canFix_ = false;
    QPushButton* fix_;
    QPushButton* cancel_;
    QPushButton* retry_;
    QPushButton* copy_;
};

}  // namespace tarnwell
