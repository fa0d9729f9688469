#pragma once
// The folder part of the analysis set-up: a chosen folder is surveyed while the maps already made
// from it are looked up; a newer choice cancels the older survey and wins over its answers.

#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/folder_survey.h"
#include "app/llm/learned_limits.h"
#include "app/settings/code_analysis_defaults.h"

#include <QObject>

#include <any>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class Clock;

// A map analysed from the folder, with its overview as the analysis runs describe it.
struct FolderMapEntry {
    QString title;
    std::any overview;
};

struct AnalysisSetupSeams {
    std::shared_ptr<ProjectFileSystem> fileSystem;
    std::shared_ptr<const Clock> clock;
    // The maps analysed from the folder (or its real path), newest run first.
    std::function<QCoro::Task<QList<FolderMapEntry>>(QString folder, std::optional<QString> realPath)> mapsOfFolder;
    SettingsAccess settings;
    // Whether the runtime at the address has the model.
    std::function<QCoro::Task<std::optional<AnalysisModelPresence>>(QString providerId, QString model, QString baseUrl)>
        runtimeStatus;
};

class AnalysisSetupState : public QObject {
    Q_OBJECT
public:
    explicit AnalysisSetupState(AnalysisSetupSeams seams) : seams_(std::move(seams)) {}
    ~AnalysisSetupState() override { *shown_ = false; }

    int requestNumber = 0;
    std::optional<CancelToken> surveyToken;
    std::optional<QString> folder;
    std::optional<QString> chosenProject;
    std::optional<FolderScanOutcome> outcome;
    bool surveying = false;
    QList<FolderMapEntry> maps;
    // The survey of the folder the user chose, whose workspace projects stay on offer.
    std::optional<FolderSurvey> rootSurvey;

    // The page's model check, refreshed when the AI settings change where it matters.
    QString mapLanguage;
    int refreshGeneration = 0;
    std::optional<AnalysisPace> pace;
    std::optional<AnalysisModelPresence> presence;

    // The map language starts as the locale's language.
    void startPage(const QString& localeName);
    // Each record of the AI settings, the current one first.
    void onAiSettings(const AiSettings& next);
    QCoro::Task<> refreshModelCheck(AiSettings settings);

    // The folder field's choice: clears the earlier project choice and maps, then surveys.
    QCoro::Task<> chooseFolder(QString path);
    // rootChoice: the user chose the folder (not one of the workspace projects of a survey).
    QCoro::Task<> selectFolder(std::optional<QString> path, bool rootChoice);
    QCoro::Task<> lookUpMapsOfFolder(QString path, int request);

Q_SIGNALS:
    void changed();

private:
    AnalysisSetupSeams seams_;
    std::optional<AiSettings> lastSettings_;
    std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
};

}  // namespace tarnwell
