#pragma once
// The screens of the main window, one above the other: the library at the bottom, the editor (or
// any other full-window screen) pushed on it. Only the top screen is shown.

#include <QStackedWidget>

class QToolButton;

#include <functional>

namespace tarnwell {

// A screen that may keep itself open on back (the editor clears its selection first).
class BackGuard {
public:
    virtual ~BackGuard() = default;
    // True when the screen handled back itself and stays.
    virtual bool interceptBack() = 0;
};

class PageStack : public QStackedWidget {
    Q_OBJECT
public:
    explicit PageStack(QWidget* root, QWidget* parent = nullptr);
    ~PageStack() override;

    // Shows page above the others; onPopped runs after it has been taken off.
    void push(QWidget* page, std::function<void()> onPopped = {});
    // As push, for a page opened from `from`: when that lies in a dialog over the stack's window,
    // the dialog steps aside while the page is on top and comes back when it is taken off, unless
    // it was closed meanwhile. A page under an open dialog is no page the user can see.
    void pushFrom(const QWidget* from, QWidget* page, std::function<void()> onPopped = {});
    // Back from the top screen: its guard is asked first; the bottom screen never leaves.
    // True when a screen was popped.
    bool back();
    // Takes page off when it is the top screen (a screen closing itself, no guard asked).
    void pop(QWidget* page);
    // Takes off every screen above the bottom one, the top first.
    void popToBottom();
    int depth() const { return count(); }
    QWidget* top() const { return currentWidget(); }

    // The stack that holds w, or null.
    static PageStack* of(const QWidget* w);

Q_SIGNALS:
    void topChanged(QWidget* page);

private:
    struct Entry {
        QWidget* page;
        std::function<void()> onPopped;
    };
    QList<Entry> entries_;
};

// The arrow at the start of a screen's top bar: back on the stack that holds page.
QToolButton* makePageBackButton(QWidget* page, const QString& objectName);

}  // namespace tarnwell
