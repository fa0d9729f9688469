/*
 * Exercises a stack of pages over a fixed root: pushing, going back, popping, and opening a page
 * from inside a dialog. Going back first asks a page that guards itself, then removes the top page
 * and runs its callback. Pages leave through deferred deletion, so the tests flush those events by
 * hand before they look for what is gone. The dialog tests tie the stack to the backdrop that
 * openDismissibleDialog puts up.
 */
#include "app/ui/page_stack.h"

#include "app/ui/dismissible_dialog.h"

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

class GuardedPage : public QLabel, public BackGuard {
public:
    // How many back requests are still refused; each refusal uses one up, so with 1 the first back
    // is held and the second goes through.
    int holdBacks = 0;
    bool interceptBack() override {
        if (holdBacks == 0) return false;
        --holdBacks;
        return true;
    }
};

TEST(PageStack, BackAsksTheGuardPopsTheTopAndNeverTheRoot) {
    auto* root = new QLabel(QStringLiteral("library"));
    PageStack stack(root);
    EXPECT_FALSE(stack.back());

    auto* editor = new GuardedPage;
    editor->holdBacks = 1;
    int popped = 0;
    stack.push(editor, [&] { ++popped; });
    EXPECT_EQ(stack.top(), editor);
    EXPECT_EQ(PageStack::of(editor), &stack);

    EXPECT_FALSE(stack.back()) << "the guard keeps the page the first time";
    EXPECT_EQ(stack.top(), editor);
    EXPECT_EQ(popped, 0);

    QPointer<QWidget> gone(editor);
    EXPECT_TRUE(stack.back());
    EXPECT_EQ(stack.top(), root);
    EXPECT_EQ(popped, 1);
    // No event loop runs here, so the deferred deletion has to be delivered explicitly before the
    // pointer can be seen to clear.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

TEST(PageStack, PopIgnoresAPageThatIsNotOnTop) {
    auto* root = new QLabel;
    PageStack stack(root);
    auto* first = new QLabel;
    auto* second = new QLabel;
    int popped = 0;
    stack.push(first, [&] { ++popped; });
    stack.push(second);
    // The first page lies under the second, so this must change nothing: root, first and second
    // still make a depth of 3, and the callback has not run.
    stack.pop(first);
    EXPECT_EQ(stack.depth(), 3);
    EXPECT_EQ(popped, 0);
    stack.pop(second);
    stack.pop(first);
    EXPECT_EQ(stack.top(), root);
    EXPECT_EQ(popped, 1);
    // The root is on top now, yet popping it is ignored as well, so the depth stays 1.
    stack.pop(root);
    EXPECT_EQ(stack.depth(), 1);
}

// A page opened from a dialog (as "Run diagnostics" opens Settings) is seen and used: the dialog and
// its backdrop step aside until the page goes, and come back unless the dialog closed meanwhile.
TEST(PageStack, ADialogStepsAsideForAPageOpenedFromIt) {
    for (const bool closedMeanwhile : {false, true}) {
        SCOPED_TRACE(closedMeanwhile ? "closed while aside" : "still open");
        auto* root = new QLabel(QStringLiteral("editor"));
        PageStack stack(root);
        stack.resize(600, 400);
        stack.show();
        auto* dialog = new QDialog(root);
        auto* button = new QPushButton(QStringLiteral("Run diagnostics"), dialog);
        (new QVBoxLayout(dialog))->addWidget(button);
        openDismissibleDialog(dialog);
        // Looked up afresh on each call, since the backdrop may have been deleted between two
        // checks.
        const auto backdrop = [&] { return stack.findChild<QWidget*>(QStringLiteral("dialog_backdrop")); };
        ASSERT_TRUE(backdrop() && backdrop()->isVisible());

        auto* settings = new QLabel(QStringLiteral("settings"));
        int popped = 0;
        // The button tells the stack where the page was opened from: it sits inside the dialog, so
        // that dialog is the one to step aside.
        stack.pushFrom(button, settings, [&] { ++popped; });
        EXPECT_EQ(stack.top(), settings);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_FALSE(backdrop()->isVisible()) << "no click on the page reaches the hidden dialog";

        // Rejected while already hidden, so the pop below must not bring it back, and its backdrop
        // must go for good.
        if (closedMeanwhile) dialog->reject();
        stack.pop(settings);
        EXPECT_EQ(popped, 1);
        EXPECT_EQ(stack.top(), root);
        EXPECT_EQ(dialog->isVisible(), !closedMeanwhile);
        // Delivers pending deletions in both runs: a backdrop still in use has to survive this,
        // while that of the closed dialog must be gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!closedMeanwhile)
            EXPECT_TRUE(backdrop() && backdrop()->isVisible());
        else
            EXPECT_EQ(backdrop(), nullptr);
        delete dialog;
    }
}

TEST(PageStack, APageOpenedFromAPageHidesNoDialog) {
    auto* root = new QLabel;
    PageStack stack(root);
    stack.show();
    auto* other = new QDialog(root);
    other->show();
    auto* page = new QLabel;
    // The origin is the root page, which is not inside the other dialog, so that dialog stays
    // visible both during the page and after it.
    stack.pushFrom(root, page);
    EXPECT_EQ(stack.top(), page);
    EXPECT_TRUE(other->isVisible()) << "a dialog the page was not opened from";
    stack.pop(page);
    EXPECT_TRUE(other->isVisible());
}

}  // namespace
}  // namespace tarnwell
