// The app's look as the root widget sets it up: every text of the main screens readable in the light
// and the dark theme, a chosen segment that stands out, and headings that grow with the text size.

#include "app/db/database_providers.h"
#include "app/db/map_database.h"
#include "app/editor/layout_engine.h"
#include "app/editor/node_size_measurer.h"
#include "app/io/export_map_dialog.h"
#include "app/library/map_creation.h"
#include "app/library/map_library_screen.h"
#include "app/library/map_list_model.h"
#include "app/library/map_list_view.h"
#include "app/library/map_templates.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/security/unlock/lock_gate_widget.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/settings/data_dir_notifier.h"
#include "app/settings/screen/settings_launch.h"
#include "app/shell/tarnwell_app_widget.h"
#include "app/update/update_checker.h"
#include "tests/settings/settings_screen_fixture.h"
#include "tests/shell/empty_directory_services.h"
#include "tests/support/contrast.h"
#include "tests/support/run_task.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStyleOptionButton>
#include <QWheelEvent>

#include <functional>
#include <string_view>
#include <vector>

namespace tarnwell::test {
namespace {

// What a text or mark inside `area` of `shot` is seen against: the middle value of each channel along a
// ring just inside the area's edge, which passes beside the text and inside a button's outline, and
// takes a shaded button's middle tone.
QColor backgroundColour(const QImage& shot, const QRect& area) {
    const QRect inside = area.intersected(shot.rect());
    const int inset = std::min({3, inside.width() / 4, inside.height() / 4});
    const QRect ring = inside.adjusted(inset, inset, -inset, -inset);
    std::vector<int> reds, greens, blues;
    const auto take = [&](int x, int y) {
        const QColor c = shot.pixelColor(x, y);
        reds.push_back(c.red());
        greens.push_back(c.green());
        blues.push_back(c.blue());
    };
    for (int x = ring.left(); x <= ring.right(); ++x) {
        take(x, ring.top());
        take(x, ring.bottom());
    }
    for (int y = ring.top(); y <= ring.bottom(); ++y) {
        take(ring.left(), y);
        take(ring.right(), y);
    }
    const auto middle = [](std::vector<int>& values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    if (reds.empty()) return {};
    return QColor(middle(reds), middle(greens), middle(blues));
}

// The colour a text widget draws its text in, as the app's style paints it.
QColor textColour(const QWidget* widget) {
    const QPalette& palette = widget->palette();
    if (const auto* button = qobject_cast<const QPushButton*>(widget))
        return button->isChecked() && !button->isFlat() ? palette.color(QPalette::HighlightedText)
                                                        : palette.color(QPalette::ButtonText);
    if (qobject_cast<const QCheckBox*>(widget) || qobject_cast<const QRadioButton*>(widget))
        return palette.color(QPalette::WindowText);
    if (qobject_cast<const QAbstractButton*>(widget)) return palette.color(QPalette::ButtonText);
    return palette.color(widget->foregroundRole());
}

QString textOf(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    return {};
}

// Where `widget` is seen inside `window`'s grab; empty when it is scrolled away or hidden.
QRect shownArea(const QWidget* widget, const QWidget* window) {
    const QRect visible = widget->visibleRegion().boundingRect();
    if (visible.isEmpty() || !widget->isVisibleTo(window)) return {};
    return QRect(widget->mapTo(window, visible.topLeft()), visible.size());
}

class AppearanceTest : public SettingsScreenTest {
protected:
    void SetUp() override {
        SettingsScreenTest::SetUp();
        // The library's automatic update check finds no feed at once.
        scope_.read(updateCheckerProvider)->options().builtInFeedUrl = QStringLiteral("http://127.0.0.1:1/");
        TarnwellAppParts parts;
        parts.scope = &scope_;
        unlockState_ = std::make_shared<UnlockStateNotifier>(std::make_shared<EmptyDirectoryServices>(),
                                                             std::make_shared<DataDirNotifier>());
        parts.unlockState = unlockState_;
        // The notifiers the Display tab sets, as the app wires them.
        parts.themeMode = scope_.read(themeModeProvider);
        parts.textScale = scope_.read(textScaleProvider);
        app_ = std::make_unique<TarnwellApp>(std::move(parts));
        // The window size the screens were found unreadable at.
        stack_->resize(1280, 800);
    }
    void TearDown() override {
        stack_.reset();
        app_.reset();
        SettingsScreenTest::TearDown();
    }

    // A saved map with a root and one child, as the library creates it.
    QString addMap(const QString& title) {
        MapDocument document = newMapDocument(title, scope_.read(mapDatabaseProvider)->clock());
        runTask(saveNewMap(&scope_, document, defaultNodeSizeMeasurer()));
        return document.id;
    }
    void showOnStack(QWidget* page) {
        stack_->push(page);
        stack_->show();
        for (int i = 0; i < 10; ++i) QTest::qWait(0);
    }

    void setTheme(ThemeMode mode) {
        runTask(scope_.read(themeModeProvider)->set(mode));
        QCoreApplication::processEvents();
    }

    std::shared_ptr<UnlockStateNotifier> unlockState_;
    std::unique_ptr<TarnwellApp> app_;
};

// Every enabled text and check mark of `window` against what lies under it; returns how many texts were seen.
int expectReadable(QWidget* window) {
    const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int texts = 0;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const QString text = textOf(widget);
        if (text.trimmed().isEmpty() || !widget->isEnabled()) continue;
        const QRect area = shownArea(widget, window);
        if (area.isEmpty()) continue;
        ++texts;
        const QColor under = backgroundColour(shot, area);
        const QColor ink = textColour(widget);
        EXPECT_GE(contrastRatio(ink, under), 4.5)
            << widget->metaObject()->className() << " \"" << text.left(40).toStdString() << "\" "
            << widget->objectName().toStdString() << ": " << ink.name().toStdString() << " on "
            << under.name().toStdString();
        if (auto* box = qobject_cast<QCheckBox*>(widget)) {
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect mark = box->style()
                                   ->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                                   .translated(box->mapTo(window, QPoint(0, 0)));
            double strongest = 1;
            for (int y = mark.top(); y <= mark.bottom(); ++y)
                for (int x = mark.left(); x <= mark.right(); ++x)
                    strongest = std::max(strongest, contrastRatio(shot.pixelColor(x, y), under));
            EXPECT_GE(strongest, 4.5) << "the box of \"" << text.toStdString() << "\" stands out";
        }
    }
    // The map tiles are drawn, not widgets: their title and date line, in the colours they are drawn in.
    for (MapListView* list : window->findChildren<MapListView*>()) {
        if (!list->isVisibleTo(window)) continue;
        const QPalette& palette = list->palette();
        for (int row = 0; row < list->mapModel()->rowCount(); ++row) {
            const MapTileParts parts = list->tileParts(row);
            const struct {
                QRect area;
                QColor ink;
            } drawn[] = {{parts.title, palette.color(QPalette::Text)}, {parts.date, palette.color(QPalette::PlaceholderText)}};
            for (const auto& text : drawn) {
                const QRect area(list->viewport()->mapTo(window, text.area.topLeft()), text.area.size());
                if (!area.intersects(shot.rect())) continue;
                ++texts;
                const QColor under = backgroundColour(shot, area);
                EXPECT_GE(contrastRatio(text.ink, under), 4.5) << "tile " << row << ": " << text.ink.name().toStdString()
                                                               << " on " << under.name().toStdString();
            }
        }
    }
    return texts;
}

TEST_F(AppearanceTest, EveryTextOfTheMainScreensIsReadableInBothThemesAlsoAfterASwitch) {
    const QString mapId = addMap(QStringLiteral("Plans"));
    struct Screen {
        const char* name;
        std::function<QWidget*()> show;  // returns the window to look at
    };
    const auto settingsTab = [this](SettingsTab tab) {
        return [this, tab]() -> QWidget* {
            open(SettingsLaunch{tab, false});
            for (int i = 0; i < 10; ++i) QTest::qWait(0);
            return stack_.get();
        };
    };
    const Screen screens[] = {
        {"library",
         [this]() -> QWidget* {
             showOnStack(new MapLibraryScreen(&scope_, {}));
             return stack_.get();
         }},
        {"settings ai", settingsTab(SettingsTab::ai)},
        {"settings data", settingsTab(SettingsTab::data)},
        {"settings security", settingsTab(SettingsTab::security)},
        {"settings display", settingsTab(SettingsTab::display)},
        {"settings about", settingsTab(SettingsTab::about)},
        {"export dialog",
         [&]() -> QWidget* {
             auto* dialog = new ExportMapDialog(&scope_, mapId, QStringLiteral("Plans"), stack_.get());
             dialog->setAttribute(Qt::WA_DeleteOnClose);
             dialog->open();
             EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->findChild<QCheckBox*>()->isEnabled(); }));
             return dialog;
         }},
    };
    for (const Screen& screen : screens) {
        SCOPED_TRACE(screen.name);
        setTheme(ThemeMode::light);
        QWidget* window = screen.show();
        // Shown in one theme and switched to the other while it stays open, as from the Display tab.
        for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
            SCOPED_TRACE(mode == ThemeMode::light ? "light" : "dark");
            setTheme(mode);
            EXPECT_GT(expectReadable(window), 0);
        }
        if (window != stack_.get()) window->close();
        stack_->popToBottom();
    }
}

TEST_F(AppearanceTest, TheChosenSegmentStandsOutFromTheOthersInBothThemes) {
    SettingsScreen* screen = open(SettingsLaunch{SettingsTab::display, false});
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        SCOPED_TRACE(mode == ThemeMode::light ? "light" : "dark");
        setTheme(mode);
        const QImage shot = stack_->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const auto fill = [&](const QString& key) {
            auto* segment = find<QPushButton>(screen, key);
            return backgroundColour(
                shot, QRect(segment->mapTo(stack_.get(), QPoint(0, 0)), segment->size()));
        };
        const QString chosenTheme =
            mode == ThemeMode::light ? QStringLiteral("theme-light") : QStringLiteral("theme-dark");
        const QString otherTheme =
            mode == ThemeMode::light ? QStringLiteral("theme-dark") : QStringLiteral("theme-light");
        EXPECT_GE(contrastRatio(fill(chosenTheme), fill(otherTheme)), 3.0);
        EXPECT_GE(contrastRatio(fill(QStringLiteral("text-size-Normal")), fill(QStringLiteral("text-size-Large"))),
                  3.0);
    }
}

// The icon of a chosen segment is drawn in the colour of its label, not in the fill's own colour.
TEST_F(AppearanceTest, TheIconOfTheChosenSegmentStandsOutFromItsFill) {
    SettingsScreen* screen = open(SettingsLaunch{SettingsTab::display, false});
    auto* system = find<QPushButton>(screen, QStringLiteral("theme-system"));
    ASSERT_FALSE(system->icon().isNull());
    const QString label = system->text();
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        SCOPED_TRACE(mode == ThemeMode::light ? "light" : "dark");
        setTheme(mode);
        system->setChecked(true);
        // Without its label only the icon lies on the fill.
        system->setText(QString());
        const QImage shot = system->grab().toImage().convertToFormat(QImage::Format_RGB32);
        system->setText(label);
        const QColor fill = backgroundColour(shot, shot.rect());
        double strongest = 1;
        for (int y = 4; y < shot.height() - 4; ++y)
            for (int x = 4; x < shot.width() - 4; ++x)
                strongest = std::max(strongest, contrastRatio(shot.pixelColor(x, y), fill));
        EXPECT_GE(strongest, 3.0) << "fill " << fill.name().toStdString();
    }
}

// The AI tab is a scrolling page with the provider's drop-down at its top: a wheel turned over it to
// scroll the page leaves the provider as it was and goes on to the page.
TEST_F(AppearanceTest, AWheelOverADropDownScrollsThePageInsteadOfChangingTheChoice) {
    SettingsScreen* screen = open(SettingsLaunch{SettingsTab::ai, false});
    showOnStack(screen);
    auto* provider = screen->findChild<QComboBox*>();
    ASSERT_NE(provider, nullptr);
    ASSERT_GT(provider->count(), 1);
    provider->setCurrentIndex(0);
    QSignalSpy chosen(provider, &QComboBox::activated);
    for (const int delta : {-120, 120}) {
        SCOPED_TRACE(delta);
        const QPointF middle = QRectF(provider->rect()).center();
        QWheelEvent wheel(middle, provider->mapToGlobal(middle), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // As the application hands a wheel to the widget under the pointer: accepted unless a handler
        // ignores it, and one left ignored goes on to the parent.
        wheel.setAccepted(true);
        QCoreApplication::sendEvent(provider, &wheel);
        EXPECT_EQ(provider->currentIndex(), 0);
        EXPECT_FALSE(wheel.isAccepted());
    }
    EXPECT_EQ(chosen.count(), 0);
}

TEST_F(AppearanceTest, AClickOnAPagesBackgroundLeavesTheFocusInTheFieldBeingTypedIn) {
    app_->resize(1280, 800);
    app_->show();
    // An empty data directory asks for a new passphrase.
    QCoro::Task<> decision = unlockState_->decideWithTimeout();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return app_->lockGate()->currentPage()->objectName() == QStringLiteral("setup_page"); }));
    SettingsScreen* settings = open(SettingsLaunch{SettingsTab::ai, false});
    showOnStack(settings);
    const auto firstField = [](QWidget* page) -> QLineEdit* {
        for (auto* field : page->findChildren<QLineEdit*>())
            if (field->isVisible() && field->isEnabled()) return field;
        return nullptr;
    };
    for (QWidget* page : {app_->lockGate()->currentPage(), static_cast<QWidget*>(settings)}) {
        SCOPED_TRACE(page->objectName().toStdString());
        QWidget* window = page->window();
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QLineEdit* field = firstField(page);
        ASSERT_NE(field, nullptr);
        QScrollArea* scroll = nullptr;
        for (QWidget* up = field->parentWidget(); up && !scroll; up = up->parentWidget())
            scroll = qobject_cast<QScrollArea*>(up);
        ASSERT_NE(scroll, nullptr);
        QWidget* body = scroll->widget();
        // A spot of the page that no control covers.
        std::optional<QPoint> background;
        const QRect seen = body->visibleRegion().boundingRect();
        for (int y = seen.top() + 2; y < seen.bottom() && !background; y += 8)
            for (int x = seen.left() + 2; x < seen.right() && !background; x += 8)
                if (!body->childAt(x, y)) background = QPoint(x, y);
        ASSERT_TRUE(background.has_value());

        field->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(field->hasFocus());
        QTest::mouseClick(body, Qt::LeftButton, {}, *background);
        EXPECT_TRUE(field->hasFocus()) << "focus went to " << QApplication::focusWidget();
        // Keys as the window hands them on, to whatever has the focus.
        for (const char key : std::string_view("typed")) QTest::keyClick(window->windowHandle(), key);
        EXPECT_TRUE(field->text().endsWith(QStringLiteral("typed")));
    }
}

// Overlays such as the canvas's action bar and zoom column colour themselves with a style sheet that
// names palette colours: a theme switch while they are shown repaints them in the new theme.
TEST_F(AppearanceTest, StyleSheetsNamingPaletteColoursFollowAThemeSwitch) {
    setTheme(ThemeMode::light);
    QWidget window;
    window.resize(200, 100);
    auto* overlay = new QWidget(&window);
    overlay->setObjectName(QStringLiteral("overlay"));
    overlay->setAttribute(Qt::WA_StyledBackground);
    overlay->setStyleSheet(QStringLiteral("#overlay { background: palette(base); }"));
    overlay->setGeometry(0, 0, 200, 100);
    window.show();
    QCoreApplication::processEvents();
    const auto shown = [&] { return QColor(overlay->grab().toImage().pixel(100, 50)); };
    const auto base = [] { return QApplication::palette().color(QPalette::Base).toRgb(); };
    EXPECT_EQ(shown().rgb(), base().rgb());

    setTheme(ThemeMode::dark);
    EXPECT_LT(base().lightnessF(), 0.5);
    EXPECT_EQ(shown().rgb(), base().rgb());
}

TEST_F(AppearanceTest, AtTheLargestTextSizePageTitlesStayAboveTileTitlesAndBodyText) {
    const QString mapId = addMap(QStringLiteral("Plans"));
    const auto setScale = [this](double factor) {
        runTask(scope_.read(textScaleProvider)->set(factor));
        QCoreApplication::processEvents();
    };
    // The screens are built at the smallest size; the largest is chosen while they are open.
    setScale(textScaleSteps().first().factor);
    showOnStack(new MapLibraryScreen(&scope_, {}));
    open(SettingsLaunch{SettingsTab::display, false});
    setScale(textScaleSteps().last().factor);
    const auto pixels = [this](const QString& key) {
        QWidget* widget = find<QWidget>(stack_.get(), key);
        return widget ? QFontInfo(widget->font()).pixelSize() : 0;
    };
    const int body = QFontInfo(QApplication::font()).pixelSize();
    auto* list = find<MapListView>(stack_.get(), QStringLiteral("library-map-list"));
    ASSERT_TRUE(list && list->mapModel()->rowOf(mapId) >= 0);
    const int tileTitle = QFontInfo(MapTileDelegate::titleFont(list->font())).pixelSize();
    EXPECT_GE(tileTitle, body);
    for (const QString& key : {QStringLiteral("library_title"), QStringLiteral("settings_title")}) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_GT(pixels(key), tileTitle);
        EXPECT_GE(pixels(key), 1.3 * body) << "a heading grows with the text";
    }
}

}  // namespace
}  // namespace tarnwell::test
