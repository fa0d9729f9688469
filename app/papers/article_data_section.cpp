/*
 * Builds the article-data settings section and keeps it in step with three sources: the settings
 * notifier, the corpus store and the usage provider. News from each of them ends in refresh(),
 * which redraws the changing texts and controls from settings_, store_ and usage_. Input goes the
 * other way: a control calls the notifier or a provider function, and the section redraws when the
 * change is reported back. Store and usage arrive asynchronously, so refresh() also has to work
 * before either is known.
 */
#include "app/papers/article_data_section.h"

#include "app/core/async.h"
#include "app/llm/article_data_settings.h"
#include "app/logging/logger.h"
#include "app/papers/article_data_texts.h"
#include "app/papers/paper_providers.h"
#include "app/papers/topics_panel.h"
#include "app/ui/plain_label.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/wrap_layout_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

QString explanationText(const QString& domain) {
    return QStringLiteral("When on, the app downloads public, read-only data about scientific articles (titles, "
                          "abstracts, authors) from ") +
           domain +
           QStringLiteral(", the same way it downloads an update. It sends no account, no map content and no search "
                          "text \u2014 only requests for files, and ") +
           domain + QStringLiteral(" keeps no log of who requested what. Turn it off and the app never connects to ") +
           domain + u'.';
}

}  // namespace

// The widgets are built before any read starts, because refresh() uses them without null checks,
// openFolder_ apart. The closing refresh() fills them from the settings even while the store and
// the usage are still pending.
ArticleDataSection::ArticleDataSection(ProviderScope& scope, UrlOpener opener, QWidget* parent)
    : QWidget(parent), scope_(&scope), settings_(scope.read(articleDataSettingsProvider)), opener_(std::move(opener)) {
    setObjectName(QStringLiteral("grove_section"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    enabled_ = new QCheckBox(QStringLiteral("Use article data"));
    enabled_->setObjectName(QStringLiteral("grove_enabled_switch"));
    // refresh() blocks this signal while it sets the box, so a redraw is not taken for a click;
    // the comparison drops a toggle that matches the stored setting.
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != settings_->state().enabled) detach(settings_->setEnabled(on));
    });
    column->addWidget(enabled_);

    explanation_ = plainLabel({}, "grove_explanation");
    column->addWidget(explanation_);
    toolHosts_ = plainLabel({}, "grove_tool_hosts");
    column->addWidget(toolHosts_);
    status_ = plainLabel({}, "grove_status");
    status_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(status_);

    // Wraps: at a large text size the buttons go under the count instead of past the window's edge.
    auto* usageRow = new QWidget;
    auto* usage = new WrapLayout(8, 4, usageRow);
    usage->setContentsMargins(0, 0, 0, 0);
    downloaded_ = plainLabel({}, QStringLiteral("grove_downloaded"), LabelWrap::none);
    usage->addWidget(downloaded_);
    delete_ = new QPushButton(QStringLiteral("Delete downloaded article data"));
    delete_->setObjectName(QStringLiteral("grove_delete_button"));
    connect(delete_, &QPushButton::clicked, this, &ArticleDataSection::deleteData);
    usage->addWidget(delete_);
    if (isDesktopPlatform()) {
        openFolder_ = new QPushButton(QStringLiteral("Open folder"));
        openFolder_->setObjectName(QStringLiteral("grove_open_folder_button"));
        connect(openFolder_, &QPushButton::clicked, this, [this] { detach(openArticleDataFolder(scope_, opener_)); });
        usage->addWidget(openFolder_);
    }
    column->addWidget(usageRow);

    auto* capRow = new QHBoxLayout;
    capRow->addWidget(new QLabel(QStringLiteral("Keep at most")));
    cap_ = new QComboBox;
    cap_->setObjectName(QStringLiteral("grove_cap_dropdown"));
    for (const ArticleDataCapChoice& choice : articleDataCapChoices()) cap_->addItem(choice.label, choice.bytes);
    // Room for a custom cap's hint, which is wider than the entries.
    cap_->setMinimumContentsLength(QStringLiteral("2048.0 MB").size());
    // QComboBox::activated fires for a user's choice and not for setCurrentIndex(), so a redraw
    // can't write the cap back through here.
    connect(cap_, &QComboBox::activated, this, [this](int index) {
        if (index < 0) return;
        const qint64 bytes = cap_->itemData(index).toLongLong();
        if (bytes != settings_->state().capBytes) detach(settings_->setCapBytes(bytes));
    });
    capRow->addWidget(cap_);
    capRow->addStretch(1);
    column->addLayout(capRow);

    column->addWidget(new TopicsPanel(scope.read(topicFollowProvider)));

    connect(settings_.get(), &NotifierBase::changed, this, &ArticleDataSection::refresh);
    connect(&scope, &ProviderScope::invalidated, this, [this](const QString& name, const QString&) {
        if (name == QLatin1String("articleDataUsageProvider")) readUsage();
    });
    const CorpusStoreFuture opening = *scope.read(corpusStoreProvider);
    // The lambda captures nothing and takes parameters instead: those live in the coroutine frame,
    // while the closure is destroyed at the end of this statement. The QPointer turns null if the
    // section is deleted during the wait, hence the test after co_await. If opening fails, store_
    // stays null and the status line stays hidden.
    detach([](QPointer<ArticleDataSection> self, CorpusStoreFuture opening) -> QCoro::Task<> {
        try {
            auto waiting = opening.wait();
            std::shared_ptr<CorpusStore> store = co_await std::move(waiting);
            if (!self) co_return;
            self->store_ = std::move(store);
            self->refresh();
        } catch (...) {
            logWarn(QStringLiteral("[corpus] store unavailable"), {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }(this, opening));
    readUsage();
    refresh();
}

void ArticleDataSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
}

// The result lands in usage_ when the wait ends. A failed read counts as 0 bytes, which refresh()
// prints as "nothing" and which disables the delete and folder buttons.
void ArticleDataSection::readUsage() {
    if (!scope_) return;
    // Numbers the reads so that a slow early one can't overwrite a later one: if read 1 ends after
    // read 2 has started, usageReads_ is 2 and read 1 is dropped.
    const int read = ++usageReads_;
    const ArticleDataUsageFuture usage = *scope_->read(articleDataUsageProvider);
    detach([](QPointer<ArticleDataSection> self, ArticleDataUsageFuture usage, int read) -> QCoro::Task<> {
        qint64 bytes = 0;
        try {
            auto waiting = usage.wait();
            bytes = co_await std::move(waiting);
        } catch (...) {
            logWarn(QStringLiteral("[corpus] usage unavailable"), {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
        // Only the newest read is shown.
        if (!self || read != self->usageReads_) co_return;
        self->usage_ = bytes;
        self->refresh();
    }(this, usage, read));
}

void ArticleDataSection::refresh() {
    const ArticleDataSettings& settings = settings_->state();
    {
        const QSignalBlocker block(enabled_);
        enabled_->setChecked(settings.enabled);
    }
    const std::optional<QUrl> base = store_ ? store_->downloadBase() : std::nullopt;
    const QString domain = articleDataDomain(base);
    explanation_->setText(explanationText(domain));
    toolHosts_->setText(QStringLiteral("The AI tools: ") + toolHostsNotice(articleDataHosts(base)).join(u' '));
    // Three cases: no store yet hides the status line; a store without a download base says that
    // article data is unavailable; a store with a base shows its last check once there is dataset
    // info.
    const bool unavailable = store_ && !base;
    const bool hasStatus = store_ && (unavailable || store_->datasetInfo());
    status_->setVisible(hasStatus);
    if (unavailable)
        status_->setText(articleDataUnavailableText());
    else if (hasStatus)
        status_->setText(datasetStatusText(*store_->datasetInfo(), domain));

    downloaded_->setText(QStringLiteral("Downloaded: ") + formatStorageSize(usage_));
    delete_->setEnabled(usage_ != 0);
    if (openFolder_) openFolder_->setEnabled(usage_ != 0);

    const QSignalBlocker block(cap_);
    const std::optional<int> index = articleDataCapIndex(settings.capBytes);
    // A cap outside the offered choices selects no entry (-1) and appears as placeholder text
    // instead: 209715200 bytes shows as "200.0 MB".
    cap_->setCurrentIndex(index.value_or(-1));
    cap_->setPlaceholderText(index ? QString() : formatStorageSize(settings.capBytes));
}

// The message waits for the deletion to end, and an exception from it skips the message. Both
// pointers are weak, as the section may be gone by then; one that is merely hidden shows no
// message either.
void ArticleDataSection::deleteData() {
    detach([](QPointer<ArticleDataSection> self, QPointer<ProviderScope> scope) -> QCoro::Task<> {
        auto deleting = deleteArticleData(scope);
        co_await std::move(deleting);
        if (self && self->isVisible())
            showAppSnackBar(self->window(), QStringLiteral("Downloaded article data deleted."));
    }(this, scope_));
}

}  // namespace tarnwell
