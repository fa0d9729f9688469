/*
 * Runs the page of one map: the app bar, tab strip and body are built once, and the body then
 * holds either a status widget or the canvas of one sheet. The constructor calls start, which
 * looks up the last viewed sheet and begins the first load through watchDocument; later
 * invalidations of the document come back to watchDocument too. Results land in ready_, document_
 * and loadError_, and rebuild turns these into what is shown. A large sheet takes a detour from
 * showSheet through prepareSheetAt and returns by another rebuild. Background work holds the page
 * weakly, and two generation counters drop results that come too late.
 */
#include "app/editor/map_editor_screen.h"

#include "app/core/async.h"
#include "app/core/worker.h"
#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/db/map_document_provider.h"
#include "app/db/write_failure.h"
#include "app/editor/ai_edit_entries.h"
#include "app/editor/editor_analysis_places.h"
#include "app/editor/map_canvas_area.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/map_info_dialog.h"
#include "app/editor/map_toolbar_actions_widget.h"
#include "app/editor/open_chat_panel.h"
#include "app/editor/sheet_tab_strip_widget.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/settings/screen/settings_screen.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/scroll_edges.h"
#include "app/ui/themed_icon.h"
#include "app/ui/dismissible_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

QToolButton* appBarButton(const char* name, const QString& tooltip, const char* icon) {
    auto* button = new QToolButton;
    button->setObjectName(QLatin1String(name));
    setIconOnly(button, QString::fromLatin1(icon), tooltip);
    button->setAutoRaise(true);
    return button;
}

QLabel* centredText(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("map_editor_status"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // Error texts are shown through this label, so characters that look like markup must appear as
    // they are.
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// The app bar, tab strip and body come first because rebuild uses them all, and start may lead to
// a rebuild.
MapEditorScreen::MapEditorScreen(ProviderScope& scope, QString mapId, QString title, QWidget* parent)
    : MapPageShell(parent), scope_(scope), mapId_(std::move(mapId)), title_(std::move(title)) {
    setObjectName(QStringLiteral("map_editor_screen"));
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeAppBar());
    tabStrip_ = new SheetTabStrip([this](int index) { selectSheet(index); });
    tabStrip_->hide();
    column->addWidget(tabStrip_);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("map_editor_body"));
    body_ = new QVBoxLayout(body);
    body_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(body, 1);

    // Reports later changes only; a canvas made afterwards is given the current inset in
    // showSheet.
    connect(bottomInset(), &DeferredDoubleNotifier::changed, this, [this](double inset) {
        if (area_) area_->setBottomInset(inset);
    });
    // Kept for the page's whole life, since the destructor has to take the listener off this same
    // history.
    history_ = scope_.read(undoHistoryFor(mapId_));
    noticeListener_ = history_->addNoticeListener([this](const QString& notice) { showNotice(notice); });
    // Must run before the connection below: start invalidates the document itself, and the
    // listener would answer that with a second load.
    start();
    // Every later reload of the map (after each edit) is shown; the first load is start's own.
    connect(&scope_, &ProviderScope::invalidated, this, [this](const QString& name, const QString& argument) {
        // Put off to the event loop, so the provider is read after the invalidation has finished.
        // With the page as context, the timer is dropped if the page goes first.
        if (name == QStringLiteral("mapDocumentProvider") && argument == mapId_)
            QTimer::singleShot(0, this, [this] { watchDocument(); });
    });
    rebuild();
}

// Null when no dialog is open: the dialog deletes itself on closing, which clears the QPointer.
MapInfoDialog* MapEditorScreen::mapInfo() const { return info_; }

MapEditorScreen::~MapEditorScreen() {
    // The listener captures the page, so it has to go before anything it would use is torn down.
    history_->removeListener(noticeListener_);
    // The canvas first, while the page it reports to is whole: it saves a pending view as it goes.
    delete area_;
    area_ = nullptr;
    // The loaded map leaves the window's scope with its page (the next open loads it afresh): a
    // large map would otherwise stay in memory back at the library. What still reads it holds it.
    disconnect(&scope_, nullptr, this, nullptr);
    // Comes after the disconnect, so nothing this sets off can make the dying page load the map
    // again.
    scope_.invalidate(keptMapDocumentProvider(mapId_));
}

QWidget* MapEditorScreen::makeAppBar() {
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("map_editor_app_bar"));
    bar->setFrameShape(QFrame::NoFrame);
    bar->setMinimumHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 4, 8, 4);
    // The desktop's back key (Alt+Left here) goes back too; Escape never does.
    const QKeySequence backKey(QKeySequence::Back);
    back_ = appBarButton("map_editor_back", QStringLiteral("Back (%1)").arg(backKey.toString(QKeySequence::NativeText)),
                         "arrow_back");
    // Whether there is a page to go back to is known only once this one is on a stack; showEvent
    // decides.
    back_->hide();
    connect(back_, &QToolButton::clicked, this, [this] { goBack(); });
    row->addWidget(back_);
    titleLabel_ = new QLabel(title_);
    titleLabel_->setObjectName(QStringLiteral("map_editor_title"));
    titleLabel_->setTextFormat(Qt::PlainText);
    setScaledFont(titleLabel_, 1.4);
    row->addWidget(titleLabel_, 1);
    actions_ = new QWidget;
    auto* actionRow = new QHBoxLayout(actions_);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(0);
    addActions(actionRow);
    // The actions need a loaded map; rebuild shows them only with the editor content.
    actions_->hide();
    row->addWidget(actions_);
    return bar;
}

// The buttons stay connected whatever the page shows, so each handler checks for itself that the
// document or canvas it needs is there.
void MapEditorScreen::addActions(QHBoxLayout* row) {
    auto* align = appBarButton("map_auto_align", QStringLiteral("Auto-align layout"), "account_tree");
    connect(align, &QToolButton::clicked, this, [this] { autoAlign(); });
    row->addWidget(align);
    undoRedo_ = new MapToolbarActions(
        scope_, mapId_, [this] { undo(); }, [this] { redo(); });
    row->addWidget(undoRedo_);
    auto* ai = appBarButton("map_ai_actions", QStringLiteral("Map AI actions"), "auto_awesome");
    ai->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(ai);
    menu->setObjectName(QStringLiteral("map_ai_actions_menu"));
    QAction* extend = menu->addAction(themedIcon("auto_fix_high", QPalette::Text), QStringLiteral("Extend map with AI"),
                                      this, [this] { openMapExtend(); });
    extend->setObjectName(QStringLiteral("extend"));
    QAction* chat = menu->addAction(themedIcon("forum", QPalette::Text), QStringLiteral("Chat about map with AI"), this,
                                    [this] { openMapChat(); });
    chat->setObjectName(QStringLiteral("chat"));
    // The analysis entries depend on the map's runs as they are when the menu opens.
    connect(menu, &QMenu::aboutToShow, this, [this, menu, fixed = menu->actions().size()] {
        // `fixed` was taken when two actions were in the menu, so everything from index 2 on was
        // added by an earlier opening. With three such entries the list holds five, and 2, 3 and 4
        // are deleted; without this they would pile up at each opening. The list is a copy, so
        // deleting does not disturb the loop.
        const QList<QAction*> shown = menu->actions();
        for (qsizetype i = fixed; i < shown.size(); ++i) delete shown[i];
        const auto& add = scope_.read(editorAnalysisPlacesProvider)->addMapMenuEntries;
        if (add && area_) add(menu, this, mapId_, area_->state()->sheetId());
    });
    ai->setMenu(menu);
    row->addWidget(ai);
    auto* settings = appBarButton("map_settings", QStringLiteral("Settings"), "settings");
    connect(settings, &QToolButton::clicked, this, [this] {
        if (PageStack* stack = PageStack::of(this)) stack->push(new SettingsScreen(scope_));
    });
    row->addWidget(settings);
    auto* info = appBarButton("map_info", QStringLiteral("Map info"), "info");
    connect(info, &QToolButton::clicked, this, [this] { showMapInfo(); });
    row->addWidget(info);
}

// The sheet id comes from the canvas, so this does nothing while a spinner or message is in its
// place.
void MapEditorScreen::openMapExtend() {
    if (!document_ || !area_) return;
    if (const auto& open = scope_.read(aiEditEntriesProvider)->openExtendMap) open(this, *document_, area_->state()->sheetId());
}

void MapEditorScreen::openMapChat() {
    if (document_) openChatPanel(scope_, this, ChatPanelInputs{mapId_, *document_, std::nullopt, std::nullopt});
}

// Starts three independent pieces of work: the lookup of the last viewed sheet, the mark that the
// map was opened, and the document load. The first and the last may end in either order; the page
// waits for both.
void MapEditorScreen::start() {
    scope_.invalidate(mapDocumentProvider(mapId_));
    const auto database = scope_.read(mapDatabaseProvider);
    // What the coroutine needs is passed as parameters, which live in its frame. Captures would
    // belong to the temporary lambda and be gone after the first suspension.
    detach([](std::shared_ptr<MapDatabase> database, QString mapId, QPointer<MapEditorScreen> page) -> QCoro::Task<> {
        std::optional<QString> lastViewed;
        try {
            auto read = database->lastViewedSheetId(mapId);
            lastViewed = co_await read;
        } catch (...) {
            logWarn(QStringLiteral("[map] could not read the last viewed sheet"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
        if (!page) co_return;
        page->sheets_.setLastViewedSheetId(lastViewed);
        // Set after a failed lookup as well, or the spinner would never end; the first sheet is
        // then the default. Showing the map sooner would not do, because SheetChoice uses the last
        // viewed id only the first time it is applied.
        page->ready_ = true;
        page->rebuild();
    }(database, mapId_, QPointer<MapEditorScreen>(this)));
    // Does not refer to the page, so the mark is still written if the page closes meanwhile.
    detach([](std::shared_ptr<MapDatabase> database, QString mapId) -> QCoro::Task<> {
        try {
            auto mark = database->markMapOpened(mapId);
            co_await mark;
        } catch (...) {
            logWarn(QStringLiteral("[map] could not mark map opened"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }(database, mapId_));
    watchDocument();
}

// Each call outdates the ones before it. If loads 5 and 6 are both running and 5 ends last,
// loadGeneration_ is already 6 and the result of 5 is dropped.
void MapEditorScreen::watchDocument() {
    const quint64 generation = ++loadGeneration_;
    const auto load = scope_.read(mapDocumentProvider(mapId_));
    detach([](std::shared_ptr<LoadedMapDocument> load, QPointer<MapEditorScreen> page,
              quint64 generation) -> QCoro::Task<> {
        std::optional<MapDocument> document;
        std::optional<QString> error;
        try {
            auto read = load->document();
            document = co_await read;
        } catch (...) {
            error = errorText(std::current_exception());
        }
        // Only the newest load speaks: an older one may end after it.
        if (!page || page->loadGeneration_ != generation) co_return;
        // Also clears the error of an earlier load when this one succeeded. After a failure the
        // previous document is kept, but the error page is shown instead of it.
        page->loadError_ = error;
        if (document) {
            // The map shown before may be held nowhere else, and a large one takes a while to free.
            releaseOnWorker(std::exchange(page->document_, std::move(document)));
            // A layout made from the previous document must not be shown with this one; the
            // rebuild below starts a new one if it is needed.
            page->cancelPreparing();
        }
        page->rebuild();
    }(load, QPointer<MapEditorScreen>(this), generation));
}

// Brings every part of the page in line with the current state. It is called after each load,
// sheet choice and finished preparation, so repeated calls must leave a canvas or spinner that is
// still right untouched.
void MapEditorScreen::rebuild() {
    const int sheetCount = document_ ? int(document_->sheets.size()) : 0;
    content_ = editorPageContent(ready_, document_.has_value(), loadError_.has_value(), sheetCount);
    const bool editor = content_ == EditorPageContent::editor;
    titleLabel_->setText(editor ? document_->title : title_);
    actions_->setVisible(editor);
    if (info_ && document_) info_->setMap(*document_);
    switch (content_) {
        case EditorPageContent::waiting: {
            // A spinner already turning is kept, so that it does not start over with each rebuild.
            if (!qobject_cast<BusySpinner*>(status_)) showStatus(new BusySpinner(36));
            break;
        }
        case EditorPageContent::failed:
            showStatus(centredText(QStringLiteral("Error loading map:\n") + *loadError_));
            break;
        case EditorPageContent::noSheets:
            showStatus(centredText(QStringLiteral("No sheets in this map")));
            break;
        case EditorPageContent::editor:
            showSheet(sheets_.apply(document_->sheets));
            break;
    }
    tabStrip_->setVisible(editor && sheetCount >= 2);
    if (editor && sheetCount >= 2) {
        QStringList titles;
        for (const MapSheet& sheet : document_->sheets) titles << sheet.title;
        // Has to follow showSheet, which sets areaSheetIndex_. The index is -1 while a spinner
        // stands where the canvas would be.
        tabStrip_->setSheets(titles, areaSheetIndex_);
    }
}

// Without a document the id simply waits in sheets_, and the rebuild after the load applies it.
void MapEditorScreen::showSheetById(const QString& sheetId) {
    sheets_.setPendingSheetId(sheetId);
    if (document_) rebuild();
}

// Takes ownership of `status` and removes the canvas and the previous status. Never pass status_
// itself, which is deleted here.
void MapEditorScreen::showStatus(QWidget* status) {
    delete area_;
    area_ = nullptr;
    areaSheetIndex_ = -1;
    delete status_;
    status_ = status;
    body_->addWidget(status_, 0, Qt::AlignCenter);
}

// The running layout is not stopped; the raised generation only makes its result be ignored when
// it arrives.
void MapEditorScreen::cancelPreparing() {
    ++prepareGeneration_;
    preparingSheetIndex_ = -1;
    prepared_.reset();
}

// Lays the sheet out ahead while a spinner is shown. The cancel comes first because it resets the
// index and raises the generation that are then recorded for this run.
void MapEditorScreen::prepareSheetAt(int index) {
    cancelPreparing();
    preparingSheetIndex_ = index;
    const quint64 generation = prepareGeneration_;
    showStatus(new BusySpinner(36));
    // Works on its own copy of the document, as the page may replace document_ in the meantime.
    detach([](MapDocument document, int index, QPointer<MapEditorScreen> page, quint64 generation) -> QCoro::Task<> {
        std::shared_ptr<const PreparedSheet> prepared;
        try {
            auto prepare = prepareSheet(std::move(document), index);
            prepared = co_await prepare;
        } catch (...) {
            logWarn(QStringLiteral("[map] the sheet could not be laid out ahead"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
        if (!page || page->prepareGeneration_ != generation) co_return;
        // Cleared before the rebuild, or showSheet would take the sheet for one still being
        // prepared and return.
        page->preparingSheetIndex_ = -1;
        // Recorded with a non-null prepared_ even when the layout failed; a null one would make
        // showSheet prepare the same sheet again without end.
        page->preparedSheetIndex_ = index;
        // Without a prepared layout the canvas lays the sheet out itself.
        page->prepared_ = prepared ? prepared : std::make_shared<const PreparedSheet>();
        page->rebuild();
    }(*document_, index, QPointer<MapEditorScreen>(this), generation));
}

// A large sheet passes here twice: first prepared_ is null and prepareSheetAt takes over, then the
// rebuild that follows finds prepared_ set and the canvas is made. A small sheet gets its canvas
// at once.
void MapEditorScreen::showSheet(int index) {
    // The area of the shown sheet reloads its document itself; a new sheet gets a canvas of its own.
    if (area_ && areaSheetIndex_ == index) {
        delete status_;
        status_ = nullptr;
        return;
    }
    if (preparingSheetIndex_ == index) return;
    // A layout made for another sheet is of no use here.
    if (preparedSheetIndex_ != index) prepared_.reset();
    if (!prepared_ && sheetNodeCount(*document_, index) >= kPreparedSheetMinimum) return prepareSheetAt(index);
    delete status_;
    status_ = nullptr;
    delete area_;
    // Handed over to this one canvas; turning back to the sheet later prepares it anew.
    std::shared_ptr<const PreparedSheet> prepared = std::exchange(prepared_, nullptr);
    // The empty result of a failed layout has done its work by ending the detour; the canvas gets
    // null instead.
    if (prepared && !prepared->measurer) prepared.reset();
    area_ = new MapCanvasArea(&scope_, *document_, index, nullptr, std::move(prepared));
    areaSheetIndex_ = index;
    area_->setBottomInset(bottomInset()->value());
    connect(area_->state(), &MapCanvasState::message, this, [this](const QString& text) { showNotice(text); });
    body_->addWidget(area_, 1);
    if (const auto& attach = scope_.read(editorAnalysisPlacesProvider)->attachToCanvas)
        attach(area_, mapId_, area_->state()->sheetId());
    // Focus given to the page (by the page stack, or back from a closed dialog) goes to the canvas,
    // so its shortcuts work without a click first.
    setFocusProxy(area_);
    // On a hidden page the focus is left to showEvent.
    if (isVisible()) area_->setFocus(Qt::OtherFocusReason);
}

// Choosing the tab already shown changes nothing, as showSheet keeps a canvas of the same index.
void MapEditorScreen::selectSheet(int index) {
    sheets_.select(index);
    rebuild();
}

// The stack is looked up at each show, since the page may be pushed after it was made. A depth of
// 1 means no page lies beneath.
void MapEditorScreen::showEvent(QShowEvent* event) {
    MapPageShell::showEvent(event);
    const PageStack* stack = PageStack::of(this);
    back_->setVisible(stack && stack->depth() > 1);
    if (area_) area_->setFocus(Qt::OtherFocusReason);
}

bool MapEditorScreen::interceptBack() {
    if (!area_ || !area_->state()->selection().nodeId()) return false;
    area_->state()->selection().select(std::nullopt);
    return true;
}

void MapEditorScreen::keyPressEvent(QKeyEvent* event) {
    // A second Escape meant for a closed menu or tooltip must not leave the map.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (area_) area_->state()->selection().select(std::nullopt);
        // Accepted even with nothing selected, so that the key does not travel on to a parent
        // widget.
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Back)) {
        goBack();
        event->accept();
        return;
    }
    MapPageShell::keyPressEvent(event);
}

void MapEditorScreen::goBack() {
    if (PageStack* stack = PageStack::of(this)) stack->back();
}

// Goes through the canvas's shortcut, as redo does, so button and key take the same path.
void MapEditorScreen::undo() {
    if (area_) area_->state()->runShortcut(CanvasShortcut::undo);
}

void MapEditorScreen::redo() {
    if (area_) area_->state()->runShortcut(CanvasShortcut::redo);
}

void MapEditorScreen::autoAlign() {
    if (!area_) return;
    const MapCanvasState* state = area_->state();
    const auto command = autoAlignSheet(scope_, mapId_, state->sheetNodes(), state->rootId(), state->measurer());
    // A write that failed at once took the command off again, and its notice says so: keep that one.
    if (!isNewestCommand(scope_, mapId_, command)) return;
    showAppSnackBar(this, QStringLiteral("Layout reset"), QStringLiteral("Undo"),
                    [page = QPointer<MapEditorScreen>(this), command] {
                        // Asked again at the click, because other edits may have followed while
                        // the notice was up. After an align and then a rename, this Undo would
                        // otherwise take back the rename.
                        if (page && isNewestCommand(page->scope_, page->mapId_, command)) page->undo();
                    });
}

// At most one dialog exists per page; a second request raises the open one.
void MapEditorScreen::showMapInfo() {
    if (!document_) return;
    if (info_) {
        info_->raise();
        return;
    }
    info_ = new MapInfoDialog(
        *document_,
        [page = QPointer<MapEditorScreen>(this)](const MapDocument& map) {
            if (!page) return;
            // Once saved, the document is invalidated, which leads through watchDocument to
            // rebuild, and that hands the new map to the open dialog.
            startWriteOrTell(setBranchColouring(page->scope_, map),
                             QStringLiteral("[map] the branch colours could not be saved"),
                             QStringLiteral("The branch colours could not be saved."), [page](const QString& notice) {
                                 if (page) page->showNotice(notice);
                             });
        },
        this);
    if (const auto& section = scope_.read(editorAnalysisPlacesProvider)->mapInfoSection) {
        if (QWidget* analysis = section(mapId_)) info_->appendSection(analysis);
    }
    info_->setAttribute(Qt::WA_DeleteOnClose);
    openBlockingDialog(info_);
}

void MapEditorScreen::showNotice(const QString& text) { showAppSnackBar(this, text); }

}  // namespace tarnwell
