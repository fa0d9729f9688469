#pragma once
// The floating notice at the bottom of a window, with an optional action and a Close button.

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QHBoxLayout;

namespace tarnwell {

class DeferredDoubleNotifier;

// The frame of a map editor page: it offers the height that notices take at its bottom edge to the
// canvas inside, so the canvas keeps its bottom controls above them.
class MapPageShell : public QWidget {
    Q_OBJECT
public:
    explicit MapPageShell(QWidget* parent = nullptr);
    ~MapPageShell() override;
    DeferredDoubleNotifier* bottomInset() const { return bottomInset_; }

private:
    DeferredDoubleNotifier* bottomInset_;
};

// Where a notice about w belongs: its map page when it sits in one (so the page's canvas makes room
// for it), else its window.
QWidget* snackBarHostOf(QWidget* w);

// Reports the height a notice takes above the bottom edge (its height plus its margin) to the
// nearest enclosing MapPageShell while the notice shows, and 0 once it hides or goes; outside a map
// page it reports nothing.
class NoticeInsetReporter : public QObject {
    Q_OBJECT
public:
    explicit NoticeInsetReporter(QWidget* notice);
    ~NoticeInsetReporter() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void findShell();
    void report(double inset);

    QWidget* notice_;
    QPointer<DeferredDoubleNotifier> inset_;
};

// The duration of a notice that stays until it is closed or another notice takes its place.
inline constexpr std::chrono::milliseconds kNoticeUntilDismissed = std::chrono::milliseconds::max();

// The given duration; else 4 s without an action and 8 s with one.
std::chrono::milliseconds snackBarDuration(bool hasAction, std::optional<std::chrono::milliseconds> given);

// A rounded card: leading widget, message (taking the free width), actions.
class NoticeContent : public QWidget {
    Q_OBJECT
public:
    NoticeContent(QWidget* leading, QWidget* message, const QList<QWidget*>& actions, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The card is drawn in the tooltip colour, so its text takes the tooltip's text colour.
    void useCardTextColour();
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

// Shows a notice over the window of `screen`, while the screen is still there: for work that may
// outlive it.
std::function<void(const QString& message)> snackBarOver(QPointer<QWidget> screen);

}  // namespace tarnwell
