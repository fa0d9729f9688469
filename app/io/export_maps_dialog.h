#pragma once
// Exporting the maps chosen in the library to a folder: the warning that asks first, then one
// `.mm` file per sheet written into the folder the user picks.

#include "app/ui/app_dialog.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>

class QCheckBox;

namespace tarnwell {

class ProviderScope;

class ExportMapsWarningDialog : public AppDialog {
    Q_OBJECT
public:
    ExportMapsWarningDialog(qsizetype count, QWidget* parent = nullptr);
};

// True when the user chose to go on; a dismissed dialog or a vanished context counts as false.
QCoro::Task<bool> showExportMapsWarning(QPointer<QWidget> context, qsizetype count);

// The library's side of the export: its screen, the chosen ids in the order shown, and how to
// leave its selection mode.
struct ExportMapsRequest {
    QPointer<QWidget> context;
    QPointer<ProviderScope> scope;
    QStringList mapIds;
    std::function<void()> clearSelection;
};

// Asks, loads, builds, picks a folder and writes; one notice tells the outcome. The selection is
// left only when at least one file was written.
QCoro::Task<> exportMapsToFolder(ExportMapsRequest request);

}  // namespace tarnwell
