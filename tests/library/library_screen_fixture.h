#pragma once
// The library screen over a real encrypted database in a temporary data directory, with a local
// update feed that offers nothing newer.

#include "app/library/map_library_screen.h"
#include "app/library/map_list_model.h"
#include "app/library/map_list_view.h"

#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/update/update_checker.h"
#include "tests/library/library_test_support.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

namespace tarnwell {

using test::runTask;

struct Opened {
    QString mapId;
    QString title;
    std::function<void()> onClosed;
};

class LibraryScreenTest : public ::testing::Test {
protected:
    LibraryScreenTest() : scope_(std::make_unique<ProviderScope>()), database_(scope_->read(mapDatabaseProvider)) {
        // The automatic update check after the first frame asks this local feed, which offers nothing newer.
        feed_.server().Get("/latest.json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"version": "0.0.1"})", "application/json");
        });
        feed_.start();
        UpdateCheckerOptions& options = scope_->read(updateCheckerProvider)->options();
        options.builtInFeedUrl = feed_.baseUrl() + QStringLiteral("/");
        options.runningVersion = []() -> QCoro::Task<QString> { co_return QStringLiteral("1.0.0"); };
    }
    ~LibraryScreenTest() override {
        screen_.reset();
        database_.reset();
        scope_.reset();
    }

    void show(int width = 800) {
        screen_ = std::make_unique<MapLibraryScreen>(
            scope_.get(), [this](QString id, QString title, std::function<void()> onClosed) {
                opened_.push_back({id, title, std::move(onClosed)});
            });
        screen_->resize(width, 600);
        screen_->show();
        settle();
    }
    // Lets the list load and queued reloads run.
    void settle() {
        for (int i = 0; i < 5; ++i) QTest::qWait(0);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !scope_->isCreated(mapListProvider) || listLoaded(); }, 2000));
    }
    bool listLoaded() { return scope_->read(mapListProvider)->state().status != MapListState::Status::loading; }

    template <class T = QWidget>
    T* find(const QString& key) {
        return screen_->findChild<T*>(key);
    }
    QAction* action(const QString& key) { return screen_->findChild<QAction*>(key); }

    template <class Dialog = QDialog>
    Dialog* waitForDialog(const QString& key) {
        Dialog* dialog = nullptr;
        const bool shown = QTest::qWaitFor([&] {
            dialog = screen_->findChild<Dialog*>(key);
            return dialog && dialog->isVisible();
        }, 2000);
        return shown ? dialog : nullptr;
    }

    void insertMap(const QString& id, const QString& title, qint64 modified) {
        runTask(database_->runStatement(
            QStringLiteral("INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES (?, ?, 'native', ?, ?)"),
            {id, title, modified, modified}));
    }
    // One node of the map, "n-" and the map's id.
    void insertNode(const QString& mapId) {
        runTask(database_->runStatement(
            QStringLiteral("INSERT INTO nodes (id, map_id, sheet_id, node_text, created_at, modified_at) "
                           "VALUES (?, ?, 's', 'n', 0, 0)"),
            {QStringLiteral("n-") + mapId, mapId}));
    }
    MapListView* list() { return screen_->mapList(); }
    MapListModel* model() { return list()->mapModel(); }
    // The titles of the maps the list holds, in display order; none while it does not show.
    QStringList titlesShown() {
        QStringList titles;
        if (!list()->isVisibleTo(screen_.get())) return titles;
        for (int row = 0; row < model()->rowCount(); ++row)
            if (model()->mapAt(row)) titles << model()->titleAt(row);
        return titles;
    }
    QStringList tileIdsInOrder() { return list()->isVisibleTo(screen_.get()) ? model()->listedIds() : QStringList(); }
    // The row of the tile with that map id, readable or not; -1 when there is none.
    int rowOfTile(const QString& id) {
        for (int row = 0; row < model()->rowCount(); ++row)
            if (model()->idAt(row) == id) return row;
        return -1;
    }
    MapTileParts tile(const QString& id) { return list()->tileParts(rowOfTile(id)); }
    void clickTile(const QString& id, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, modifiers, tile(id).title.center());
    }
    void hoverTile(const QString& id) {
        // From outside every tile, as a pointer coming in.
        QTest::mouseMove(list()->viewport(), QPoint(0, 0));
        QTest::mouseMove(list()->viewport(), tile(id).title.center());
    }
    // The tooltip the list shows at that point of its viewport.
    QString tooltipAt(QPoint at) {
        QToolTip::hideText();
        QHelpEvent help(QEvent::ToolTip, at, list()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list()->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }
    // Clicks the tile's options button and gives the menu it opened, or null.
    QMenu* openOptions(const QString& id) {
        const QRect options = tile(id).options;
        if (options.isEmpty()) return nullptr;
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, options.center());
        QMenu* menu = nullptr;
        // An earlier menu may linger, hidden, until it is deleted.
        const bool opened = QTest::qWaitFor([&] {
            for (QMenu* shown : screen_->findChildren<QMenu*>(QStringLiteral("map_options_menu")))
                if (shown->isVisible()) menu = shown;
            return menu != nullptr;
        }, 2000);
        return opened ? menu : nullptr;
    }
    // Chooses the entry `key` + id from the tile's options menu, as a click on it does.
    void chooseOption(const QString& id, const QString& key) {
        QMenu* menu = openOptions(id);
        ASSERT_TRUE(menu) << "no options menu on " << id.toStdString();
        QAction* entry = menu->findChild<QAction*>(key + id);
        ASSERT_TRUE(entry) << key.toStdString() << id.toStdString();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
    }
    QString snackText() {
        auto* label = screen_->window()->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
        return label ? label->text() : QString();
    }
    void nameDialog(const QString& text) {
        auto* dialog = waitForDialog(QStringLiteral("map_name_dialog"));
        ASSERT_TRUE(dialog);
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("map_name_field"));
        field->setText(text);
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("map_name_confirm")), Qt::LeftButton);
    }
    QList<SqlRow> rows(const QString& sql, SqlArguments arguments = {}) {
        return runTask(database_->selectRows(sql, std::move(arguments)));
    }

    test::UnlockedDataDirectory directory_;
    test::LocalHttpServer feed_;
    std::unique_ptr<ProviderScope> scope_;
    std::shared_ptr<MapDatabase> database_;
    std::unique_ptr<MapLibraryScreen> screen_;
    std::vector<Opened> opened_;
};

}  // namespace tarnwell
