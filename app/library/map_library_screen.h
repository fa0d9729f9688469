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
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tarnwell {

class MapTile;
class UnreadableMapTile;
class ProviderScope;

class MapLibraryScreen : public QWidget {
    Q_OBJECT
public:
    // Narrower than this, buttons show only their icon.
    static constexpr int kCompactWidth = 420;

    MapLibraryScreen(ProviderScope* scope, OpenMapCallback openMap, QWidget* parent = nullptr);
    ~MapLibraryScreen() override;

    const MapSelection& selection() const { return selection_; }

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
    void rebuildTiles();
    void appendTiles(qsizetype from);
    void addTile(const DbMap& map);
    void setSelection(MapSelection next);
    void refreshSelection();
    void refreshCompact();
    void tileTapped(const MapTile* tile, Qt::KeyboardModifiers modifiers);
    // The list starts below the floating clipboard notice while it shows, so that it covers no map.
    void keepListClearOfNotice(bool noticeShown);

    QToolButton* analyse_ = nullptr;
    QPointer<ProviderScope> scope_;
    OpenMapCallback openMap_;
    std::shared_ptr<SortedMapList> list_;
    QMetaObject::Connection listConnection_;
    MapSelection selection_;
    QStringList listed_;
    QList<MapTile*> tiles_;
    QList<UnreadableMapTile*> unreadableTiles_;
    int tileGeneration_ = 0;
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
    QScrollArea* scroll_;
    QWidget* listColumn_;
    QVBoxLayout* listLayout_;
    QWidget* clipboardNotice_ = nullptr;
};

}  // namespace tarnwell
