/*
 * Checks when the notice about an endpoint's reach appears and how much of it shows as the window
 * changes width. A single test walks one notice through its states in order: hidden for loopback,
 * compact in a narrow window, full in a wider one, and expanded by the details button. Each step
 * starts from the state the step before it left.
 */
#include "app/settings/screen/endpoint_reach_notice_widget.h"

#include "tests/support/qt_printers.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Several widgets may carry this object name, so the name alone does not tell which form is
// showing. Qt reports a widget as visible only when its ancestors are shown too, so a hidden
// notice gives null here.
QWidget* visibleForm(QWidget& window) {
    for (QWidget* form : window.findChildren<QWidget*>(QStringLiteral("endpoint-reach-warning")))
        if (form->isVisible()) return form;
    return nullptr;
}

TEST(EndpointReachNoticeWidgetTest, LoopbackShowsNothingAndANarrowWindowStartsCompactUntilDetails) {
    QWidget window;
    auto* notice = new EndpointReachNoticeWidget(&window);
    window.resize(400, 300);
    notice->setTexts(endpointReachTexts(EndpointReach::loopback, QStringLiteral("Ollama"), false));
    window.show();
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(visibleForm(window), nullptr);

    notice->setTexts(endpointReachTexts(EndpointReach::privateNetwork, QStringLiteral("Ollama"), false));
    QWidget* compact = visibleForm(window);
    ASSERT_NE(compact, nullptr);
    auto* details = compact->findChild<QPushButton*>(QStringLiteral("endpoint-reach-details-toggle"));
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->isVisible());
    EXPECT_FALSE(window.findChild<QLabel*>(QStringLiteral("cleartext-hint"))->isVisible());

    // The hint shows at 500 and gives way to the details button again at 400, as long as nobody
    // has asked for the details.
    window.resize(500, 300);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return window.findChild<QLabel*>(QStringLiteral("cleartext-hint"))->isVisible(); }));
    window.resize(400, 300);
    EXPECT_TRUE(QTest::qWaitFor([&] { return details->isVisible(); }));

    details->click();
    window.resize(380, 300);
    // Pending layout work has to run first, or a notice that folds up again late would go
    // unnoticed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(notice->expanded());
    EXPECT_FALSE(details->isVisible());
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("cleartext-hint"))->text(),
              QStringLiteral("HTTP (unencrypted) works only on your local network; a public server must use HTTPS."));
}

}  // namespace
}  // namespace tarnwell
