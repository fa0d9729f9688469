/*
 * Builds the AI settings tab and ties its widgets to form_, an edited copy of the settings that
 * stays apart from the record held by ai_. Widget handlers write user edits into form_, and
 * refresh() paints the widgets from it. Model lists, stored keys, download marks and local runtime
 * set-up are fetched in detached coroutines, which hold the tab through a QPointer and check it
 * after a wait before they touch the form again. A change of provider, address, key or model also
 * drops the last connection test, because its result described the earlier values.
 */
#include "app/settings/screen/ai_settings_tab_widget.h"

#include "app/core/async.h"
#include "app/core/endpoint_reach.h"
#include "app/db/database_providers.h"
#include "app/db/node_embeddings.h"
#include "app/db/write_failure.h"
#include "app/llm/connection_test.h"
#include "app/llm/endpoint_reach_notice.h"
#include "app/llm/failure_texts.h"
#include "app/llm/learned_limits.h"
#include "app/llm/llm_client.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/usage_totals.h"
#include "app/logging/logger.h"
#include "app/papers/article_data_section.h"
#include "app/runtimes/download_queue.h"
#include "app/runtimes/model_downloads_panel.h"
#include "app/runtimes/runtime_provisioner.h"
#include "app/runtimes/runtime_setup_panel.h"
#include "app/search/embedding_progress_dialog.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/screen/cloud_consent_dialog.h"
#include "app/settings/screen/connection_test_panel.h"
#include "app/settings/screen/endpoint_reach_notice_widget.h"
#include "app/settings/screen/settings_section_header_widget.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tarnwell {
namespace {

// The order of this list is the order of the provider drop-down, and each id becomes the item data
// that the selection handler reads back. When form_ holds an id that is not in the list, refresh()
// selects entry 0, which is Ollama.
const QStringList& offeredProviders() {
    static const QStringList ids{QString::fromLatin1(kOllamaProviderId), QString::fromLatin1(kLmStudioProviderId),
                                 QString::fromLatin1(kAnthropicProviderId), QString::fromLatin1(kOpenAiProviderId)};
    return ids;
}

// The plain text format matters because some of these labels show server messages and model names,
// and QLabel would otherwise guess whether a string is rich text and render markup found in it.
// The object name is set only when a key is passed.
QLabel* smallText(const QString& text = {}, const char* key = nullptr) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    setScaledFont(label, 0.85);
    if (key) label->setObjectName(QLatin1String(key));
    return label;
}

// Starts hidden, since an empty wrapped label would still take up a row in the layout. The label
// appears once showError() gets a message or refresh() makes it visible.
QLabel* errorText(const char* key) {
    auto* label = smallText(QString(), key);
    keepTextColour(label, errorColour);
    label->hide();
    return label;
}

// Text and visibility change together: an empty optional both clears and hides the label, so no
// old message is left behind to reappear later.
void showError(QLabel* label, const std::optional<QString>& error) {
    label->setText(error.value_or(QString()));
    label->setVisible(error.has_value());
}

QLineEdit* outlinedField(const char* key, const QString& placeholder) {
    auto* field = new QLineEdit;
    field->setObjectName(QLatin1String(key));
    field->setPlaceholderText(placeholder);
    return field;
}

}  // namespace

// Both refreshModelList() and verifyCloudModelList() read their listing function from here when
// they start a request, so whatever function this provider holds serves both.
const Provider<ModelListing> modelListingProvider(QStringLiteral("modelListingProvider"), [](ProviderRef&) {
    auto listing = std::make_shared<ModelListing>();
    listing->list = listProviderModels;
    return listing;
});

AiSettingsTab::AiSettingsTab(ProviderScope& scope, bool runDiagnostics, QWidget* parent)
    : QWidget(parent),
      scope_(&scope),
      ai_(scope.read(aiSettingsProvider)),
      test_(std::make_shared<ConnectionTestNotifier>(scope.read(outputLimitsProvider), scope.read(runtimeFaultSlot))) {
    setObjectName(QStringLiteral("ai-settings-tab"));
    // The widgets must exist before the first refresh(), which writes to nearly all of them, and
    // before the signals below are connected, because their slots write to widgets too.
    buildUi();
    const AiSettings& record = ai_->state();
    applyRecordToForm(record, form_);
    // Remembered so that onAiSettingsChanged() can tell the moment the record becomes loaded from
    // a later change to a record that was loaded already.
    recordWasLoaded_ = record.loaded;
    connect(ai_.get(), &NotifierBase::changed, this, &AiSettingsTab::onAiSettingsChanged);
    connect(test_.get(), &NotifierBase::changed, this, &AiSettingsTab::refreshTestButton);
    refreshTestButton();
    refresh();
    // Without a loaded record the provider and address in the form are not yet the user's own, so
    // no list is requested here. onAiSettingsChanged() makes the request once loading is done.
    if (record.loaded) refreshModelList();
    if (runDiagnostics) {
        // A zero timer puts the test off until the event loop runs, after the constructor has
        // returned and the caller has had a chance to place the tab. With the tab as context
        // object, the call is dropped if the tab is destroyed first.
        QTimer::singleShot(0, this, [this] { startConnectionTest(); });
    }
}

AiSettingsTab::~AiSettingsTab() = default;

// Creates the widgets once and connects them; values that depend on the form are left to
// refresh(). Line edits use textEdited and combo boxes use activated, which fire for user input
// and not for setText() or setCurrentIndex(). That lets handlers call refresh() without being
// called back by it. Check boxes use toggled, which does fire on setChecked(), so refresh() blocks
// their signals.
void AiSettingsTab::buildUi() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("ai-settings-list"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll_);
    auto* body = new QWidget;
    scroll_->setWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);

    column->addWidget(new SettingsSectionHeader(QStringLiteral("Provider")));
    provider_ = new QComboBox;
    for (const QString& id : offeredProviders()) provider_->addItem(providerPresetById(id).label, id);
    // activated also fires when the user picks the entry that is already current, so
    // onProviderChosen() has to filter that case out.
    connect(provider_, &QComboBox::activated, this,
            [this](int index) { onProviderChosen(provider_->itemData(index).toString()); });
    column->addWidget(provider_);

    addressBlock_ = new QWidget;
    auto* address = new QVBoxLayout(addressBlock_);
    address->setContentsMargins(0, 0, 0, 0);
    address->addWidget(new QLabel(QStringLiteral("Base URL")));
    baseUrl_ = outlinedField("base-url-field", QString());
    baseUrl_->setInputMethodHints(Qt::ImhUrlCharactersOnly);
    // The same order holds in the address, key and model handlers: drop the test result, store the
    // new text, then repaint. The repaint is needed because other parts of the tab follow the
    // address, such as the reach notice and the downloads button.
    connect(baseUrl_, &QLineEdit::textEdited, this, [this](const QString& text) {
        resetConnectionTest();
        form_.baseUrlField = text;
        refresh();
    });
    address->addWidget(baseUrl_);
    baseUrlError_ = errorText("base-url-field-error");
    address->addWidget(baseUrlError_);
    address->addWidget(smallText(QStringLiteral("OpenAI-compatible endpoint")));
    column->addWidget(addressBlock_);

    sendNotice_ = new EndpointReachNoticeWidget;
    column->addWidget(sendNotice_);

    cloudAddress_ = new QWidget;
    auto* cloudRow = new QHBoxLayout(cloudAddress_);
    cloudRow->setContentsMargins(0, 0, 0, 0);
    auto* link = new QLabel;
    setIconPixmap(link, QStringLiteral("link"), 14, QPalette::WindowText);
    cloudRow->addWidget(link);
    cloudAddressText_ = new QLabel;
    cloudAddressText_->setTextFormat(Qt::PlainText);
    cloudRow->addWidget(cloudAddressText_, 1);
    column->addWidget(cloudAddress_);

    keyBlock_ = new QWidget;
    auto* key = new QVBoxLayout(keyBlock_);
    key->setContentsMargins(0, 0, 0, 0);
    key->addWidget(new QLabel(QStringLiteral("API key")));
    apiKey_ = outlinedField("api-key-field", QStringLiteral("sk-\u2026"));
    apiKey_->setEchoMode(QLineEdit::Password);
    apiKey_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    obscureToggle_ =
        apiKey_->addAction(themedIcon(QStringLiteral("visibility"), QPalette::Text), QLineEdit::TrailingPosition);
    obscureToggle_->setObjectName(QStringLiteral("api-key-visibility"));
    // The action's text is also its tooltip and what a screen reader says.
    obscureToggle_->setText(QStringLiteral("Show API key"));
    // The echo mode itself is the state, so there is no separate flag to keep in step. It is read
    // before the flip: hidden being true means the key is about to be shown, and the action must
    // then offer to hide it.
    connect(obscureToggle_, &QAction::triggered, this, [this] {
        const bool hidden = apiKey_->echoMode() == QLineEdit::Password;
        apiKey_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
        obscureToggle_->setText(hidden ? QStringLiteral("Hide API key") : QStringLiteral("Show API key"));
        obscureToggle_->setIcon(
            themedIcon(hidden ? QStringLiteral("visibility_off") : QStringLiteral("visibility"), QPalette::Text));
    });
    // The key is stored twice: as the text shown now and under its provider, so that switching
    // away and back finds it again. Clearing the field leaves an empty string in keysByProvider,
    // which still counts as a known key, so a stored key does not come back over the user's
    // deletion.
    connect(apiKey_, &QLineEdit::textEdited, this, [this](const QString& text) {
        resetConnectionTest();
        form_.apiKeyField = text;
        form_.keysByProvider[form_.providerId] = text;
        refresh();
    });
    key->addWidget(apiKey_);
    apiKeyError_ = errorText("api-key-field-error");
    key->addWidget(apiKeyError_);
    unreadable_ = errorText("credentials-unreadable-warning");
    key->addWidget(unreadable_);
    workspaceBlock_ = new QWidget;
    auto* workspace = new QVBoxLayout(workspaceBlock_);
    workspace->setContentsMargins(0, 0, 0, 0);
    workspace->addWidget(new QLabel(QStringLiteral("Workspace ID (optional)")));
    workspace_ = outlinedField("workspace-id-field", QStringLiteral("wrkspc_\u2026"));
    connect(workspace_, &QLineEdit::textEdited, this, [this](const QString& text) {
        resetConnectionTest();
        form_.workspaceField = text;
        form_.workspaceIdsByProvider[form_.providerId] = text;
    });
    workspace->addWidget(workspace_);
    workspace->addWidget(smallText(QStringLiteral(
        "Only needed if your key is not tied to one workspace. Console \u2192 Settings \u2192 Workspaces, ID column.")));
    key->addWidget(workspaceBlock_);
    column->addWidget(keyBlock_);

    column->addSpacing(kSectionGap);
    auto* modelRow = new QHBoxLayout;
    modelRow->addWidget(new SettingsSectionHeader(QStringLiteral("Model")), 1);
    openDownloads_ = new QToolButton;
    openDownloads_->setObjectName(QStringLiteral("downloads-open-button"));
    setIconOnly(openDownloads_, QStringLiteral("download"), QStringLiteral("Downloads"));
    openDownloads_->setAutoRaise(true);
    // The dialog gets the provider and address as edited in the form, not as last saved, so it
    // matches what the tab shows at the moment of the click.
    connect(openDownloads_, &QToolButton::clicked, this, [this] {
        detach(showDownloadsDialog(this, scope_->read(downloadQueueProvider), form_.providerId, editedBaseUrl(form_)));
    });
    modelRow->addWidget(openDownloads_);
    downloadsBadge_ = smallText(QString(), "downloads-active-badge");
    downloadsBadge_->setStyleSheet(QStringLiteral("background: #3A7BD5; color: white; border-radius: 7px; padding: 0 4px;"));
    modelRow->addWidget(downloadsBadge_);
    // Downloads go on independently of this tab, so the badge follows the queue's own signal and
    // not just refresh().
    connect(scope_->read(downloadQueueProvider).get(), &NotifierBase::changed, this, &AiSettingsTab::refreshDownloadsButton);
    reloadModels_ = new QToolButton;
    reloadModels_->setObjectName(QStringLiteral("reload-model-list"));
    setIconOnly(reloadModels_, QStringLiteral("refresh"), QStringLiteral("Reload model list"));
    reloadModels_->setAutoRaise(true);
    connect(reloadModels_, &QToolButton::clicked, this, &AiSettingsTab::refreshModelList);
    modelRow->addWidget(reloadModels_);
    column->addLayout(modelRow);
    fetchingLabel_ = smallText(QStringLiteral("Fetching models\u2026"), "model-fetching");
    column->addWidget(fetchingLabel_);
    modelField_ = outlinedField("model-field", QStringLiteral("gpt-4o"));
    connect(modelField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        resetConnectionTest();
        form_.selectedModel = text;
        refresh();
    });
    column->addWidget(modelField_);
    modelChoice_ = new QComboBox;
    modelChoice_->setObjectName(QStringLiteral("model-dropdown"));
    // Handles a choice from the list. The comparison with form_.selectedModel keeps a second click
    // on the current model from throwing away a test result that still applies.
    connect(modelChoice_, &QComboBox::activated, this, [this](int index) {
        const QString model = modelChoice_->itemData(index).toString();
        if (model.isEmpty() || model == form_.selectedModel) return;
        resetConnectionTest();
        form_.selectedModel = model;
        // The new model must already be in form_ here, because editedAiSettings() builds from the
        // form the settings that are compared for unloading.
        detach(ai_->unloadModelsReplacedBy(editedAiSettings(form_)));
        refresh();
        // Only local providers have a downloaded or missing state. The answer arrives later
        // through noteModelPresence(), which repaints the icon and the hint.
        if (isLocalProvider(form_.providerId)) checkModelDownloaded(model);
    });
    column->addWidget(modelChoice_);
    auto* infoRow = new QHBoxLayout;
    modelInfo_ = smallText(QString(), "model-info-line");
    modelInfo_->setWordWrap(false);
    infoRow->addWidget(modelInfo_);
    modelHint_ = smallText();
    modelHint_->setWordWrap(false);
    infoRow->addWidget(modelHint_, 1);
    column->addLayout(infoRow);
    notOfferedWarning_ = errorText("model-not-offered-warning");
    column->addWidget(notOfferedWarning_);
    modelError_ = errorText("model-field-error");
    column->addWidget(modelError_);
    listError_ = errorText("model-list-error");
    column->addWidget(listError_);

    column->addSpacing(kSectionGap);
    auto* connectionRow = new QHBoxLayout;
    connectionRow->addWidget(new SettingsSectionHeader(QStringLiteral("Connection")), 1);
    testButton_ = new QPushButton;
    testButton_->setObjectName(QStringLiteral("test-connection-button"));
    connect(testButton_, &QPushButton::clicked, this, &AiSettingsTab::startConnectionTest);
    connectionRow->addWidget(testButton_);
    column->addLayout(connectionRow);
    // The two callbacks are the panel's ways back into the tab: one repeats the test with the
    // form's current values, the other runs the local set-up and then repeats the test if that
    // succeeded.
    testPanel_ = new ConnectionTestPanel(test_, [this] { startConnectionTest(); }, [this] { fixLocalRuntime(); });
    column->addWidget(testPanel_);

    costBlock_ = new QWidget;
    auto* cost = new QVBoxLayout(costBlock_);
    cost->setContentsMargins(0, 0, 0, 0);
    cost->addSpacing(kSectionGap);
    cost->addWidget(new SettingsSectionHeader(QStringLiteral("Cost and size")));
    auto* usageRow = new QHBoxLayout;
    auto* receipt = new QLabel;
    setIconPixmap(receipt, QStringLiteral("receipt_long"), 18, QPalette::WindowText);
    usageRow->addWidget(receipt, 0, Qt::AlignTop);
    usageLine_ = smallText(QString(), "cloud-usage-total");
    usageRow->addWidget(usageLine_, 1);
    cost->addLayout(usageRow);
    const auto totals = scope_->read(usageTotalsProvider);
    // The lambda is stored in a connection of the notifier itself. A shared_ptr captured here
    // would let the notifier keep itself alive through its own connection, so a weak_ptr is held
    // and locked for each call.
    const auto showUsage = [this, weak = std::weak_ptr<UsageTotalsNotifier>(totals)] {
        if (const auto notifier = weak.lock()) usageLine_->setText(usageLineText(notifier->state()));
    };
    connect(totals.get(), &NotifierBase::changed, this, showUsage);
    // The changed signal tells only of later changes, so the current total is painted once by
    // hand.
    showUsage();
    pricingLink_ = new QPushButton;
    pricingLink_->setObjectName(QStringLiteral("cloud-pricing-link"));
    pricingLink_->setFlat(true);
    // The preset is looked up at the click, so one connection serves whichever provider is
    // selected by then.
    connect(pricingLink_, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl(form_.preset().pricingUrl)); });
    cost->addWidget(pricingLink_, 0, Qt::AlignLeft);
    auto* limitRow = new QHBoxLayout;
    limitRow->addWidget(new QLabel(QStringLiteral("Ask before sending more than")));
    promptLimit_ = new QComboBox;
    promptLimit_->setObjectName(QStringLiteral("cloud-prompt-limit"));
    // The limit goes into the form and refresh() rebuilds the choices around it, since
    // promptLimitChoices() takes the current limit as its input.
    connect(promptLimit_, &QComboBox::activated, this, [this](int index) {
        form_.cloudPromptLimit = promptLimit_->itemData(index).toLongLong();
        refresh();
    });
    limitRow->addWidget(promptLimit_);
    limitRow->addStretch(1);
    cost->addLayout(limitRow);
    cost->addWidget(smallText(QStringLiteral("A large map is both a bill and the thing leaving your device. Over this "
                                             "size the request is refused rather than sent quietly.")));
    redact_ = new QCheckBox(QStringLiteral("Scrub identifiers before sending"));
    redact_->setObjectName(QStringLiteral("redact-before-cloud"));
    connect(redact_, &QCheckBox::toggled, this, [this](bool on) { form_.redactBeforeCloud = on; });
    cost->addWidget(redact_);
    cost->addWidget(smallText(QStringLiteral(
        "Replaces email addresses, IPs, MAC addresses, GUIDs, file paths and token-shaped strings with placeholders. "
        "Defence in depth, not a guarantee \u2014 and the model then answers about the placeholder, so a map full of "
        "real addresses gets worse replies.")));
    column->addWidget(costBlock_);

    column->addSpacing(kSectionGap);
    column->addWidget(new SettingsSectionHeader(QStringLiteral("Embedding model")));
    column->addWidget(new EmbeddingTaskCard(scope_->read(semanticIndexTaskProvider)));
    embedding_ = new QComboBox;
    embedding_->setObjectName(QStringLiteral("embedding-model"));
    embedding_->addItem(QStringLiteral("Local hash 384 (offline, no setup)"), QStringLiteral("local-hash-384"));
    embedding_->addItem(QStringLiteral("all-MiniLM-L6-v2 (TFLite, requires setup)"), QStringLiteral("all-minilm-l6-v2"));
    // Changes only the form; no stored embedding is touched here. Clearing them is the separate
    // job of recomputeEmbeddings().
    connect(embedding_, &QComboBox::activated, this,
            [this](int index) { form_.embeddingModel = embedding_->itemData(index).toString(); });
    column->addWidget(embedding_);
    column->addWidget(smallText(QStringLiteral("Changing embedding model triggers full re-indexing on next semantic search.")));
    recomputeEmbeddings_ = new QPushButton(themedIcon("refresh"), QStringLiteral("Recompute embeddings now"));
    recomputeEmbeddings_->setObjectName(QStringLiteral("recompute-embeddings"));
    connect(recomputeEmbeddings_, &QPushButton::clicked, this, &AiSettingsTab::recomputeEmbeddings);
    column->addWidget(recomputeEmbeddings_, 0, Qt::AlignLeft);

    column->addSpacing(kSectionGap);
    column->addWidget(new SettingsSectionHeader(QStringLiteral("Context")));
    mapContext_ = new QCheckBox(QStringLiteral("Include map in system prompt"));
    mapContext_->setObjectName(QStringLiteral("use-map-context"));
    connect(mapContext_, &QCheckBox::toggled, this, [this](bool on) { form_.useMapContext = on; });
    column->addWidget(mapContext_);
    column->addWidget(smallText(QStringLiteral("Sends the current map outline with every request.")));

    column->addSpacing(kSectionGap);
    column->addWidget(new SettingsSectionHeader(QStringLiteral("Article data (PaperGrove)")));
    column->addWidget(new ArticleDataSection(*scope_));
    column->addStretch(1);
}

// Paints the whole tab from form_ and a few notifiers. It assigns nothing to form_ and starts no
// request, so handlers and finished coroutines can call it as often as they like. Code that
// changes several form fields should set them all before calling it, or the user sees a
// half-changed state.
void AiSettingsTab::refresh() {
    const ProviderPreset& preset = form_.preset();
    const bool local = isLocalProvider(form_.providerId);
    const bool cloud = isCloudProvider(form_.providerId);

    // The object name carries a counter that goes up when cloud consent is declined. The first
    // name ends in the counter's starting value, and each refusal gives the box a new one.
    provider_->setObjectName(QStringLiteral("provider-dropdown-") + QString::number(providerChoiceGeneration_));
    {
        const QSignalBlocker block(provider_);
        // After a declined consent the box still shows the cloud entry the user clicked, while
        // form_ kept the old provider. Looking up form_.providerId moves the box back.
        const int index = provider_->findData(form_.providerId);
        provider_->setCurrentIndex(index < 0 ? 0 : index);
    }

    addressBlock_->setVisible(local);
    baseUrl_->setPlaceholderText(preset.defaultBaseUrl);
    // setText() moves the cursor to the end and clears the undo history, and refresh() runs on
    // each keystroke in this field. Writing only when the text differs lets the user type in the
    // middle of the address. The key, workspace and model fields are guarded in the same way.
    if (baseUrl_->text() != form_.baseUrlField) baseUrl_->setText(form_.baseUrlField);

    sendNotice_->setTexts(endpointReachTexts(classifyEndpointReach(editedBaseUrl(form_)), preset.label, cloud));

    // A cloud provider shows its preset address as fixed text, where a local provider gets the
    // editable field above.
    cloudAddress_->setVisible(cloud);
    cloudAddressText_->setText(preset.defaultBaseUrl);

    keyBlock_->setVisible(form_.presetRequiresKey());
    if (apiKey_->text() != form_.apiKeyField) apiKey_->setText(form_.apiKeyField);
    unreadable_->setVisible(form_.credentialsUnreadable);
    unreadable_->setText(QStringLiteral("The saved key for ") + preset.label +
                         QStringLiteral(" could not be read \u2014 the encrypted store did not open. It is empty here "
                                        "because it is unreadable, not because it is gone; saving a key now may not "
                                        "reach the store either."));
    workspaceBlock_->setVisible(form_.providerId == QLatin1String(kAnthropicProviderId));
    if (workspace_->text() != form_.workspaceField) workspace_->setText(form_.workspaceField);

    reloadModels_->setEnabled(!fetching_);
    fetchingLabel_->setVisible(fetching_);
    // modelList is optional, so both no list and an empty list count as having none. One of three
    // things is then visible: the fetching label while a request runs, the drop-down when there is
    // a list, or the free text field, so a model can still be typed by hand when no list could be
    // had.
    const bool hasList = form_.modelList && !form_.modelList->isEmpty();
    modelField_->setVisible(!fetching_ && !hasList);
    modelChoice_->setVisible(!fetching_ && hasList);
    if (modelField_->text() != form_.selectedModel) modelField_->setText(form_.selectedModel);
    if (hasList) {
        // clear() and addItem() change the current index several times over. The box is rebuilt
        // from scratch because the text and icon of an entry depend on form fields that change
        // when answers come in.
        const QSignalBlocker block(modelChoice_);
        modelChoice_->clear();
        for (const QString& id : *form_.modelList) {
            QString text = modelDisplayName(form_.providerId, id);
            if (form_.notOffered.contains(id)) text += QStringLiteral("  \u00b7 not offered");
            if (const auto size = local ? modelSizeText(id) : std::nullopt) text += QStringLiteral("  \u00b7 ") + *size;
            modelChoice_->addItem(text, id);
            const int index = modelChoice_->count() - 1;
            const CatalogueModel* entry = catalogueEntryFor(form_.providerId, id);
            if (entry && entry->toolCalling == ToolCallingSupport::proven)
                modelChoice_->setItemData(index, QStringLiteral("Can use tools: looks up papers itself"), Qt::ToolTipRole);
            // Three states are kept apart here: a tick for a model known to be present, a download
            // icon for one known to be missing, and no icon for a model without an entry in
            // downloadedByModel.
            if (local && form_.downloadedByModel.contains(id))
                modelChoice_->setItemIcon(
                    index, form_.downloadedByModel.value(id) ? themedIcon("check_circle") : themedIcon("download"));
        }
        const int index = modelChoice_->findData(form_.selectedModel);
        modelChoice_->setCurrentIndex(index < 0 ? 0 : index);
    }
    modelInfo_->setVisible(!form_.selectedModel.isEmpty());
    modelInfo_->setText(modelInfoLine());
    // Hidden first, so each path below that has nothing to say needs no code of its own.
    modelHint_->hide();
    // The hint is for a local model known to be missing; contains() is needed because value() also
    // returns false for a model nobody has asked about. If the runtime's host can be told to
    // download, the hint speaks of Save; otherwise it sends the user to the other machine.
    if (local && form_.downloadedByModel.contains(form_.selectedModel) && !form_.downloadedByModel.value(form_.selectedModel)) {
        if (canDownloadOnRuntimeHost(form_.providerId, editedBaseUrl(form_))) {
            // When Save would fetch nothing, for instance because the download is already active
            // or the choice equals the saved one, no promise about Save is shown.
            if (announcesDownloadOnSave()) {
                const CatalogueModel* entry = catalogueEntryFor(form_.providerId, form_.selectedModel);
                const auto size = entry ? formatDownloadSize(entry->sizeBytes) : std::nullopt;
                const QString get = size ? QString(QStringLiteral("download ") + *size) : QStringLiteral("download");
                const ConnectionTestState& test = test_->state();
                // A runtime fault belongs to the provider that was tested, so the ids are
                // compared. With the runtime not installed and a known size, the hint reads "will
                // install", the provider's label, "and download", the size and "on Save". Without
                // that fault it is just "will download", the size and "on Save".
                const bool missing = test.runtimeFault == LocalRuntimeFault::notInstalled && test.providerId == form_.providerId;
                modelHint_->setObjectName(QStringLiteral("model-save-hint"));
                modelHint_->setText(missing ? QString(QStringLiteral("will install ") + preset.label +
                                                      QStringLiteral(" and ") + get + QStringLiteral(" on Save"))
                                            : QString(QStringLiteral("will ") + get + QStringLiteral(" on Save")));
                modelHint_->show();
            }
        } else {
            modelHint_->setObjectName(QStringLiteral("remote-download-hint"));
            modelHint_->setText(QStringLiteral("download it in ") + preset.label + QStringLiteral(" on that machine"));
            modelHint_->show();
        }
    }
    refreshDownloadsButton();
    // A list error is held back while a new request runs and while there is a list to choose from,
    // so an old failure does not stand beside working choices.
    showError(listError_, hasList || fetching_ ? std::nullopt : form_.listError);
    // This warning needs a list, because its text points the user to the entries above it.
    showError(notOfferedWarning_,
              hasList && form_.notOffered.contains(form_.selectedModel)
                  ? std::optional<QString>(preset.label + QStringLiteral(" does not list \"") + form_.selectedModel +
                                           QStringLiteral("\". Pick one it does offer \u2014 the list above now "
                                                          "includes what it actually serves."))
                  : std::nullopt);

    costBlock_->setVisible(cloud);
    pricingLink_->setVisible(!preset.pricingUrl.isEmpty());
    pricingLink_->setText(QStringLiteral("What ") + preset.label + QStringLiteral(" charges"));
    pricingLink_->setToolTip(preset.pricingUrl);
    {
        // The entries are rebuilt on each repaint because the set offered depends on the limit in
        // the form.
        const QSignalBlocker block(promptLimit_);
        promptLimit_->clear();
        for (const auto& choice : promptLimitChoices(form_.cloudPromptLimit))
            promptLimit_->addItem(choice.label, choice.value);
        // A limit of zero or below is looked up as 0, so -1 and 0 select the same entry, while
        // 5000 is looked up as 5000.
        promptLimit_->setCurrentIndex(promptLimit_->findData(form_.cloudPromptLimit > 0 ? form_.cloudPromptLimit : 0));
    }
    {
        // setChecked() emits toggled when the state changes, which would run the handler in the
        // middle of the repaint. The same goes for the map context box below.
        const QSignalBlocker block(redact_);
        redact_->setChecked(form_.redactBeforeCloud);
    }
    {
        const QSignalBlocker block(embedding_);
        const int index = embedding_->findData(form_.embeddingModel);
        embedding_->setCurrentIndex(index < 0 ? 0 : index);
    }
    {
        const QSignalBlocker block(mapContext_);
        mapContext_->setChecked(form_.useMapContext);
    }
    // Once validate() has run, the messages follow the user's edits, so an error goes away as soon
    // as the field is put right. Before that, a half-typed form shows no errors. validate() must
    // not call refresh(), or the two would call each other without end.
    if (validated_) validate();
}

// Shows the messages for address, key and model and returns whether the form as a whole has no
// error. The address is checked for local providers only, since a cloud provider has no address
// field to correct. The return value comes from firstFormError(), so a new rule for the form has
// to be known there as well as to the label that shows it.
bool AiSettingsTab::validate() {
    // From here on refresh() repeats the checks, until switchProvider() or showChoiceInForce()
    // clears the flag.
    validated_ = true;
    const bool local = isLocalProvider(form_.providerId);
    const auto urlError = local ? baseUrlFieldError(form_.baseUrlField) : std::nullopt;
    const auto keyError = apiKeyFieldError(form_);
    const auto modelError = modelFieldError(form_.selectedModel);
    showError(baseUrlError_, urlError);
    showError(apiKeyError_, keyError);
    showError(modelError_, modelError);
    return !firstFormError(form_);
}

// Adds the id of the selected provider if it is not in the list yet, so repeated calls leave one
// entry.
void AiSettingsTab::grantConsentForCurrentProvider() {
    if (!form_.cloudConsent.contains(form_.providerId)) form_.cloudConsent << form_.providerId;
}

// Recomputing and testing are both barred during a save. The test button goes through
// refreshTestButton() and is not enabled directly, because a test may still be running when the
// save ends.
void AiSettingsTab::setSaving(bool saving) {
    saving_ = saving;
    recomputeEmbeddings_->setEnabled(!saving);
    refreshTestButton();
}

void AiSettingsTab::recomputeEmbeddings() {
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine's frame, while captures stay in the lambda object, which is destroyed at
    // the end of this statement and would leave the code after co_await with dangling data. The
    // other detached coroutine lambdas here follow the same rule.
    detach([](QPointer<AiSettingsTab> self, std::shared_ptr<MapDatabase> database) -> QCoro::Task<> {
        // The exception is kept so that it can be logged even when the tab has gone, while the
        // message to the user waits for the check below.
        std::exception_ptr failure;
        try {
            auto clearing = clearAllNodeEmbeddings(*database);
            co_await clearing;
        } catch (...) {
            failure = std::current_exception();
            logWarn(QStringLiteral("[embed] embeddings not cleared"), {ErrorLogField(QStringLiteral("err"), failure)});
        }
        // The user may have closed the tab while the database was busy, and window() needs a live
        // widget.
        if (!self) co_return;
        const auto tryAgain = [](std::exception_ptr) { return QStringLiteral("Try again."); };
        showAppSnackBar(
            self->window(),
            !failure ? QStringLiteral("Embeddings marked for recompute. Open semantic search to backfill.")
                     : QStringLiteral("Embeddings could not be cleared. ") + writeFailureReason(failure, tryAgain));
    }(QPointer<AiSettingsTab>(this), scope_->read(mapDatabaseProvider)));
}

// Joins two independent states: a running test changes label and icon, and either a running test
// or a save disables the button. Called when either of them changes.
void AiSettingsTab::refreshTestButton() {
    const bool running = test_->state().phase == LlmDiagnosticPhase::running;
    testButton_->setText(running ? QStringLiteral("Testing\u2026") : QStringLiteral("Test connection"));
    testButton_->setIcon(running ? QIcon() : themedIcon(QStringLiteral("network_check")));
    testButton_->setEnabled(!running && !saving_);
}

void AiSettingsTab::resetConnectionTest() { test_->reset(); }

// Tests the values in the form, saved or not. With a form error nothing is sent, and validate()
// has by then put the messages beside the fields.
void AiSettingsTab::startConnectionTest() {
    if (!validate()) return;
    detach(test_->run(editedAiSettings(form_)));
    // Scrolling waits for the next turn of the event loop, so that the layout can first take in a
    // panel that has changed its size when the test began.
    QTimer::singleShot(0, this, [this] { scroll_->ensureWidgetVisible(testPanel_); });
}

// Decides whether a choice takes effect at once. A cloud provider without recorded consent first
// needs a yes in the dialog, and form_ keeps the old provider until then.
void AiSettingsTab::onProviderChosen(const QString& providerId) {
    if (providerId.isEmpty() || providerId == form_.providerId) return;
    if (isCloudProvider(providerId) && !form_.cloudConsent.contains(providerId)) {
        // The answer comes through a callback at some later time, so the tab is held by a QPointer
        // and not by a bare this.
        QPointer<AiSettingsTab> self(this);
        askCloudConsent(this, providerPresetById(providerId).label, [self, providerId](bool yes) {
            if (!self) return;
            if (yes) {
                self->form_.cloudConsent << providerId;
                self->switchProvider(providerId);
            } else {
                ++self->providerChoiceGeneration_;
                // A refusal changes nothing in the form; the repaint only sets the drop-down back
                // to the provider still in force.
                self->refresh();
            }
        });
        return;
    }
    switchProvider(providerId);
}

// The order counts here. The form is switched first, then the error state is cleared, then the tab
// is repainted, and the follow-up work that reads the new provider from form_ comes last.
void AiSettingsTab::switchProvider(const QString& providerId) {
    // Taken before the switch changes form_, so it tells whether this provider's key had been
    // typed or read earlier in this tab.
    const bool knownKey = form_.keysByProvider.contains(providerId);
    resetConnectionTest();
    applyProviderSwitch(form_, providerId);
    // Must be cleared before refresh(), which would otherwise validate the new provider straight
    // away and greet the user with errors about fields not yet filled in.
    validated_ = false;
    showError(baseUrlError_, std::nullopt);
    showError(apiKeyError_, std::nullopt);
    showError(modelError_, std::nullopt);
    refresh();
    detach(ai_->unloadModelsReplacedBy(editedAiSettings(form_)));
    // A key already known in this tab, even an empty one, wins over the stored one, so unsaved
    // edits survive a round trip between providers.
    if (!knownKey) loadProviderCredentialsIntoForm(providerId);
    refreshModelList();
}

// Reads the stored key and workspace id of a provider and puts them into the form if they are
// still wanted when they arrive. Without an available store the fields simply stay as the switch
// left them.
void AiSettingsTab::loadProviderCredentialsIntoForm(const QString& providerId) {
    auto store = ai_->credentialStoreIfAvailable();
    if (!store) return;
    detach([](QPointer<AiSettingsTab> self, std::shared_ptr<CredentialStore> store, QString id) -> QCoro::Task<> {
        QMap<QString, QString> rows;
        try {
            auto read = store->selectProviderCredentialRows(id);
            rows = co_await std::move(read);
        } catch (...) {
            logError(QStringLiteral("[settings] credentials unreadable"), std::current_exception(), {},
                     {IdLogField(QStringLiteral("provider"), id)});
            // The warning concerns one provider, so it is dropped if the user has moved on to
            // another. keysByProvider gets no entry on failure, which means the next switch to
            // this provider tries the store again.
            if (self && self->form_.providerId == id) {
                self->form_.credentialsUnreadable = true;
                self->refresh();
            }
            co_return;
        }
        // Three reasons to drop the answer: the tab is gone, another provider is selected, or a
        // key was typed for this one during the read. In the last case the typed key stays.
        if (!self || self->form_.providerId != id || self->form_.keysByProvider.contains(id)) co_return;
        self->form_.credentialsUnreadable = false;
        self->form_.apiKeyField = rows.value(QString::fromLatin1(kApiKeyCredential));
        self->form_.workspaceField = rows.value(QString::fromLatin1(kWorkspaceIdCredential));
        // Records the key as known, even when the store had none and the value is empty, so the
        // next switch to this provider does not read the store again.
        self->form_.keysByProvider[id] = self->form_.apiKeyField;
        self->form_.workspaceIdsByProvider[id] = self->form_.workspaceField;
        self->refresh();
    }(QPointer<AiSettingsTab>(this), std::move(store), providerId));
}

// Discards the unsaved edits and shows the settings held by ai_. Answers collected for the form
// are forgotten and the model list is requested anew, because they may belong to a provider or
// address the user had only tried out.
void AiSettingsTab::showChoiceInForce() {
    resetConnectionTest();
    applyRecordToForm(ai_->state(), form_);
    forgetProviderAnswers(form_);
    validated_ = false;
    refresh();
    refreshModelList();
}

// Fills the form only when the record goes from not loaded to loaded. With false before and true
// now it goes on; with true before and true now, as after a save, it returns, so a later change to
// the record does not overwrite what the user is typing.
void AiSettingsTab::onAiSettingsChanged() {
    const AiSettings& next = ai_->state();
    const bool wasLoaded = recordWasLoaded_;
    // Updated before the early return, so the next signal is compared with this state and not with
    // an older one.
    recordWasLoaded_ = next.loaded;
    if (!next.loaded || wasLoaded) return;
    applyRecordToForm(next, form_);
    refresh();
    refreshModelList();
    if (const auto migrated = ai_->takeMigratedProviderId()) {
        showAppSnackBar(window(),
                        QStringLiteral("AI provider migrated from ") + providerPresetById(*migrated).label +
                            QStringLiteral(" to Ollama \u2014 the previous option is temporarily hidden."),
                        {}, {}, std::chrono::seconds(6));
    }
}

// A list that can be shown also ends an earlier list error, so the two are changed together before
// the repaint.
void AiSettingsTab::showModelList(const QStringList& ids) {
    form_.modelList = ids;
    form_.listError.reset();
    refresh();
}

// Works in one of two ways. A provider with a built-in catalogue gets its list at once, and a
// request then refines it: local inventory for sizes and marks, or the cloud's own list for what
// is offered. A provider without a catalogue is asked for its models, and the tab shows the
// fetching label until the answer comes.
void AiSettingsTab::refreshModelList() {
    const QString url = editedBaseUrl(form_);
    const QList<CatalogueModel> catalogue = modelCatalogueFor(form_.providerId);
    if (!catalogue.isEmpty()) {
        // A request begun earlier, for a provider without a catalogue, may have left this set, and
        // the drop-down stays hidden while it is true.
        fetching_ = false;
        const QStringList ids = sortedCatalogueTags(form_.providerId);
        // The form must name a model from the list before the repaint. The replacement is the
        // first in catalogue order, which need not be the first in the sorted list shown.
        if (!ids.contains(form_.selectedModel)) form_.selectedModel = catalogue.first().tag;
        showModelList(ids);
        if (!url.isEmpty() && isLocalProvider(form_.providerId)) readLocalInventory(url);
        // Without a key no request is made and the catalogue's list stands as it is.
        if (isCloudProvider(form_.providerId) && !editedApiKey(form_).isEmpty()) verifyCloudModelList(ids);
        return;
    }
    // With no address there is nothing to ask, so the present list and error are left untouched.
    if (url.isEmpty()) return;
    fetching_ = true;
    form_.listError.reset();
    refresh();
    // The probe starts from the defaults and takes over just the address and the key. The rest of
    // the form has no part in listing models, and the model is cleared because none is being asked
    // for.
    AiSettings probe = AiSettings::defaults();
    probe.baseUrl = url;
    probe.apiKey = editedApiKey(form_);
    probe.model.clear();
    const auto lister = scope_->read(modelListingProvider)->list;
    detach([](QPointer<AiSettingsTab> self, auto lister, AiSettings probe, QString url,
              QString providerId) -> QCoro::Task<> {
        auto listing = lister(probe);
        auto [error, models] = co_await std::move(listing);
        if (!self) co_return;
        self->fetching_ = false;
        std::optional<QString> picked;
        if (error) {
            // Dropping the list on failure brings back the free text field, with the reason shown
            // below it. An answer without models is treated the same way under its own message.
            self->form_.listError = describeAiError(error, url, providerId).text;
            self->form_.modelList.reset();
        } else if (models.isEmpty()) {
            self->form_.listError = url + QStringLiteral(" answered, but lists no models.");
            self->form_.modelList.reset();
        } else {
            self->form_.modelList = models;
            self->form_.listError.reset();
            // A model the server does not list is replaced by its first one. For example, with "a"
            // selected and "b" and "c" listed, "b" is selected and remembered in picked; with "c"
            // selected nothing is picked and nothing is saved.
            if (!models.contains(self->form_.selectedModel)) {
                self->form_.selectedModel = models.first();
                picked = models.first();
            }
        }
        self->refresh();
        if (!picked) co_return;
        // The saved record of this same server takes the picked model at once.
        auto ai = self->ai_;
        // Works on a copy of the saved record and changes only its model, so other unsaved edits
        // in the form are not stored along with it. If the saved record names another provider or
        // address, the pick stays in the form alone. The local shared_ptr keeps the settings
        // notifier alive through the save even if the tab closes.
        AiSettings saved = ai->state();
        if (saved.loaded && saved.providerId == providerId && saved.baseUrl.trimmed() == url && saved.model != *picked) {
            saved.model = *picked;
            auto save = ai->save(saved);
            co_await std::move(save);
        }
    }(QPointer<AiSettingsTab>(this), lister, probe, url, form_.providerId));
}

// The badge counts active downloads of the selected provider only: two running for another
// provider leave it hidden. The button needs a local provider whose host can be told to download.
void AiSettingsTab::refreshDownloadsButton() {
    const bool offered =
        isLocalProvider(form_.providerId) && canDownloadOnRuntimeHost(form_.providerId, editedBaseUrl(form_));
    openDownloads_->setVisible(offered);
    const int active = scope_ ? scope_->read(downloadQueueProvider)->state().activeCount(form_.providerId) : 0;
    downloadsBadge_->setVisible(offered && active > 0);
    downloadsBadge_->setText(QString::number(active));
}

// A size reported by the runtime for an installed model comes before the catalogue's figure. With
// neither, there is no size text and the callers leave that part out.
std::optional<QString> AiSettingsTab::modelSizeText(const QString& model) const {
    if (const auto found = form_.sizeByModel.find(model); found != form_.sizeByModel.end())
        return formatDownloadSize(found.value());
    const CatalogueModel* entry = catalogueEntryFor(form_.providerId, model);
    return entry ? formatDownloadSize(entry->sizeBytes) : std::nullopt;
}

// Joining a list of parts means a missing size or tool mark leaves no stray separator. A local
// model with both shows its name, its size and "uses tools"; one with neither shows the name
// alone.
QString AiSettingsTab::modelInfoLine() const {
    QStringList parts{form_.selectedModel};
    if (isLocalProvider(form_.providerId))
        if (const auto size = modelSizeText(form_.selectedModel)) parts << *size;
    const CatalogueModel* entry = catalogueEntryFor(form_.providerId, form_.selectedModel);
    if (entry && entry->toolCalling == ToolCallingSupport::proven) parts << QStringLiteral("uses tools");
    return parts.join(QStringLiteral(" \u00b7 "));
}

// Fills in what the runtime at this address holds: first the sizes of all installed models in one
// request, then the presence of each catalogue model, one after another. The tab is checked after
// each wait, so closing it ends the series.
void AiSettingsTab::readLocalInventory(const QString& url) {
    const auto runtime = scope_->read(localRuntimePartsProvider)->services(form_.providerId);
    detach([](QPointer<AiSettingsTab> self, std::shared_ptr<RuntimeDownloadService> runtime, QString url,
              QString providerId) -> QCoro::Task<> {
        auto reading = runtime->installedNames(url);
        QMap<QString, qint64> sizes = co_await std::move(reading);
        if (!self) co_return;
        self->form_.sizeByModel = std::move(sizes);
        self->refresh();
        for (const CatalogueModel& model : modelCatalogueFor(providerId)) {
            auto asking = runtime->isInstalled(url, model.tag);
            const ModelPresence presence = co_await std::move(asking);
            if (!self) co_return;
            // The same list would be read for every other model, and it tells of none of them.
            if (presence == ModelPresence::unknown) {
                // Marks left from an earlier reading go too, since they can no longer be
                // confirmed. Without an entry, the models show neither a tick nor a download icon.
                for (const CatalogueModel& other : modelCatalogueFor(providerId))
                    self->form_.downloadedByModel.remove(other.tag);
                self->refresh();
                break;
            }
            // Repaints after each answer, so the icons appear one by one and not after the last
            // model.
            self->noteModelPresence(model.tag, presence);
        }
    }(QPointer<AiSettingsTab>(this), runtime, url, form_.providerId));
}

void AiSettingsTab::checkModelDownloaded(const QString& model) {
    const auto runtime = scope_->read(localRuntimePartsProvider)->services(form_.providerId);
    detach([](QPointer<AiSettingsTab> self, std::shared_ptr<RuntimeDownloadService> runtime, QString url,
              QString model) -> QCoro::Task<> {
        auto asking = runtime->isInstalled(url, model);
        const ModelPresence presence = co_await std::move(asking);
        if (!self) co_return;
        // The answer is stored under the model that was asked about, not under the one selected
        // now, so a late reply cannot mark a different model.
        self->noteModelPresence(model, presence);
    }(QPointer<AiSettingsTab>(this), runtime, editedBaseUrl(form_), model));
}

// Turns the three possible answers into the map's form: present stores true, missing stores false,
// and unknown removes the entry. Readers must therefore use contains() wherever unknown and
// missing differ.
void AiSettingsTab::noteModelPresence(const QString& model, ModelPresence presence) {
    // A list that could not be read says nothing: no "not downloaded" mark, no download hint.
    if (presence == ModelPresence::unknown)
        form_.downloadedByModel.remove(model);
    else
        form_.downloadedByModel[model] = presence == ModelPresence::present;
    refresh();
}

bool AiSettingsTab::announcesDownloadOnSave() const {
    // Exactly when Save would fetch the model: a download of gigabytes is never a surprise.
    const QString& model = form_.selectedModel;
    // contains() rules out a model whose presence is unknown, for which value() alone would also
    // give false. This makes the check stricter than needsLocalPreparation(), which treats unknown
    // as possibly missing.
    const bool knownMissing = form_.downloadedByModel.contains(model) && !form_.downloadedByModel.value(model);
    return knownMissing && needsLocalPreparation(editedBaseUrl(form_));
}

// Tells whether the chosen local model may still need a runtime or a download. It asks nothing
// over the network and uses what the form, the saved settings and the queue already know.
bool AiSettingsTab::needsLocalPreparation(const QString& url) const {
    const QString& runtimeId = form_.providerId;
    const QString& model = form_.selectedModel;
    if (!aiChoiceDiffers(form_, ai_->state())) return false;
    if (!isLocalProvider(runtimeId) || !canDownloadOnRuntimeHost(runtimeId, url)) return false;
    // A model outside the catalogue is left to the user. For one inside it, only a known true ends
    // the matter here: an unknown presence gives the default false and so still calls for
    // preparation.
    if (!catalogueEntryFor(runtimeId, model) || form_.downloadedByModel.value(model, false)) return false;
    // A download of this very model that is already under way needs no second start. The entry is
    // found by model and runtime together.
    const DownloadEntry* entry = scope_->read(downloadQueueProvider)->state().entry({model, runtimeId});
    return !(entry && entry->isActive());
}

// Brings the runtime and then the model into place and returns whether the caller may go on. The
// flow is: find out whether the runtime answers, run the set-up dialog if it does not, then
// download the model if it is missing. The strings are taken by value because they have to last
// across the waits.
QCoro::Task<bool> AiSettingsTab::prepareLocalModel(QString url, QString model, bool downloadAnnounced) {
    // The services are fetched into locals before the first wait, so the later steps do not need
    // the tab to reach them.
    QPointer<AiSettingsTab> self(this);
    const QString runtimeId = form_.providerId;
    const auto runtime = scope_->read(localRuntimePartsProvider)->services(runtimeId);
    const auto provisioner = scope_->read(runtimeProvisionerFamily(runtimeId));
    const auto queue = scope_->read(downloadQueueProvider);
    // A runtime that answers there is installed and running, whatever this computer's PATH says: it
    // may be another user's, a container's or another machine's. Only its model can be missing, so
    // nothing is installed or started for it. A connection test that passed there has seen it answer.
    const ConnectionTestState& tested = test_->state();
    // A passed test counts only for the same provider and the same server. If it was for another
    // address, or did not pass, the runtime is asked directly.
    bool answers = tested.phase == LlmDiagnosticPhase::passed && tested.providerId == runtimeId &&
                   sameServer(tested.baseUrl, url);
    if (!answers) {
        auto asking = runtime->isReachable(url);
        answers = co_await std::move(asking);
        if (!self) co_return false;
    }
    ProvisionOutcome outcome = ProvisionOutcome::needsDownload;
    bool setUp = !answers;
    // Sorts out the case of a runtime that answers. Model present: ready, no dialog. Model
    // missing: the preset needsDownload stands, no dialog. Presence unknown: the set-up dialog
    // opens, as it does when the runtime does not answer at all.
    if (answers) {
        auto looking = runtime->isInstalled(url, model);
        const ModelPresence presence = co_await std::move(looking);
        if (!self) co_return false;
        if (presence == ModelPresence::present) outcome = ProvisionOutcome::ready;
        // The set-up dialog says why nothing can be fetched on a guess.
        if (presence == ModelPresence::unknown) setUp = true;
    }
    if (setUp) {
        // Started without waiting, so that the dialog below can open while the provisioning is
        // running. Its result is read afterwards through lastOutcome().
        detach([](std::shared_ptr<RuntimeProvisioner> provisioner, QString url, QString model) -> QCoro::Task<> {
            auto running = provisioner->provision(url, model);
            (void)co_await std::move(running);
        }(provisioner, url, model));
        {
            // The dialog is a child of the window and can be destroyed with it during the wait, so
            // it is held by a QPointer and tested before it is deleted.
            QPointer<QDialog> dialog = new RuntimeSetupDialog(provisioner, model, url, window());
            auto closing = awaitDialog(dialog);
            (void)co_await std::move(closing);
            if (dialog) dialog->deleteLater();
        }
        // The last run counts: after a failure the dialog's Retry may have succeeded.
        auto settling = provisioner->lastOutcome();
        outcome = co_await std::move(settling);
    }
    // Without the tab there is no form to update and no place for a download dialog, so only a
    // finished set-up counts as success.
    if (!self) co_return outcome == ProvisionOutcome::ready;
    switch (outcome) {
    case ProvisionOutcome::ready:
        form_.downloadedByModel[model] = true;
        refresh();
        co_return true;
    case ProvisionOutcome::needsDownload: break;
    case ProvisionOutcome::failed:
    case ProvisionOutcome::canceled: co_return false;
    }
    if (!downloadAnnounced) {
        // The model line now says what Save would fetch, and the user decides; Save's notice tells.
        noteModelPresence(model, ModelPresence::missing);
        co_return false;
    }
    // Queued without waiting, so the downloads dialog can open at once and show the entry's
    // progress.
    detach([](std::shared_ptr<DownloadQueueNotifier> queue, QString url, QString model, QString runtimeId) -> QCoro::Task<> {
        auto waiting = queue->enqueue(url, model, runtimeId);
        (void)co_await std::move(waiting);
    }(queue, url, model, runtimeId));
    auto showing = showDownloadsDialog(this, queue, runtimeId, url);
    co_await std::move(showing);
    if (!self) co_return false;
    // Looked up after the dialog has closed, because the queue's state may have changed in the
    // meantime. No entry by then counts as not prepared.
    const DownloadEntry* entry = queue->state().entry({model, runtimeId});
    if (!entry) co_return false;
    if (entry->status == DownloadStatus::completed) {
        form_.downloadedByModel[model] = true;
        refresh();
    }
    // A download that is still waiting or running when the user closes the dialog counts as
    // success, since the queue carries on with it. Only a failed or canceled one gives false.
    co_return entry->status != DownloadStatus::failed && entry->status != DownloadStatus::canceled;
}

// Runs the same preparation for the test panel, but passes true for the announcement, so a missing
// model is queued directly and not merely named in the hint.
void AiSettingsTab::fixLocalRuntime() {
    detach([](QPointer<AiSettingsTab> self, QString url, QString model) -> QCoro::Task<> {
        // A QCoro task begins to run at the call itself, so the tab is still alive here. After the
        // wait it has to be checked again.
        auto preparing = self->prepareLocalModel(url, model, true);
        const bool ok = co_await std::move(preparing);
        if (self && ok) self->startConnectionTest();
    }(QPointer<AiSettingsTab>(this), editedBaseUrl(form_), form_.selectedModel));
}

// Compares the catalogue's list with what the provider says it serves for this key, then shows the
// offered models and notes the ones not served. The selected model is left alone even if it is not
// offered; refresh() then shows the warning and the choice stays with the user.
void AiSettingsTab::verifyCloudModelList(const QStringList& ids) {
    const auto lister = scope_->read(modelListingProvider)->list;
    detach([](QPointer<AiSettingsTab> self, auto lister, AiSettings settings, QStringList ids) -> QCoro::Task<> {
        auto listing = lister(settings);
        auto [error, listed] = co_await std::move(listing);
        // A failure leaves the catalogue's list as it was.
        if (!self || error || listed.isEmpty()) co_return;
        // An empty answer was ruled out above, because comparing against it would mark the whole
        // catalogue as not offered.
        ServedModels served = compareWithServed(ids, listed);
        self->form_.notOffered = std::move(served.notOffered);
        self->form_.modelList = std::move(served.offered);
        self->refresh();
    }(QPointer<AiSettingsTab>(this), lister, editedAiSettings(form_), ids));
}

}  // namespace tarnwell
