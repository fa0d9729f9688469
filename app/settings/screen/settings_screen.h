#pragma once
// The Settings screen: title, Save and the tabs AI, Data, Security, Display and About. Display
// choices apply at once; the AI and Data tabs are stored by Save.

#include "app/core/providers.h"
#include "app/security/data_directory_move.h"
#include "app/settings/ai_settings.h"
#include "app/settings/screen/settings_launch.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace tarnwell {

class AiSettingsTab;
class BusySpinner;
class ProviderScope;

// Whether a Save that closed the screen asks the saved provider for its models and says so when
// it does not answer. On in the program; tests that save a cloud provider turn it off.
struct PostSaveVerification {
    bool enabled = true;
};
extern const Provider<PostSaveVerification> verifyAfterSaveProvider;

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    SettingsScreen(ProviderScope& scope, SettingsLaunch launch = {}, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    AiSettingsTab* aiTab() const { return aiTab_; }
    bool saving() const { return saving_; }
    void save();
    // The file work of a data-directory move started by Save (tests fail single steps).
    void setMoveSteps(DataMoveSteps steps) { moveSteps_ = std::move(steps); }

private:
    QWidget* buildDataTab();
    QWidget* buildDisplayTab();
    void setSaving(bool saving);
    void refreshDataDefault();
    // `target`: the Data tab's directory as typed, made a full path; empty for none.
    QCoro::Task<> saveSteps(QString target);
    void finishSave(const QString& notice, const AiSettings& saved);
    void closeScreen();

    QPointer<ProviderScope> scope_;
    bool saving_ = false;
    QString defaultDataPath_;
    DataMoveSteps moveSteps_;

    QPushButton* saveButton_;
    BusySpinner* saveSpinner_;
    QTabWidget* tabs_;
    AiSettingsTab* aiTab_;
    QWidget* dataTab_ = nullptr;
    QLineEdit* dataDir_;
    QLabel* dataDefault_;
    QButtonGroup* themeGroup_;
    QButtonGroup* scaleGroup_;
};

// Pushes the Settings screen on the page stack that holds `from` (nothing when it is on none).
void openSettingsPage(ProviderScope& scope, QWidget* from, SettingsLaunch launch);
// The AI tab with the connection diagnostics running: where a failed request sends the user.
void openAiSettings(ProviderScope& scope, QWidget* from);

}  // namespace tarnwell
