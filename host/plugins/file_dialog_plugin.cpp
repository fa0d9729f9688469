/*
 * Shows open, save and folder dialogs and answers each request once its dialog closes. The handler
 * builds the dialog, attaches the reply to its finished signal and only then opens it, so no
 * result can be missed. The reply therefore usually comes long after the handler has returned, and
 * the reply callback lives in the signal connection until then.
 */
#include "host/plugins/file_dialog_plugin.h"

#include "bridge/channel_names.h"

#include <QFileDialog>
#include <QMainWindow>
#include <QPointer>

namespace tarnwell::host {

namespace {

// Patterns with a wildcard pass through unchanged, such as "map?.txt"; "mm" and ".mm" both become
// "*.mm".
QString globOf(const QString& pattern) {
    if (pattern.contains(QLatin1Char('*')) || pattern.contains(QLatin1Char('?'))) return pattern;
    return QStringLiteral("*.") + (pattern.startsWith(QLatin1Char('.')) ? pattern.mid(1) : pattern);
}

}  // namespace

// Blank patterns are dropped after trimming: label "Maps" with "mm", " .xmind " and "" gives "Maps
// (*.mm *.xmind)".
QStringList fileDialogNameFilters(const QVariantList& filters) {
    QStringList result;
    for (const QVariant& entry : filters) {
        const QVariantMap filter = entry.toMap();
        QStringList globs;
        for (const QVariant& pattern : filter.value(QStringLiteral("patterns")).toList()) {
            const QString text = pattern.toString().trimmed();
            if (!text.isEmpty()) globs.append(globOf(text));
        }
        // An entry with no usable pattern is left out, as it would otherwise become a filter with
        // empty brackets.
        if (globs.isEmpty()) continue;
        QString label = filter.value(QStringLiteral("label")).toString().trimmed();
        // Without a label the globs serve as one, giving "*.mm (*.mm)".
        if (label.isEmpty()) label = globs.join(QLatin1Char(' '));
        result.append(label + QStringLiteral(" (") + globs.join(QLatin1Char(' ')) + QLatin1Char(')'));
    }
    return result;
}

QFileDialog* createFileDialog(const QString& method, const QVariantMap& arguments, QWidget* parent) {
    const bool open = method == QLatin1String("openFile");
    const bool save = method == QLatin1String("saveFile");
    const bool folder = method == QLatin1String("pickFolder");
    // Checked before anything is allocated; the handler turns the null into a not-implemented
    // answer.
    if (!open && !save && !folder) return nullptr;

    auto* dialog = new QFileDialog(parent, arguments.value(QStringLiteral("title")).toString(),
                                   arguments.value(QStringLiteral("initialDirectory")).toString());
    if (open) {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(arguments.value(QStringLiteral("multiple")).toBool() ? QFileDialog::ExistingFiles
                                                                                 : QFileDialog::ExistingFile);
    } else if (save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        const QString suggestedName = arguments.value(QStringLiteral("suggestedName")).toString();
        if (!suggestedName.isEmpty()) dialog->selectFile(suggestedName);
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    }
    if (!folder) {
        const QStringList filters = fileDialogNameFilters(arguments.value(QStringLiteral("filters")).toList());
        // Skipped for an empty list, so the dialog keeps its default filter.
        if (!filters.isEmpty()) dialog->setNameFilters(filters);
    }
    return dialog;
}

void answerWhenClosed(QFileDialog* dialog, const QString& method, bridge::ResultCallback reply) {
    // The answer's shape follows the method, not the "multiple" argument: openFile gives a list
    // even for one file, while saveFile and pickFolder give a single path.
    const bool many = method == QLatin1String("openFile");
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, many, reply = std::move(reply)](int result) {
        // Deletion waits for the event loop, so the dialog can still be read on the next line.
        dialog->deleteLater();
        const QStringList chosen = dialog->selectedFiles();
        // The result code is tested as well, because a cancelled dialog may still report a
        // selection.
        if (result != QDialog::Accepted || chosen.isEmpty()) return reply(bridge::MethodResult::success());
        if (many) return reply(bridge::MethodResult::success(QVariantList(chosen.begin(), chosen.end())));
        reply(bridge::MethodResult::success(chosen.first()));
    });
}

void FileDialogPlugin::registerWith(PluginRegistrar& registrar) {
    // Becomes null if the window is destroyed, so a later request gets a dialog without a parent
    // instead of a dangling pointer.
    QPointer<QMainWindow> window = registrar.window();
    registrar.channels().setMethodHandler(
        QString::fromLatin1(bridge::channels::kFileDialogs),
        [window](const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
            QFileDialog* dialog = createFileDialog(method, arguments.toMap(), window);
            if (!dialog) return reply(bridge::MethodResult::notImplemented());
            answerWhenClosed(dialog, method, std::move(reply));
            // Window-modal and asynchronous: the event loop keeps running while the user chooses.
            dialog->open();
        });
}

}  // namespace tarnwell::host
