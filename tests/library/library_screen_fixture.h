#pragma once
// The library screen over a real encrypted database in a temporary data directory, with a local
// update feed that offers nothing newer.

#include "app/library/map_library_screen.h"

#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/update/update_checker.h"
#include "tests/library/library_test_support.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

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
    QStringList titlesShown() {
        QStringList titles;
        for (auto* label : screen_->findChildren<QLabel*>()) {
            if (label->objectName().startsWith(QStringLiteral("map_title_")) && label->isVisibleTo(screen_.get()))
                titles << label->toolTip();
        }
        return titles;
    }
    QStringList tileIdsInOrder() {
        QList<QWidget*> tiles;
        for (auto* w : screen_->findChildren<QWidget*>())
            if (w->objectName().startsWith(QStringLiteral("map_tile_"))) tiles << w;
        std::sort(tiles.begin(), tiles.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
        QStringList ids;
        for (auto* tile : tiles) ids << tile->objectName().mid(9);
        return ids;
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
