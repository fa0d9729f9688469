/*
 * Draws a runtime's set-up as phase rows with a block of buttons below, rebuilt from the
 * provisioner's state whenever it signals a change. The buttons leave the drawing alone: they call
 * the provisioner or the close callback, and a later state change brings the next rebuild. Each
 * rebuild ends by emitting the phase, on which the dialog refits its height and decides whether to
 * close.
 */
#include "app/runtimes/runtime_setup_panel.h"

#include "app/core/async.h"
#include "app/llm/model_catalogue.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/themed_icon.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tarnwell {
namespace {

// The flags may overlap, for instance done together with skipped; phaseRow settles which one
// shows.
struct PhaseRowText {
    const char* key;
    QString label;
    bool active;
    bool done;
    bool skipped;
    QString detail;
};

// Active wins over skipped, and skipped over done. Skipped has to be tested before done because a
// step passed over has both set: installed and installSkipped true give a skipped row, not a done
// one.
QWidget* phaseRow(const PhaseRowText& text) {
    PhaseRowStatus status = PhaseRowStatus::pending;
    if (text.active) status = PhaseRowStatus::active;
    else if (text.skipped) status = PhaseRowStatus::skipped;
    else if (text.done) status = PhaseRowStatus::done;
    // The install and start rows are both handed the same state message, so the detail is dropped
    // unless the row is active; otherwise one step's message would show under the other.
    auto* row = new PhaseRow(text.label, status, text.active ? text.detail : QString(), nullptr,
                             QStringLiteral("Skipped (already present)"));
    row->setObjectName(QLatin1String(text.key));
    return row;
}

// The parameters are taken by value so that the coroutine's frame holds its own strings and a
// share in the provisioner. The run is detached, and the panel may be gone before it ends.
QCoro::Task<> retryProvision(std::shared_ptr<RuntimeProvisioner> provisioner, QString baseUrl, QString model) {
    auto running = provisioner->provision(baseUrl, model);
    co_await std::move(running);
}

// Empty text comes back unchanged, since there is no first character to index.
QString upperFirst(QString text) {
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

// The button is made without a parent, so the caller has to place it in a widget that takes it
// over.
QPushButton* button(const QString& text, const char* key) {
    auto* made = new QPushButton(text);
    made->setObjectName(QLatin1String(key));
    return made;
}

}  // namespace

// The parameters are moved into the members, so the body reads only the members.
RuntimeSetupPanel::RuntimeSetupPanel(std::shared_ptr<RuntimeProvisioner> provisioner, QString model, QString baseUrl,
                                     std::function<void()> onClose, QWidget* parent)
    : QWidget(parent),
      provisioner_(std::move(provisioner)),
      model_(std::move(model)),
      baseUrl_(std::move(baseUrl)),
      onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("runtime-setup-panel"));
    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    auto* icon = new QLabel;
    setIconPixmap(icon, QStringLiteral("download"), 24, QPalette::ButtonText);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    // Null when the catalogue has no entry for this runtime and model; the title then shows the
    // raw model name.
    const CatalogueModel* entry = catalogueEntryFor(provisioner_->runtimeId(), model_);
    auto* title = new QLabel(QStringLiteral("Setting up ") + (entry ? entry->displayName : model_));
    title->setObjectName(QStringLiteral("provision-title"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titles->addWidget(title);
    auto* modelLine = new QLabel(model_);
    modelLine->setObjectName(QStringLiteral("provision-model"));
    titles->addWidget(modelLine);
    header->addLayout(titles, 1);
    column->addLayout(header);
    // The changing part has a layout of its own, so refresh can empty it without touching the
    // header.
    rows_ = new QVBoxLayout;
    column->addLayout(rows_);
    column->addStretch(1);
    connect(provisioner_.get(), &NotifierBase::changed, this, &RuntimeSetupPanel::refresh);
    // The signal reports later changes only, so the first frame has to be drawn here.
    refresh();
}

void RuntimeSetupPanel::refresh() {
    const RuntimeSetupState& state = provisioner_->state();
    const QString name = provisioner_->label();
    const bool installing = state.phase == ProvisionPhase::installing;
    const bool starting = state.phase == ProvisionPhase::starting;
    // Rebuilt from the state each time: the rows and the block of the phase. The old ones go
    // later, since a click on one of their buttons may be what changed the state.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        // Unparenting takes the old widget out of the panel at once, so a lookup by object name
        // finds the new row and not the one awaiting deletion.
        if (QWidget* old = item->widget()) {
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
        }
        // takeAt hands over the layout item, and deleting it does not delete the widget it held.
        delete item;
    }
    // Example: with installed and installSkipped true and the phase at starting, the first row
    // shows skipped and the second is active with the state's message.
    const QList<PhaseRowText> rowTexts{
        {"phase-installed", name + QStringLiteral(" installed"), installing, state.installed,
         state.installSkipped && !installing, state.message},
        {"phase-running", QStringLiteral("Service reachable"), starting, state.reachable, state.startSkipped && !starting,
         state.message},
        {"phase-model", QStringLiteral("Model ") + model_ + QStringLiteral(" downloaded"), false, state.modelPresent,
         state.modelPresent, QString()},
        {"phase-ready", QStringLiteral("Ready"), false, state.phase == ProvisionPhase::ready, false, QString()},
    };
    // Shown at once rather than on the next turn of the event loop, so the frame is whole.
    for (const PhaseRowText& text : rowTexts) {
        QWidget* made = phaseRow(text);
        rows_->addWidget(made);
        made->show();
    }

    // Added in every phase; it stays empty when ready, or when canceled without notes, the two
    // cases in which the dialog closes by itself.
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("provision-actions"));
    auto* blockColumn = new QVBoxLayout(block);
    blockColumn->setContentsMargins(0, 8, 0, 0);
    if (state.phase == ProvisionPhase::canceled) {
        if (!state.notes.isEmpty()) {
            auto* note = new QFrame;
            note->setObjectName(QStringLiteral("provision-canceled-note"));
            note->setFrameShape(QFrame::StyledPanel);
            auto* noteLayout = new QHBoxLayout(note);
            auto* info = new QLabel;
            setIconPixmap(info, QStringLiteral("info"), 16, QPalette::ButtonText);
            noteLayout->addWidget(info, 0, Qt::AlignTop);
            noteLayout->addWidget(plainLabel(state.message, "provision-canceled-note-text"), 1);
            blockColumn->addWidget(note);
            auto* close = button(QStringLiteral("Close"), "provision-canceled-close");
            connect(close, &QPushButton::clicked, this, [this] { onClose_(); });
            blockColumn->addWidget(new DialogActions({close}));
        }
    } else if (state.phase == ProvisionPhase::failed) {
        blockColumn->addWidget(new AiFailureDetailsBox(
            state.error.value_or(QString()),
            name + QStringLiteral(" set-up failed at ") + baseUrl_ + QStringLiteral(": ") + state.errorDetail.value_or(QString()),
            QStringLiteral("show-details-button")));
        auto* cancel = button(QStringLiteral("Cancel"), "provision-failed-cancel");
        auto* retry = button(QStringLiteral("Retry"), "provision-retry-button");
        retry->setIcon(themedIcon(QStringLiteral("refresh")));
        connect(cancel, &QPushButton::clicked, this, [this] { onClose_(); });
        // The failure block stays until the provisioner reports a new state.
        connect(retry, &QPushButton::clicked, this, [this] { detach(retryProvision(provisioner_, baseUrl_, model_)); });
        blockColumn->addWidget(new DialogActions({cancel, retry}));
    } else if (state.phase != ProvisionPhase::ready) {
        const bool canceling = state.phase == ProvisionPhase::canceling;
        if (canceling) {
            auto* note = new QWidget;
            note->setObjectName(QStringLiteral("provision-canceling-note"));
            auto* line = new QHBoxLayout(note);
            line->setContentsMargins(0, 0, 0, 0);
            line->addWidget(new BusySpinner(12));
            // A message "removing files" shows as "Removing files…"; an empty one gets the general
            // text.
            auto* text = new QLabel(state.message.isEmpty() ? QStringLiteral("Stopping and cleaning up\u2026")
                                                            : QString(upperFirst(state.message) + QStringLiteral("\u2026")));
            text->setObjectName(QStringLiteral("provision-canceling-text"));
            line->addWidget(text, 1);
            blockColumn->addWidget(note);
        }
        auto* cancel = button(canceling ? QStringLiteral("Cancelling\u2026") : QStringLiteral("Cancel"), "provision-cancel-button");
        // Disabled while canceling, so a second click cannot start another cancel.
        cancel->setEnabled(!canceling);
        connect(cancel, &QPushButton::clicked, this, [this] { detach(provisioner_->cancel()); });
        blockColumn->addWidget(new DialogActions({cancel}));
    }
    rows_->addWidget(block);
    block->show();
    // Comes last, so listeners find the new rows and block in place.
    Q_EMIT refreshed(state.phase);
}

RuntimeSetupDialog::RuntimeSetupDialog(std::shared_ptr<RuntimeProvisioner> provisioner, QString model, QString baseUrl,
                                       QWidget* parent)
    : FramedDialog(parent) {
    setObjectName(QStringLiteral("runtime-setup-dialog"));
    auto* layout = new QVBoxLayout(this);
    // The provisioner is copied, not moved, because the closing check below still needs it.
    auto* panel = new RuntimeSetupPanel(provisioner, std::move(model), std::move(baseUrl), [this] { reject(); }, this);
    layout->addWidget(panel);
    // Wide enough for a failure's text to wrap in a few lines; the height follows each phase's block.
    setMinimumWidth(440);
    // Waits one turn of the event loop so the new widgets are laid out before measuring; with the
    // dialog as context, the call is dropped if it is destroyed first.
    connect(panel, &RuntimeSetupPanel::refreshed, this, [this] { QTimer::singleShot(0, this, &QWidget::adjustSize); });
    // A cancel that left notes keeps the dialog open until the user has read them and pressed
    // Close.
    const auto closeIfSettled = [this, provisioner](ProvisionPhase phase) {
        const bool settled = phase == ProvisionPhase::ready ||
                             (phase == ProvisionPhase::canceled && provisioner->state().notes.isEmpty());
        if (!settled) return;
        // After the frame of that phase has been built.
        QTimer::singleShot(0, this, [this] {
            // Several refreshes can each queue a close, and the user may have closed the dialog
            // meanwhile; a hidden dialog is not accepted again.
            if (isVisible()) accept();
        });
    };
    connect(panel, &RuntimeSetupPanel::refreshed, this, closeIfSettled);
    // The panel's first frame was built before this dialog listened.
    closeIfSettled(provisioner->state().phase);
}

// The base class handles the event first, then the height follows the layout in both directions.
// At width 440 with 300 needed and a height of 260, it resizes to 300; the next request finds them
// equal and stops there. A layout whose height does not depend on width reports -1, which the
// check for a positive value leaves alone.
bool RuntimeSetupDialog::event(QEvent* event) {
    const bool handled = FramedDialog::event(event);
    if (event->type() == QEvent::LayoutRequest && layout()) {
        const int needed = layout()->totalHeightForWidth(width());
        if (needed > 0 && needed != height()) resize(width(), needed);
    }
    return handled;
}

}  // namespace tarnwell
