/*
 * Builds the About tab as one scrolling column of labels, link rows and buttons. The constructor
 * lays out all it can at once and leaves two gaps, a hidden version label and an empty layout for
 * the platforms tile, which two coroutines fill once the version and the install source are known.
 * The version text is shared state: it stays unset until its coroutine succeeds, so click handlers
 * that read it must accept its absence. After a wait, the coroutines check a QPointer before they
 * touch a widget.
 */
#include "app/update/about_tab_widget.h"

#include "app/core/async.h"
#include "app/core/providers.h"
#include "app/ui/app_dialog.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"
#include "app/update/about_links.h"
#include "app/update/app_version.h"
#include "app/update/asset_bundle.h"
#include "app/update/doc_page.h"
#include "app/update/update_checker.h"
#include "app/update/update_section.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// The column passed here has zero spacing, so each gap has to be asked for. A call with 32 puts 32
// pixels above the line and the fixed 16 below it.
void addDivider(QVBoxLayout* column, int above) {
    column->addSpacing(above);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
    column->addSpacing(16);
}

}  // namespace

// Lays out lead icon, text column and trailing icon in a row. An empty subtitle or trailing name
// creates no label at all, so the layout keeps no gap for it; OtherPlatformsTile relies on this
// when its channel has no page.
AboutLinkRow::AboutLinkRow(const QString& icon, const QString& title, const QString& subtitle, const QString& trailing,
                           QWidget* parent)
    : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    auto* lead = new QLabel;
    setIconPixmap(lead, icon, 24, QPalette::ButtonText);
    row->addWidget(lead);
    auto* texts = new QVBoxLayout;
    auto* titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("link_title"));
    texts->addWidget(titleLabel);
    if (!subtitle.isEmpty()) {
        auto* sub = new QLabel(subtitle);
        sub->setObjectName(QStringLiteral("link_subtitle"));
        sub->setWordWrap(true);
        // A role, not a colour taken once: the colour follows a theme switch.
        sub->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
    if (!trailing.isEmpty()) {
        auto* end = new QLabel;
        end->setObjectName(QStringLiteral("link_trailing"));
        setIconPixmap(end, trailing, 18, QPalette::ButtonText);
        row->addWidget(end);
    }
}

void AboutLinkRow::mouseReleaseEvent(QMouseEvent* event) {
    // The click counts on release, and only while the pointer is still over the row, so pressing
    // and then dragging off cancels it. In a row 400 wide and 40 high, a left release at (410, 20)
    // emits nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT clicked();
    QWidget::mouseReleaseEvent(event);
}

// The tile is the base row with its arguments worked out from the channel. With a page, toString
// without scheme and query leaves "//host/path", and mid(2) cuts the two slashes to show
// "host/path". Without one, subtitle and trailing icon are empty and only the label remains.
OtherPlatformsTile::OtherPlatformsTile(const InstallSource& source, QWidget* parent)
    : AboutLinkRow(QStringLiteral("devices"), otherPlatformsLabel(runningPlatform()),
                   hasDownloadPageLink(source.channel)
                       ? downloadPageUri(source.channel).toString(QUrl::RemoveScheme | QUrl::RemoveQuery).mid(2)
                       : QString(),
                   hasDownloadPageLink(source.channel) ? QStringLiteral("open_in_new") : QString(), parent) {
    setObjectName(QStringLiteral("about_other_platforms"));
    // The base constructor has already set the pointing hand, so the arrow must replace it here.
    // clicked is still emitted, but this constructor connects nothing to it.
    if (!hasDownloadPageLink(source.channel)) {
        setCursor(Qt::ArrowCursor);
        return;
    }
    connect(this, &AboutLinkRow::clicked, this,
            [url = downloadPageUri(source.channel).toString()] { detach(launchExternally(url)); });
}

// The arguments are taken by value, since the coroutine can still be running after the click
// handler has returned. An exception and a launch that reports false both end with opened at
// false, so one message covers both.
QCoro::Task<> sendFeedback(QPointer<QWidget> view, std::optional<QString> displayVersion) {
    bool opened = false;
    try {
        auto launch = launchUrl(feedbackMailto(feedbackSubject(displayVersion)));
        opened = co_await std::move(launch);
    } catch (...) {
        opened = false;
    }
    if (!opened && view)
        showAppSnackBar(view->window(),
                        QStringLiteral("Could not open a mail app. Write to ") + QString::fromLatin1(kFeedbackAddress), {},
                        {}, std::chrono::seconds(6));
}

AboutTab::AboutTab(ProviderScope& scope, QWidget* parent) : QWidget(parent), scope_(&scope) {
    setObjectName(QStringLiteral("about_tab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("about_tab_list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);
    scroll->setWidget(content);

    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("about_icon"));
    // A missing asset leaves the label empty, yet the fixed size below still keeps its 80 by 80
    // place. The scaling keeps proportions: a 160 by 80 image becomes 80 by 40.
    if (const auto png = scope.read(assetBundleProvider)->read(QStringLiteral("icons/AppIcon.png"))) {
        QPixmap pixmap;
        pixmap.loadFromData(*png);
        icon->setPixmap(pixmap.scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    icon->setFixedSize(80, 80);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    auto* name = new QLabel(QStringLiteral("Tarnwell"));
    setScaledFont(name, 1.6);
    column->addWidget(name, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    auto* tagline = new QLabel(QStringLiteral("A powerful, cross-platform mind map editor with AI assistance"));
    tagline->setAlignment(Qt::AlignCenter);
    tagline->setWordWrap(true);
    column->addWidget(tagline);
    version_ = new QLabel;
    version_->setObjectName(QStringLiteral("about_version"));
    version_->setAlignment(Qt::AlignCenter);
    version_->setForegroundRole(QPalette::PlaceholderText);
    version_->hide();
    column->addWidget(version_);
    column->addSpacing(8);
    // An empty layout holds the tile's place, because the tile arrives later and must still appear
    // above the update section.
    platformsSlot_ = new QVBoxLayout;
    column->addLayout(platformsSlot_);
    column->addSpacing(24);
    column->addWidget(new UpdateSection(scope));

    // Feedback.
    addDivider(column, 32);
    column->addWidget(new PanelSectionLabel(QStringLiteral("Feedback")));
    column->addSpacing(8);
    auto* plea = new QLabel(QStringLiteral("This app is free and built by one person. The most useful thing you can "
                                           "send is what is missing or broken."));
    plea->setWordWrap(true);
    column->addWidget(plea);
    column->addSpacing(16);
    auto* feedback = new QPushButton(themedIcon(QStringLiteral("mail_outline")), QStringLiteral("Send feedback"));
    feedback->setObjectName(QStringLiteral("about_feedback_button"));
    // displayVersion_ is copied at the click, not when the button is made; a click before the
    // version has loaded passes nullopt.
    connect(feedback, &QPushButton::clicked, this,
            [this] { detach(sendFeedback(QPointer<QWidget>(this), displayVersion_)); });
    column->addWidget(feedback, 0, Qt::AlignHCenter);

    // Help.
    addDivider(column, 32);
    column->addWidget(new PanelSectionLabel(QStringLiteral("Help")));
    column->addSpacing(8);
    const QString chevron = QStringLiteral("chevron_right");
    const QString openNew = QStringLiteral("open_in_new");
    // addRow captures by reference and must not be kept past this constructor. The actions are
    // kept by the connection, so they may capture this but not the constructor's locals.
    auto addRow = [&](QVBoxLayout* into, const char* key, const QString& lead, const QString& title,
                      const QString& subtitle, const QString& trailing, std::function<void()> action) {
        auto* row = new AboutLinkRow(lead, title, subtitle, trailing);
        row->setObjectName(QString::fromLatin1(key));
        connect(row, &AboutLinkRow::clicked, this, std::move(action));
        into->addWidget(row);
    };
    addRow(column, "about_quick_start", QStringLiteral("rocket_launch"), QStringLiteral("Features & setup"),
           QStringLiteral("What the app does, and setting it up step by step"), chevron, [this] {
               if (scope_) openQuickStartPage(this, *scope_);
           });
    addRow(column, "about_user_guide", QStringLiteral("menu_book"), QStringLiteral("User guide"),
           QStringLiteral("Features, AI setup, your data, troubleshooting"), chevron, [this] {
               if (scope_)
                   openDocPage(this, *scope_, QStringLiteral("User guide"), QStringLiteral("docs/user-guide.md"));
           });
    addRow(column, "about_website", QStringLiteral("public"), QStringLiteral("Website"), QString::fromLatin1(kWebsiteUrl),
           openNew, [] { detach(launchExternally(QString::fromLatin1(kWebsiteUrl))); });

    // Legal.
    addDivider(column, 24);
    auto* legal = new QWidget;
    legal->setObjectName(QStringLiteral("license_section"));
    auto* legalColumn = new QVBoxLayout(legal);
    legalColumn->setContentsMargins(0, 0, 0, 0);
    legalColumn->setSpacing(0);
    legalColumn->addWidget(new PanelSectionLabel(QStringLiteral("Legal")));
    legalColumn->addSpacing(8);
    addRow(legalColumn, "about_license", QStringLiteral("description"), QStringLiteral("License"),
           QStringLiteral("The licence of this app"), chevron, [this] {
               if (scope_) openDocPage(this, *scope_, QStringLiteral("License"), QStringLiteral("LICENSE"));
           });
    addRow(legalColumn, "about_license_online", QStringLiteral("link"), QStringLiteral("License online"),
           QString::fromLatin1(kLicensePageUrl), openNew,
           [] { detach(launchExternally(QString::fromLatin1(kLicensePageUrl))); });
    addRow(legalColumn, "about_icons_license", QStringLiteral("interests"), QStringLiteral("Icons"),
           QStringLiteral("Material icons by Google, Apache License 2.0"), chevron, [this] {
               if (scope_)
                   openDocPage(this, *scope_, QStringLiteral("Icons"), QStringLiteral("icons/material/LICENSE"));
           });
    addRow(legalColumn, "about_oss_licenses", QStringLiteral("code"), QStringLiteral("Open-source licenses"),
           QStringLiteral("Licenses of the packages this app is built on"), chevron, [this] {
               QMessageBox::aboutQt(this, QStringLiteral("Tarnwell ") + displayVersion_.value_or(QString()) +
                                              QStringLiteral(" \u2014 \u00A9 2026 the Tarnwell authors"));
           });
    column->addWidget(legal);
    column->addStretch(1);

    // Both tasks start at once and run inside the constructor up to their first real wait, so
    // version_ and platformsSlot_ must exist by now. Neither waits for the other, and they may
    // finish in either order.
    detach(loadVersion());
    detach(loadSource());
}

QCoro::Task<> AboutTab::loadVersion() {
    QPointer<AboutTab> self(this);
    AppVersionInfo info;
    try {
        info = co_await readAppVersionInfo();
    } catch (...) {
        co_return;  // without version information the line stays away
    }
    // The tab may have been closed during the wait, and its members must not be touched then.
    if (!self) co_return;
    displayVersion_ = displayVersion(info);
    version_->setText(QStringLiteral("Version ") + *displayVersion_);
    version_->show();
}

// The scope is tested before the wait and the tab after it, because each can disappear on its own.
// The tile is also added for a channel without a download page, where it shows just the label.
QCoro::Task<> AboutTab::loadSource() {
    QPointer<AboutTab> self(this);
    if (!scope_) co_return;
    auto checker = scope_->read(updateCheckerProvider);
    const InstallSource source = co_await checker->options().installSource();
    if (!self) co_return;
    platformsSlot_->addWidget(new OtherPlatformsTile(source));
}

}  // namespace tarnwell
