/*
 * Builds the security page of the settings and keeps it in step with the keychain and the files on
 * disk. State flows one way: refresh() awaits readSecuritySettingsState() and apply() writes the
 * result into the widgets. The remember switch, the passphrase dialog and the backup deletion do
 * their work first and then call refresh() instead of adjusting widgets themselves. Their
 * coroutines hold a QPointer to the section and check it after each wait, since the section may be
 * destroyed meanwhile.
 */
#include "app/settings/screen/security_settings_widget.h"

#include "app/core/async.h"
#include "app/core/providers.h"
#include "app/logging/logger.h"
#include "app/security/database_files.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/settings/screen/change_passphrase_dialog.h"
#include "app/ui/app_dialog.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/gui/colour_blend.h"
#include "app/ui/page_stack.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"
#include "app/ui/dismissible_dialog.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {
namespace {

QLabel* bold(const QString& text) {
    QLabel* label = plainLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// A card washed with a tint over the window colour, so that its texts keep the theme's own colour in
// the light and the dark theme, also after a switch while it is shown.
class TintedCard : public QFrame {
public:
    explicit TintedCard(const QColor& tint) : tint_(tint) {}

protected:
    // Does not call QFrame's own painting, so no frame is drawn. The window colour is read from
    // the palette at each paint and not stored, which is how a theme switch takes effect.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(blend(tint_, 0.16, palette().color(QPalette::Window)));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }

private:
    QColor tint_;
};

// A tinted card: icon, title and text.
QFrame* card(const QString& icon, const QString& title, const QString& text, const QColor& tint, const QString& key) {
    auto* frame = new TintedCard(tint);
    frame->setObjectName(key);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(16, 12, 16, 12);
    auto* iconLabel = new QLabel;
    setIconPixmap(iconLabel, icon, 28, QPalette::ButtonText);
    row->addWidget(iconLabel, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->addWidget(bold(title));
    column->addWidget(plainLabel(text));
    row->addLayout(column, 1);
    return frame;
}

// A button as tall as the texts laid in it: its text wraps to more lines at a larger text size or in
// a narrower window, which a height fixed when it was made would cut off.
class ActionRowButton : public QPushButton {
public:
    // QPushButton computes its size from its own text and icon, which are empty here, so the size
    // questions go to the layout instead. A layout must therefore be installed before anything
    // asks for a size; actionRow() does so while building the button.
    QSize sizeHint() const override { return layout()->totalSizeHint(); }
    QSize minimumSizeHint() const override { return layout()->totalMinimumSize(); }
    bool hasHeightForWidth() const override { return true; }
    // Wrapped text needs more height the narrower it gets, so the height is worked out from the
    // width offered by the parent layout.
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
};

// A row that acts when clicked: icon, title and text.
QPushButton* actionRow(const QString& icon, const QString& title, const QString& text, const QString& key) {
    auto* button = new ActionRowButton;
    button->setObjectName(key);
    // The button has no text of its own, as the title sits in a child label. Without this name a
    // screen reader would have nothing to announce.
    button->setAccessibleName(title);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(8, 8, 8, 8);
    auto* iconLabel = new QLabel;
    setIconPixmap(iconLabel, icon, 24, QPalette::ButtonText);
    // The icon and the labels let the mouse through, so a click on them lands on the button
    // beneath.
    iconLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(iconLabel);
    auto* column = new QVBoxLayout;
    for (QLabel* label : {bold(title), plainLabel(text)}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(label);
    }
    row->addLayout(column, 1);
    return button;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

SecuritySettingsSection::SecuritySettingsSection(ProviderScope& scope, QWidget* parent)
    : QWidget(parent), scope_(&scope), pages_(new QStackedLayout(this)) {
    setObjectName(QStringLiteral("settings-security-tab"));
    auto* loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading);
    auto* spinner = new BusySpinner(32);
    spinner->setObjectName(QStringLiteral("security-loading"));
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    // The spinner must be added first and the scroll area second, because apply() selects them by
    // index 0 and 1.
    pages_->addWidget(loading);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    scroll->setWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addWidget(
        card(QStringLiteral("lock"), QStringLiteral("Database encryption is ON"),
             QStringLiteral("AES-256 (SQLCipher) with HMAC integrity. Key derived from your passphrase via "
                            "Argon2id. Settings are also encrypted. Safe to sync to cloud drives."),
             QColor(0x2E, 0x7D, 0x32), QStringLiteral("security-encryption-card")));

    remember_ = new QCheckBox(QStringLiteral("Remember on this device"));
    remember_->setObjectName(QStringLiteral("security-remember-switch"));
    column->addWidget(remember_);
    QLabel* rememberText =
        plainLabel(QStringLiteral("Store the key in the OS keychain so the passphrase is not needed on each "
                               "launch (this device only)."));
    rememberText->setContentsMargins(24, 0, 0, 0);
    column->addWidget(rememberText);
    // clicked comes only from the user, unlike toggled, which setChecked() emits too. With
    // toggled, apply() would start another keychain change whenever it corrected the switch.
    connect(remember_, &QCheckBox::clicked, this, [this](bool on) {
        // Section and switch position are passed as parameters because the coroutine outlives this
        // handler: parameters are copied into its frame, captures of the temporary lambda are not.
        detach([](QPointer<SecuritySettingsSection> self, bool remember) -> QCoro::Task<> {
            // A keychain that refuses must not leave the switch showing a copy that is not there.
            bool failed = false;
            try {
                auto setting = setRemember(remember);
                co_await std::move(setting);
            } catch (...) {
                logWarn(QStringLiteral("[crypto] remember on this device failed"),
                        {ErrorLogField(QStringLiteral("err"), std::current_exception())});
                // C++ forbids co_await inside a catch block, so this flag carries the failure out
                // to the refresh and the message below.
                failed = true;
            }
            if (!self) co_return;
            // Runs after success and failure alike. The click has already flipped the switch, and
            // this sets it to what the keychain really holds. If there was no session key to
            // store, for example, the switch goes back to off without a message.
            auto again = self->refresh();
            co_await std::move(again);
            if (failed && self)
                showAppSnackBar(self->window(),
                                QStringLiteral("The OS keychain did not answer, so nothing was changed on this device."));
        }(QPointer<SecuritySettingsSection>(this), on));
    });
    column->addWidget(divider());

    QPushButton* change = actionRow(
        QStringLiteral("password"), QStringLiteral("Change passphrase / key file"),
        QStringLiteral("Re-encrypts the database with new credentials."), QStringLiteral("security-change-passphrase"));
    connect(change, &QPushButton::clicked, this, &SecuritySettingsSection::openChangePassphrase);
    column->addWidget(change);
    QPushButton* lock = actionRow(QStringLiteral("lock"), QStringLiteral("Lock now"),
                                  QStringLiteral("Clear the key from memory and require the passphrase again."),
                                  QStringLiteral("security-lock-now"));
    connect(lock, &QPushButton::clicked, this, &SecuritySettingsSection::lockNow);
    column->addWidget(lock);

    // Groups the divider with the card, so that apply() can show or hide both with one call.
    backupBlock_ = new QWidget;
    auto* backupColumn = new QVBoxLayout(backupBlock_);
    backupColumn->setContentsMargins(0, 0, 0, 0);
    backupColumn->addWidget(divider());
    QFrame* backupCard =
        card(QStringLiteral("warning_amber"), QStringLiteral("Plaintext backup present"),
             QStringLiteral("A copy of your pre-encryption database (tarnwell.db.plain.bak) was kept "
                            "during migration. Once you have confirmed everything works, delete it \u2014 "
                            "it is NOT encrypted."),
             QColor(0xB3, 0x26, 0x1E), QStringLiteral("security-plain-backup-card"));
    auto* deleteButton =
        new QPushButton(themedIcon(QStringLiteral("delete_outline")), QStringLiteral("Delete plaintext backup"));
    deleteButton->setObjectName(QStringLiteral("security-delete-plain-backup"));
    connect(deleteButton, &QPushButton::clicked, this, &SecuritySettingsSection::deleteBackup);
    // Relies on the layout built by card(): item 0 of the row is the icon and item 1 the text
    // column, to which the button is added. Changing the order there breaks this cast.
    static_cast<QVBoxLayout*>(backupCard->layout()->itemAt(1)->layout())->addWidget(deleteButton, 0, Qt::AlignRight);
    backupColumn->addWidget(backupCard);
    column->addWidget(backupBlock_);
    column->addStretch(1);
    pages_->addWidget(scroll);
    // state_ still has its defaults here, with loading on: the spinner page is selected, the
    // backup block is hidden and refreshed is not emitted.
    apply(state_);
}

// The first read waits until the section is actually shown. Later shows do not read again; from
// then on only the handlers call refresh().
void SecuritySettingsSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (refreshedOnce_) return;
    refreshedOnce_ = true;
    detach(refresh());
}

// The guard is made before the wait and lives in the coroutine's frame. After co_await the section
// may be gone, so nothing may be used through this, only through self.
QCoro::Task<> SecuritySettingsSection::refresh() {
    QPointer<SecuritySettingsSection> self(this);
    auto reading = readSecuritySettingsState();
    const SecuritySettingsState state = co_await std::move(reading);
    if (self) self->apply(state);
}

void SecuritySettingsSection::apply(const SecuritySettingsState& state) {
    state_ = state;
    pages_->setCurrentIndex(state.loading ? 0 : 1);
    remember_->setChecked(state.keychainKept);
    backupBlock_->setVisible(state.plainBackupPresent);
    // Emitted after the widgets are updated, so a listener already finds the new state in them.
    if (!state.loading) Q_EMIT refreshed();
}

void SecuritySettingsSection::openChangePassphrase() {
    if (!scope_) return;
    auto* dialog = new ChangePassphraseDialog(*scope_, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Only an accepted dialog leads to a new read and the message; after a cancel the section
    // stays as it was. With the section as context object, the connection ends when the section is
    // destroyed.
    connect(dialog, &QDialog::accepted, this, [this] {
        detach([](QPointer<SecuritySettingsSection> self) -> QCoro::Task<> {
            if (!self) co_return;
            auto again = self->refresh();
            co_await std::move(again);
            if (self) showAppSnackBar(self->window(), QStringLiteral("Passphrase changed."));
        }(QPointer<SecuritySettingsSection>(this)));
    });
    openBlockingDialog(dialog);
}

void SecuritySettingsSection::lockNow() {
    if (!scope_) return;
    // The provider hands out a weak pointer. If the notifier no longer exists there is nothing to
    // lock, and the click has no effect.
    const auto notifier = scope_->read(unlockStateProvider)->notifier.lock();
    if (!notifier) return;
    // The shared pointer keeps the notifier alive until locking is finished. The page stack is
    // looked up before the wait, while the section surely exists, so the coroutine does not need
    // the section afterwards.
    detach([](std::shared_ptr<UnlockStateNotifier> unlock, QPointer<PageStack> stack) -> QCoro::Task<> {
        auto locking = unlock->lock();
        co_await std::move(locking);
        // Comes after locking has finished, so the pages above the bottom one stay in place until
        // then.
        if (stack) stack->popToBottom();
    }(notifier, QPointer<PageStack>(PageStack::of(this))));
}

void SecuritySettingsSection::deleteBackup() {
    detach([](QPointer<SecuritySettingsSection> self) -> QCoro::Task<> {
        auto deleting = deletePlainBackup();
        co_await std::move(deleting);
        if (!self) co_return;
        // The warning card is not hidden by hand: its visibility follows from looking for the file
        // again. Waiting for this read also means the card is up to date before the message
        // appears.
        auto again = self->refresh();
        co_await std::move(again);
        if (self) showAppSnackBar(self->window(), QStringLiteral("Plaintext backup deleted."));
    }(QPointer<SecuritySettingsSection>(this)));
}

}  // namespace tarnwell
