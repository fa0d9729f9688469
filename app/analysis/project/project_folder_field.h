#pragma once
// The project folder field of the analysis set-up: it checks a folder, remembers the last good
// choice across starts and hands the folder on. Older checks never overwrite a newer choice.

#include "app/analysis/project/project_file_system.h"
#include "app/llm/learned_limits.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

inline constexpr char kLastFolderKey[] = "code_analysis_last_folder";

enum class RepoFolderProblem { missing, notADirectory, unreadable, pickerFailed };
QString name(RepoFolderProblem problem);
QString repoFolderProblemText(RepoFolderProblem problem);

QCoro::Task<std::optional<RepoFolderProblem>> validateProjectFolder(std::shared_ptr<ProjectFileSystem> fileSystem,
                                                                   QString folder);

// A stored text that is not blank, else none; a failure is logged and reads as none.
QCoro::Task<std::optional<QString>> readLastFolder(SettingsAccess settings = {});
// A failure is logged; the choice stands.
QCoro::Task<> saveLastFolder(QString folder, SettingsAccess settings = {});

struct ProjectFolderFieldSeams {
    std::function<QCoro::Task<std::optional<RepoFolderProblem>>(QString folder)> validate;
    SettingsAccess settings;
    // The set-up screen: a folder that passed the check, or none chosen.
    std::function<void(const QString& folder)> chooseFolder;
    std::function<void()> clearFolder;
    // The system folder dialog with the confirm label "Choose folder"; none when cancelled, throws
    // when it cannot be opened.
    std::function<QCoro::Task<std::optional<QString>>(std::optional<QString> startFolder)> pickFolder;
};

class ProjectFolderFieldState : public QObject {
    Q_OBJECT
public:
    explicit ProjectFolderFieldState(ProjectFolderFieldSeams seams) : seams_(std::move(seams)) {}
    ~ProjectFolderFieldState() override { *shown_ = false; }

    std::optional<QString> folder;
    std::optional<RepoFolderProblem> problem;
    bool picking = false;
    bool pickerFailed = false;
    int requestNumber = 0;

    // Once, when the field first shows.
    QCoro::Task<> restoreLastFolder();
    QCoro::Task<> acceptFolder(QString path, bool remember);
    QCoro::Task<> pickFolder();

Q_SIGNALS:
    void changed();

private:
    ProjectFolderFieldSeams seams_;
    std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
};

}  // namespace tarnwell
