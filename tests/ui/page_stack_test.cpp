#include "app/ui/page_stack.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

class GuardedPage : public QLabel, public BackGuard {
public:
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
    stack.pop(first);
    EXPECT_EQ(stack.depth(), 3);
    EXPECT_EQ(popped, 0);
    stack.pop(second);
    stack.pop(first);
    EXPECT_EQ(stack.top(), root);
    EXPECT_EQ(popped, 1);
    stack.pop(root);
    EXPECT_EQ(stack.depth(), 1);
}

}  // namespace
}  // namespace tarnwell
