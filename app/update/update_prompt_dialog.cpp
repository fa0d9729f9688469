/*
 * Leads the user from an update check to the installer download, showing the dialog that fits and
 * a notice where one is due. checkForUpdatesAndPrompt drives the flow: it awaits the dialogs
 * through showModal and goes from the offer to the download only when the offer is accepted. Free
 * functions build the dialog parts and name the buttons; the constructors then find these by name,
 * so both sides must use the same names. Views and dialogs can vanish while a coroutine is
 * suspended, hence the QPointers tested after awaiting. scheduleAutomaticUpdateCheck enters the
 * same flow without notices once the view has painted.
 */
#include "app/update/update_prompt_dialog.h"

#include "app/core/async.h"
#include "app/core/cancel_token.h"
#include "app/core/providers.h"
#include "app/richtext/rich_markdown_view.h"
#include "app/ui/app_dialog.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/update/about_links.h"
#include "app/update/install_source_view.h"
#include "app/update/update_settings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <cmath>

namespace tarnwell {

namespace {

QLabel* smallLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    setScaledFont(label, 0.9);
    return label;
}

// The scroll area takes ownership of the view and, being resizable, fits it to its own width. Long
// notes scroll once maxHeight is reached, so the dialog's buttons stay on screen.
QWidget* notesArea(const QString& notes, int maxHeight) {
    auto* view = new RichMarkdownView;
    view->setObjectName(QStringLiteral("update_notes"));
    view->setMarkdown(notes);
    auto* scroll = new QScrollArea;
    scroll->setWidget(view);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(maxHeight);
    return scroll;
}

// Puts the current version above the given widgets, which the layout reparents to the content
// widget, so the caller must not delete them. An unknown version shows as "Current version: -".
QWidget* dialogContent(const UpdateCheckResult& result, QList<QWidget*> below) {
    auto* content = new QWidget;
    content->setFixedWidth(560);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(smallLabel(QStringLiteral("Current version: ") + result.currentVersion.value_or(QStringLiteral("-"))));
    for (QWidget* widget : below) column->addWidget(widget);
    return content;
}

QLabel* titleLabel(const QString& text) {
    auto* label = new QLabel(text);
    setScaledFont(label, 1.3);
    return label;
}

// The object name is the key by which button() finds the widget again when a constructor connects
// it.
QPushButton* textButton(const QString& label, const char* name) {
    auto* button = new QPushButton(label);
    button->setObjectName(QString::fromLatin1(name));
    button->setFlat(true);
    return button;
}

// Stores the offered version as skipped, then closes the dialog.
QCoro::Task<> skipAndClose(QPointer<QDialog> dialog, std::optional<QString> version) {
    // Without a version there is nothing to store, and the dialog still closes below.
    if (version) {
        auto skip = setSkipVersion(*version);
        co_await std::move(skip);
    }
    // The dialog may have been destroyed during the save. Closing with reject makes the install
    // offer count as declined, so no download follows.
    if (dialog) dialog->reject();
}

// Shows a modal dialog and resumes when it closes.
QCoro::Task<int> showModal(QDialog* dialog) {
    openBlockingDialog(dialog);
    // The code is the one finished carries, QDialog::Accepted or QDialog::Rejected for the dialogs
    // here.
    const int code = co_await qCoro(dialog, &QDialog::finished);
    co_return code;
}

}  // namespace

QString updateDialogTitle(const UpdateCheckResult& result) {
    return result.latestVersion ? QStringLiteral("Update available: ") + *result.latestVersion
                                : QStringLiteral("Update available");
}

namespace {

AppDialogParts installParts(const UpdateCheckResult& result) {
    // Notes made only of white space count as missing, so the plain sentence replaces an empty
    // scroll area.
    const QString notes = result.notesMarkdown.value_or(QString()).trimmed();
    QWidget* body = notes.isEmpty() ? static_cast<QWidget*>(new QLabel(QStringLiteral("A newer version is available.")))
                                    : notesArea(notes, 320);
    return AppDialogParts{{},
                          titleLabel(updateDialogTitle(result)),
                          dialogContent(result, {body}),
                          {textButton(QStringLiteral("Skip this version"), "update_skip"),
                           textButton(QStringLiteral("Later"), "update_later"),
                           filledButton(QStringLiteral("Install now"), "update_install_now")}};
}

// Both infoParts and the UpdateInfoDialog constructor ask this, so the button that is created is
// the one that gets connected. A true result also guarantees that feedUrl can be dereferenced.
bool opensDownloadsPage(const UpdateCheckResult& result, const InstallSource& source) {
    return source.isDirectDownload() && result.feedUrl.has_value();
}

// Covers two cases: a direct download whose release has no installer for this platform, and a copy
// managed by another source. The second names that source. An update command, if the source has
// one, goes between the explanation and the notes.
AppDialogParts infoParts(const UpdateCheckResult& result, const InstallSource& source) {
    QList<QWidget*> below;
    auto* explanation = new QLabel(source.isDirectDownload()
                                       ? QStringLiteral("No installer for this platform is available in this release yet.")
                                       : QStringLiteral("This copy was installed from ") + source.displayName() +
                                             QStringLiteral(", which manages its updates."));
    explanation->setObjectName(QStringLiteral("update_info_text"));
    explanation->setWordWrap(true);
    below.append(explanation);
    if (source.updateCommand) below.append(new InstallCommandBlock(*source.updateCommand));
    const QString notes = result.notesMarkdown.value_or(QString()).trimmed();
    if (!notes.isEmpty()) below.append(notesArea(notes, 280));
    QPushButton* close = opensDownloadsPage(result, source)
                             ? filledButton(QStringLiteral("Open downloads page"), "update_open_downloads")
                             : filledButton(QStringLiteral("OK"), "update_ok");
    return AppDialogParts{{},
                          titleLabel(updateDialogTitle(result)),
                          dialogContent(result, below),
                          {textButton(QStringLiteral("Skip this version"), "update_skip"), close}};
}

// Searches all descendants, so it works only after the AppDialog base has taken in the parts. An
// unknown name gives null.
QPushButton* button(const QWidget* dialog, const char* name) {
    return dialog->findChild<QPushButton*>(QString::fromLatin1(name));
}

}  // namespace

UpdateInstallDialog::UpdateInstallDialog(UpdateCheckResult result, QWidget* parent)
    : AppDialog(installParts(result), parent) {
    setObjectName(QStringLiteral("update_install_dialog"));
    // The version is captured by value because result is a constructor parameter and is gone by
    // the time of the click.
    connect(button(this, "update_skip"), &QPushButton::clicked, this, [this, version = result.latestVersion] {
        detach(skipAndClose(QPointer<QDialog>(this), version));
    });
    connect(button(this, "update_later"), &QPushButton::clicked, this, &QDialog::reject);
    connect(button(this, "update_install_now"), &QPushButton::clicked, this, &QDialog::accept);
}

UpdateInfoDialog::UpdateInfoDialog(UpdateCheckResult result, InstallSource source, QWidget* parent)
    : AppDialog(infoParts(result, source), parent) {
    setObjectName(QStringLiteral("update_info_dialog"));
    connect(button(this, "update_skip"), &QPushButton::clicked, this, [this, version = result.latestVersion] {
        detach(skipAndClose(QPointer<QDialog>(this), version));
    });
    if (opensDownloadsPage(result, source)) {
        connect(button(this, "update_open_downloads"), &QPushButton::clicked, this, [this, feed = *result.feedUrl] {
            const QUrl url(feed, QUrl::TolerantMode);
            // An address that does not parse opens nothing, but the dialog closes all the same.
            if (url.isValid()) detach(launchExternally(url.toString()));
            accept();
        });
    } else {
        connect(button(this, "update_ok"), &QPushButton::clicked, this, &QDialog::accept);
    }
}

namespace {

// Builds the row without a title. The label stays empty and the bar unconfigured until the
// constructor finds both by name and calls refresh().
AppDialogParts downloadParts() {
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    auto* indicator = new QProgressBar;
    indicator->setObjectName(QStringLiteral("update_download_progress"));
    indicator->setFixedSize(24, 24);
    indicator->setTextVisible(false);
    row->addWidget(indicator);
    row->addSpacing(12);
    auto* text = new QLabel;
    text->setObjectName(QStringLiteral("update_download_text"));
    row->addWidget(text, 1);
    return AppDialogParts{{}, nullptr, content, {textButton(QStringLiteral("Cancel"), "update_download_cancel")}};
}

}  // namespace

// Order matters here: refresh() dereferences the three widget pointers, and a QCoro task starts
// running as soon as it is called, so run() has to come last, when the members and pointers are
// set.
UpdateDownloadDialog::UpdateDownloadDialog(std::shared_ptr<UpdateChecker> checker, UpdateCheckResult result,
                                           QWidget* parent)
    : AppDialog(downloadParts(), parent),
      checker_(std::move(checker)),
      result_(std::move(result)),
      cancel_(std::make_unique<CancelToken>()) {
    setObjectName(QStringLiteral("update_download_dialog"));
    indicator_ = findChild<QProgressBar*>(QStringLiteral("update_download_progress"));
    text_ = findChild<QLabel*>(QStringLiteral("update_download_text"));
    cancelButton_ = button(this, "update_download_cancel");
    connect(cancelButton_, &QPushButton::clicked, this, &UpdateDownloadDialog::cancel);
    refresh();
    detach(run());
}

// Also reached when the dialog is closed without the Cancel button, so that a running transfer is
// told to stop. run() then finds its QPointer null and ends without touching the dialog.
UpdateDownloadDialog::~UpdateDownloadDialog() { cancel_->cancel(QStringLiteral("sheet_closed")); }

QString UpdateDownloadDialog::statusText() const {
    // Cancelling takes precedence over a known percentage, so late progress reports cannot bring
    // the download text back.
    if (cancelling_) return QStringLiteral("Cancelling...");
    if (!progress_) return QStringLiteral("Downloading update...");
    return QStringLiteral("Downloading update... %1%").arg(std::lround(*progress_ * 100));
}

void UpdateDownloadDialog::refresh() {
    text_->setText(statusText());
    if (progress_) {
        // Thousandths move the bar more finely than the text: a progress of 0.256 sets the bar to
        // 256 and the text to 26%.
        indicator_->setRange(0, 1000);
        indicator_->setValue(int(std::lround(*progress_ * 1000)));
    } else {
        // An empty range makes QProgressBar show a busy indicator, used until the first report
        // with a known total.
        indicator_->setRange(0, 0);
    }
    cancelButton_->setEnabled(!cancelling_);
}

// Does not close the dialog. It stays open with a disabled button until the download returns its
// outcome to run(), which then closes it.
void UpdateDownloadDialog::cancel() {
    cancelling_ = true;
    refresh();
    cancel_->cancel(QStringLiteral("user_cancelled"));
}

QCoro::Task<> UpdateDownloadDialog::run() {
    QPointer<UpdateDownloadDialog> self(this);
    auto checker = checker_;
    // A copy shares the dialog's flag and outlives the dialog while the transfer winds down.
    const CancelToken cancel = *cancel_;
    // Named, not a temporary of the co_await expression: the compiler may destroy those twice.
    InstallerDownloadProgress progress = [self](qint64 received, qint64 total) {
        // Without a positive total there is no fraction to compute, so the previous state stays.
        // With 512 of 2048 bytes progress_ becomes 0.25, shown as 25%.
        if (!self || total <= 0) return;
        self->progress_ = double(received) / double(total);
        self->refresh();
    };
    // The token's address points into this coroutine's frame, which lives until the awaited
    // download has finished.
    auto download = downloadAndOpenInstaller(*checker, result_, &cancel, std::move(progress));
    const UpdateOutcome outcome = co_await std::move(download);
    if (!self) co_return;
    // Stored before accept(), because closing resumes checkForUpdatesAndPrompt, which reads
    // outcome(). If the dialog closes earlier, the outcome stays empty.
    outcome_ = outcome;
    accept();
}

// With manual false, a failed check or an up-to-date copy passes silently, but an available update
// still opens a dialog.
QCoro::Task<> checkForUpdatesAndPrompt(QPointer<QWidget> view, QPointer<ProviderScope> scope, bool manual) {
    if (!scope) co_return;
    // The shared pointer keeps the checker alive across the awaits below, even if the scope goes
    // away. The scope is not used again after this.
    const std::shared_ptr<UpdateChecker> checker = scope->read(updateCheckerProvider);
    std::optional<UpdateCheckResult> result;
    try {
        result = co_await checker->check(manual);
    } catch (...) {
        if (manual && view) showAppSnackBar(view->window(), QStringLiteral("Unable to check updates right now."));
        co_return;
    }
    if (!view) co_return;
    if (!result->available) {
        if (manual) showAppSnackBar(view->window(), QStringLiteral("You already have the latest version."));
        co_return;
    }
    const InstallSource source = co_await checker->options().installSource();
    if (!view) co_return;
    // The install offer needs both a direct download and an installer in the result; otherwise the
    // information dialog explains where the update comes from.
    if (source.isDirectDownload() && !lacksInstaller(*result)) {
        QPointer<UpdateInstallDialog> install = new UpdateInstallDialog(*result, view->window());
        const int answer = co_await showModal(install);
        // The coroutine may be resuming from the dialog's own finished signal, so deletion is left
        // to the event loop.
        if (install) install->deleteLater();
        if (answer != QDialog::Accepted || !view) co_return;
        QPointer<UpdateDownloadDialog> download = new UpdateDownloadDialog(checker, *result, view->window());
        co_await showModal(download);
        // Copied before the dialog is released. No outcome means the dialog was closed early, and
        // then no notice appears; a success is silent too.
        const std::optional<UpdateOutcome> outcome = download ? download->outcome() : std::nullopt;
        if (download) download->deleteLater();
        if (outcome && !outcome->success && view) showAppSnackBar(view->window(), outcome->message);
        co_return;
    }
    QPointer<UpdateInfoDialog> info = new UpdateInfoDialog(*result, source, view->window());
    co_await showModal(info);
    if (info) info->deleteLater();
}

namespace {

QCoro::Task<> automaticCheck(QPointer<QWidget> view, QPointer<ProviderScope> scope) {
    if (!view || !view->isVisible()) co_return;
    const bool enabled = co_await readAutoCheck();
    // Visibility is tested again because the view may have been hidden or destroyed while the
    // setting was read.
    if (!enabled || !view || !view->isVisible()) co_return;
    auto prompt = checkForUpdatesAndPrompt(view, scope, false);
    co_await std::move(prompt);
}

// Waits for the view's first paint, then starts the check on the next turn and removes itself.
class FirstFrameCheck : public QObject {
public:
    // The view becomes the parent, so the filter is deleted with it if no paint ever comes.
    FirstFrameCheck(QWidget* view, ProviderScope* scope) : QObject(view), view_(view), scope_(scope) {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == view_ && event->type() == QEvent::Paint) {
            // Removed at once, since deleteLater() leaves this object alive for a while and a
            // second paint would start a second check.
            view_->removeEventFilter(this);
            // The lambda copies the pointers instead of using this, which is about to be deleted.
            // With the view as context, the call is dropped if the view is destroyed first.
            QTimer::singleShot(0, view_, [view = view_, scope = scope_] { detach(automaticCheck(view, scope)); });
            deleteLater();
        }
        // The event is only observed; returning true would swallow the paint.
        return false;
    }

private:
    QPointer<QWidget> view_;
    QPointer<ProviderScope> scope_;
};

}  // namespace

// Nothing needs to keep the pointer: the object belongs to the view and deletes itself after the
// first paint.
void scheduleAutomaticUpdateCheck(QWidget* view, ProviderScope* scope) { new FirstFrameCheck(view, scope); }

}  // namespace tarnwell
