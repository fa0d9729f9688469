/*
 * Builds the widgets of the share dialog and keeps them in step with a ShareDialogState. Input
 * travels one way: a click or an edit calls the state, the state emits changed, and refresh()
 * rewrites the widgets from what the state then holds. Two stacked views share the dialog, the
 * form and the saved view, and the presence of a saved path decides which one shows.
 * openShareDialog() supplies the database, save dialog and clipboard from a provider scope and
 * stays suspended until the dialog closes; installShareDialog() puts it behind the scope's opener.
 */
#include "app/share/share_dialog.h"

#include "app/core/async.h"
#include "app/core/channel.h"
#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/editor/share_dialog_opener.h"
#include "app/io/export_file_dialog.h"
#include "app/security/passphrase_strength.h"
#include "app/security/unlock/key_file_field_widget.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/themed_icon.h"
#include "bridge/channel_names.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

namespace {

constexpr int kContentWidth = 460;
const QColor kErrorColour(0xB3, 0x26, 0x1E);

// Runs while the base class is being initialised, so it can only use the request and the bare
// content widget. The object names given to the three buttons are the ones the constructor
// searches for afterwards, so both places must change together. An empty nodeIds means the whole
// map, which picks the title.
AppDialogParts shareParts(const ShareDialogRequest& request, QWidget* content) {
    AppDialogParts parts{{},
                         plainLabel(request.nodeIds.isEmpty() ? QStringLiteral("Share map")
                                                                : QStringLiteral("Share this branch"),
                                      "share_title"),
                         content,
                         // "&&" shows one ampersand; a single one would mark a shortcut letter.
                         {textButton(QStringLiteral("Cancel"), QStringLiteral("share_cancel")),
                          filledButton(QStringLiteral("Save file && copy password"), QStringLiteral("share_save")),
                          filledButton(QStringLiteral("Done"), QStringLiteral("share_done"))}};
    parts.scrollable = true;
    return parts;
}

// Plain text format matters because QLabel otherwise guesses: a password holding something like
// <b> could be taken for markup and shown without those characters. Selection by mouse and
// keyboard lets the reader copy it by hand.
QLabel* monospaceSelectable(const char* key) {
    auto* label = new QLabel;
    label->setObjectName(QLatin1String(key));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

QLineEdit* obscuredField(const QString& label, const char* key) {
    auto* field = new QLineEdit;
    field->setObjectName(QLatin1String(key));
    field->setPlaceholderText(label);
    field->setAccessibleName(label);
    field->setEchoMode(QLineEdit::Password);
    // 8226 is the decimal code point of the bullet, U+2022, which replaces the mask character the
    // style would choose.
    field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    return field;
}

// QLineEdit::setText() moves the cursor to the end and drops the selection and undo history. Since
// refresh() also runs in answer to typing, writing back an equal text would throw the cursor out
// of the middle of a word after each key.
void setIfDifferent(QLineEdit* field, const QString& text) {
    if (field->text() != text) field->setText(text);
}

}  // namespace

// Creates the content widget before delegating, because both the base class initialiser and the
// constructor body need the same pointer.
ShareDialog::ShareDialog(ShareDialogRequest request, ShareDialogSeams seams, QWidget* parent)
    : ShareDialog(std::move(request), std::move(seams), parent, new QWidget) {}

// The base class is initialised before state_, so shareParts() still reads an intact request,
// which is moved from only afterwards.
ShareDialog::ShareDialog(ShareDialogRequest request, ShareDialogSeams seams, QWidget* parent, QWidget* content)
    : AppDialog(shareParts(request, content), parent),
      state_(new ShareDialogState(std::move(request), std::move(seams), this)) {
    setObjectName(QStringLiteral("share_dialog"));
    content->setFixedWidth(kContentWidth);
    // The order of adding fixes the indexes refresh() relies on: 0 is the form, 1 the saved view.
    views_ = new QStackedWidget;
    views_->addWidget(buildForm());
    views_->addWidget(buildSavedView());
    // refresh() adjusts the size policies only when the index changes, and the first call finds
    // index 0 already current. Without this line the hidden saved view would count towards the
    // height of the form from the start.
    views_->widget(1)->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(views_);

    // The buttons were made in shareParts(), so they are fetched by object name. A name that no
    // longer matches gives a null pointer, which refresh() would dereference.
    cancel_ = findChild<QPushButton*>(QStringLiteral("share_cancel"));
    save_ = findChild<QPushButton*>(QStringLiteral("share_save"));
    done_ = findChild<QPushButton*>(QStringLiteral("share_done"));
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    // A click handler cannot await a task, so the seal is detached and its progress and outcome
    // show up through changed.
    connect(save_, &QPushButton::clicked, this, [this] { detach(state_->seal()); });
    connect(state_, &ShareDialogState::changed, this, &ShareDialog::refresh);
    // Needs every widget pointer set, so it comes after both views and the buttons. It gives the
    // rows their first visibility; describeScope() starts last, when the connection is in place to
    // pass on whatever it changes.
    refresh();
    detach(state_->describeScope());
}

// Creates every row of the form whatever the mode. Rows that depend on the state are hidden or
// shown by refresh(), so a new conditional row needs a line there too.
QWidget* ShareDialog::buildForm() {
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("share_form_view"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    summary_ = plainLabel({}, "share_scope_summary");
    column->addWidget(summary_);
    parentsLine_ = plainLabel({}, "share_parents_line");
    parentsLine_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(parentsLine_);
    column->addSpacing(8);

    generateMode_ = new QRadioButton(QStringLiteral("Generate a password"));
    generateMode_->setObjectName(QStringLiteral("share_mode_generate"));
    typeMode_ = new QRadioButton(QStringLiteral("Type my own"));
    typeMode_->setObjectName(QStringLiteral("share_mode_type"));
    auto* modes = new QButtonGroup(form);
    modes->addButton(generateMode_);
    modes->addButton(typeMode_);
    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(generateMode_);
    modeRow->addWidget(typeMode_);
    modeRow->addStretch(1);
    column->addLayout(modeRow);
    // clicked is not emitted by setChecked(), so refresh() can set the buttons without calling
    // back into the state. toggled would make that loop.
    connect(generateMode_, &QRadioButton::clicked, this, [this] { state_->setTypeOwn(false); });
    connect(typeMode_, &QRadioButton::clicked, this, [this] { state_->setTypeOwn(true); });

    // The generated password and its actions sit in one widget, so that switching mode hides them
    // together; typedRow_ does the same for the typed fields.
    generatedRow_ = new QWidget;
    auto* generated = new QVBoxLayout(generatedRow_);
    generated->setContentsMargins(0, 0, 0, 0);
    generatedPassword_ = monospaceSelectable("share_generated_password");
    generated->addWidget(generatedPassword_);
    regenerate_ = textButton(QStringLiteral("Generate a different password"), QStringLiteral("share_pw_regenerate"));
    copy_ = textButton(QStringLiteral("Copy password"), QStringLiteral("share_pw_copy"));
    auto* generatedActions = new QHBoxLayout;
    generatedActions->addWidget(regenerate_);
    generatedActions->addWidget(copy_);
    generatedActions->addStretch(1);
    generated->addLayout(generatedActions);
    copied_ = plainLabel(QStringLiteral("Copied. ") + QLatin1String(kSharePasswordClipboardNote), "share_pw_copied");
    generated->addWidget(copied_);
    column->addWidget(generatedRow_);
    connect(regenerate_, &QPushButton::clicked, this, [this] { state_->regeneratePassword(); });
    connect(copy_, &QPushButton::clicked, this, [this] { detach(state_->copyPassword()); });

    typedRow_ = new QWidget;
    auto* typed = new QVBoxLayout(typedRow_);
    typed->setContentsMargins(0, 0, 0, 0);
    password_ = obscuredField(QStringLiteral("Password"), "share_pw_field");
    confirmation_ = obscuredField(QStringLiteral("Confirm password"), "share_pw_confirm_field");
    strength_ = new QProgressBar;
    strength_->setObjectName(QStringLiteral("share_pw_strength"));
    // The scale is whole percent; refresh() converts the strength fraction to it.
    strength_->setRange(0, 100);
    strength_->setTextVisible(false);
    strength_->setFixedHeight(6);
    typed->addWidget(new QLabel(QStringLiteral("Password")));
    typed->addWidget(password_);
    typed->addWidget(strength_);
    typed->addWidget(new QLabel(QStringLiteral("Confirm password")));
    typed->addWidget(confirmation_);
    column->addWidget(typedRow_);
    // textEdited reports only the user's edits, not setText(), so the values refresh() writes do
    // not come back as input.
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) { state_->setPassword(text); });
    connect(confirmation_, &QLineEdit::textEdited, this,
            [this](const QString& text) { state_->setConfirmation(text); });

    // The key file field reports through callbacks and refresh() hands the stored choice back to
    // it, so the state stays the one source for both. Its errors land in the same error line as
    // the state's others.
    KeyFileField::Callbacks callbacks;
    callbacks.onToggle = [this](bool on) { state_->setUseKeyFile(on); };
    callbacks.onPicked = [this](KeyFileChoice choice) { state_->setKeyFile(std::move(choice)); };
    callbacks.onError = [this](QString message) { state_->setError(message); };
    keyFile_ = new KeyFileField(QStringLiteral("Use a key file (second factor)"), std::move(callbacks));
    column->addWidget(keyFile_);

    QLabel* channelNote = plainLabel(QStringLiteral("Send the password by a different channel than the file."),
                                       "share_note_channel");
    QFont semiBold = channelNote->font();
    semiBold.setWeight(QFont::DemiBold);
    channelNote->setFont(semiBold);
    column->addWidget(channelNote);
    column->addWidget(
        plainLabel(QStringLiteral("Anyone with both can read it, including the AI chat history."), "share_note_both"));
    keyFileNote_ = plainLabel(QStringLiteral("The key file must reach them too \u2014 by a third route, or it adds "
                                               "friction rather than protection."),
                                "share_note_key_file");
    column->addWidget(keyFileNote_);

    error_ = plainLabel({}, "share_error");
    // WindowText is the role a QLabel draws its text with. The palette is copied, changed and set
    // again because palette() returns a const reference.
    QPalette errorPalette = error_->palette();
    errorPalette.setColor(QPalette::WindowText, kErrorColour);
    error_->setPalette(errorPalette);
    column->addWidget(error_);

    busyRow_ = new QWidget;
    busyRow_->setObjectName(QStringLiteral("share_busy"));
    auto* busy = new QVBoxLayout(busyRow_);
    busy->setContentsMargins(0, 0, 0, 0);
    auto* progress = new QProgressBar;
    // Equal minimum and maximum turn the bar into a moving busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedHeight(4);
    busy->addWidget(progress);
    busy->addWidget(new QLabel(QStringLiteral("Encrypting\u2026")));
    column->addWidget(busyRow_);
    column->addStretch(1);
    return form;
}

// Built together with the form, long before there is anything to show, so the password and key
// file labels start empty and refresh() fills them once a path is saved.
QWidget* ShareDialog::buildSavedView() {
    auto* saved = new QWidget;
    saved->setObjectName(QStringLiteral("share_saved_view"));
    auto* column = new QVBoxLayout(saved);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* heading = new QHBoxLayout;
    auto* check = iconLabel(QStringLiteral("check_circle"), 20, QPalette::Highlight);
    heading->addWidget(check);
    heading->addWidget(plainLabel(QStringLiteral("File saved."), "share_saved_heading"), 1);
    column->addLayout(heading);
    column->addWidget(new QLabel(QStringLiteral("Password")));
    savedPassword_ = monospaceSelectable("share_saved_password");
    column->addWidget(savedPassword_);
    auto* copyRow = new QHBoxLayout;
    QPushButton* copyAgain = textButton(QStringLiteral("Copy password"), QStringLiteral("share_saved_copy"));
    copyRow->addWidget(copyAgain);
    copyRow->addStretch(1);
    column->addLayout(copyRow);
    connect(copyAgain, &QPushButton::clicked, this, [this] { detach(state_->copyPassword()); });
    column->addWidget(plainLabel(
        QStringLiteral("Copied to the clipboard. There is no way to recover it from the file."), "share_saved_copied"));
    column->addWidget(plainLabel(QLatin1String(kSharePasswordClipboardNote), "share_saved_clipboard_note"));
    savedKeyFile_ = plainLabel({}, "share_saved_key_file");
    column->addWidget(savedKeyFile_);
    column->addStretch(1);
    return saved;
}

// Derives the whole appearance from the state and keeps nothing between calls, so it may run any
// number of times and in any phase. It must not call the state's setters, as their changed signal
// would lead back here.
void ShareDialog::refresh() {
    ShareDialogState& state = *state_;
    const bool busy = state.busy();
    const bool saved = state.savedPath().has_value();
    if (views_->currentIndex() != (saved ? 1 : 0)) {
        views_->setCurrentIndex(saved ? 1 : 0);
        // The stack asks for the room of its tallest view unless the hidden one is ignored.
        for (int index = 0; index < views_->count(); ++index)
            views_->widget(index)->setSizePolicy(QSizePolicy::Preferred, index == views_->currentIndex()
                                                                             ? QSizePolicy::Preferred
                                                                             : QSizePolicy::Ignored);
        // Tells the surrounding layout that the stack's size hint has changed with the policies,
        // so the space is worked out anew for the view now showing.
        views_->updateGeometry();
    }
    cancel_->setVisible(!saved);
    save_->setVisible(!saved);
    done_->setVisible(saved);
    // The default button is the one Enter presses, so it moves from saving to Done along with the
    // view.
    save_->setDefault(!saved);
    done_->setDefault(saved);
    cancel_->setEnabled(!busy);
    save_->setEnabled(!busy);

    summary_->setText(shareScopeSummary(state.request(), state.nodeCount(), state.parentCount()));
    const QString parents = shareParentsLine(state.request(), state.parentCount());
    parentsLine_->setText(parents);
    parentsLine_->setVisible(!parents.isEmpty());

    // Both calls are needed: the checked button of an exclusive group ignores setChecked(false),
    // so it is checking the other one that clears it.
    generateMode_->setChecked(!state.typeOwn());
    typeMode_->setChecked(state.typeOwn());
    generateMode_->setEnabled(!busy);
    typeMode_->setEnabled(!busy);
    generatedRow_->setVisible(!state.typeOwn());
    typedRow_->setVisible(state.typeOwn());
    if (!state.typeOwn()) generatedPassword_->setText(state.generatedPassword());
    regenerate_->setEnabled(!busy);
    copy_->setEnabled(!busy);
    copied_->setVisible(state.generatedPasswordCopied());
    setIfDifferent(password_, state.password());
    setIfDifferent(confirmation_, state.confirmation());
    password_->setEnabled(!busy);
    confirmation_->setEnabled(!busy);
    // Clamping comes first so that an out-of-range strength cannot leave the bar's range, and
    // adding 0.5 before the truncating cast rounds to the nearest percent: 0.756 gives 76.1 and so
    // 76, while 1.3 is clamped to 1.0 and gives 100.
    strength_->setValue(int(std::clamp(passphraseStrength(state.password()), 0.0, 1.0) * 100 + 0.5));

    keyFile_->setEnabledChoice(state.useKeyFile());
    keyFile_->setChoice(state.keyFile());
    keyFile_->setBusy(busy);
    keyFileNote_->setVisible(state.useKeyFile());

    error_->setText(state.error().value_or(QString()));
    error_->setVisible(state.error().has_value());
    busyRow_->setVisible(busy);

    if (saved) {
        savedPassword_->setText(state.effectivePassword());
        // With no key file name the label is emptied and hidden, so it takes no room in the
        // layout.
        const std::optional<QString>& keyFileName = state.savedKeyFileName();
        savedKeyFile_->setText(keyFileName ? QStringLiteral("Needs the key file \"") + *keyFileName +
                                                 QStringLiteral("\" as well.")
                                           : QString());
        savedKeyFile_->setVisible(keyFileName.has_value());
    }
}

// The parameters are taken by value because the coroutine outlives the caller's expression;
// references could dangle after the first suspension. The two QPointers turn null if their objects
// are destroyed.
QCoro::Task<> openShareDialog(QPointer<QWidget> context, QPointer<ProviderScope> scope, QString mapId,
                              QString mapTitle, QStringList nodeIds, std::optional<QString> branchTitle) {
    if (!context || !scope) co_return;
    ShareDialogSeams seams;
    seams.database = scope->read(mapDatabaseProvider);
    const std::shared_ptr<const SaveDialogTarget> saveTarget = scope->read(exportFileServicesProvider)->saveTarget;
    // The save dialog wants the share dialog as its parent, yet the seams must exist before that
    // dialog does. The shared slot is captured empty and filled once the dialog is constructed;
    // being a QPointer, it yields null again if the dialog is destroyed.
    auto dialogSlot = std::make_shared<QPointer<QWidget>>();
    seams.saveFile = [saveTarget, dialogSlot](QByteArray bytes, QString extension, QString name) {
        return saveBytesWithDialog(saveTarget, dialogSlot->data(), std::move(bytes), std::move(extension),
                                   std::move(name));
    };
    // The lambda captures nothing and the channel is a local of the coroutine, so it lives in the
    // coroutine's frame until the call has finished.
    seams.copyToClipboard = [](QString text) -> QCoro::Task<> {
        const Channel clipboard(QString::fromLatin1(bridge::channels::kClipboard));
        auto call = clipboard.invoke(QStringLiteral("setText"), text);
        co_await std::move(call);
    };
    seams.readClipboard = []() -> QCoro::Task<QString> {
        const Channel clipboard(QString::fromLatin1(bridge::channels::kClipboard));
        auto call = clipboard.invoke(QStringLiteral("getText"));
        const QVariant text = co_await std::move(call);
        co_return text.toString();
    };
    ShareDialogRequest request{std::move(mapId), std::move(mapTitle), std::move(nodeIds), std::move(branchTitle)};
    // Nothing suspends between the check at the top and this use, so context is still valid here.
    // The dialog is parented to the whole window rather than to the widget that asked for it.
    QPointer<ShareDialog> dialog = new ShareDialog(std::move(request), std::move(seams), context->window());
    *dialogSlot = dialog.data();
    auto closed = awaitDialog(dialog);
    co_await std::move(closed);
    // While this was suspended the parent window may have gone and taken the dialog with it, in
    // which case the pointer is null. Otherwise deletion waits for the event loop, as the
    // resumption may come from inside one of the dialog's own signals.
    if (dialog) dialog->deleteLater();
}

// The stored function may be called after the scope has gone, so it holds a guarded pointer
// instead of the reference; openShareDialog() then returns without opening anything.
void installShareDialog(ProviderScope& scope) {
    QPointer<ProviderScope> guarded(&scope);
    scope.read(shareDialogOpenerProvider)->open = [guarded](QPointer<QWidget> context, QString mapId, QString mapTitle,
                                                          QStringList nodeIds, std::optional<QString> branchTitle) {
        return openShareDialog(std::move(context), guarded, std::move(mapId), std::move(mapTitle), std::move(nodeIds),
                               std::move(branchTitle));
    };
}

}  // namespace tarnwell
