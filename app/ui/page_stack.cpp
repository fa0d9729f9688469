/*
 * Keeps a stack of pages in step with the QStackedWidget that shows them: entries_ pairs each page
 * with the callback to run once it is popped, and its last entry is the top page. back lets the
 * page's BackGuard refuse first, while popToBottom does not ask; both go through pop, which
 * removes the page, focuses the one below and then runs the callback. The root stays, since pop
 * refuses to empty the stack.
 */
#include "app/ui/page_stack.h"
#include "app/ui/themed_icon.h"

#include <QDialog>
#include <QPointer>
#include <QStyle>
#include <QToolButton>

#include <memory>

namespace tarnwell {

PageStack::PageStack(QWidget* root, QWidget* parent) : QStackedWidget(parent) {
    setObjectName(QStringLiteral("page_stack"));
    entries_.append(Entry{root, {}});
    addWidget(root);
}

PageStack::~PageStack() = default;

void PageStack::push(QWidget* page, std::function<void()> onPopped) {
    entries_.append(Entry{page, std::move(onPopped)});
    addWidget(page);
    setCurrentWidget(page);
    page->setFocus(Qt::OtherFocusReason);
    Q_EMIT topChanged(page);
}

void PageStack::pushFrom(const QWidget* from, QWidget* page, std::function<void()> onPopped) {
    auto* dialog = from ? qobject_cast<QDialog*>(from->window()) : nullptr;
    // A visible dialog other than the stack's own window steps aside for the page; from anywhere
    // else this is a plain push.
    if (!dialog || dialog == window() || !dialog->isVisible()) return push(page, std::move(onPopped));
    QPointer<QDialog> aside(dialog);
    // Shared by both lambdas, so that a dialog which finished in the meantime is not shown again
    // when the page goes.
    const auto closed = std::make_shared<bool>(false);
    connect(dialog, &QDialog::finished, dialog, [closed] { *closed = true; });
    push(page, [aside, closed, onPopped = std::move(onPopped)] {
        if (aside && !*closed) {
            aside->show();
            aside->raise();
            aside->activateWindow();
        }
        if (onPopped) onPopped();
    });
    dialog->hide();
}

bool PageStack::back() {
    if (entries_.size() < 2) return false;
    QWidget* page = entries_.last().page;
    if (auto* guard = dynamic_cast<BackGuard*>(page); guard != nullptr && guard->interceptBack()) return false;
    pop(page);
    return true;
}

void PageStack::popToBottom() {
    while (entries_.size() > 1) pop(entries_.last().page);
}

void PageStack::pop(QWidget* page) {
    // Nothing but the top page can be popped, so a repeated call for a page already removed does
    // nothing.
    if (entries_.size() < 2 || entries_.last().page != page) return;
    Entry entry = entries_.takeLast();
    removeWidget(page);
    // Deferred: the page may be popping itself from one of its own handlers.
    page->deleteLater();
    QWidget* below = entries_.last().page;
    setCurrentWidget(below);
    below->setFocus(Qt::OtherFocusReason);
    Q_EMIT topChanged(below);
    // Runs last, from a local copy of the entry, so the callback finds the stack settled and may
    // push or pop itself.
    if (entry.onPopped) entry.onPopped();
}

QToolButton* makePageBackButton(QWidget* page, const QString& objectName) {
    auto* back = new QToolButton;
    back->setObjectName(objectName);
    setIconOnly(back, QStringLiteral("arrow_back"), QStringLiteral("Back"));
    back->setAutoRaise(true);
    QObject::connect(back, &QToolButton::clicked, page, [page] {
        if (PageStack* stack = PageStack::of(page)) stack->back();
    });
    return back;
}

// The search starts at the parent, so a stack passed in finds the one around it, not itself.
PageStack* PageStack::of(const QWidget* w) {
    for (QWidget* p = w ? w->parentWidget() : nullptr; p != nullptr; p = p->parentWidget()) {
        if (auto* stack = qobject_cast<PageStack*>(p)) return stack;
    }
    return nullptr;
}

}  // namespace tarnwell
