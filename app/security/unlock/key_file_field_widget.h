#pragma once
// The optional key file: a check box, the chosen file's name and a pick button. Shared by the
// unlock pages and the share dialog.

#include "app/security/key_derivation.h"

#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tarnwell {

class KeyFileField : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        // Without it the box cannot be changed.
        std::function<void(bool)> onToggle;
        std::function<void(KeyFileChoice)> onPicked;
        std::function<void(QString)> onError;
    };

    KeyFileField(const QString& title, Callbacks callbacks, QWidget* parent = nullptr);

    void setEnabledChoice(bool enabled);
    void setRequired(bool required);
    void setChoice(const std::optional<KeyFileChoice>& choice);
    void setBusy(bool busy);

    // Opens the file dialog and reads the chosen file; a cancelled dialog changes nothing.
    void pick();

private:
    void refresh();

    Callbacks callbacks_;
    bool enabled_ = false;
    bool required_ = false;
    bool busy_ = false;
    std::optional<QString> choiceName_;
    QCheckBox* toggle_;
    QLabel* fileName_;
    QPushButton* pickButton_;
};

// Reads a picked key file: (last path segment, bytes); fails with the read error.
QCoro::Task<KeyFileChoice> readKeyFileChoice(QString path);
// The file dialog's answer: the chosen path, or none when cancelled.
QCoro::Task<std::optional<QString>> chooseKeyFilePath();

}  // namespace tarnwell
