#pragma once
// The small dialogs of the library's flows: the map name and the delete confirmation.

#include "app/ui/app_dialog.h"

#include <functional>
#include <optional>

class QLineEdit;

namespace tarnwell {

// Closes with the trimmed name; an empty or blank name keeps it open.
class MapNameDialog : public AppDialog {
    Q_OBJECT
public:
    MapNameDialog(const std::optional<QString>& initial, const QString& title, const QString& confirmLabel,
                  QWidget* parent);
    QString name() const { return name_; }

private:
    void submit();
    QLineEdit* field_;
    QString name_;
};

// Shows the name dialog; onName runs only with a confirmed name.
void askMapName(QWidget* parent, const std::optional<QString>& initial, const QString& title,
                const QString& confirmLabel, std::function<void(QString)> onName);

// "Delete “<title>”?"; onConfirmed runs only after Delete.
void confirmMapDelete(QWidget* parent, const QString& mapTitle, std::function<void()> onConfirmed);

}  // namespace tarnwell
