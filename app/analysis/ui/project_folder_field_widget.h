#pragma once
// The project folder field of the analysis set-up: the folder (or "No folder chosen"), the button
// that opens the folder dialog, and why a folder was refused. Below 420 pixels the button goes
// under the path.

#include "app/analysis/project/project_folder_field.h"

#include <QWidget>

class QBoxLayout;
class QLabel;
class QPushButton;

namespace tarnwell {

class ProjectFolderFieldWidget : public QWidget {
    Q_OBJECT
public:
    // home: the user's home folder, written as "~"; empty when unknown.
    ProjectFolderFieldWidget(ProjectFolderFieldState* state, QString home, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void arrange();

    ProjectFolderFieldState* state_;
    QString home_;
    QLabel* icon_ = nullptr;
    QLabel* path_ = nullptr;
    QPushButton* button_ = nullptr;
    QLabel* problem_ = nullptr;
    QBoxLayout* line_ = nullptr;
    bool narrow_ = false;
};

}  // namespace tarnwell
