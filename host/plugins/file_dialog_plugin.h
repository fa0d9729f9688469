#pragma once

#include "host/plugin_registry.h"

#include <QStringList>
#include <QVariantList>

class QFileDialog;
class QWidget;

namespace tarnwell::host {

// File open, save and folder dialogs; a cancelled dialog answers null.
class FileDialogPlugin {
public:
    static void registerWith(PluginRegistrar& registrar);
};

// Qt name filters ("Label (*.mm *.xmind)") from [{label, patterns}]; a bare extension "mm" means "*.mm".
QStringList fileDialogNameFilters(const QVariantList& filters);

// The dialog a method asks for, not yet shown; null for an unknown method.
QFileDialog* createFileDialog(const QString& method, const QVariantMap& arguments, QWidget* parent);

// Answers once the dialog has closed, then disposes of it: the chosen path(s), or null when cancelled.
void answerWhenClosed(QFileDialog* dialog, const QString& method, bridge::ResultCallback reply);

}  // namespace tarnwell::host
