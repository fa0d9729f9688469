/*
 * Builds the dialog that sets up and starts the analysis of a project folder, and installs the
 * function through which the library opens it. The widgets pass the user's choices to the setup
 * state; its changed signal leads to refresh, which brings the page in line with the state and its
 * check. Sections that come and go sit in slots, rebuilt only when a text signature of their input
 * changes, while the other widgets are updated in place. When the state hands over a map, the
 * dialog notes its id and title and accepts, and the map is opened once the dialog has closed.
 */
#include "app/analysis/ui/analysis_setup_dialog.h"

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/project/folder_survey_texts.h"
#include "app/analysis/project/project_folder_field.h"
#include "app/analysis/ui/analysis_setup_sections_widget.h"
#include "app/analysis/ui/analysis_setup_texts.h"
#include "app/analysis/ui/folder_survey_view.h"
#include "app/analysis/ui/project_folder_field_widget.h"
#include "app/analysis/ui/run_time_estimate.h"
#include "app/analysis/ui/send_code_confirm_dialog.h"
#include "app/core/async.h"
#include "app/library/library_analysis_places.h"
#include "app/llm/endpoint_reach_notice.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/provider_presets.h"
#include "app/settings/screen/endpoint_reach_notice_widget.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/ai_waiting_widget.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/scroll_edge_widget.h"
#include "app/ui/swap_widget.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

constexpr int kMaxWidth = 688;
const QString kSentCode = QStringLiteral("the source code in this folder");

// An empty layout holds a section's place in the column, so the section can come and go later
// without disturbing the order of its neighbours.
QVBoxLayout* addSlot(QVBoxLayout* body) {
    auto* slot = new QVBoxLayout;
    slot->setContentsMargins(0, 0, 0, 0);
    body->addLayout(slot);
    return slot;
}

// The box is made without a parent; it gets one when fill puts it into a slot of the page.
QWidget* blockedRows(const QStringList& reasons, const std::optional<ModelBusyNotice>& busy) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("ca_blocked_reason"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    for (const QString& reason : reasons) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(QStringLiteral("\u2298")), 0, Qt::AlignTop);
        row->addWidget(plainLabel(reason, QStringLiteral("ca_blocked_row")), 1);
        column->addLayout(row);
    }
    if (busy) column->addWidget(new ModelBusyBanner(busy->message, busy->stop));
    return box;
}

// Whatever the model section draws from the status has to be part of this string, or a change to
// it would not rebuild the section. Absent parts stay as empty lines, so a note cannot pass for a
// detail. The five fixed parts are joined by four line breaks, so a status that exists never gives
// the empty signature, which fill takes as nothing to show.
QString statusSignature(const AnalysisModelStatus& status) {
    QStringList parts{status.title, status.note.value_or(QString()), status.detail,
                      status.problem ? name(*status.problem) : QString(), status.actionLabel.value_or(QString())};
    for (AnalysisModelAction action : status.actions) parts << name(action);
    return parts.join(u'\n');
}

}  // namespace

PanelConstraints analysisSetupConstraints(QSize window, bool expanded) {
    const int width = std::min(kMaxWidth, window.width());
    const int height = int(sidePanelMaxHeight(window, std::nullopt, 0.9, 960));
    // The least width gives way in a narrow window so that it cannot exceed the greatest: a window
    // 300 wide gives 300 for both, one 1000 wide gives 320 and 688.
    return expandedPanelConstraints({QSize(std::min(320, width), 0), QSize(width, height)}, expanded, window);
}

// The order matters. The state comes first because the folder field, the widgets' callbacks and
// the scroll edges point into it. The widgets that refresh touches are all made before the changed
// signal is connected and the state initialised, so a refresh cannot meet one that is not there
// yet.
AnalysisSetupDialog::AnalysisSetupDialog(ProviderScope& scope, QWidget* parent) : FramedDialog(parent), scope_(&scope) {
    setObjectName(QStringLiteral("ca_setup_dialog"));
    state_ = std::make_unique<AnalysisSetupState>(scope, [this](QString mapId, QString title) {
        // Stored before accept, because the opener reads it after the dialog has closed.
        mapToOpen_ = std::pair(mapId, title);
        state_->leave();
        accept();
    });

    ProjectFolderFieldSeams fieldSeams;
    const std::shared_ptr<ProjectFileSystem> fileSystem = scope.read(analysisActionServicesProvider)->fileSystem;
    // The lambda holds its own share of the file system, which therefore lives as long as the
    // validator.
    fieldSeams.validate = [fileSystem](QString folder) { return validateProjectFolder(fileSystem, folder); };
    fieldSeams.chooseFolder = [this](const QString& folder) { detach(state_->chooseFolder(folder)); };
    fieldSeams.clearFolder = [this] { detach(state_->chooseFolder(std::nullopt)); };
    fieldSeams.pickFolder = scope.read(analysisSetupServicesProvider)->pickFolder;
    folderField_ = std::make_unique<ProjectFolderFieldState>(std::move(fieldSeams));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    expandToggle_ = new ExpandToggleButton(false, [this](bool) {
        // The button's own value is ignored and the size now shown is flipped, since a narrow
        // window can expand the dialog without any choice by the user. There the first click
        // stores false, not true.
        state_->expanded = !shownExpanded();
        applySize();
    });
    expandToggle_->setObjectName(QStringLiteral("ca_expand"));
    auto* title = new QLabel(QStringLiteral("Analyse a project"));
    auto* header = new PanelHeader(title, nullptr, {expandToggle_}, true, [this] { reject(); });
    // Found by object name and null when the header has no such child, which is why refresh tests
    // it.
    close_ = header->findChild<QWidget*>(QStringLiteral("panel_close"));
    column->addWidget(header);
    column->addWidget(new ScrollEdgeDivider(&state_->scrollEdges));

    auto* body = new QWidget;
    auto* page = new QVBoxLayout(body);
    page->setContentsMargins(24, 8, 24, 16);
    page->setSpacing(16);
    // Placed outside the form, so that the form can be hidden while the provisioning view stays in
    // sight.
    provisioningSlot_ = addSlot(page);
    form_ = new QWidget;
    auto* items = new QVBoxLayout(form_);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(16);
    page->addWidget(form_);
    page->addStretch(1);
    items->addWidget(plainLabel(QStringLiteral("Reads a project folder and builds a map of it, level by level. You "
                                                   "can stop at any time; what is built stays."),
                                    QStringLiteral("ca_intro")));
    items->addWidget(new ProjectFolderFieldWidget(folderField_.get(), QDir::homePath()));
    surveySlot_ = addSlot(items);
    subprojectSlot_ = addSlot(items);
    earlierSlot_ = addSlot(items);
    lenses_ = new LensChooser(state_->lens, [this](AnalysisLens lens) { state_->chooseLens(lens); });
    items->addWidget(lenses_);
    depth_ = new DepthField([this](AnalysisDepth depth) { state_->chooseDepth(depth); });
    items->addWidget(depth_);
    language_ = new MapLanguageField([this](const QString& name) { state_->chooseLanguage(name); });
    items->addWidget(language_);
    modelSlot_ = addSlot(items);
    sendNotice_ = new EndpointReachNoticeWidget;
    items->addWidget(sendNotice_);
    estimate_ = plainLabel({}, QStringLiteral("ca_budget_summary"));
    items->addWidget(estimate_);
    items->addWidget(plainLabel(
        QStringLiteral("An analysis reads the folder you choose and sends the contents of its files to the same AI "
                       "server as the rest of the AI features. Nothing else about the folder is kept except its path "
                       "and the map you get."),
        QStringLiteral("ca_privacy")));
    blockedSlot_ = addSlot(items);
    startProblem_ = plainLabel({}, QStringLiteral("ca_start_problem"));
    keepTextColour(startProblem_, errorColour);
    items->addWidget(startProblem_);
    QScrollArea* scroll = panelScrollArea(body, &state_->scrollEdges);
    scroll->setObjectName(QStringLiteral("ca_start_list"));
    column->addWidget(scroll, 1);

    stop_ = textButton(QStringLiteral("Stop"), QStringLiteral("ca_btn_stop_start"));
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (state_->startCancel) state_->startCancel->cancel(QStringLiteral("stopped"));
        // Called directly because Stop hides as soon as the token is cancelled, without waiting
        // for the state to report a change.
        refresh();
    });
    analyse_ = filledButton(QStringLiteral("Analyse"), QStringLiteral("ca_btn_analyse"));
    connect(analyse_, &QPushButton::clicked, this, [this] {
        // Checked afresh at the click, since the button shows the result of the last refresh. An
        // enabled check must come with a model status that has settings: both are dereferenced
        // without a test.
        const AnalysisSetupCheck check = state_->check();
        if (check.analyseEnabled) detach(state_->start(*check.modelStatus->settings));
    });
    actionRow_ = new DialogActions({stop_, analyse_});
    column->addWidget(actionRow_);

    connect(state_.get(), &AnalysisSetupState::changed, this, &AnalysisSetupDialog::refresh);
    // QDialog sends finished on accept as well as on reject. With the map callback and the
    // destructor, leave can run several times for one dialog, so it has to bear being repeated.
    connect(this, &QDialog::finished, this, [this] { state_->leave(); });
    // Initialised after the connection, so changes made from here on reach refresh. The refresh at
    // the end draws the first page even if none was reported.
    state_->initialise();
    detach(folderField_->restoreLastFolder());
    refresh();
}

AnalysisSetupDialog::~AnalysisSetupDialog() {
    // Disconnected first, so that a change reported while leaving cannot call refresh on a dialog
    // being destroyed.
    state_->disconnect(this);
    state_->leave();
}

void AnalysisSetupDialog::reject() {
    // Both the header's close button and the Escape key of a QDialog come through here, so a
    // running provisioning keeps the dialog open. refresh hides the close button on the same
    // condition.
    if (state_->provisioningRuns()) return;
    QDialog::reject();
}

void AnalysisSetupDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Sized on the first show only. A show event also comes when a minimised window is restored,
    // and that must not undo the size the dialog has by then.
    if (!sizedOnce_) {
        sizedOnce_ = true;
        applySize();
    }
}

bool AnalysisSetupDialog::shownExpanded() const {
    const QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    const bool narrow = window && window->width() < kDialogMinWindowWidth;
    // The user's choice wins once there is one. Until then the dialog is expanded over a narrow
    // window, and not expanded when it has no parent to measure.
    return state_->expanded.value_or(narrow);
}

void AnalysisSetupDialog::applySize() {
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    const bool expanded = shownExpanded();
    expandToggle_->setExpanded(expanded);
    if (window) placeDialogOnWindow(this, window, analysisSetupConstraints(window->size(), expanded), expanded);
}

// Rebuilds a slot only when its signature differs from the one last shown, so an unrelated change
// leaves the section's widgets alone; an empty signature clears the slot. `make` runs inside this
// call or not at all, so the lambdas in refresh may capture its locals by reference. Handlers
// placed in the widgets outlive the call and must hold copies or `this`.
void AnalysisSetupDialog::fill(QVBoxLayout* slot, QString& shown, const QString& signature,
                               const std::function<QWidget*()>& make) {
    if (signature == shown) return;
    shown = signature;
    retireLayoutItems(slot);
    if (signature.isEmpty()) return;
    QWidget* widget = make();
    slot->addWidget(widget);
    // A layout shows a new child only on the next turn of the event loop; the page is whole now.
    widget->show();
}

void AnalysisSetupDialog::refresh() {
    AnalysisSetupState& s = *state_;
    if (!s.isOpen()) return;
    // Taken once, so that the model section, the blocked rows and the Analyse button speak of the
    // same moment.
    const AnalysisSetupCheck check = s.check();

    const std::optional<RuntimeProvisioning>& provisioning = s.provisioning;
    fill(provisioningSlot_, provisioningShown_,
         provisioning ? provisioning->runtimeId + u'\n' + provisioning->model + u'\n' + provisioning->baseUrl : QString(),
         [&] {
             return provisioningView(scope_->read(runtimeProvisionerFamily(provisioning->runtimeId)),
                                     provisioning->model, provisioning->baseUrl,
                                     [this] { state_->closeProvisioning(); });
         });
    // Hidden and not taken down, so the form's widgets are still there when provisioning closes.
    form_->setVisible(!provisioning);
    actionRow_->setVisible(!provisioning);
    if (close_) close_->setVisible(!s.provisioningRuns());

    const std::optional<FolderScanOutcome>& outcome = s.surveyOutcome;
    const auto* scanned = outcome ? std::get_if<FolderScanned>(&*outcome) : nullptr;
    const auto* failed = outcome ? std::get_if<FolderScanFailed>(&*outcome) : nullptr;
    QString surveySignature;
    // The generation alone already makes the signature non-empty, so a chosen folder has its line
    // while no outcome is known. For generation 4 it goes from "4" to "4 scanned", or to "4
    // failed" with the reason; a new generation rebuilds the line even for the same result.
    if (s.folder)
        surveySignature = QString::number(s.folderGeneration) + (scanned ? QStringLiteral(" scanned") : QString()) +
                          (failed ? QStringLiteral(" failed ") + failed->reason : QString());
    fill(surveySlot_, surveyShown_, surveySignature, [&] {
        return new FolderSurveyLine(scanned ? std::optional(scanned->survey) : std::nullopt,
                                    failed ? std::optional(surveyRefusalText(failed->reason)) : std::nullopt);
    });

    QString subprojectSignature;
    // Without subprojects the signature stays empty and the slot is cleared. The final 1 or 0 is
    // there because the chooser gets another callback while a start is under way.
    if (s.folderSurvey && !s.folderSurvey->projects.isEmpty())
        subprojectSignature = s.folder.value_or(QString()) + u'|' + s.folderSurvey->projects.first().path +
                              QString::number(s.folderSurvey->projects.size()) + u'|' +
                              (s.subproject ? s.subproject->path : QString()) + (s.starting ? u'1' : u'0');
    fill(subprojectSlot_, subprojectShown_, subprojectSignature, [&] {
        // Stays in place while a start is under way, so picking a subproject then does nothing.
        std::function<void(std::optional<WorkspaceProject>)> choose = [](std::optional<WorkspaceProject>) {};
        if (!s.starting) choose = [this](std::optional<WorkspaceProject> p) { detach(state_->chooseSubproject(p)); };
        return subprojectChooser(s.folderSurvey->projects, s.folderSurvey->summary.sourceFiles, s.subproject, choose);
    });

    QString earlierSignature;
    // Only the first map is described and the others appear as a number, so its id and the count
    // stand for the list: 3 maps show the first and 2 more. The lens and the starting flag belong
    // here because the panel is built from them too.
    if (s.folderMaps && !s.folderMaps->isEmpty() && !s.earlierDismissed)
        earlierSignature = s.folderMaps->first().overview.mapId + QString::number(s.folderMaps->size()) +
                           QString::number(s.folderGeneration) + name(s.lens) + (s.starting ? u'1' : u'0');
    fill(earlierSlot_, earlierShown_, earlierSignature, [&] {
        // Copied because the buttons' handlers use it after this refresh, when the state's list
        // may have changed.
        const AnalysedMap entry = s.folderMaps->first();
        // The question may be asked when the dialog is already gone; that counts as a refusal.
        QPointer<AnalysisSetupDialog> self(this);
        const auto confirm = [self]() -> QCoro::Task<bool> {
            if (!self || !self->scope_) co_return false;
            co_return co_await confirmRemoteAiUse(self.data(), *self->scope_);
        };
        EarlierAnalysesActions actions;
        actions.open = [this, entry] { state_->openEarlierMap(entry); };
        actions.analyseAgain = [this, entry, confirm] {
            detach(state_->runAndOpen(entry, EarlierAnalysisAction::reanalyse, confirm));
        };
        actions.addLens = [this, entry, confirm] {
            detach(state_->runAndOpen(entry, EarlierAnalysisAction::anotherLens, confirm));
        };
        actions.separate = [this] { state_->dismissEarlier(); };
        return earlierAnalysesPanel(entry, s.lens, int(s.folderMaps->size()) - 1, s.starting, actions);
    });

    lenses_->setChosen(s.lens);
    depth_->show(s.lens, s.depth);
    language_->show(s.mapLanguage);

    const std::optional<AnalysisModelStatus>& status = check.modelStatus;
    fill(modelSlot_, modelShown_, status ? statusSignature(*status) : QString(), [&] {
        const AnalysisModelStatus shown = *status;
        return modelSection(shown, [this, shown](AnalysisModelAction action) {
            detach(state_->onModelAction(action, shown, this));
        });
    });

    std::optional<EndpointReachTexts> notice;
    // Without settings there is no address to classify, and the widget is given no texts.
    if (status && status->settings)
        notice = endpointReachTexts(classifyEndpointReach(status->settings->effectiveBaseUrl()),
                                    providerPresetById(status->settings->providerId).label, false, kSentCode);
    sendNotice_->setTexts(notice);

    estimate_->setVisible(scanned != nullptr);
    if (scanned) {
        // The depth in effect for this lens goes into both the estimate and its limits, so the two
        // cannot disagree. The estimate needs the number of source files, hence it shows only
        // after a successful scan.
        const AnalysisDepth depth = effectiveDepth(s.depth, s.lens);
        const std::optional<double> pace = s.storedPace ? std::optional(s.storedPace->seconds) : std::nullopt;
        estimate_->setText(
            estimateRun(depth, RunLimits::forDepth(depth, s.lens), pace, scanned->survey.summary.sourceFiles).text);
    }

    QString blockedSignature = check.blockingReasons.join(u'\n');
    // The prefix keeps a busy notice apart from a reason with the same words, and makes the
    // signature non-empty even when there are no reasons.
    if (check.busyNotice) blockedSignature += QStringLiteral("\nbusy ") + check.busyNotice->message;
    fill(blockedSlot_, blockedShown_, blockedSignature,
         [&] { return blockedRows(check.blockingReasons, check.busyNotice); });

    startProblem_->setText(s.startProblem.value_or(QString()));
    startProblem_->setVisible(s.startProblem && !s.startProblem->isEmpty());
    // Stop goes away once pressed, while the other button can go on saying "Starting…" until the
    // state ends the start.
    stop_->setVisible(s.startCancel && !s.startCancel->isCanceled());
    analyse_->setText(s.starting ? QStringLiteral("Starting\u2026") : QStringLiteral("Analyse"));
    analyse_->setEnabled(check.analyseEnabled);
}

// The stored function holds only a guarded pointer to the scope, so a call made after the scope is
// gone returns without opening a dialog.
void installAnalysisSetup(ProviderScope& scope) {
    scope.read(libraryAnalysisPlacesProvider)->openSetup =
        [scope = QPointer<ProviderScope>(&scope)](
            QPointer<QWidget> library, std::function<void(QString mapId, QString title)> openMap) -> QCoro::Task<> {
        if (!scope || !library) co_return;
        // The library is the dialog's parent and can take it down during the wait, so the pointer
        // is guarded and tested again afterwards.
        QPointer<AnalysisSetupDialog> dialog = new AnalysisSetupDialog(*scope, library);
        auto closed = awaitDialog(dialog);
        co_await std::move(closed);
        // Read before the dialog is given up for deletion; a dialog that is gone or was dismissed
        // gives no map.
        const std::optional<std::pair<QString, QString>> opened =
            dialog ? dialog->mapToOpen() : std::optional<std::pair<QString, QString>>();
        // Deleted from the event loop and not at once, since the wait may resume while the dialog
        // is still sending its closing signal.
        if (dialog) dialog->deleteLater();
        // The library is tested again because it too may have gone during the wait.
        if (opened && library) openMap(opened->first, opened->second);
    };
}

}  // namespace tarnwell
