/*
 * Exports several maps into one folder as .mm files, one per sheet. exportMapsToFolder first shows
 * the warning dialog, then loads the maps and builds every file in memory, asks for a folder, and
 * writes last. Until that last step nothing on disk has changed, so a cancel or a failed load
 * leaves no partial export behind. The context widget can disappear during any wait, so it is
 * tested again before it is used for a notice.
 */
#include "app/io/export_maps_dialog.h"

#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/io/export_file_dialog.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// The count changes the wording of the title and the first sentence: 1 gives "Export 1 map to a
// folder", 3 gives "Export 3 maps to a folder".
AppDialogParts warningParts(qsizetype count) {
    const bool one = count == 1;
    auto* content = new QWidget;
    QVBoxLayout* column = exportDialogColumn(content);
    column->addWidget(plainExportWarning(
        QStringLiteral("The exported files are not encrypted"),
        QStringLiteral("Everything in ") + (one ? QStringLiteral("the map") : QStringLiteral("the %1 maps").arg(count)) +
            QStringLiteral(" that the files hold \u2014 nodes, notes, links, tags and attributes \u2014 is written as "
                           "plain text. Inside this app the maps stay encrypted; anyone who has the files can read "
                           "them.")));
    column->addSpacing(12);
    column->addWidget(plainLabel(QStringLiteral("Chats and AI history are not exported. Each sheet becomes its own "
                                                  ".mm file, and you are asked before a file of the same name in the "
                                                  "folder is replaced.")));
    column->addSpacing(8);
    auto* understood = new QCheckBox(QStringLiteral("I understand that the exported files are not encrypted"));
    understood->setObjectName(QStringLiteral("backup_export_understood"));
    column->addWidget(understood);
    const QString title =
        (one ? QStringLiteral("Export 1 map") : QStringLiteral("Export %1 maps").arg(count)) + QStringLiteral(" to a folder");
    return AppDialogParts{
        themedIcon("file_upload"),
        plainLabel(title, "backup_export_title"),
        content,
        {textButton(QStringLiteral("Cancel"), QStringLiteral("backup_export_cancel")),
         filledButton(QStringLiteral("Choose folder\u2026"), QStringLiteral("backup_export_confirm"))}};
}

}  // namespace

ExportMapsWarningDialog::ExportMapsWarningDialog(qsizetype count, QWidget* parent)
    : AppDialog(warningParts(count), parent) {
    setObjectName(QStringLiteral("backup_export_dialog"));
    auto* understood = findChild<QCheckBox*>(QStringLiteral("backup_export_understood"));
    auto* confirm = findChild<QPushButton*>(QStringLiteral("backup_export_confirm"));
    // toggled is emitted only when the tick changes, so the button has to start disabled by hand.
    // From then on it follows the box, and removing the tick disables it again.
    confirm->setEnabled(false);
    connect(understood, &QCheckBox::toggled, confirm, &QPushButton::setEnabled);
    connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
    connect(findChild<QPushButton*>(QStringLiteral("backup_export_cancel")), &QPushButton::clicked, this,
            &QDialog::reject);
}

QCoro::Task<bool> showExportMapsWarning(QPointer<QWidget> context, qsizetype count) {
    if (!context) co_return false;
    QPointer<ExportMapsWarningDialog> dialog = new ExportMapsWarningDialog(count, context->window());
    auto closed = awaitDialog(dialog);
    const std::optional<int> answer = co_await std::move(closed);
    if (dialog) dialog->deleteLater();
    // An empty answer compares unequal to Accepted, so a dialog that ended without a result counts
    // as a refusal.
    co_return context && answer == QDialog::Accepted;
}

QCoro::Task<> exportMapsToFolder(ExportMapsRequest request) {
    const QPointer<QWidget> context = request.context;
    if (request.mapIds.isEmpty() || !request.scope) co_return;
    auto warn = showExportMapsWarning(context, request.mapIds.size());
    const bool confirmed = co_await std::move(warn);
    // Tested a second time because the warning may have been open for long, and the widget can
    // have been destroyed meanwhile.
    if (!confirmed || !context || !request.scope) co_return;
    const std::shared_ptr<MapDatabase> database = request.scope->read(mapDatabaseProvider);
    const std::shared_ptr<ExportFileServices> services = request.scope->read(exportFileServicesProvider);
    std::exception_ptr failure;
    QString folder;
    QList<ExportFile> files;
    QStringList failed;
    // A map without a sheet gives no file: it is named, not counted as exported.
    QStringList sheetless;
    qsizetype mapsWithSheets = 0;
    try {
        QList<MapDocument> documents;
        // The maps are loaded one after another in the order requested. One that fails throws out
        // of the loop and ends the whole export before a folder is asked for.
        for (const QString& id : std::as_const(request.mapIds)) {
            auto load = database->loadMapDocument(id);
            documents << co_await std::move(load);
        }
        // Three maps with 0, 1 and 3 sheets give one title in sheetless, a mapsWithSheets of 2
        // and, below, 4 files.
        for (const MapDocument& document : std::as_const(documents)) {
            if (document.sheets.isEmpty()) sheetless << document.title;
            else ++mapsWithSheets;
        }
        files = buildFreeMindExportFiles(documents);
        if (!context) co_return;
        // This happens when none of the maps has a sheet. The notice then reads "Nothing was
        // exported" followed by the titles, and no folder is asked for.
        if (files.isEmpty()) {
            showAppSnackBar(context->window(), exportedMapsNotice(0, 0, {}, {}, sheetless), {}, {},
                            kNoticeUntilDismissed);
            co_return;
        }
        // buildFreeMindExportFiles has already made the names distinct without regard to case, so
        // two files of this export cannot claim the same name.
        QStringList names;
        for (const ExportFile& file : std::as_const(files)) names << file.fileName;
        auto choose = chooseExportFolder(context, services->folderTarget, names);
        const std::optional<QString> chosen = co_await std::move(choose);
        if (!chosen) co_return;
        folder = *chosen;
        // A file that fails with an Error is returned by name and the others are still written.
        // The catch below is mainly for failures in loading the maps and building the files.
        failed = writeExportFiles(*services->folderTarget, folder, files);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logError(QStringLiteral("[backup] the maps could not be read"), failure);
        // The failure is logged even when the context is gone; only the notice needs a window.
        if (context) showAppSnackBar(context->window(), QStringLiteral("Export failed: ") + errorTextForm(failure));
        co_return;
    }
    // Nothing written leaves the selection as it was, so the user can try again.
    const bool wroteAny = failed.size() < files.size();
    // With 4 files and 1 failure the selection is cleared; with 4 failures it stays. The callback
    // is optional.
    if (context && wroteAny && request.clearSelection) request.clearSelection();
    if (!context) co_return;
    // A notice that names files or maps stays until it is read.
    std::optional<std::chrono::milliseconds> duration;
    // After a full success the duration stays empty and no fixed time is asked for.
    if (!failed.isEmpty() || !sheetless.isEmpty()) duration = kNoticeUntilDismissed;
    showAppSnackBar(context->window(), exportedMapsNotice(mapsWithSheets, files.size(), folder, failed, sheetless), {},
                    {}, duration);
}

}  // namespace tarnwell
