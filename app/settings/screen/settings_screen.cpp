/*
 * Builds the tabbed Settings page and runs its Save. Display choices write through their notifiers
 * on click, while the AI form and the data directory wait for save(), which checks both, asks for
 * cloud consent if needed and then starts the coroutine saveSteps(). That prepares a local model,
 * stores the AI record and last handles the directory, either through the move dialog or as a
 * plain stored value. finishSave() closes the page and may start a detached check that the saved
 * provider answers. Because the page can be deleted during any wait, the coroutines hold it
 * through a QPointer and test that after resuming.
 */
#include "app/settings/screen/settings_screen.h"

#include "app/core/async.h"
#include "app/db/write_failure.h"
#include "app/llm/llm_client.h"
#include "app/logging/logger.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/security/unlock/data_directory_actions_widget.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/data_dir_notifier.h"
#include "app/settings/screen/ai_settings_tab_widget.h"
#include "app/settings/screen/cloud_consent_dialog.h"
#include "app/settings/screen/database_move_dialog.h"
#include "app/settings/screen/security_settings_widget.h"
#include "app/settings/screen/settings_section_header_widget.h"
#include "app/storage/data_directory.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/page_stack.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"
#include "app/update/about_tab_widget.h"
#include "app/ui/dismissible_dialog.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tarnwell {
namespace {

// Returns the scroll area to put in the tab and hands back, through `column`, the layout of the
// widget inside it. The scroll area owns that widget, so callers only add rows to `column`.
QWidget* scrollingPage(const char* key, QVBoxLayout*& column) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QLatin1String(key));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    scroll->setWidget(body);
    column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    return scroll;
}

QWidget* infoCard(const QString& text) {
    auto* card = new QFrame;
    card->setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout(card);
    auto* icon = iconLabel(QStringLiteral("info"), 18);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    return card;
}

// The id given here is what idClicked later reports: a ThemeMode value in the theme row, an index
// into textScaleSteps() in the text-size row.
QPushButton* segment(QButtonGroup* group, int id, const QString& text, const QString& key, const QIcon& icon = {}) {
    auto* button = new QPushButton(icon, text);
    button->setObjectName(key);
    button->setCheckable(true);
    group->addButton(button, id);
    return button;
}

// Compares just the fields that decide which server and model are asked. A change to some other
// setting leaves the connection the same, so a notice about it stays valid.
bool sameConnection(const AiSettings& a, const AiSettings& b) {
    return a.providerId == b.providerId && a.baseUrl == b.baseUrl && a.apiKey == b.apiKey && a.model == b.model;
}

// Shortens a base URL to its host for use in a message, leaving out path and user info.
// QUrl::port() is -1 when the URL names no port, so only an explicit one is appended: port 8080
// gives the host followed by ":8080". Text without a recognisable host, such as one lacking the
// scheme, falls back to a general phrase.
QString authorityOf(const QString& baseUrl) {
    const QUrl url(baseUrl.trimmed());
    if (!url.isValid() || url.host().isEmpty()) return QStringLiteral("the server");
    return url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

// After a Save that closed the screen: tells the user when the saved provider does not answer, or
// answers without a model list to read, for as long as that record is still the one in force.
QCoro::Task<> postSaveReachabilityCheck(QPointer<ProviderScope> scope, QPointer<QWidget> window,
                                        QPointer<PageStack> stack, AiSettings saved) {
    // An unusable record has nothing to ask. The parameters are copies and weak pointers because
    // this coroutine outlives the screen that started it.
    if (!saved.isUsable()) co_return;
    auto listing = listProviderModels(saved);
    const auto [error, models] = co_await std::move(listing);
    // A successful listing stays silent. The window and the scope may have gone during the
    // request, and without them there is nowhere to show the notice and no current record to
    // compare.
    if (!error || !window || !scope) co_return;
    const auto ai = scope->read(aiSettingsProvider);
    // Another Save may have replaced the record during the wait; a failure of the old connection
    // would then mislead.
    if (!sameConnection(ai->state(), saved)) co_return;
    // An error that carries an answer status means that the server was reached and only the model
    // list failed; without one, nothing answered.
    const QString text = answerStatusOf(error)
                             ? QStringLiteral("Saved. ") + authorityOf(saved.baseUrl) +
                                   QStringLiteral(" answers, but its model list could not be read.")
                             : QStringLiteral("Saved, but ") + authorityOf(saved.baseUrl) + QStringLiteral(" did not answer.");
    AppSnackBar* notice = showAppSnackBar(
        window, text,
        QStringLiteral("Test connection"), [scope, stack] {
            if (scope && stack) stack->push(new SettingsScreen(*scope, SettingsLaunch{SettingsTab::ai, true}));
        });
    QPointer<AppSnackBar> shown(notice);
    // The notice is the context object, so the connection ends with it. The lambda holds the
    // notifier weakly because the connection belongs to that notifier, and a strong reference
    // would keep it alive through itself.
    QObject::connect(ai.get(), &NotifierBase::changed, notice, [shown, weak = std::weak_ptr<AiSettingsNotifier>(ai), saved] {
        const auto current = weak.lock();
        if (shown && (!current || !sameConnection(current->state(), saved))) shown->dismiss();
    });
}

}  // namespace

const Provider<PostSaveVerification> verifyAfterSaveProvider(
    QStringLiteral("verifyAfterSaveProvider"), [](ProviderRef&) { return std::make_shared<PostSaveVerification>(); });

SettingsScreen::SettingsScreen(ProviderScope& scope, SettingsLaunch launch, QWidget* parent)
    : QWidget(parent), scope_(&scope) {
    setObjectName(QStringLiteral("settings_screen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("settings_app_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    row->addWidget(makePageBackButton(this, QStringLiteral("settings_back")));
    auto* title = new QLabel(QStringLiteral("Settings"));
    title->setObjectName(QStringLiteral("settings_title"));
    setScaledFont(title, 1.4);
    row->addWidget(title);
    row->addStretch(1);
    saveButton_ = new QPushButton(QStringLiteral("Save"));
    saveButton_->setObjectName(QStringLiteral("settings-save-button"));
    saveButton_->setFlat(true);
    connect(saveButton_, &QPushButton::clicked, this, &SettingsScreen::save);
    row->addWidget(saveButton_);
    saveSpinner_ = new BusySpinner(20);
    saveSpinner_->setObjectName(QStringLiteral("settings-save-progress"));
    saveSpinner_->hide();
    row->addWidget(saveSpinner_);
    column->addWidget(bar);

    tabs_ = new QTabWidget;
    tabs_->setObjectName(QStringLiteral("settings_tabs"));
    tabs_->tabBar()->setExpanding(false);
    tabs_->tabBar()->setUsesScrollButtons(true);
    aiTab_ = new AiSettingsTab(scope, launch.runDiagnostics);
    // The elements of a braced list are evaluated in order, and dataTab_ is set in passing so that
    // save() can switch to that page when the directory is refused. The labels come from
    // settingsTabLabel(), so the list order here decides only the position.
    const QList<std::pair<SettingsTab, QWidget*>> pages{{SettingsTab::ai, aiTab_},
                                                        {SettingsTab::data, dataTab_ = buildDataTab()},
                                                        {SettingsTab::security, new SecuritySettingsSection(scope)},
                                                        {SettingsTab::display, buildDisplayTab()},
                                                        {SettingsTab::about, new AboutTab(scope)}};
    // Stays 0, the first tab, unless a page matches the requested one. The index is taken from
    // addTab() instead of the enum value, so the two need not agree.
    int first = 0;
    for (const auto& [tab, page] : pages) {
        const int index = tabs_->addTab(page, settingsTabLabel(tab));
        tabs_->tabBar()->setTabData(index, int(tab));
        if (tab == launch.tab) first = index;
    }
    tabs_->setCurrentIndex(first);
    column->addWidget(tabs_, 1);
}

SettingsScreen::~SettingsScreen() = default;

QWidget* SettingsScreen::buildDataTab() {
    QVBoxLayout* column = nullptr;
    QWidget* page = scrollingPage("settings-data-tab", column);
    column->addWidget(new SettingsSectionHeader(QStringLiteral("Database location")));
    auto* row = new QHBoxLayout;
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->addWidget(new QLabel(QStringLiteral("Data directory")));
    dataDir_ = new QLineEdit;
    dataDir_->setObjectName(QStringLiteral("data-directory-field"));
    fieldColumn->addWidget(dataDir_);
    dataDefault_ = new QLabel;
    dataDefault_->setObjectName(QStringLiteral("data-directory-default"));
    dataDefault_->setTextFormat(Qt::PlainText);
    fieldColumn->addWidget(dataDefault_);
    row->addLayout(fieldColumn, 1);
    auto* choose = new QToolButton;
    choose->setObjectName(QStringLiteral("data-directory-choose"));
    setIconOnly(choose, QStringLiteral("folder_open"), QStringLiteral("Choose directory"));
    connect(choose, &QToolButton::clicked, this, [this] {
        // The pointer is passed as a parameter, not captured: a coroutine lambda's captures live
        // in the lambda object, which is gone once this call returns, while parameters are kept in
        // the coroutine frame. The chooser can stay open longer than the screen, hence the test
        // before the field is touched. No path means that the field keeps its text.
        detach([](QPointer<SettingsScreen> self) -> QCoro::Task<> {
            auto choose = chooseDataDirectory();
            const std::optional<QString> path = co_await std::move(choose);
            if (self && path) self->dataDir_->setText(*path);
        }(QPointer<SettingsScreen>(this)));
    });
    row->addWidget(choose, 0, Qt::AlignVCenter);
    column->addLayout(row);
    auto* reset = new QPushButton(QStringLiteral("Reset to default"));
    reset->setObjectName(QStringLiteral("data-directory-reset"));
    reset->setFlat(true);
    // This only empties the field. The stored override is dropped by the next Save, which reads an
    // empty field as "no override".
    connect(reset, &QPushButton::clicked, this, [this] {
        dataDir_->clear();
        refreshDataDefault();
    });
    column->addWidget(reset, 0, Qt::AlignLeft);
    column->addWidget(infoCard(QStringLiteral("Change takes effect after restarting the app")));
    column->addStretch(1);
    connect(dataDir_, &QLineEdit::textChanged, this, [this] { refreshDataDefault(); });

    auto dataDir = scope_->read(dataDirProvider);
    dataDir_->setText(dataDir->state());
    // An override that arrives while the field is still empty fills it.
    connect(dataDir.get(), &NotifierBase::changed, this, [this, weak = std::weak_ptr<DataDirNotifier>(dataDir)] {
        auto notifier = weak.lock();
        if (notifier && dataDir_->text().isEmpty() && !notifier->state().isEmpty()) dataDir_->setText(notifier->state());
    });
    // The default path is found asynchronously, so the label reads just "Default: " until the
    // answer arrives and refreshes it.
    detach([](QPointer<SettingsScreen> self) -> QCoro::Task<> {
        auto read = dataDirectory();
        const QString path = co_await std::move(read);
        if (!self) co_return;
        self->defaultDataPath_ = path;
        self->refreshDataDefault();
    }(QPointer<SettingsScreen>(this)));
    // QLineEdit emits textChanged only on a real change, so a field that starts empty would not
    // have triggered this first refresh.
    refreshDataDefault();
    return page;
}

// The default is shown only while the field is empty, since that is when it would be used.
void SettingsScreen::refreshDataDefault() {
    dataDefault_->setVisible(dataDir_->text().isEmpty());
    dataDefault_->setText(QStringLiteral("Default: ") + defaultDataPath_);
}

QWidget* SettingsScreen::buildDisplayTab() {
    QVBoxLayout* column = nullptr;
    QWidget* page = scrollingPage("settings-display-tab", column);
    auto theme = scope_->read(themeModeProvider);
    auto scale = scope_->read(textScaleProvider);

    column->addWidget(new SettingsSectionHeader(QStringLiteral("Theme")));
    themeGroup_ = new QButtonGroup(this);
    auto* themeRow = new QHBoxLayout;
    themeRow->setSpacing(0);
    themeRow->addWidget(segment(themeGroup_, int(ThemeMode::system), QStringLiteral("System"),
                                QStringLiteral("theme-system"), themedIcon(QStringLiteral("computer"))));
    themeRow->addWidget(segment(themeGroup_, int(ThemeMode::light), QStringLiteral("Light"), QStringLiteral("theme-light")));
    themeRow->addWidget(segment(themeGroup_, int(ThemeMode::dark), QStringLiteral("Dark"), QStringLiteral("theme-dark")));
    themeRow->addStretch(1);
    column->addLayout(themeRow);
    // The theme is stored on click, independent of Save, and a failed write is logged and told in
    // a snack bar. This connection belongs to the button group, so its strong reference keeps the
    // notifier alive no longer than the group.
    connect(themeGroup_, &QButtonGroup::idClicked, this, [this, theme](int id) {
        startWriteOrTell(theme->set(ThemeMode(id)), QStringLiteral("[settings] the theme could not be stored"),
                         QStringLiteral("The theme could not be saved."), snackBarOver(this));
    });

    column->addSpacing(kSectionGap);
    column->addWidget(new SettingsSectionHeader(QStringLiteral("Text size")));
    scaleGroup_ = new QButtonGroup(this);
    auto* scaleRow = new QHBoxLayout;
    scaleRow->setSpacing(0);
    const auto& steps = textScaleSteps();
    for (int i = 0; i < steps.size(); ++i)
        scaleRow->addWidget(segment(scaleGroup_, i, steps[i].label, QStringLiteral("text-size-") + steps[i].label));
    scaleRow->addStretch(1);
    column->addLayout(scaleRow);
    // The id is the button's index in textScaleSteps(); id 0, for instance, stores 0.85.
    connect(scaleGroup_, &QButtonGroup::idClicked, this, [this, scale](int id) {
        startWriteOrTell(scale->set(textScaleSteps()[id].factor),
                         QStringLiteral("[settings] the text size could not be stored"),
                         QStringLiteral("The text size could not be saved."), snackBarOver(this));
    });
    column->addWidget(infoCard(QStringLiteral("Affects all text in the app except the map canvas")));
    column->addStretch(1);

    // Both update functions hold their notifier weakly, because they are connected to that same
    // notifier's signal and would otherwise keep it from being freed.
    const auto showTheme = [this, weak = std::weak_ptr<ThemeModeNotifier>(theme)] {
        if (auto notifier = weak.lock()) themeGroup_->button(int(notifier->state()))->setChecked(true);
    };
    const auto showScale = [this, weak = std::weak_ptr<TextScaleNotifier>(scale)] {
        auto notifier = weak.lock();
        if (!notifier) return;
        const int index = textScaleStepIndex(notifier->state());
        // None is selected for a scale between the steps.
        scaleGroup_->setExclusive(false);
        // An exclusive group does not let its checked button be unchecked, so exclusivity is off
        // during the loop. Index 2 checks "Large" and clears the others; -1 matches no id and
        // clears all. setChecked() does not emit idClicked, so showing a state never writes it
        // back.
        for (QAbstractButton* button : scaleGroup_->buttons()) button->setChecked(scaleGroup_->id(button) == index);
        scaleGroup_->setExclusive(true);
    };
    connect(theme.get(), &NotifierBase::changed, this, showTheme);
    connect(scale.get(), &NotifierBase::changed, this, showScale);
    // The signals report later changes only, so the present state is shown once by hand.
    showTheme();
    showScale();
    return page;
}

// Besides swapping the button for the spinner, this sets the flag that makes save() return early,
// so a second save cannot start during the first one's waits.
void SettingsScreen::setSaving(bool saving) {
    saving_ = saving;
    saveButton_->setVisible(!saving);
    saveSpinner_->setVisible(saving);
    aiTab_->setSaving(saving);
}

// Runs every check that can refuse before saveSteps() starts: the AI form, then the directory
// text, then consent. The first two refusals bring the tab concerned to the front.
void SettingsScreen::save() {
    if (saving_) return;
    if (!aiTab_->validate()) {
        tabs_->setCurrentWidget(aiTab_);
        return;
    }
    // Checked before anything is stored; an empty field removes the override.
    QString dataDirTarget = dataDir_->text().trimmed();
    if (!dataDirTarget.isEmpty()) {
        // Returns no value for text that is not a full path, such as "data/db". Otherwise its
        // result replaces the typed text, so later comparisons use the full path.
        const std::optional<QString> typed = typedDataDirectory(dataDirTarget);
        if (!typed) {
            tabs_->setCurrentWidget(dataTab_);
            showAppSnackBar(window(), QStringLiteral("Enter the data directory as a full path, starting with / or ~/"));
            return;
        }
        dataDirTarget = *typed;
    }
    const AiSettingsForm& form = aiTab_->form();
    // Consent is looked up per provider id, so agreeing to one cloud provider does not cover
    // another. The save goes on from the dialog's callback, with the directory already checked; a
    // "no" ends it with nothing stored.
    if (isCloudProvider(form.providerId) && !form.cloudConsent.contains(form.providerId)) {
        QPointer<SettingsScreen> self(this);
        askCloudConsent(this, form.preset().label, [self, dataDirTarget](bool yes) {
            if (!self || !yes) return;
            self->aiTab_->grantConsentForCurrentProvider();
            detach(self->saveSteps(dataDirTarget));
        });
        return;
    }
    detach(saveSteps(dataDirTarget));
}

// Works in a fixed order: local model, AI record, data directory. After each co_await `self` is
// tested before any member is used, because closing the screen may delete it while the coroutine
// is suspended. The notifiers are held as local shared pointers and so survive the waits.
QCoro::Task<> SettingsScreen::saveSteps(QString target) {
    QPointer<SettingsScreen> self(this);
    setSaving(true);
    auto ai = scope_->read(aiSettingsProvider);
    AiSettings saved;
    // Said after the rest was stored, when the chosen model could not be set up.
    QString keptModel;
    bool showInForce = false;
    try {
        const QString url = editedBaseUrl(aiTab_->form());
        if (aiTab_->needsLocalPreparation(url)) {
            // Read before the set-up, because the answer can change during it. The comparison
            // after a failure shows whether the missing download was known when Save was pressed.
            const bool announced = aiTab_->announcesDownloadOnSave();
            auto preparing = aiTab_->prepareLocalModel(url, aiTab_->form().selectedModel, announced);
            const bool ready = co_await std::move(preparing);
            if (!self) co_return;
            // The set-up or download dialogs told why; the model in use stays, and nothing else
            // waits for it.
            if (!ready) {
                // From here a non-empty keptModel marks that the chosen model was not set up. It
                // keeps the form from being saved as it stands below, and its text is later added
                // to the closing notice.
                const AiSettings& stored = ai->state();
                const AiSettingsForm& form = aiTab_->form();
                const QString inForce = aiChoiceText(stored.providerId, stored.model);
                const QString chosen = aiChoiceText(form.providerId, form.selectedModel);
                if (!announced && aiTab_->announcesDownloadOnSave()) {
                    // Found missing only now: the choice stays on the screen, and the next Save
                    // downloads it, as the model line says.
                    keptModel = QStringLiteral("The AI stays on ") + inForce + QStringLiteral(" until ") + chosen +
                                QStringLiteral(" is set up. ") + modelDisplayName(form.providerId, form.selectedModel) +
                                QStringLiteral(" is not downloaded yet: press Save again to download it.");
                } else {
                    // Nothing sets it up later: the screen shows what is in force again.
                    keptModel = QStringLiteral("The AI stays on ") + inForce + QStringLiteral(": ") + chosen +
                                QStringLiteral(" was not set up.");
                    showInForce = true;
                }
                // The other edits are still stored; the provider and model choice is taken from
                // the record in force.
                saved = keepingStoredAiChoice(editedAiSettings(form), stored);
            }
        }
        // Set-up succeeded or was not needed, so the form's own choice is stored. The form is read
        // here, after the wait, not at the start of Save.
        if (keptModel.isEmpty()) saved = editedAiSettings(aiTab_->form());
        // Only now: a model in use that a failed set-up keeps must not have left memory already.
        auto unload = ai->unloadModelsReplacedBy(saved);
        co_await std::move(unload);
        if (!self) co_return;
        // Comes after the unloading step, which needs the stored record still in place to tell
        // which models `saved` replaces.
        auto store = ai->save(saved);
        co_await std::move(store);
    } catch (...) {
        // The record in memory has changed already; storage keeps the old values.
        const std::exception_ptr error = std::current_exception();
        // Logged even when the screen has gone; only the notice and the reset of the button need
        // it. Returning here also skips the directory step, so a failed AI save moves no database.
        logError(QStringLiteral("[settings] saving the settings failed"), error);
        if (self) {
            self->setSaving(false);
            showAppSnackBar(self->window(), writeFailureNotice(QStringLiteral("Settings could not be saved."), error));
        }
        co_return;
    }
    if (!self) co_return;
    // The AI part is finished, so the spinner goes away before the move dialog can open.
    setSaving(false);
    if (showInForce) aiTab_->showChoiceInForce();

    // The data-directory step: a new location is moved to, anything else only stored.
    auto dataDir = scope_->read(dataDirProvider);
    const QString override = dataDir->state();
    // Three cases: a new path opens the move dialog, a path equal to the override is stored again
    // without a move, and an empty one removes the override.
    if (!target.isEmpty() && target != override) {
        QString current = override;
        // Without an override the database lies in the directory that dataDirectory() reports, and
        // the dialog needs that path as its source.
        if (current.isEmpty()) {
            auto reading = dataDirectory();
            current = co_await std::move(reading);
            if (!self) co_return;
        }
        auto* dialog = new DatabaseMoveDialog(*scope_, target, current, this, moveSteps_);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // A cancelled or failed move leaves the screen open, although the AI settings have been
        // stored by then. Success closes it even when the chosen model was not set up, and the
        // notice then carries that message too.
        connect(dialog, &QDialog::finished, this, [this, dialog, target, saved, keptModel] {
            const auto& result = dialog->result();
            if (!result || !result->success) return;
            QString notice = result->switched ? QStringLiteral("Switched to existing database at ") + target
                                              : QStringLiteral("Database migrated successfully");
            if (result->movedPlainBackup) notice += QStringLiteral(". ") + QString::fromUtf8(kMovedPlainBackupNotice);
            if (!keptModel.isEmpty()) notice += QStringLiteral(". ") + keptModel;
            finishSave(notice, saved);
        });
        openBlockingDialog(dialog);
        co_return;
    }
    auto setDir = writeOrTell(dataDir->set(target), QStringLiteral("[settings] the data directory could not be stored"),
                              QStringLiteral("Settings could not be saved."), snackBarOver(self.data()));
    // A failed write has already been reported by writeOrTell(), so the screen simply stays open.
    if (!co_await std::move(setDir) || !self) co_return;
    // The screen stays with the model that is not set up, so that it can be set up or changed.
    if (!keptModel.isEmpty()) {
        showAppSnackBar(window(), QStringLiteral("Settings saved. ") + keptModel);
        co_return;
    }
    finishSave(QStringLiteral("Settings saved"), saved);
}

// Everything needed afterwards is copied into local weak pointers first, because closing the
// screen can delete it and its members with it. No member may be used below closeScreen().
void SettingsScreen::finishSave(const QString& notice, const AiSettings& saved) {
    QPointer<QWidget> window = this->window();
    QPointer<PageStack> stack = PageStack::of(this);
    const QPointer<ProviderScope> scope = scope_;
    closeScreen();  // may delete this screen
    showAppSnackBar(window, notice);
    // Started detached with its own copy of the record, so the check does not delay closing.
    if (scope && scope->read(verifyAfterSaveProvider)->enabled)
        detach(postSaveReachabilityCheck(scope, window, stack, saved));
}

// Does nothing when the screen is on no page stack, for example when it is shown as a widget of
// its own.
void SettingsScreen::closeScreen() {
    if (PageStack* stack = PageStack::of(this)) stack->pop(this);
}

void openSettingsPage(ProviderScope& scope, QWidget* from, SettingsLaunch launch) {
    if (PageStack* stack = PageStack::of(from)) stack->pushFrom(from, new SettingsScreen(scope, launch));
}

void openAiSettings(ProviderScope& scope, QWidget* from) {
    openSettingsPage(scope, from, SettingsLaunch{SettingsTab::ai, true});
}

}  // namespace tarnwell
