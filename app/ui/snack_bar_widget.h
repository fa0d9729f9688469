#pragma once
// The floating notice at the bottom of a window, with an optional action and a Close button.

#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QHBoxLayout;

namespace tarnwell {

// The given duration; else 4 s without an action and 8 s with one.
std::chrono::milliseconds snackBarDuration(bool hasAction, std::optional<std::chrono::milliseconds> given);

// A rounded card: leading widget, message (taking the free width), actions.
class NoticeContent : public QWidget {
    Q_OBJECT
public:
    NoticeContent(QWidget* leading, QWidget* message, const QList<QWidget*>& actions, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class AppSnackBar : public QWidget {
    Q_OBJECT
public:
    AppSnackBar(QWidget* window, const QString& message, const QString& actionLabel, std::function<void()> onAction,
                std::chrono::milliseconds duration);

    const QTimer& timer() const { return timer_; }
    // Removes the notice from its window.
    void dismiss();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
    QTimer timer_;
};

// Replaces the window's notice, if any, by a new one. window is the messenger: the top-level
// widget of the current screen.
AppSnackBar* showAppSnackBar(QWidget* window, const QString& message, const QString& actionLabel = {},
                             std::function<void()> onAction = {},
                             std::optional<std::chrono::milliseconds> duration = std::nullopt);

}  // namespace tarnwell
