/*
 * Builds the library page and keeps its widgets in step with one watched map list and one
 * selection. List data comes in through watchList, which binds the sorted list's notifier, and
 * showList, which passes its state to the model and picks the page to show. Taps, checkboxes and
 * menus either replace the selection through setSelection or start a detached coroutine that
 * writes to the database first and touches the list and the notices afterwards. Those coroutines
 * hold guarded pointers and test them again after each wait, because the screen or the scope can
 * go while a write runs.
 */
#include "app/library/map_library_screen.h"

#include "app/core/async.h"
#include "app/db/database_providers.h"
#include "app/db/write_failure.h"
#include "app/editor/clipboard_notice_widget.h"
#include "app/editor/map_clipboard.h"
#include "app/editor/node_size_measurer.h"
#include "app/editor/share_dialog_opener.h"
#include "app/gui/theme_colours.h"
#include "app/io/export_map_dialog.h"
#include "app/io/export_maps_dialog.h"
#include "app/io/import_files_dialog.h"
#include "app/library/library_analysis_places.h"
#include "app/library/map_list_model.h"
#include "app/library/map_list_view.h"
#include "app/library/map_name_dialog.h"
#include "app/library/map_sort_notifier.h"
#include "app/library/map_templates.h"
#include "app/library/template_picker_dialog.h"
#include "app/settings/screen/settings_screen.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/page_stack.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"
#include "app/update/doc_page.h"
#include "app/update/update_prompt_dialog.h"
#include "app/ui/dismissible_dialog.h"

#include <QActionGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// Linux, macOS and Windows: hover checkbox, modifier clicks and selection mode.
constexpr bool kDesktop = true;

// Looked up once: every options menu shows them.
struct TileIcons {
    // tileIcons() fills these by position, so the order here and there must stay the same;
    // swapping two fields would give two menu entries each other's picture.
    QIcon rename;
    QIcon exportFile;
    QIcon share;
    QIcon remove;
};

// The static is filled on the first call, so no icon is made before a menu needs one, and later
// calls return the same set.
const TileIcons& tileIcons() {
    static const TileIcons icons{themedIcon(QStringLiteral("edit"), QPalette::Text),
                                 themedIcon(QStringLiteral("file_upload"), QPalette::Text),
                                 themedIcon(QStringLiteral("lock"), QPalette::Text),
                                 themedIcon(QStringLiteral("delete_outline"), errorColour)};
    return icons;
}

// The label has no parent yet; the layout or stacked widget it is added to takes it over.
QLabel* centredText(const QString& text) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// A map whose title cannot be read is named by what it is.
QString mapDeletedNotice(const QString& title) {
    // Without this an empty title would leave a pair of quotes with nothing between them.
    if (title.isEmpty()) return QStringLiteral("Map deleted");
    return QStringLiteral("\u201C") + title + QStringLiteral("\u201D deleted");
}

// Makes the document before the write, so that its id and title are at hand for opening it
// afterwards. The parameters are values, not references: once the coroutine suspends, the caller's
// own variables may be gone.
QCoro::Task<> createNamedMap(QPointer<MapLibraryScreen> screen, QPointer<ProviderScope> scope, QString name,
                             QFont font) {
    if (!scope) co_return;
    const MapDocument document = newMapDocument(name, scope->read(mapDatabaseProvider)->clock());
    auto save = writeOrTell(saveNewMap(scope, document, NodeSizeMeasurer({}, {}, font)),
                            QStringLiteral("[map] the new map could not be saved"), QString::fromUtf8(kMapNotCreated),
                            snackBarOver(screen.data()));
    // A false result means the write failed, and nothing is opened. The screen is tested only
    // after the wait; if it has gone meanwhile, the map is saved but not opened.
    if (co_await std::move(save) && screen) screen->openMap(document.id, document.title);
}

// Writes first and reloads the list entry only on success, so a failed rename leaves the listed
// title as it was.
QCoro::Task<> renameAndTell(QPointer<MapLibraryScreen> screen, QPointer<ProviderScope> scope, QString mapId,
                            QString title) {
    if (!scope) co_return;
    auto rename = writeOrTell(scope->read(mapDatabaseProvider)->renameMap(mapId, title),
                              QStringLiteral("[map] the map could not be renamed"),
                              QStringLiteral("The map could not be renamed."), snackBarOver(screen.data()));
    if (!co_await std::move(rename)) co_return;
    // Scope and screen are tested apart: the list entry is brought up to date even when the screen
    // has gone and no window is left for the notice.
    if (scope) reloadListedMap(*scope, mapId);
    if (screen)
        showAppSnackBar(screen->window(), QStringLiteral("Renamed to \u201C") + title + QStringLiteral("\u201D"));
}

// The title travels along as a copy because the notice is shown after the deletion, when the map
// can no longer be asked for it.
QCoro::Task<> deleteAndTell(QPointer<MapLibraryScreen> screen, QPointer<ProviderScope> scope, QString mapId,
                            QString title) {
    if (!scope) co_return;
    auto remove = writeOrTell(scope->read(mapDatabaseProvider)->deleteMapAndRows(mapId),
                              QStringLiteral("[map] the map could not be deleted"),
                              QStringLiteral("The map could not be deleted."), snackBarOver(screen.data()));
    if (!co_await std::move(remove)) co_return;
    // Dropped rather than reloaded, since nothing is left in the database to read for this id.
    if (scope) dropListedMap(*scope, mapId);
    if (screen) showAppSnackBar(screen->window(), mapDeletedNotice(title));
}

}  // namespace

// The order of the steps matters. The model is made first because buildBody hands it to the list
// view, and both bars and the body must exist before watchList, refreshSelection and
// refreshCompact run, as these use the widget pointers without testing them.
MapLibraryScreen::MapLibraryScreen(ProviderScope* scope, OpenMapCallback openMap, QWidget* parent)
    : QWidget(parent), scope_(scope), openMap_(std::move(openMap)), model_(new MapListModel(this)) {
    // The chip source is taken once, here, so the places have to be filled in before the screen is
    // built.
    if (scope_) model_->setChipSource(scope_->read(libraryAnalysisPlacesProvider)->chips);
    setObjectName(QStringLiteral("map_library_screen"));
    // Tab or a click on the page's own background can give it the focus, and Escape then reaches
    // keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    appBar_ = buildAppBar();
    selectionBar_ = buildSelectionBar();
    column->addWidget(appBar_);
    column->addWidget(selectionBar_);
    column->addWidget(buildBody(), 1);
    // The list is read again once an invalidation has finished.
    connect(scope_, &ProviderScope::invalidated, this,
            [this](const QString& name) {
                // This text has to equal the provider's own name. If the two drift apart the test
                // fails silently and the screen goes on watching the notifier it already has.
                if (name == QStringLiteral("sortedMapListProvider")) watchList();
            },
            Qt::QueuedConnection);
    // No signal is needed for the first fill: watchList shows whatever state the list is in now,
    // be it loading, failed or loaded.
    watchList();
    refreshSelection();
    // Sets the button labels for the starting value of compact_; after this resizeEvent does so
    // only when the value flips.
    refreshCompact();
    scheduleAutomaticUpdateCheck(this, scope_);
}

MapLibraryScreen::~MapLibraryScreen() = default;

// Makes the bar that stands at the top while no selection is active. newMap_, import_ and
// exportMaps_ are kept in members because refreshCompact and refreshSelection change them later.
QWidget* MapLibraryScreen::buildAppBar() {
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("library_app_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 8, 8);
    auto* title = new QLabel(QStringLiteral("Tarnwell"));
    title->setObjectName(QStringLiteral("library_title"));
    setScaledFont(title, 1.4);
    row->addWidget(title);
    row->addStretch(1);

    newMap_ = new QPushButton(themedIcon(QStringLiteral("add")), QStringLiteral("New map"));
    // Stays in place when refreshCompact empties the button's text, so a screen reader still has a
    // name to read out.
    newMap_->setAccessibleName(QStringLiteral("New map"));
    newMap_->setObjectName(QStringLiteral("btn_new_map"));
    connect(newMap_, &QPushButton::clicked, this, &MapLibraryScreen::createMap);
    row->addWidget(newMap_);

    import_ = new QPushButton(themedIcon(QStringLiteral("file_download")), QStringLiteral("Import"));
    import_->setObjectName(QStringLiteral("btn_import"));
    import_->setToolTip(QStringLiteral("Import a map (.mm, .xmind or shared .twshare)"));
    import_->setAccessibleName(QStringLiteral("Import"));
    connect(import_, &QPushButton::clicked, this, &MapLibraryScreen::importFiles);
    row->addWidget(import_);

    analyse_ = new QToolButton;
    analyse_->setObjectName(QStringLiteral("btn_analyse_project"));
    setIconOnly(analyse_, QStringLiteral("schema"), QStringLiteral("Analyse a project"));
    analyse_->setAutoRaise(true);
    // An empty openSetup hides the button. This is tested once, while the bar is built, so a
    // function filled in later would not bring the button up.
    analyse_->setVisible(bool(scope_->read(libraryAnalysisPlacesProvider)->openSetup));
    connect(analyse_, &QToolButton::clicked, this, &MapLibraryScreen::analyseProject);
    row->addWidget(analyse_);

    auto* more = new QToolButton;
    more->setObjectName(QStringLiteral("btn_library_overflow"));
    setIconOnly(more, QStringLiteral("more_vert"), QStringLiteral("More"));
    more->setAutoRaise(true);
    more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(more);
    exportMaps_ = menu->addAction(themedIcon(QStringLiteral("file_upload"), QPalette::Text),
                                  QStringLiteral("Export maps to a folder"));
    exportMaps_->setObjectName(QStringLiteral("btn_export_maps"));
    // The menu entry exports nothing yet. It enters selection mode with no first map named, and
    // the export itself starts from the selection bar.
    connect(exportMaps_, &QAction::triggered, this,
            [this] { setSelection(enterMapSelection(selection_, std::nullopt)); });
    QAction* fromTemplate = menu->addAction(themedIcon(QStringLiteral("dashboard_customize"), QPalette::Text),
                                            QStringLiteral("Start from a template"));
    fromTemplate->setObjectName(QStringLiteral("btn_template"));
    connect(fromTemplate, &QAction::triggered, this, &MapLibraryScreen::openTemplatePicker);
    // The doubled ampersand shows as one; a single one would be taken as the mark of a keyboard
    // shortcut.
    QAction* quickStart = menu->addAction(themedIcon(QStringLiteral("rocket_launch"), QPalette::Text),
                                          QStringLiteral("Features && setup"));
    quickStart->setObjectName(QStringLiteral("btn_quick_start"));
    connect(quickStart, &QAction::triggered, this, [this] {
        if (scope_) openQuickStartPage(this, *scope_);
    });
    QAction* settings =
        menu->addAction(themedIcon(QStringLiteral("settings"), QPalette::Text), QStringLiteral("Settings"));
    settings->setObjectName(QStringLiteral("btn_settings"));
    connect(settings, &QAction::triggered, this, &MapLibraryScreen::openSettings);
    more->setMenu(menu);
    row->addWidget(more);
    return bar;
}

// Makes the bar that takes the app bar's place during a selection. Its count, the select-all label
// and the export button's state are left unset here, because refreshSelection fills them in.
QWidget* MapLibraryScreen::buildSelectionBar() {
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("selection_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    auto* cancel = new QToolButton;
    cancel->setObjectName(QStringLiteral("selection_cancel"));
    setIconOnly(cancel, QStringLiteral("close"), QStringLiteral("Cancel selection"));
    cancel->setAutoRaise(true);
    connect(cancel, &QToolButton::clicked, this, [this] { setSelection(clearMapSelection(selection_)); });
    row->addWidget(cancel);
    selectionCount_ = new QLabel;
    selectionCount_->setObjectName(QStringLiteral("selection_count"));
    row->addWidget(selectionCount_);
    row->addStretch(1);
    selectAll_ = new QPushButton;
    selectAll_->setObjectName(QStringLiteral("selection_all"));
    selectAll_->setFlat(true);
    connect(selectAll_, &QPushButton::clicked, this, [this] {
        // One button does both jobs, decided at the click by the same test that labels it in
        // refreshSelection. With 2 of 3 listed maps selected, allMapsSelected is false and
        // selectAllMaps runs; with all 3, deselectAllMaps does.
        const QStringList& listed = model_->listedIds();
        setSelection(allMapsSelected(listed, selection_) ? deselectAllMaps(selection_)
                                                         : selectAllMaps(listed, selection_));
    });
    row->addWidget(selectAll_);
    exportSelected_ = new QPushButton(themedIcon(QStringLiteral("file_upload")), QStringLiteral("Export"));
    exportSelected_->setObjectName(QStringLiteral("selection_export"));
    exportSelected_->setDefault(true);
    connect(exportSelected_, &QPushButton::clicked, this, &MapLibraryScreen::exportSelectedMaps);
    row->addWidget(exportSelected_);
    return bar;
}

// Puts the sort row above a stack of four pages (loading, error, empty, list), of which showList
// picks one, and lays the clipboard notice over that stack.
QWidget* MapLibraryScreen::buildBody() {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    sortButton_ = new QToolButton;
    sortButton_->setObjectName(QStringLiteral("btn_map_sort"));
    sortButton_->setToolTip(QStringLiteral("Sort maps"));
    sortButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    sortButton_->setIcon(themedIcon(QStringLiteral("sort")));
    sortButton_->setAutoRaise(true);
    sortButton_->setPopupMode(QToolButton::InstantPopup);
    sortMenu_ = new QMenu(sortButton_);
    // A QActionGroup is exclusive unless told otherwise, so ticking one order clears the tick of
    // the one before.
    auto* group = new QActionGroup(sortMenu_);
    for (MapSort sort : enumValues<MapSort>()) {
        QAction* action = sortMenu_->addAction(mapSortLabel(sort));
        // showList builds the same name again to find the action to tick, so the prefix must be
        // changed in both places or in neither.
        action->setObjectName(QStringLiteral("map_sort_") + name(sort));
        action->setCheckable(true);
        group->addAction(action);
        // Only hands the new order to the notifier. The button's label and the ticks are set in
        // showList, from the order the sorted list reports.
        connect(action, &QAction::triggered, this, [this, sort] {
            if (scope_) detach(scope_->read(mapSortProvider)->set(sort));
        });
    }
    sortButton_->setMenu(sortMenu_);
    auto* sortRow = new QHBoxLayout;
    sortRow->setContentsMargins(16, 8, 16, 0);
    sortRow->addStretch(1);
    sortRow->addWidget(sortButton_);
    column->addLayout(sortRow);

    states_ = new QStackedWidget;
    loading_ = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading_);
    loadingLayout->addWidget(new BusySpinner(32), 0, Qt::AlignCenter);
    // Blank until showList writes the reason of a failed load into it.
    error_ = centredText({});
    error_->setObjectName(QStringLiteral("library_error"));

    empty_ = new QWidget;
    empty_->setObjectName(QStringLiteral("empty_library"));
    auto* emptyLayout = new QVBoxLayout(empty_);
    // This stretch and the equal one at the end share the spare height, which keeps the content in
    // the middle.
    emptyLayout->addStretch(1);
    auto* emptyIcon = new QLabel;
    setIconPixmap(emptyIcon, QStringLiteral("map"), 80, QPalette::Mid);
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyIcon);
    auto* emptyTitle = centredText(QStringLiteral("No mind maps yet"));
    setScaledFont(emptyTitle, 1.4);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(centredText(QStringLiteral("Start from a template, or import a .mm / .xmind file")));
    auto* useTemplate = new QPushButton(QStringLiteral("Start from a template"));
    useTemplate->setObjectName(QStringLiteral("empty_state_use_template"));
    connect(useTemplate, &QPushButton::clicked, this, &MapLibraryScreen::openTemplatePicker);
    emptyLayout->addWidget(useTemplate, 0, Qt::AlignCenter);
    auto* quickStart = new QPushButton(QStringLiteral("New here? Features && setup"));
    quickStart->setObjectName(QStringLiteral("empty_state_quick_start"));
    quickStart->setFlat(true);
    connect(quickStart, &QPushButton::clicked, this, [this] {
        if (scope_) openQuickStartPage(this, *scope_);
    });
    emptyLayout->addWidget(quickStart, 0, Qt::AlignCenter);
    emptyLayout->addStretch(1);
    // A low window scrolls the empty page instead of squeezing it. The page must be resizable
    // within the scroll area, or it would keep its own size and the stretches would have no spare
    // height to share.
    auto* emptyScroll = new QScrollArea;
    emptyScroll->setFrameShape(QFrame::NoFrame);
    emptyScroll->setWidgetResizable(true);
    emptyScroll->setWidget(empty_);

    // The buttons take the focus themselves; a stop on the page holding them would show nothing.
    emptyScroll->setFocusPolicy(Qt::NoFocus);
    // The view's signals carry row numbers. Each handler looks the row up in model_, where mapAt
    // gives null for a map that cannot be read.
    list_ = new MapListView(model_, kDesktop);
    connect(list_, &MapListView::tileTapped, this, &MapLibraryScreen::tileTapped);
    connect(list_, &MapListView::checkClicked, this, &MapLibraryScreen::checkClicked);
    connect(list_, &MapListView::optionsRequested, this, &MapLibraryScreen::showOptions);
    // A long press can start a selection but leaves one already under way as it is.
    connect(list_, &MapListView::tileLongPressed, this, [this](int row) {
        if (!selection_.active() && model_->mapAt(row)) setSelection(enterMapSelection(selection_, model_->idAt(row)));
    });

    // The order of these four calls fixes the page numbers: showList asks for 2 (the empty page,
    // inside its scroll area) and 3 (the list) by index, so a page put in before them would shift
    // both.
    states_->addWidget(loading_);
    states_->addWidget(error_);
    states_->addWidget(emptyScroll);
    states_->addWidget(list_);
    // The clipboard notice floats over the top of the list, 16 px in from the sides and 8 from the top.
    auto* stack = new QGridLayout;
    stack->setSpacing(0);
    stack->setColumnMinimumWidth(0, 16);
    stack->setColumnMinimumWidth(2, 16);
    stack->setColumnStretch(1, 1);
    stack->setRowMinimumHeight(0, 8);
    stack->setRowStretch(2, 1);
    // The pages span all nine cells while the notice takes only the middle one, so the two
    // overlap. The stretch on row 2 takes the spare height and keeps the notice near the top.
    stack->addWidget(states_, 0, 0, 3, 3);
    if (scope_) {
        clipboardNotice_ = new ClipboardNotice(scope_->read(clipboardProvider), /*inEditor=*/false);
        // Lets eventFilter see the notice appear, go or change height, so that the list's top
        // margin can follow.
        clipboardNotice_->installEventFilter(this);
        stack->addWidget(clipboardNotice_, 1, 1);
    }
    column->addLayout(stack, 1);
    return body;
}

// Only listens: each event still goes on to the notice through the base class call, which does not
// hold it back.
bool MapLibraryScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == clipboardNotice_ && clipboardNotice_) {
        // A resize counts as well, because the margin is worked out from the notice's height. It
        // asks for visibility first, since a hidden notice can be resized too and must not claim
        // room.
        if (event->type() == QEvent::Show) keepListClearOfNotice(true);
        else if (event->type() == QEvent::Hide) keepListClearOfNotice(false);
        else if (event->type() == QEvent::Resize) keepListClearOfNotice(clipboardNotice_->isVisible());
    }
    return QWidget::eventFilter(watched, event);
}

// A notice 40 px high gives a margin of 8 + 40 + 8 = 56 px; without a notice the margin is 12 px.
void MapLibraryScreen::keepListClearOfNotice(bool noticeShown) {
    // The notice floats 8 px below the list's top; the first map then starts 8 px below it.
    list_->setTopMargin(noticeShown ? 8 + clipboardNotice_->height() + 8 : 12);
}

// Binds to the notifier the provider gives now, at the start and again after an invalidation. The
// former connection is cut first: otherwise the same notifier would call showList twice per
// change, or a replaced one could still call it.
void MapLibraryScreen::watchList() {
    if (!scope_) return;
    disconnect(listConnection_);
    sorted_ = scope_->read(sortedMapListProvider);
    listConnection_ = connect(sorted_.get(), &NotifierBase::changed, this, &MapLibraryScreen::showList);
    // A notifier that has already loaded may have nothing more to signal, so its present state is
    // shown at once.
    showList();
}

// Turns the notifier's state into what is on the screen. Only a loaded state replaces the model's
// list; while loading or after a failure the model keeps its former rows, and refreshSelection
// goes on working with those.
void MapLibraryScreen::showList() {
    const MapListState& state = sorted_->state();
    const bool loaded = state.status == MapListState::Status::loaded;
    if (loaded) model_->setList(state.maps, state.unreadable, sorted_->sort());
    // Hides the button during a reload too; the loading case below shows it again when the model
    // still has rows.
    sortButton_->setVisible(loaded && !state.maps.isEmpty());
    sortButton_->setText(mapSortLabel(sorted_->sort()));
    for (QAction* action : sortMenu_->actions())
        action->setChecked(action->objectName() == QStringLiteral("map_sort_") + name(sorted_->sort()));
    switch (state.status) {
    case MapListState::Status::loading:
        // The list read again after a change stays as it was until the new one is there.
        if (model_->rowCount() == 0) states_->setCurrentWidget(loading_);
        else sortButton_->setVisible(true);
        break;
    case MapListState::Status::failed:
        error_->setText(QStringLiteral("Error loading maps: ") + state.error);
        states_->setCurrentWidget(error_);
        break;
    case MapListState::Status::loaded:
        // The count comes from the model after setList and takes in maps that cannot be read, so a
        // library of those alone shows the list and not the empty page.
        states_->setCurrentIndex(model_->rowCount() == 0 ? 2 : 3);
        break;
    }
    // The listed ids may have changed, and with them the select-all label and whether maps can be
    // exported.
    refreshSelection();
}

// A tap has four possible results. tileTapAction chooses from the modifier keys and whether a
// selection is active, and this method only carries out the choice.
void MapLibraryScreen::tileTapped(int row, Qt::KeyboardModifiers modifiers) {
    const DbMap* map = model_->mapAt(row);
    // A map that cannot be read opens nothing and takes no part in selection.
    if (!map) return;
    const QString id = map->id;
    switch (tileTapAction(kDesktop, selection_.active(), modifiers)) {
    case TileTapAction::open: return openMap(id, map->title);
    case TileTapAction::toggle: return setSelection(toggleMapSelection(selection_, id));
    case TileTapAction::enterSelection: return setSelection(enterMapSelection(selection_, id));
    case TileTapAction::selectRange: return setSelection(selectMapRange(model_->listedIds(), selection_, id));
    }
}

// Unlike a tap on the tile, the checkbox never opens the map, and modifier keys play no part: the
// first click starts a selection with this map, later ones toggle maps in it.
void MapLibraryScreen::checkClicked(int row) {
    if (!model_->mapAt(row)) return;
    const QString id = model_->idAt(row);
    setSelection(selection_.active() ? toggleMapSelection(selection_, id) : enterMapSelection(selection_, id));
}

// Builds a new menu for one row. The id and title are copied into the entries up front, because
// the list may be read again while the menu is open and the row may then hold another map.
void MapLibraryScreen::showOptions(int row, QPoint at) {
    // A row of -1, which Qt uses for an invalid index, is turned away along with rows past the
    // end.
    if (selection_.active() || row < 0 || row >= model_->rowCount()) return;
    const QString id = model_->idAt(row);
    const QString title = model_->titleAt(row);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("map_options_menu"));
    // A menu is hidden, not closed, once an entry is chosen.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    // The screen is the context of the connection, so `run` is not called once the screen has
    // gone. Qt hides a menu before the chosen action triggers; deleteLater waits for the event
    // loop, so the action still exists when its turn comes.
    const auto add = [&](const QIcon& icon, const QString& label, const QString& key, auto run) {
        QAction* action = menu->addAction(icon, label);
        action->setObjectName(key + id);
        connect(action, &QAction::triggered, this, run);
    };
    // A map that cannot be read can only go: renaming, export and sharing all need it read first.
    if (model_->mapAt(row)) {
        add(tileIcons().rename, QStringLiteral("Rename"), QStringLiteral("map_rename_"),
            [this, id, title] { renameMap(id, title); });
        add(tileIcons().exportFile, QStringLiteral("Export as Freeplane (.mm)"), QStringLiteral("map_export_"),
            [this, id, title] { exportMap(id, title); });
        add(tileIcons().share, QStringLiteral("Share (encrypted)"), QStringLiteral("map_share_"),
            [this, id, title] { shareMap(id, title); });
    }
    add(tileIcons().remove, QStringLiteral("Delete"), QStringLiteral("map_delete_"),
        [this, id, title] { deleteMap(id, title); });
    // popup returns at once, unlike exec, so the menu has to outlive this call and is left to
    // delete itself on hiding.
    menu->popup(at);
}

// Each change of selection_ in these methods goes through here. The selection functions return a
// new value; storing it without the refresh would leave bars, ticks and count showing the old one.
void MapLibraryScreen::setSelection(MapSelection next) {
    selection_ = std::move(next);
    refreshSelection();
}

// Carries selection_ over to the bars, the model and the list view. It also runs after a change of
// list or width, since the button states depend on those as well.
void MapLibraryScreen::refreshSelection() {
    const bool selecting = selection_.active();
    const QStringList& listed = model_->listedIds();
    // With no listed map the export entry would lead into a selection with nothing to pick.
    exportMaps_->setEnabled(!listed.isEmpty());
    appBar_->setVisible(!selecting);
    selectionBar_->setVisible(selecting);
    model_->setSelection(selection_);
    list_->setSelecting(selecting);
    // Everything below dereferences `selected`, which needs an active selection. Returning here
    // also leaves the focus alone when nothing is being selected.
    if (!selecting) return;
    selectionCount_->setText(QString::number(selection_.selected->size()) + QStringLiteral(" selected"));
    const bool all = allMapsSelected(listed, selection_);
    const QString action = all ? QStringLiteral("Deselect all") : QStringLiteral("Select all");
    // In compact form the button shows only an icon, so the tooltip and the accessible name carry
    // the wording at both widths.
    selectAll_->setToolTip(action);
    selectAll_->setAccessibleName(action);
    selectAll_->setText(compact_ ? QString() : action);
    selectAll_->setIcon(compact_ ? themedIcon(all ? QStringLiteral("deselect") : QStringLiteral("select_all"))
                                 : QIcon());
    // A selection can be active with no map in it, as when it was entered from the export menu,
    // and the button then waits for the first pick.
    exportSelected_->setEnabled(!selection_.selected->isEmpty());
    // Escape works without a click first.
    setFocus();
}

// Switches New map and Import between icon with text and icon alone, then calls refreshSelection
// because the select-all button has a compact form too. Import has its own longer tooltip at both
// widths, so only New map's is switched.
void MapLibraryScreen::refreshCompact() {
    newMap_->setText(compact_ ? QString() : QStringLiteral("New map"));
    newMap_->setToolTip(compact_ ? QStringLiteral("New map") : QString());
    import_->setText(compact_ ? QString() : QStringLiteral("Import"));
    refreshSelection();
}

// A width equal to kCompactWidth still counts as wide. Work is done only when the answer flips,
// which also keeps each step of a drag from reaching setFocus in refreshSelection.
void MapLibraryScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool compact = width() < kCompactWidth;
    if (compact == compact_) return;
    compact_ = compact;
    refreshCompact();
}

// Escape is used up only while a selection is active; at other times it goes to the base class
// like any other key, so a parent can still act on it.
void MapLibraryScreen::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && selection_.active()) {
        setSelection(clearMapSelection(selection_));
        return;
    }
    QWidget::keyPressEvent(event);
}

// The rest happens in the callback, once a name has been given. It holds a guarded pointer because
// the answer may come after the screen has gone. The nullopt means there is no current title,
// where renameMap passes one.
void MapLibraryScreen::createMap() {
    QPointer<MapLibraryScreen> self(this);
    askMapName(this, std::nullopt, QStringLiteral("New mind map"), QStringLiteral("Create"),
               [self](const QString& name) {
                   // The font is copied now, while the screen is known to be there, so the
                   // coroutine need not ask it later.
                   if (self) detach(createNamedMap(self, self->scope_, name, self->font()));
               });
}

// The dialog deletes itself on closing and, as a child, also goes with the screen if that goes
// first.
void MapLibraryScreen::openTemplatePicker() {
    auto* picker = new TemplatePickerDialog(scope_, openMap_, this);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    openBlockingDialog(picker);
}

// Settings open as a page on the stack that holds this screen; when there is no such stack, the
// click does nothing.
void MapLibraryScreen::openSettings() {
    PageStack* stack = PageStack::of(this);
    if (!stack || !scope_) return;
    stack->push(new SettingsScreen(*scope_, SettingsLaunch{SettingsTab::ai, false}));
}

void MapLibraryScreen::renameMap(const QString& mapId, const QString& currentTitle) {
    QPointer<MapLibraryScreen> self(this);
    askMapName(this, currentTitle, QStringLiteral("Rename map"), QStringLiteral("Rename"),
               [self, mapId, currentTitle](const QString& name) {
                   // An unchanged name ends here, without a write or a notice.
                   if (self && name != currentTitle) detach(renameAndTell(self, self->scope_, mapId, name));
               });
}

// Nothing is deleted before confirmMapDelete runs the callback, and that may be after the screen
// has gone, hence the guarded pointer.
void MapLibraryScreen::deleteMap(const QString& mapId, const QString& title) {
    QPointer<MapLibraryScreen> self(this);
    confirmMapDelete(this, title, [self, mapId, title] {
        if (self) detach(deleteAndTell(self, self->scope_, mapId, title));
    });
}

// Tiles, new maps and started analyses all open through here, which gives each of them the reload
// on closing.
void MapLibraryScreen::openMap(const QString& mapId, const QString& title) {
    if (!openMap_) return;
    // The closing callback holds the scope and not the screen, so the list entry is reloaded even
    // when this screen has gone by then.
    QPointer<ProviderScope> scope = scope_;
    // The editor changed this one map (its last opening, its contents).
    openMap_(mapId, title, [scope, mapId] {
        if (scope) reloadListedMap(*scope, mapId);
    });
}

void MapLibraryScreen::analyseProject() {
    const auto& openSetup = scope_->read(libraryAnalysisPlacesProvider)->openSetup;
    if (!openSetup) return;
    QPointer<ProviderScope> scope = scope_;
    QPointer<MapLibraryScreen> self(this);
    // A started analysis opens its map above the library, which lists it on return.
    auto openStarted = [self](const QString& mapId, const QString& title) {
        if (self) self->openMap(mapId, title);
    };
    // The lambda takes the task and the scope as parameters and captures nothing. A coroutine
    // keeps its parameters in its own frame, while captures would die with the lambda object at
    // the end of this statement, before the wait is over.
    detach([](QCoro::Task<> shown, QPointer<ProviderScope> scope) -> QCoro::Task<> {
        co_await std::move(shown);
        // The whole list is read again, because nothing here tells which maps changed while the
        // set-up was open.
        if (scope) scope->invalidate(mapListProvider);
    }(openSetup(this, openStarted), scope));
}

// One import can bring in several maps, so the callback invalidates the list instead of reloading
// a single entry. It needs only the scope and works without the screen.
void MapLibraryScreen::importFiles() {
    QPointer<ProviderScope> scope = scope_;
    detach(importChosenFiles(this, scope_, [scope] {
        if (scope) scope->invalidate(mapListProvider);
    }));
}

void MapLibraryScreen::exportMap(const QString& mapId, const QString& title) {
    detach(openExportMapDialog(this, scope_, mapId, title));
}

void MapLibraryScreen::shareMap(const QString& mapId, const QString& title) {
    if (!scope_) return;
    // The opener may be empty, and the click then does nothing. It is copied before the call, so
    // the call does not rest on the provider's own value.
    if (const OpenShareDialog open = scope_->read(shareDialogOpenerProvider)->open)
        detach(open(this, mapId, title, {}, std::nullopt));
}

// Walks the listed ids and not the selection, which puts the export in list order and leaves out a
// selected map that is no longer listed. With A, B and C listed and C and A selected, the ids are
// A, C.
void MapLibraryScreen::exportSelectedMaps() {
    QStringList ids;
    for (const QString& id : model_->listedIds())
        if (selection_.contains(id)) ids << id;
    QPointer<MapLibraryScreen> self(this);
    // The selection is cleared by the callback and not here, so the ticks stay until the export
    // calls it.
    detach(exportMapsToFolder(ExportMapsRequest{this, scope_, ids, [self] {
                                                    if (self) self->setSelection(clearMapSelection(self->selection_));
                                                }}));
}

}  // namespace tarnwell
