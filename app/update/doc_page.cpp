/*
 * Shows one bundled document as a page with a back button, a title and a body. The body starts as
 * a spinner; a zero timer then runs load(), which replaces it with the rendered Markdown or an
 * error line. The free functions push such a page on the stack found from the calling widget.
 */
#include "app/update/doc_page.h"

#include "app/core/async.h"
#include "app/core/providers.h"
#include "app/richtext/rich_markdown_view.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/page_stack.h"
#include "app/ui/scaled_font_widget.h"
#include "app/update/about_links.h"
#include "app/update/asset_bundle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tarnwell {

DocPage::DocPage(ProviderScope& scope, QString title, QString assetPath, QWidget* parent)
    : QWidget(parent), scope_(&scope), assetPath_(std::move(assetPath)) {
    setObjectName(QStringLiteral("doc_page"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 16, 8);
    row->addWidget(makePageBackButton(this, QStringLiteral("doc_page_back")));
    auto* heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("doc_page_title"));
    setScaledFont(heading, 1.3);
    row->addWidget(heading, 1);
    column->addWidget(bar);
    body_ = new QVBoxLayout;
    column->addLayout(body_, 1);
    body_->addWidget(new BusySpinner(24), 0, Qt::AlignCenter);
    // Loading waits for the next turn of the event loop, so the page can be put in place first.
    // With this as context the call is dropped if the page is deleted before then.
    QTimer::singleShot(0, this, [this] { detach(load()); });
}

bool DocPage::opensLink(const QString& target) {
    const QUrl url(target.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.isRelative() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https");
}

// load() never suspends, as the asset is read directly, so it needs no check that the page still
// exists; adding a wait would make one necessary.
QCoro::Task<> DocPage::load() {
    if (!scope_) co_return;
    const std::optional<QByteArray> bytes = scope_->read(assetBundleProvider)->read(assetPath_);
    // takeAt hands over the layout item but not its widget, so both are deleted, the widget first
    // while the item can still name it.
    while (QLayoutItem* item = body_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!bytes) {
        auto* failed = new QLabel(QStringLiteral("Could not load ") + assetPath_ + QLatin1Char('.'));
        failed->setObjectName(QStringLiteral("doc_page_error"));
        failed->setAlignment(Qt::AlignCenter);
        body_->addWidget(failed, 1);
        co_return;
    }
    auto* view = new RichMarkdownView;
    view->setObjectName(QStringLiteral("doc_page_view"));
    view->setLinkHandler([](const QString& target) {
        if (opensLink(target)) detach(launchExternally(target.trimmed()));
    });
    view->setMarkdown(QString::fromUtf8(*bytes));
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("doc_page_scroll_") + assetPath_);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget;
    auto* padded = new QVBoxLayout(inner);
    padded->setContentsMargins(24, 8, 24, 24);
    padded->addWidget(view);
    padded->addStretch(1);
    scroll->setWidget(inner);
    body_->addWidget(scroll, 1);
}

void openDocPage(QWidget* context, ProviderScope& scope, const QString& title, const QString& assetPath) {
    // Without a page stack for context nothing opens, and no page is built.
    if (PageStack* stack = PageStack::of(context)) stack->push(new DocPage(scope, title, assetPath));
}

void openQuickStartPage(QWidget* context, ProviderScope& scope) {
    openDocPage(context, scope, QStringLiteral("Features & setup"), QStringLiteral("docs/quick-start.md"));
}

}  // namespace tarnwell
