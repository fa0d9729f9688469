#pragma once
// The AI tab of the Settings screen: provider, address, key, model, cloud limits, embedding
// model and map context, edited in a working copy that only Save stores.

#include "app/core/providers.h"
#include "app/settings/screen/ai_settings_form.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace tarnwell {

enum class ModelPresence;


class AiSettingsNotifier;
class ConnectionTestNotifier;
class EndpointReachNoticeWidget;
class ConnectionTestPanel;
class ProviderScope;

// How the tab asks a provider for its models: the model client in the program; tests answer in its
// place so that no request leaves the computer.
struct ModelListing {
    std::function<QCoro::Task<std::pair<std::exception_ptr, QStringList>>(AiSettings)> list;
};
extern const Provider<ModelListing> modelListingProvider;

class AiSettingsTab : public QWidget {
    Q_OBJECT
public:
    // runDiagnostics: the connection test starts once the tab is shown.
    AiSettingsTab(ProviderScope& scope, bool runDiagnostics = false, QWidget* parent = nullptr);
    ~AiSettingsTab() override;

    const AiSettingsForm& form() const { return form_; }
    // Shows the field errors; true when there are none.
    bool validate();
    // Adds the current cloud provider to the working consent set.
    void grantConsentForCurrentProvider();
    void setSaving(bool saving);
    // Clears every node's stored embedding, so that semantic search computes them all again.
    void recomputeEmbeddings();

    void onProviderChosen(const QString& providerId);
    void refreshModelList();
    void startConnectionTest();
    // Whether Save must first set up the local runtime and model at that address: only for a newly
    // chosen model (the Downloads button gets the model already in use).
    bool needsLocalPreparation(const QString& url) const;
    // A runtime that answers at the address only has its model checked; any other is set up in its
    // dialog (installed and started only on this computer). When the model is missing it is queued
    // and the downloads shown; true when the model can be used (a download still running counts).
    // Unless the download was announced (the Save hint, a Download button), a missing model is only
    // marked as such and nothing is fetched.
    QCoro::Task<bool> prepareLocalModel(QString url, QString model, bool downloadAnnounced);
    // Whether the model line says that Save will download the chosen model.
    bool announcesDownloadOnSave() const;
    // The provider, address and model in force again, after a choice that could not be set up.
    void showChoiceInForce();
    ConnectionTestNotifier& connectionTest() const { return *test_; }

private:
    void buildUi();
    // Shows the working copy in the widgets.
    void refresh();
    void noteModelPresence(const QString& model, ModelPresence presence);
    void switchProvider(const QString& providerId);
    void loadProviderCredentialsIntoForm(const QString& providerId);
    void onAiSettingsChanged();
    void showModelList(const QStringList& ids);
    // Asks a cloud provider which catalogue models it serves and marks those it does not.
    void verifyCloudModelList(const QStringList& ids);
    void resetConnectionTest();
    void refreshTestButton();
    void readLocalInventory(const QString& url);
    void checkModelDownloaded(const QString& model);
    void fixLocalRuntime();
    void refreshDownloadsButton();
    std::optional<QString> modelSizeText(const QString& model) const;
    QString modelInfoLine() const;

    QPointer<ProviderScope> scope_;
    std::shared_ptr<AiSettingsNotifier> ai_;
    std::shared_ptr<ConnectionTestNotifier> test_;
    bool recordWasLoaded_ = false;
    AiSettingsForm form_;
    int providerChoiceGeneration_ = 0;
    bool saving_ = false;
    bool fetching_ = false;
    bool validated_ = false;

    QScrollArea* scroll_;
    QComboBox* provider_;
    QWidget* addressBlock_;
    QLineEdit* baseUrl_;
    QLabel* baseUrlError_;
    EndpointReachNoticeWidget* sendNotice_;
    QWidget* cloudAddress_;
    QLabel* cloudAddressText_;
    QWidget* keyBlock_;
    QLineEdit* apiKey_;
    QAction* obscureToggle_;
    QLabel* apiKeyError_;
    QLabel* unreadable_;
    QWidget* workspaceBlock_;
    QLineEdit* workspace_;
    QToolButton* openDownloads_;
    QLabel* downloadsBadge_;
    QToolButton* reloadModels_;
    QLabel* fetchingLabel_;
    QLineEdit* modelField_;
    QComboBox* modelChoice_;
    QLabel* modelError_;
    QLabel* modelInfo_;
    QLabel* modelHint_;
    QLabel* notOfferedWarning_;
    QLabel* listError_;
    QPushButton* testButton_;
    ConnectionTestPanel* testPanel_;
    QWidget* costBlock_;
    QLabel* usageLine_;
    QPushButton* pricingLink_;
    QComboBox* promptLimit_;
    QCheckBox* redact_;
    QComboBox* embedding_;
    QPushButton* recomputeEmbeddings_;
    QCheckBox* mapContext_;
};

}  // namespace tarnwell
