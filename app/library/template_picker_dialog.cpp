/*
 * Shows the list of map templates and turns a click on one into a saved, opened map. The widgets
 * are built by free functions before the dialog exists and are found again by object name in the
 * constructor to be connected. A click goes to choose, which builds the document and starts a
 * detached coroutine that saves it, closes the picker and hands the map to the open callback. The
 * coroutine may outlive both the dialog and the provider scope, so it holds them through guarded
 * pointers and tests these after the wait. The saving flag spans that time and lets one save run
 * at once.
 */
#include "app/library/template_picker_dialog.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/write_failure.h"
#include "app/editor/node_size_measurer.h"
#include "app/library/map_list_providers.h"
#include "app/library/map_templates.h"
#include "app/logging/logger.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

constexpr int kMaxContentWidth = 420;

// The object name is the link to the constructor, which looks the row up as "template_" plus the
// entry's id. Change both together, and keep the ids unique.
QPushButton* templateRow(const MapTemplate& entry) {
    auto* row = new QPushButton;
    row->setObjectName(QStringLiteral("template_") + entry.id);
    row->setFlat(true);
    // Return chooses the template that has the focus.
    row->setAutoDefault(true);
    row->setIcon(themedIcon(entry.iconName, QPalette::Text));
    const int side = iconSideFor(row->font());
    row->setIconSize(QSize(side, side));
    // A screen reader gets the title alone and not the two-line text shown on the button.
    row->setAccessibleName(entry.title);
    row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px 12px; }"));
    row->setText(entry.title + QLatin1Char('\n') + entry.subtitle);
    return row;
}

// Runs while the base class is still being constructed, so it cannot use the dialog or connect
// anything to it. The constructor does that afterwards.
AppDialogParts pickerParts() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const MapTemplate& entry : mapTemplates()) layout->addWidget(templateRow(entry));
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The rows take the focus; a stop on the list would show nothing.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(column);
    scroll->setMaximumWidth(kMaxContentWidth);
    scroll->setMinimumWidth(kMaxContentWidth);
    // Asks for the height of all rows together, so the list scrolls only when the dialog cannot be
    // that tall.
    scroll->setMinimumHeight(column->sizeHint().height());
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("template_picker_cancel"));
    cancel->setFlat(true);
    cancel->setAutoDefault(false);
    AppDialogParts parts;
    parts.title = new QLabel(QStringLiteral("Start from a template"));
    parts.content = scroll;
    parts.actions = {cancel};
    parts.scrollable = false;
    return parts;
}

// Takes its arguments by value, because it goes on after choose has returned and references would
// dangle. If the picker is gone when the save ends, the map stays saved but is not opened, and a
// failure is only logged.
QCoro::Task<> createMapFromTemplate(QPointer<TemplatePickerDialog> picker, QPointer<ProviderScope> scope,
                                    MapDocument document, QFont font, OpenMapCallback openMap,
                                    std::function<void(bool)> setSaving) {
    try {
        auto save = saveNewMap(scope, document, NodeSizeMeasurer({}, {}, font));
        co_await std::move(save);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logError(QStringLiteral("[map] the map from a template could not be saved"), error);
        if (picker) {
            // Frees the rows again, so the user can retry from the dialog that is still open.
            setSaving(false);
            // The notice goes to the window behind the picker, or to the picker itself when it has
            // no parent.
            showAppSnackBar(picker->parentWidget() ? picker->parentWidget()->window() : picker.data(),
                            writeFailureNotice(QString::fromUtf8(kMapNotCreated), error));
        }
        co_return;
    }
    if (!picker) co_return;
    picker->accept();
    // The callback handed over reloads this map's entry in the list. It copies the id and tests
    // the scope, since it may run long after this coroutine has ended.
    openMap(document.id, document.title, [scope, id = document.id] {
        if (scope) reloadListedMap(*scope, id);
    });
}

}  // namespace

TemplatePickerDialog::TemplatePickerDialog(ProviderScope* scope, OpenMapCallback openMap, QWidget* parent)
    : AppDialog(pickerParts(), parent), scope_(scope), openMap_(std::move(openMap)) {
    setObjectName(QStringLiteral("template_picker"));
    connect(findChild<QPushButton*>(QStringLiteral("template_picker_cancel")), &QPushButton::clicked, this,
            &QDialog::reject);
    for (const MapTemplate& entry : mapTemplates()) {
        auto* row = findChild<QPushButton*>(QStringLiteral("template_") + entry.id);
        // Captures the entry by reference, so the list from mapTemplates() has to outlive the
        // dialog; a list returned by value would leave it dangling.
        connect(row, &QPushButton::clicked, this, [this, &entry] { choose(entry); });
    }
}

// The flag is set before the save starts, so a second click returns at the first line. Only a
// failed save clears it; after a successful one the dialog closes.
void TemplatePickerDialog::choose(const MapTemplate& entry) {
    if (saving_ || !scope_) return;
    saving_ = true;
    const std::shared_ptr<MapDatabase> database = scope_->read(mapDatabaseProvider);
    QPointer<TemplatePickerDialog> self(this);
    detach(createMapFromTemplate(self, scope_, entry.build(database->clock()), font(), openMap_,
                                 [self](bool saving) {
                                     if (self) self->saving_ = saving;
                                 }));
}

}  // namespace tarnwell
