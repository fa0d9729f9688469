/*
 * Exports one sheet of a map once the user has ticked that the file will not be encrypted. The
 * constructor builds the widgets for all states, then starts loading the map in a detached task;
 * the loaded document fills the sheet rows and preselects a sheet. Handlers and tasks change the
 * state fields and call refresh(), which derives visibility, checks and enabled buttons from them.
 * exportSheet() writes the file, closes the dialog and leaves the notice to the host window. The
 * dialog can be destroyed while a task waits, so the tasks test a QPointer before they touch
 * members again.
 */
#include "app/io/export_map_dialog.h"

#include "app/core/async.h"
#include "app/core/errors.h"
#include "app/core/providers.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/io/export_file_dialog.h"
#include "app/io/freeplane_writer.h"
#include "app/logging/logger.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

namespace {

QLabel* errorLabel(const QString& text, const char* key) {
    QLabel* label = plainLabel(text, key);
    // The function errorColour is handed over, not a colour, because the right shade depends on
    // the palette.
    keepTextColour(label, errorColour);
    return label;
}

// Builds the rows for every state at once, including the unreadable message and the sheet list;
// refresh() later shows the ones that apply. The object names are how the constructor finds the
// widgets again.
AppDialogParts exportParts(const QString& title) {
    auto* content = new QWidget;
    QVBoxLayout* column = exportDialogColumn(content);
    column->addWidget(plainExportWarning(
        QStringLiteral("The exported file is not encrypted"),
        QStringLiteral("Everything in \u201C") + title +
            QStringLiteral("\u201D that the file holds \u2014 its nodes, notes, links, tags and attributes \u2014 is "
                           "written as plain text. Inside this app the map stays encrypted; anyone who has the file "
                           "can read it.")));
    column->addSpacing(12);
    column->addWidget(plainLabel(QStringLiteral("Chats and AI history are not exported. To pass a map on with its "
                                                  "protection, share it from this app instead.")));
    // The label sits in a row of its own so that the 12 pixel gap above it vanishes together with
    // the text. That is why refresh() hides the label's parent and not the label.
    auto* unreadable = new QWidget;
    unreadable->setObjectName(QStringLiteral("export_unreadable_row"));
    auto* unreadableColumn = new QVBoxLayout(unreadable);
    unreadableColumn->setContentsMargins(0, 12, 0, 0);
    unreadableColumn->addWidget(
        errorLabel(QStringLiteral("This map could not be read, so there is nothing to export."), "export_unreadable"));
    column->addWidget(unreadable);

    auto* sheets = new QWidget;
    sheets->setObjectName(QStringLiteral("export_sheets"));
    auto* sheetColumn = new QVBoxLayout(sheets);
    sheetColumn->setContentsMargins(0, 16, 0, 0);
    sheetColumn->setSpacing(0);
    sheetColumn->addWidget(plainLabel(QStringLiteral("A Freeplane file holds one sheet. Choose the sheet to export:")));
    sheetColumn->addSpacing(4);
    column->addWidget(sheets);

    column->addSpacing(8);
    auto* understood = new QCheckBox(QStringLiteral("I understand that the exported file is not encrypted"));
    understood->setObjectName(QStringLiteral("export_understood"));
    column->addWidget(understood);
    auto* error = errorLabel({}, "export_error");
    error->setContentsMargins(0, 4, 0, 0);
    column->addWidget(error);

    AppDialogParts parts{themedIcon("file_upload"),
                         plainLabel(QStringLiteral("Export as a Freeplane file"), "export_map_title"),
                         content,
                         {textButton(QStringLiteral("Cancel"), QStringLiteral("export_cancel")),
                          filledButton(QStringLiteral("Export"), QStringLiteral("export_confirm"))}};
    // The list gets one row per sheet, so the content's height grows with the map.
    parts.scrollable = true;
    return parts;
}

}  // namespace

bool isAndroidPlatform() {
#ifdef Q_OS_ANDROID
    return true;
#else
    return false;
#endif
}

// The base class is initialised before the members, so exportParts reads the title before it is
// moved into title_.
ExportMapDialog::ExportMapDialog(ProviderScope* scope, QString mapId, QString title, QWidget* parent)
    : AppDialog(exportParts(title), parent),
      scope_(scope),
      mapId_(std::move(mapId)),
      title_(std::move(title)),
      host_(parent) {
    setObjectName(QStringLiteral("export_map_dialog"));
    unreadableText_ = findChild<QLabel*>(QStringLiteral("export_unreadable"));
    sheets_ = findChild<QWidget*>(QStringLiteral("export_sheets"));
    // The cast holds because exportParts gives this widget a QVBoxLayout.
    sheetRows_ = static_cast<QVBoxLayout*>(sheets_->layout());
    understoodBox_ = findChild<QCheckBox*>(QStringLiteral("export_understood"));
    errorText_ = findChild<QLabel*>(QStringLiteral("export_error"));
    cancel_ = findChild<QPushButton*>(QStringLiteral("export_cancel"));
    confirm_ = findChild<QPushButton*>(QStringLiteral("export_confirm"));
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_, &QPushButton::clicked, this, [this] { detach(exportSheet()); });
    connect(understoodBox_, &QCheckBox::toggled, this, [this](bool on) {
        understood_ = on;
        refresh();
    });
    refresh();
    // This comes last because a QCoro task starts running at once, up to its first real wait, and
    // may use the widget pointers set above.
    detach(loadExportDocument());
}

// The one condition for exporting: it enables the button in refresh() and is tested again at the
// start of exportSheet().
bool ExportMapDialog::canExport() const { return document_ && chosenSheetId_ && understood_ && !busy_; }

void ExportMapDialog::refresh() {
    unreadableText_->parentWidget()->setVisible(unreadable_);
    sheets_->setVisible(document_ && document_->sheets.size() > 1);
    // With exclusivity off, a click on the checked row would uncheck it; setting every row from
    // chosenSheetId_ puts the mark back. setChecked does not emit clicked, so the rows' handler is
    // not called again from here.
    for (QRadioButton* row : std::as_const(sheetButtons_)) {
        row->setChecked(chosenSheetId_ && row->objectName() == QStringLiteral("export_sheet_") + *chosenSheetId_);
        row->setEnabled(!busy_);
    }
    understoodBox_->setEnabled(document_.has_value() && !busy_);
    errorText_->setVisible(error_.has_value());
    errorText_->setText(error_.value_or(QString()));
    cancel_->setEnabled(!busy_);
    confirm_->setEnabled(canExport());
}

// Must run after document_ is set, and once, since a second call would add the rows again. A map
// with one sheet gets no rows because there is nothing to choose.
void ExportMapDialog::showSheets() {
    if (!document_ || document_->sheets.size() < 2) return;
    for (const MapSheet& sheet : document_->sheets) {
        auto* row = new QRadioButton(sheet.title);
        row->setObjectName(QStringLiteral("export_sheet_") + sheet.id);
        // Rows choose by the dialog's state, not by the buttons' own exclusivity.
        row->setAutoExclusive(false);
        // The handler runs long after the loop, so it captures its own copy of the id and not the
        // loop's reference.
        const QString id = sheet.id;
        connect(row, &QRadioButton::clicked, this, [this, id] {
            if (!busy_) chosenSheetId_ = id;
            refresh();
        });
        sheetRows_->addWidget(row);
        sheetButtons_ << row;
    }
}

QCoro::Task<> ExportMapDialog::loadExportDocument() {
    QPointer<ExportMapDialog> self(this);
    // Copied because the log line after the wait needs the id even when the dialog is gone.
    const QString mapId = mapId_;
    if (!scope_) co_return;
    const std::shared_ptr<MapDatabase> database = scope_->read(mapDatabaseProvider);
    std::exception_ptr failure;
    std::optional<MapDocument> document;
    try {
        auto load = database->loadMapDocument(mapId);
        document = co_await std::move(load);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logWarn(QStringLiteral("[export] the map could not be read"),
                {IdLogField(QStringLiteral("map"), mapId), ErrorLogField(QStringLiteral("err"), failure)});
        if (!self) co_return;
        unreadable_ = true;
        refresh();
        co_return;
    }
    if (!self) co_return;
    document_ = std::move(document);
    // Preselecting the first sheet lets a map with a single sheet be exported although no rows are
    // shown for it. A map without sheets leaves the choice empty, so Export stays disabled, and it
    // is shown as unreadable.
    if (!document_->sheets.isEmpty()) chosenSheetId_ = document_->sheets.first().id;
    unreadable_ = document_->sheets.isEmpty();
    showSheets();
    refresh();
}

QCoro::Task<> ExportMapDialog::exportSheet() {
    if (!canExport() || !scope_) co_return;
    QPointer<ExportMapDialog> self(this);
    // Set before the first wait, so a second click on Export stops at canExport().
    busy_ = true;
    error_.reset();
    refresh();
    const std::shared_ptr<ExportFileServices> services = scope_->read(exportFileServicesProvider);
    // The work below uses these copies, not the members, because it goes on after waits during
    // which the dialog may be destroyed.
    const MapDocument document = *document_;
    const QString sheetId = *chosenSheetId_;
    const QString mapTitle = title_;
    std::exception_ptr failure;
    // Holds the folder on Android and the full file path elsewhere; it stays empty when the user
    // cancels.
    std::optional<QString> location;
    try {
        const auto sheet = std::find_if(document.sheets.cbegin(), document.sheets.cend(),
                                        [&sheetId](const MapSheet& s) { return s.id == sheetId; });
        if (sheet == document.sheets.cend()) throw Error(QStringLiteral("The chosen sheet is not in the map"));
        const QByteArray bytes = writeFreeplaneSheet(document, sheetId);
        // A map "Trip" with the one sheet "Day 1" gives "Trip"; with two sheets it gives "Trip -
        // Day 1". safeFileName then replaces characters such as "/" and limits the length.
        const QString name =
            document.sheets.size() < 2 ? document.title : document.title + QStringLiteral(" - ") + sheet->title;
        const QString stem = safeFileName(name);
        if (isAndroidPlatform()) {
            const QString fileName = stem + QStringLiteral(".mm");
            // chooseExportFolder has already asked about replacing a file of this name when it
            // returns a folder, so the write below can go ahead.
            auto choose = chooseExportFolder(QPointer<QWidget>(this), services->folderTarget, {fileName});
            const std::optional<QString> folder = co_await std::move(choose);
            if (folder) {
                services->folderTarget->writeFile(*folder, fileName, bytes);
                location = folder;
            }
        } else {
            auto save = saveBytesWithDialog(services->saveTarget, this, bytes, QStringLiteral("mm"), stem);
            location = co_await std::move(save);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logError(QStringLiteral("[export] writing the Freeplane file failed"), failure);
        if (!self) co_return;
        // Clearing busy_ enables the buttons again, and the sheet and the tick are kept, so the
        // user can retry straight away.
        busy_ = false;
        error_ = QStringLiteral("Could not write the file. Nothing was exported.");
        refresh();
        co_return;
    }
    if (!self) co_return;
    // A cancelled choice is no error: the dialog stays open as it was, without a message.
    if (!location) {
        busy_ = false;
        refresh();
        co_return;
    }
    // Taken before accept(), because closing ends the wait in openExportMapDialog, which then
    // schedules this dialog for deletion.
    const QPointer<QWidget> host = host_;
    accept();
    if (host)
        showAppSnackBar(host->window(), QStringLiteral("Exported \u201C") + mapTitle + QStringLiteral("\u201D to ") +
                                            *location);
}

QCoro::Task<> openExportMapDialog(QPointer<QWidget> context, ProviderScope* scope, QString mapId, QString title) {
    if (!context) co_return;
    QPointer<ExportMapDialog> dialog = new ExportMapDialog(scope, std::move(mapId), std::move(title), context->window());
    auto closed = awaitDialog(dialog);
    co_await std::move(closed);
    // The dialog is a child of the window, so it may have been destroyed with it during the wait.
    if (dialog) dialog->deleteLater();
}

}  // namespace tarnwell
