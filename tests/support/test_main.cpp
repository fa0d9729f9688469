// Test main: a Qt application on the offscreen platform, so that event loops (and, for tests of
// screens, widgets) work headless.

#ifdef TW_TEST_SCREENS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    TestApplication app(argc, argv);
    TestApplication::setOrganizationName(QStringLiteral("tarnwell-tests"));
    TestApplication::setApplicationName(QStringLiteral("tarnwell-tests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
