/*
 * Checks the main window's sizes twice: the two size functions against a table of screen areas,
 * and a real window against the screen it opens on.
 */
#include "host/main_window.h"

#include <QScreen>

#include <gtest/gtest.h>

namespace tarnwell::host {
namespace {

// A screen smaller than the usual frame gets a window as big as its free area, no bigger.
TEST(MainWindowSize, TheFirstSizeAndTheMinimumFitTheScreensAvailableArea) {
    struct Case {
        QSize available;
        QSize first;
        QSize minimum;
    };
    // Width and height are cut down separately. On 480 x 800, the usual 1280 x 800 becomes 480 x
    // 800 and the minimum of 720 x 480 becomes 480 x 480.
    const QList<Case> cases{
        {QSize(1920, 1050), QSize(1280, 800), QSize(720, 480)},
        {QSize(480, 800), QSize(480, 800), QSize(480, 480)},
        {QSize(1024, 576), QSize(1024, 576), QSize(720, 480)},
        {QSize(640, 400), QSize(640, 400), QSize(640, 400)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(firstWindowSize(c.available), c.first) << c.available.width() << "x" << c.available.height();
        EXPECT_EQ(minimumWindowSize(c.available), c.minimum) << c.available.width() << "x" << c.available.height();
    }
}

TEST(MainWindowSize, TheWindowOpensInsideItsScreen) {
    MainWindow window;
    const QSize available = window.screen()->availableGeometry().size();
    // expandedTo takes the larger value in each direction, so the result equals the available area
    // only if the window exceeds it in neither.
    EXPECT_TRUE(available.expandedTo(window.size()) == available)
        << window.width() << "x" << window.height() << " on " << available.width() << "x" << available.height();
    EXPECT_TRUE(available.expandedTo(window.minimumSize()) == available);
}

}  // namespace
}  // namespace tarnwell::host
