#pragma once
// The extend dialogs and the research panel on screen: a shown window over the map's scope, the
// screens' services from the fixture's, and waits that keep the event loop turning.

#include "app/edits/ai_edit_services.h"
#include "tests/edits/ai_edits_fixture.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QTest>
#include <QWidget>

namespace tarnwell::test {

class AiEditScreensFixture : public AiEditsFixture {
protected:
    void SetUp() override {
        AiEditsFixture::SetUp();
        window_.resize(1000, 760);
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    AiEditScreenServices screenServices(const AiSettings& settings, PaperServices papers = {}) {
        AiEditScreenServices screen;
        screen.edits = services(settings, std::move(papers));
        screen.runDiagnostics = [this](QWidget*) { ++diagnosticsOpened_; };
        return screen;
    }

    template <class Condition>
    static bool waitUntil(Condition condition, int milliseconds = 10'000) {
        QDeadlineTimer deadline(milliseconds);
        while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }

    // The text of the visible label with this key under the widget, empty when there is none.
    static QString shownText(const QWidget* root, const QString& key) {
        for (const QLabel* label : root->findChildren<QLabel*>(key))
            if (label->isVisibleTo(root)) return label->text();
        return {};
    }
    static QAbstractButton* button(const QWidget* root, const QString& key) {
        return root->findChild<QAbstractButton*>(key);
    }

    QWidget window_;
    int diagnosticsOpened_ = 0;
};

}  // namespace tarnwell::test
