#pragma once
// The home screen: every map of the database, sorted, with selection, and the flows that create,
// rename, delete and open maps.

#include "app/library/map_creation.h"
#include "app/library/map_list_providers.h"
#include "app/library/map_selection.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tarnwell {

class MapListModel;
class MapListView;
class ProviderScope;

class MapLibraryScreen : public QWidget {
    Q_OBJECT
public:
    // Narrower than this, buttons show only their icon.
    static constexpr int kCompactWidth = 420;

    MapLibraryScreen(ProviderScope* scope, OpenMapCallback openMap, QWidget* parent = nullptr);
    ~MapLibraryScreen() override;

    const MapSelection& selection() const { return selection_; }
    // The maps as shown.
    MapListView* mapList() const { return list_; }

    void createMap();
    void openTemplatePicker();
    // Pushes the Settings screen on its AI tab.
    void openSettings();
    void renameMap(const QString& mapId, const QString& currentTitle);
    void deleteMap(const QString& mapId, const QString& title);
    void openMap(const QString& mapId, const QString& title);
    // The import command: chooser, share files, then the map import, with their notices.
    void importFiles();
    void exportMap(const QString& mapId, const QString& title);
    // Opens the analysis set-up; the list reloads once it has closed.
    void analyseProject();
    // Opens the share dialog for the whole map.
    void shareMap(const QString& mapId, const QString& title);
    // Exports the selected maps, in the order shown, to a folder.
    void exportSelectedMaps();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildAppBar();
    QWidget* buildSelectionBar();
    QWidget* buildBody();
    // Reads the sorted list again (after an invalidation).
    void watchList();
    void showList();
    void setSelection(MapSelection next);
    void refreshSelection();
    void refreshCompact();
    void tileTapped(int row, Qt::KeyboardModifiers modifiers);
    void checkClicked(int row);
    // The options menu of the row's tile, opened at `at`.
    void showOptions(int row, QPoint at);
    // The list starts below the floating clipboard notice while it shows, so that it covers no map.
    void keepListClearOfNotice(bool noticeShown);

    QToolButton* analyse_ = nullptr;
    QPointer<ProviderScope> scope_;
    OpenMapCallback openMap_;
    std::shared_ptr<SortedMapList> sorted_;
    QMetaObject::Connection listConnection_;
    MapSelection selection_;
    MapListModel* model_;
    bool compact_ = false;

    QWidget* appBar_;
    QWidget* selectionBar_;
    QPushButton* newMap_;
    QPushButton* import_;
    QAction* exportMaps_;
    QPushButton* exportSelected_;
    QLabel* selectionCount_;
    QPushButton* selectAll_;
    QToolButton* sortButton_;
    QMenu* sortMenu_;
    QStackedWidget* states_;
    QWidget* loading_;
    QLabel* error_;
    QWidget* empty_;
    MapListView* list_;
    QWidget* clipboardNotice_ = nullptr;
};

}  // namespace tarnwell
