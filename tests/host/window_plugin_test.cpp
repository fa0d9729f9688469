/*
 * Drives the main window through its channel and watches both the real window and the events it
 * sends back. The fixture turns each event into a string and collects it, so tests compare plain
 * lists. Closing is the delicate part: an ordinary close can be intercepted and turned into a
 * request, while destroy goes through regardless and, once quitting is enabled, ends the event
 * loop.
 */
#include "bridge/channel_names.h"
#include "tests/host/host_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

namespace tarnwell::host {
namespace {

using bridge::channels::kWindow;

class WindowPluginTest : public HostPluginsTest {
protected:
    WindowPluginTest() {
        // Closing the window must not end the test run, except where a test asks for it.
        QApplication::setQuitOnLastWindowClosed(false);
        // Each event is stored as its name, a colon and the payload as text, for example
        // "focusChanged:true".
        Channel(QString::fromLatin1(kWindow)).setEventListener([this](const QString& event, const QVariant& payload) {
            events_.append(event + QLatin1Char(':') + payload.toString());
        });
    }
    ~WindowPluginTest() override {
        // The window outlives events_ and still reports focus while it goes.
        Channel(QString::fromLatin1(kWindow)).setEventListener({});
        QApplication::setQuitOnLastWindowClosed(true);
    }

    // Counts exact matches only, so a close request whose payload has any text is not counted.
    qsizetype closeRequests() const { return events_.count(QStringLiteral("closeRequested:")); }

    QStringList events_;
};

TEST_F(WindowPluginTest, InitializeShowsTheWindowWhichTakesItsTitleAndHides) {
    call(kWindow, QStringLiteral("initialize"));
    EXPECT_TRUE(window_.isVisible());
    call(kWindow, QStringLiteral("setTitle"), QStringLiteral("Tarnwell 1.2.3"));
    EXPECT_EQ(window_.windowTitle(), QStringLiteral("Tarnwell 1.2.3"));
    call(kWindow, QStringLiteral("hide"));
    EXPECT_FALSE(window_.isVisible());
    EXPECT_EQ(closeRequests(), 0);
}

TEST_F(WindowPluginTest, AnInterceptedCloseBecomesAnEventAndTheWindowStaysOpen) {
    call(kWindow, QStringLiteral("initialize"));
    call(kWindow, QStringLiteral("setPreventClose"), true);
    // close() returns false when the window ignores the close event, which is how the interception
    // shows here.
    EXPECT_FALSE(window_.close());
    EXPECT_TRUE(window_.isVisible());
    EXPECT_EQ(closeRequests(), 1);

    call(kWindow, QStringLiteral("setPreventClose"), false);
    EXPECT_TRUE(window_.close());
    EXPECT_FALSE(window_.isVisible());
    // Still one: a close that is let through sends no further request.
    EXPECT_EQ(closeRequests(), 1);
}

TEST_F(WindowPluginTest, DestroyClosesTheWindowEvenWhileClosingIsIntercepted) {
    call(kWindow, QStringLiteral("initialize"));
    call(kWindow, QStringLiteral("setPreventClose"), true);
    call(kWindow, QStringLiteral("destroy"));
    EXPECT_FALSE(window_.isVisible());
    EXPECT_EQ(closeRequests(), 0);
}

TEST_F(WindowPluginTest, TheExitSequenceOfHideThenDestroyEndsTheEventLoop) {
    // Undoes the fixture's setting for this test, since the event loop can only end here if
    // closing the last window quits.
    QApplication::setQuitOnLastWindowClosed(true);
    call(kWindow, QStringLiteral("initialize"));
    call(kWindow, QStringLiteral("setPreventClose"), true);
    // A quit before exec() has no effect, so the calls wait in a zero timer until the loop is
    // running. The window is already hidden when destroy closes it, and the application still has
    // to quit.
    QTimer::singleShot(0, [] {
        call(kWindow, QStringLiteral("hide"));
        call(kWindow, QStringLiteral("destroy"));
    });
    // Only a guard against a hang: a quit after the last window reports 0.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(20000);
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(WindowPluginTest, FocusChangesAreReportedUntilTheWindowIsDestroyed) {
    QEvent activate(QEvent::WindowActivate);
    // The events are sent straight to the window, so the test does not depend on the desktop
    // giving it focus.
    QCoreApplication::sendEvent(&window_, &activate);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(&window_, &deactivate);
    EXPECT_EQ(events_, (QStringList{QStringLiteral("focusChanged:true"), QStringLiteral("focusChanged:false")}));

    call(kWindow, QStringLiteral("destroy"));
    // Whatever destroying the window reported is discarded, so only an event caused by the next
    // activation could fail the check.
    events_.clear();
    QCoreApplication::sendEvent(&window_, &activate);
    EXPECT_TRUE(events_.isEmpty());
}

// A root view that would like far more room than the window has.
class GreedyView : public QLabel {
public:
    // Larger than the 1280 x 800 the window starts with at most, so a window that followed the
    // hint would visibly grow.
    QSize sizeHint() const override { return {3000, 2000}; }
};

TEST_F(WindowPluginTest, TheWindowKeepsItsFrameWhenTheRootWidgetIsMounted) {
    call(kWindow, QStringLiteral("initialize"));
    const QSize frame = window_.size();
    window_.setCentralWidget(new GreedyView);
    // Layout changes are posted, not immediate. Without handling them first, the size would be
    // compared before the new widget had any chance to alter it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(window_.size(), frame);
}

}  // namespace
}  // namespace tarnwell::host
