#pragma once
// The page that shows one map: an app bar with the map's title and actions, the sheet tabs when the
// map has more than one sheet, and the canvas of the shown sheet. It is pushed on the window's page
// stack; back with a node selected only clears the selection.

#include "app/editor/map_editor_state.h"
#include "app/editor/undo_history.h"
#include "app/ui/page_stack.h"
#include "app/ui/snack_bar_widget.h"

#include <QPointer>

#include <memory>
#include <optional>

class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace tarnwell {

class MapCanvasArea;
struct PreparedSheet;
class MapInfoDialog;
class MapToolbarActions;
class SheetTabStrip;

class MapEditorScreen : public MapPageShell, public BackGuard {
    Q_OBJECT
public:
    // `title` is shown until the map has loaded, and when it cannot be shown.
    MapEditorScreen(ProviderScope& scope, QString mapId, QString title, QWidget* parent = nullptr);
    ~MapEditorScreen() override;

    bool interceptBack() override;

    QString mapId() const { return mapId_; }
    EditorPageContent content() const { return content_; }
    // The canvas of the shown sheet, while the map is shown.
    MapCanvasArea* canvasArea() const { return area_; }
    int shownSheetIndex() const { return areaSheetIndex_; }
    SheetTabStrip* tabStrip() const { return tabStrip_; }
    MapToolbarActions* undoRedo() const { return undoRedo_; }
    MapInfoDialog* mapInfo() const;
    // Turns to the sheet as soon as the map shows it (a sheet just added appears with the next load).
    void showSheetById(const QString& sheetId);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeAppBar();
    // The map-wide actions of the app bar, in their order.
    void addActions(QHBoxLayout* row);
    void start();
    void watchDocument();
    void rebuild();
    void showStatus(QWidget* status);
    void showSheet(int index);
    void prepareSheetAt(int index);
    void cancelPreparing();
    void selectSheet(int index);
    void goBack();
    void undo();
    void redo();
    void autoAlign();
    void showMapInfo();
    void openMapExtend();
    void openMapChat();
    void showNotice(const QString& text);

    ProviderScope& scope_;
    QString mapId_;
    QString title_;
    bool ready_ = false;
    std::optional<MapDocument> document_;
    std::optional<QString> loadError_;
    quint64 loadGeneration_ = 0;
    SheetChoice sheets_;
    EditorPageContent content_ = EditorPageContent::waiting;

    QToolButton* back_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QWidget* actions_ = nullptr;
    MapToolbarActions* undoRedo_ = nullptr;
    SheetTabStrip* tabStrip_ = nullptr;
    QVBoxLayout* body_ = nullptr;
    QWidget* status_ = nullptr;
    MapCanvasArea* area_ = nullptr;
    int areaSheetIndex_ = -1;
    // A large sheet is laid out on a worker before its canvas is made: the sheet being prepared
    // (-1 for none) and what came back for it. A new document calls the preparation off.
    int preparingSheetIndex_ = -1;
    int preparedSheetIndex_ = -1;
    quint64 prepareGeneration_ = 0;
    std::shared_ptr<const PreparedSheet> prepared_;
    QPointer<MapInfoDialog> info_;
    std::shared_ptr<UndoHistory> history_;
    UndoHistory::ListenerId noticeListener_ = 0;
};

}  // namespace tarnwell
