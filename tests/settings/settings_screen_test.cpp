#include "app/settings/screen/settings_screen.h"

#include "app/db/database_providers.h"
#include "app/llm/connection_test.h"
#include "app/llm/usage_totals.h"
#include "app/llm/wire_message.h"
#include "app/runtimes/llm_client_provider.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/settings/ai_settings_provider.h"
#include "app/settings/data_dir_notifier.h"
#include "app/settings/screen/ai_settings_tab_widget.h"
#include "app/settings/screen/database_move_dialog.h"
#include "app/settings/screen/settings_section_header_widget.h"
#include "app/settings/settings_store.h"
#include "app/storage/master_key.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/page_stack.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "bridge/channel_names.h"
#include "tests/settings/settings_screen_fixture.h"
#include "tests/support/fake_channels.h"
#include "tests/support/icon_buttons.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_task.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using bridge::MethodResult;
using test::SettingsScreenTest;

// How many pixels of the drawn header are close to the colour (antialiasing blends the edges).
int pixelsNear(QWidget* widget, const QColor& colour) {
    widget->resize(widget->sizeHint());
    const QImage image = widget->grab().toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                    std::abs(pixel.blue() - colour.blue()) < 40)
                ++count;
        }
    return count;
}

TEST_F(SettingsScreenTest, EverySectionTitleIsDrawnInThePrimaryColourInLightAndDark) {
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    QStringList titles;
    for (auto* header : screen->findChildren<SettingsSectionHeader*>()) titles << header->text();
    titles.sort();
    EXPECT_EQ(titles, (QStringList{"Article data (PaperGrove)", "Connection", "Context", "Cost and size", "Database location", "Embedding model",
                                   "Model", "Provider", "Text size", "Theme"}));
    const struct {
        const char* mode;
        QColor window;
        QColor text;
        QColor primary;
    } themes[] = {
        {"light", QColor(0xFBFCFF), QColor(0x191C20), QColor(0x2F5FA0)},
        {"dark", QColor(0x111418), QColor(0xE1E2E8), QColor(0xA5C8FF)},
    };
    for (const auto& theme : themes) {
        QPalette palette = screen->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Window, theme.window);
            palette.setColor(group, QPalette::WindowText, theme.text);
            palette.setColor(group, QPalette::Highlight, theme.primary);
        }
        screen->setPalette(palette);
        for (auto* header : screen->findChildren<SettingsSectionHeader*>()) {
            EXPECT_GT(pixelsNear(header, theme.primary), 0) << theme.mode << " " << header->text().toStdString();
            EXPECT_EQ(pixelsNear(header, theme.text), 0) << theme.mode << " " << header->text().toStdString();
        }
    }
}

TEST_F(SettingsScreenTest, EveryIconOnlyControlIsADrawnSymbolWithATooltipAndAName) {
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    QTest::qWait(0);
    auto* tabs = screen->findChild<QTabWidget*>();
    ASSERT_TRUE(tabs);
    for (int tab = 0; tab < tabs->count(); ++tab) {
        tabs->setCurrentIndex(tab);
        QTest::qWait(0);
        EXPECT_EQ(unnamedIconControls(stack_.get()), QStringList()) << qPrintable(tabs->tabText(tab));
    }
}

TEST_F(SettingsScreenTest, CloudKeyEnteredWithConsentIsSavedEncryptedAndShownOnReopen) {
    test::LogCapture log;
    scope_.read(verifyAfterSaveProvider)->enabled = false;  // no request leaves this computer
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    chooseProvider(screen, QStringLiteral("openai"));
    QDialog* consent = waitForDialog(QStringLiteral("cloud-consent-dialog"));
    ASSERT_NE(consent, nullptr);
    EXPECT_TRUE(find<QLabel>(consent, QStringLiteral("cloud-consent-disclaimer"))->text().startsWith(
        QStringLiteral("This app is not affiliated with OpenAI.")));
    QTest::mouseClick(find<QPushButton>(consent, QStringLiteral("cloud-consent-accept")), Qt::LeftButton);

    auto* key = find<QLineEdit>(screen, QStringLiteral("api-key-field"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return key->isVisible(); }));
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    type(key, QStringLiteral("sk-secret-4711"));
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("settings-save-button")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; })) << "a successful Save closes the screen";

    const AiSettings saved = scope_.read(aiSettingsProvider)->state();
    EXPECT_EQ(saved.providerId, QStringLiteral("openai"));
    EXPECT_EQ(saved.apiKey, QStringLiteral("sk-secret-4711"));
    EXPECT_TRUE(saved.cloudConsent.contains(QStringLiteral("openai")));
    EXPECT_FALSE(allFileBytes().contains("sk-secret-4711")) << "settings.enc and the database are encrypted";
    const QString settingsText = QString::fromStdString(compactJson(test::runTask(readSettingsFile())));
    EXPECT_FALSE(settingsText.contains(QStringLiteral("sk-secret"))) << settingsText.toStdString();
    EXPECT_TRUE(log.linesWith(QStringLiteral("sk-secret")).isEmpty());

    scope_.invalidate(aiSettingsProvider);
    SettingsScreen* reopened = open();
    auto* reopenedKey = find<QLineEdit>(reopened, QStringLiteral("api-key-field"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reopenedKey->text() == QStringLiteral("sk-secret-4711"); }));
    EXPECT_TRUE(reopenedKey->isVisible());
}

TEST_F(SettingsScreenTest, CatalogueModelsACloudProviderDoesNotListAreMarkedAndItsOwnAreAdded) {
    scope_.read(verifyAfterSaveProvider)->enabled = false;
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    chooseProvider(screen, QStringLiteral("anthropic"));
    QDialog* consent = waitForDialog(QStringLiteral("cloud-consent-dialog"));
    ASSERT_NE(consent, nullptr);
    QTest::mouseClick(find<QPushButton>(consent, QStringLiteral("cloud-consent-accept")), Qt::LeftButton);
    auto* key = find<QLineEdit>(screen, QStringLiteral("api-key-field"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return key->isVisible(); }));
    EXPECT_TRUE(cloudListings_.isEmpty()) << "without a key the provider is not asked";

    auto* models = find<QComboBox>(screen, QStringLiteral("model-dropdown"));
    QStringList catalogue;
    for (int i = 0; i < models->count(); ++i) catalogue << models->itemData(i).toString();
    ASSERT_GT(catalogue.size(), 1);
    cloudModels_ = {QStringLiteral("zeta-model"), catalogue.first(), QStringLiteral("alpha-model")};
    type(key, QStringLiteral("sk-ant-test"));
    QTest::mouseClick(find<QToolButton>(screen, QStringLiteral("reload-model-list")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return models->count() == catalogue.size() + 2; }));
    ASSERT_EQ(cloudListings_.size(), 1);
    EXPECT_EQ(cloudListings_.first().apiKey, QStringLiteral("sk-ant-test"));
    EXPECT_FALSE(models->itemText(0).contains(QStringLiteral("not offered"))) << "the listed model is offered";
    for (int i = 1; i < catalogue.size(); ++i)
        EXPECT_TRUE(models->itemText(i).endsWith(QStringLiteral("not offered"))) << models->itemText(i).toStdString();
    EXPECT_EQ(models->itemData(catalogue.size()).toString(), QStringLiteral("alpha-model"));
    EXPECT_EQ(models->itemData(catalogue.size() + 1).toString(), QStringLiteral("zeta-model"));

    auto* warning = find<QLabel>(screen, QStringLiteral("model-not-offered-warning"));
    models->setCurrentIndex(0);
    Q_EMIT models->activated(0);
    EXPECT_FALSE(warning->isVisible());
    models->setCurrentIndex(1);
    Q_EMIT models->activated(1);
    ASSERT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->text(), providerPresetById(QStringLiteral("anthropic")).label +
                                   QStringLiteral(" does not list \"") + catalogue.at(1) +
                                   QStringLiteral("\". Pick one it does offer \u2014 the list above now includes "
                                                  "what it actually serves."));

    chooseProvider(screen, QStringLiteral("ollama"));
    for (int i = 0; i < models->count(); ++i)
        EXPECT_FALSE(models->itemText(i).contains(QStringLiteral("not offered"))) << "a switch forgets the marks";
}

TEST(ServedModelsTest, ExtrasAreAddedOnlyWhenACatalogueModelIsMissing) {
    const QStringList catalogue = {"a", "b"};
    const ServedModels all = compareWithServed(catalogue, {"x", "b", "a"});
    EXPECT_TRUE(all.notOffered.isEmpty());
    EXPECT_EQ(all.offered, catalogue) << "nothing is appended when every catalogue model is served";
    const ServedModels some = compareWithServed(catalogue, {"z", "b", "c", "z"});
    EXPECT_EQ(some.notOffered, QSet<QString>{"a"});
    EXPECT_EQ(some.offered, (QStringList{"a", "b", "c", "z"}));
}

TEST_F(SettingsScreenTest, DecliningConsentShowsThePreviousProviderAgain) {
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    chooseProvider(screen, QStringLiteral("anthropic"));
    QDialog* consent = waitForDialog(QStringLiteral("cloud-consent-dialog"));
    ASSERT_NE(consent, nullptr);
    QTest::mouseClick(find<QPushButton>(consent, QStringLiteral("cloud-consent-decline")), Qt::LeftButton);
    auto* combo = find<QComboBox>(screen, QStringLiteral("provider-dropdown-1"));
    ASSERT_NE(combo, nullptr) << "the choice is rebuilt under a new key";
    EXPECT_EQ(combo->currentData().toString(), QStringLiteral("ollama"));
    EXPECT_EQ(screen->aiTab()->form().providerId, QStringLiteral("ollama"));
    EXPECT_TRUE(screen->aiTab()->form().cloudConsent.isEmpty());
    EXPECT_TRUE(find<QLineEdit>(screen, QStringLiteral("base-url-field"))->isVisible());
}

TEST_F(SettingsScreenTest, EmptyBaseUrlShowsRequiredAndSavesNothing) {
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    type(find<QLineEdit>(screen, QStringLiteral("base-url-field")), QStringLiteral("   "));
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("settings-save-button")), Qt::LeftButton);
    auto* error = find<QLabel>(screen, QStringLiteral("base-url-field-error"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Required"));
    EXPECT_EQ(stack_->depth(), 2);
    EXPECT_FALSE(screen->saving());
}

TEST_F(SettingsScreenTest, SwitchingToLmStudioFromALanOllamaKeepsTheMachine) {
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    auto* url = find<QLineEdit>(screen, QStringLiteral("base-url-field"));
    type(url, QStringLiteral("http://192.168.1.20:11434/v1"));
    chooseProvider(screen, QStringLiteral("lmstudio"));
    EXPECT_EQ(url->text(), QStringLiteral("http://192.168.1.20:1234/v1"));
    chooseProvider(screen, QStringLiteral("ollama"));
    EXPECT_EQ(url->text(), QStringLiteral("http://192.168.1.20:11434/v1"));
}

TEST_F(SettingsScreenTest, StoredPromptLimitOutsideTheChoicesStaysSelected) {
    waitForLoadedRecord();
    auto ai = scope_.read(aiSettingsProvider);
    AiSettings record = ai->state();
    record.providerId = QStringLiteral("anthropic");
    record.baseUrl = QStringLiteral("https://api.anthropic.com/v1");
    record.apiKey = QStringLiteral("sk-ant-1");
    record.cloudConsent = {QStringLiteral("anthropic")};
    record.cloudPromptLimit = 40000;
    test::runTask(ai->save(record));
    SettingsScreen* screen = open();
    auto* limit = find<QComboBox>(screen, QStringLiteral("cloud-prompt-limit"));
    EXPECT_TRUE(limit->isVisible());
    EXPECT_EQ(limit->currentText(), QStringLiteral("39k tokens"));
    EXPECT_EQ(limit->currentData().toLongLong(), 40000);
}

TEST_F(SettingsScreenTest, SavedProviderThatDoesNotAnswerIsToldUntilTheSettingsChange) {
    test::LocalHttpServer gone;
    gone.start();
    const QString url = gone.baseUrl() + QStringLiteral("/v1");
    gone.stop();
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    type(find<QLineEdit>(screen, QStringLiteral("base-url-field")), url);
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("settings-save-button")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    const QString expected = QStringLiteral("Saved, but 127.0.0.1:") + QString::number(QUrl(url).port()) +
                             QStringLiteral(" did not answer.");
    QLabel* notice = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        notice = stack_->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
        return notice && notice->text() == expected;
    }));
    QPointer<QLabel> shown(notice);
    auto ai = scope_.read(aiSettingsProvider);
    AiSettings changed = ai->state();
    changed.model = QStringLiteral("another-model");
    test::runTask(ai->save(changed));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown || !shown->isVisible(); })) << "a changed record closes the notice";
}

// A server that answers, but not with a model list, did answer: the notice says what is wrong.
TEST_F(SettingsScreenTest, SavedProviderWhoseModelListCannotBeReadIsToldSo) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::string type;
    };
    const QList<Case> cases{
        {"not found", 404, "404 page not found", "text/plain"},
        {"a server error", 500, R"({"error":"boom"})", "application/json"},
        {"a web page", 200, "<html><body>Sign in</body></html>", "text/html"},
        {"an empty answer", 200, "", "application/json"},
    };
    waitForLoadedRecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LocalHttpServer http;
        http.server().Get("/v1/models", [&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, c.type);
        });
        http.start();
        SettingsScreen* screen = open();
        type(find<QLineEdit>(screen, QStringLiteral("base-url-field")), http.baseUrl() + QStringLiteral("/v1"));
        QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("settings-save-button")), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
        const QString expected = QStringLiteral("Saved. 127.0.0.1:") + QString::number(QUrl(http.baseUrl()).port()) +
                                 QStringLiteral(" answers, but its model list could not be read.");
        QLabel* notice = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            notice = stack_->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
            return notice && notice->isVisible() && notice->text() == expected;
        })) << (notice ? notice->text().toStdString() : std::string("no notice"));
        for (AppSnackBar* bar : stack_->findChildren<AppSnackBar*>()) bar->dismiss();
        QTest::qWait(1);
    }
}

TEST_F(SettingsScreenTest, OpenedWhileLoadingTheFormTakesTheLoadedRecord) {
    test::runTask(updateSettings([](SettingsMap& map) {
        map[ai_keys::kCloudPromptLimit] = 65536;
        map[ai_keys::kRedactBeforeCloud] = true;
        map[ai_keys::kCloudConsent] = OrderedJson::array({"openai"});
    }));
    SettingsScreen* screen = open();  // the record is read for the first time here
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->aiTab()->form().cloudPromptLimit == 65536; }));
    EXPECT_TRUE(screen->aiTab()->form().redactBeforeCloud);
    EXPECT_EQ(screen->aiTab()->form().cloudConsent, QStringList{QStringLiteral("openai")});
}

TEST_F(SettingsScreenTest, OpenedWithDiagnosticsRequestedTestsTheSavedProviderAtOnce) {
    test::LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
    });
    http.start();
    waitForLoadedRecord();
    auto ai = scope_.read(aiSettingsProvider);
    AiSettings record = ai->state();
    record.providerId = QStringLiteral("lmstudio");
    record.baseUrl = http.baseUrl() + QStringLiteral("/v1");
    test::runTask(ai->save(record));
    SettingsScreen* screen = open({SettingsTab::ai, true});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !http.requests().empty(); })) << "no button was pressed";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return screen->aiTab()->connectionTest().state().phase != LlmDiagnosticPhase::running; }, 10000));
    EXPECT_EQ(screen->aiTab()->connectionTest().state().baseUrl, record.baseUrl);
}

TEST_F(SettingsScreenTest, AFailedSaveClearsTheSavingStateAndSaysSo) {
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    clearSessionMasterKey();  // the settings store now refuses every write
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("settings-save-button")), Qt::LeftButton);
    QLabel* notice = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        notice = screen->window()->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
        return notice && notice->isVisible();
    }));
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("Settings could not be saved. SettingsLockedException: ")))
        << notice->text().toStdString();
    EXPECT_FALSE(screen->saving());
    EXPECT_TRUE(find<QPushButton>(screen, QStringLiteral("settings-save-button"))->isVisible());
    EXPECT_EQ(stack_->depth(), 2) << "the screen stays open with what was typed";
}

// The display choices are stored as they are clicked; a store that fails says so.
TEST_F(SettingsScreenTest, ADisplayChoiceThatCannotBeStoredIsTold) {
    waitForLoadedRecord();
    SettingsScreen* screen = open({SettingsTab::display, false});
    clearSessionMasterKey();  // the settings store now refuses every write
    const auto notice = [&] {
        auto* label = screen->window()->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
        return label && label->isVisible() ? label->text() : QString();
    };
    for (const auto& [button, failed] : {std::pair("theme-dark", "The theme could not be saved. "),
                                         std::pair("text-size-Large", "The text size could not be saved. ")}) {
        QTest::mouseClick(find<QAbstractButton>(screen, QLatin1String(button)), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return notice().startsWith(QLatin1String(failed)); })) << button;
    }
}

// A user can force a rebuild of the semantic index without changing the embedding model.
TEST_F(SettingsScreenTest, RecomputeEmbeddingsClearsEveryStoredVectorAndSaysHowToBackfill) {
    const auto database = scope_.read(mapDatabaseProvider);
    test::runTask(database->runStatement(
        QStringLiteral("INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES "
                       "('m1', 'One', 'native', 0, 0), ('m2', 'Two', 'native', 0, 0)")));
    test::runTask(database->runStatement(
        QStringLiteral("INSERT INTO nodes (id, map_id, sheet_id, node_text, created_at, modified_at, embedding) VALUES "
                       "('a', 'm1', 's1', 'A', 0, 0, x'0102'), ('b', 'm2', 's2', 'B', 0, 0, x'0304')")));
    const auto embedded = [&] {
        return test::runTask(database->selectRows(QStringLiteral("SELECT id FROM nodes WHERE embedding IS NOT NULL")))
            .size();
    };
    ASSERT_EQ(embedded(), 2);
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    auto* recompute = find<QPushButton>(screen, QStringLiteral("recompute-embeddings"));
    ASSERT_TRUE(recompute);
    EXPECT_EQ(recompute->text(), QStringLiteral("Recompute embeddings now"));
    EXPECT_FALSE(recompute->icon().isNull());
    auto* tab = screen->findChild<AiSettingsTab*>();
    ASSERT_TRUE(tab);
    tab->setSaving(true);
    EXPECT_FALSE(recompute->isEnabled()) << "unavailable while saving";
    tab->setSaving(false);
    ASSERT_TRUE(recompute->isEnabled());

    QTest::mouseClick(recompute, Qt::LeftButton);
    QLabel* notice = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        notice = screen->window()->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
        return notice && notice->isVisible();
    }));
    EXPECT_EQ(notice->text(), QStringLiteral("Embeddings marked for recompute. Open semantic search to backfill."));
    EXPECT_EQ(embedded(), 0) << "every map's nodes lose their vector";
}

TEST_F(SettingsScreenTest, TheAboutTabIsTheLastAndALaunchCanOpenIt) {
    SettingsScreen* screen = open({SettingsTab::about, false});
    auto* tabs = find<QTabWidget>(screen, QStringLiteral("settings_tabs"));
    EXPECT_EQ(tabs->currentIndex(), tabs->count() - 1);
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("About"));
    EXPECT_TRUE(find<QWidget>(screen, QStringLiteral("about_tab_list"))->isVisible());
}

TEST_F(SettingsScreenTest, DisplayChoicesAreStoredAtOnce) {
    test::runTask(updateSettings([](SettingsMap& map) { map[kTextScaleKey] = 1.2; }));
    auto scale = scope_.read(textScaleProvider);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scale->loaded(); }));
    SettingsScreen* screen = open({SettingsTab::display, false});
    auto* tabs = find<QTabWidget>(screen, QStringLiteral("settings_tabs"));
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("Display"));
    for (const char* label : {"Small", "Normal", "Large", "XL"})
        EXPECT_FALSE(find<QAbstractButton>(screen, QStringLiteral("text-size-") + QLatin1String(label))->isChecked())
            << label;

    QTest::mouseClick(find<QAbstractButton>(screen, QStringLiteral("theme-dark")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const SettingsMap map = test::runTask(readSettings());
        return map.contains(kThemeModeKey) && map[kThemeModeKey] == "dark";
    }));
    EXPECT_EQ(scope_.read(themeModeProvider)->state(), ThemeMode::dark);
    QTest::mouseClick(find<QAbstractButton>(screen, QStringLiteral("text-size-Large")), Qt::LeftButton);
    EXPECT_TRUE(find<QAbstractButton>(screen, QStringLiteral("text-size-Large"))->isChecked());
    EXPECT_DOUBLE_EQ(scale->state(), 1.15);
    EXPECT_EQ(stack_->depth(), 2) << "no Save needed";
}

// The app's text size as the root sets it: the app font, then the fonts kept as a factor of it.
class AppTextSize {
public:
    AppTextSize() : normal_(QApplication::font()) {}
    ~AppTextSize() { set(1.0); }
    void set(double factor) const {
        QFont font = normal_;
        font.setPixelSize(qRound(13 * factor));
        QApplication::setFont(font);
        reapplyScaledFonts();
        QCoreApplication::processEvents();
    }

private:
    QFont normal_;
};

// Each text's size on one tab, in the order its widgets were made.
QList<int> textSizesOf(QWidget* page) {
    QList<int> sizes;
    for (QWidget* widget : page->findChildren<QWidget*>())
        if (qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget))
            sizes << QFontInfo(widget->font()).pixelSize();
    return sizes;
}

// Switched to the largest text size while open, in a narrow window, no tab is wider than the window
// and no text is cut; every line has the size it has on a screen opened at that size, also after
// going back to a smaller size.
TEST_F(SettingsScreenTest, TextSizesReachEveryLineAndTheLargestFitsANarrowWindow) {
    waitForLoadedRecord();
    const AppTextSize size;
    stack_->resize(480, 800);
    SettingsScreen* screen = open();
    auto* tabs = find<QTabWidget>(screen, QStringLiteral("settings_tabs"));
    const auto expectSizesOfAFreshScreen = [&] {
        auto* fresh = new SettingsScreen(scope_, {});
        fresh->resize(480, 800);
        fresh->show();
        QCoreApplication::processEvents();
        auto* freshTabs = find<QTabWidget>(fresh, QStringLiteral("settings_tabs"));
        for (int i = 0; i < tabs->count(); ++i)
            EXPECT_EQ(textSizesOf(tabs->widget(i)), textSizesOf(freshTabs->widget(i)))
                << tabs->tabText(i).toStdString();
        delete fresh;
    };

    size.set(1.3);
    expectSizesOfAFreshScreen();
    for (int i = 0; i < tabs->count(); ++i) {
        SCOPED_TRACE(tabs->tabText(i).toStdString());
        tabs->setCurrentIndex(i);
        QCoreApplication::processEvents();
        if (tabs->tabText(i) == QStringLiteral("Security")) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return find<QWidget>(screen, QStringLiteral("security-lock-now"))->isVisible(); }));
        }
        QWidget* page = tabs->widget(i);
        for (QLabel* label : page->findChildren<QLabel*>())
            if (label->isVisible() && label->wordWrap()) {
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
                EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry())) << label->text().toStdString();
            }
        auto* scroll = qobject_cast<QScrollArea*>(page);
        if (!scroll) scroll = page->findChild<QScrollArea*>();
        if (!scroll) {
            EXPECT_LE(page->minimumSizeHint().width(), page->width());
            continue;
        }
        EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width());
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    }

    size.set(1.0);
    expectSizesOfAFreshScreen();
}

TEST_F(SettingsScreenTest, DataTabShowsTheDefaultAndResetThenSaveRemovesTheOverride) {
    // A chosen folder exists: one that does not is never made again, and the start stops at it.
    ASSERT_TRUE(QDir().mkpath(dir_.filePath(QStringLiteral("elsewhere"))));
    preferences_[QStringLiteral("data_dir")] = dir_.filePath(QStringLiteral("elsewhere"));
    scope_.read(verifyAfterSaveProvider)->enabled = false;
    waitForLoadedRecord();
    auto dataDir = scope_.read(dataDirProvider);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dataDir->state().isEmpty(); }));
    SettingsScreen* screen = open({SettingsTab::data, false});
    auto* field = find<QLineEdit>(screen, QStringLiteral("data-directory-field"));
    EXPECT_EQ(field->text(), dir_.filePath(QStringLiteral("elsewhere")));
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("data-directory-reset")), Qt::LeftButton);
    auto* hint = find<QLabel>(screen, QStringLiteral("data-directory-default"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return hint->isVisible() && hint->text().startsWith(QStringLiteral("Default: /")); }))
        << hint->text().toStdString();
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("settings-save-button")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    EXPECT_FALSE(preferences_.contains(QStringLiteral("data_dir")));
    EXPECT_TRUE(dataDir->state().isEmpty());
}

// A relative folder would follow wherever the program was started from next time.
TEST_F(SettingsScreenTest, ARelativeDataDirectoryIsRefusedWithoutMovingAnything) {
    scope_.read(verifyAfterSaveProvider)->enabled = false;
    waitForLoadedRecord();
    SettingsScreen* screen = open({SettingsTab::data, false});
    find<QLineEdit>(screen, QStringLiteral("data-directory-field"))->setText(QStringLiteral("maps/here"));
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("settings-save-button")), Qt::LeftButton);
    const auto notice = [&] {
        auto* shown = stack_->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
        return shown ? shown->text() : QString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notice().isEmpty(); }));
    EXPECT_EQ(notice(), QStringLiteral("Enter the data directory as a full path, starting with / or ~/"));
    EXPECT_EQ(stack_->depth(), 2) << "the settings stay open";
    EXPECT_TRUE(screen->findChildren<DatabaseMoveDialog*>().isEmpty());
    EXPECT_FALSE(preferences_.contains(QStringLiteral("data_dir")));
}

TEST_F(SettingsScreenTest, ConnectionTestPassesAgainstALocalServerAndCopiesItsReport) {
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    const std::string model = screen->aiTab()->form().selectedModel.toStdString();
    test::LocalHttpServer http;
    serveModel(http, model);
    type(find<QLineEdit>(screen, QStringLiteral("base-url-field")), http.baseUrl() + QStringLiteral("/v1"));
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("test-connection-button")), Qt::LeftButton);
    auto* headline = find<QLabel>(screen, QStringLiteral("diagnostics-headline"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return headline->text() == QStringLiteral("Connection OK"); }, 10000))
        << headline->text().toStdString();
    EXPECT_TRUE(find<QLabel>(screen, QStringLiteral("diagnostics-sample-reply"))->isVisible());
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("diagnostics-copy-button")), Qt::LeftButton);
    const QStringList report = QApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_GE(report.size(), 8);
    EXPECT_EQ(report[0], QStringLiteral("LLM connection test"));
    EXPECT_EQ(report[1], QStringLiteral("Base URL: ") + http.baseUrl() + QStringLiteral("/v1"));
    EXPECT_EQ(report[4], QStringLiteral("- Endpoint reachable: passed \u2014 ") +
                             screen->aiTab()->connectionTest().state().stages[0].detail.value_or(QString()));
    EXPECT_EQ(report[5], QStringLiteral("- Authentication accepted: passed \u2014 no key required"));

    // Editing the address puts the test back to idle.
    QTest::keyClick(find<QLineEdit>(screen, QStringLiteral("base-url-field")), Qt::Key_Backspace);
    EXPECT_EQ(screen->aiTab()->connectionTest().state().phase, LlmDiagnosticPhase::idle);
    EXPECT_FALSE(find<QWidget>(screen, QStringLiteral("diagnostics-card"))->isVisible());
}

TEST_F(SettingsScreenTest, RejectedKeyFailsAuthenticationAndLeavesTheRestNotChecked) {
    waitForLoadedRecord();
    test::LocalHttpServer http;
    http.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_content(R"({"error":{"message":"invalid api key"}})", "application/json");
    });
    http.start();
    SettingsScreen* screen = open();
    type(find<QLineEdit>(screen, QStringLiteral("base-url-field")), http.baseUrl() + QStringLiteral("/v1"));
    QTest::mouseClick(find<QPushButton>(screen, QStringLiteral("test-connection-button")), Qt::LeftButton);
    auto* headline = find<QLabel>(screen, QStringLiteral("diagnostics-headline"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return headline->text() == QStringLiteral("Connection failed"); }, 10000))
        << headline->text().toStdString();
    EXPECT_EQ(screen->aiTab()->connectionTest().state().failedStage, LlmDiagnosticStage::auth);
    for (const char* stage : {"model", "completion"})
        EXPECT_EQ(find<PhaseRow>(screen, QStringLiteral("diagnostic-stage-") + QLatin1String(stage))->status(),
                  PhaseRowStatus::skipped)
            << stage;
    EXPECT_EQ(find<PhaseRow>(screen, QStringLiteral("diagnostic-stage-auth"))->status(), PhaseRowStatus::failed);
    EXPECT_EQ(find<PhaseRow>(screen, QStringLiteral("diagnostic-stage-completion"))->shownDetail(),
              QStringLiteral("Not checked"));
    EXPECT_TRUE(find<QWidget>(screen, QStringLiteral("diagnostics-error"))->isVisible());
    EXPECT_EQ(find<QLabel>(screen, QStringLiteral("ai-failure-message"))->text(),
              screen->aiTab()->connectionTest().state().errorMessage.value_or(QString()));
    EXPECT_EQ(http.requests().size(), 1u);
}

QCoro::Task<QString> replyText(QCoro::AsyncGenerator<StreamPiece> stream) {
    QString text;
    for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) text += (*it).text;
    co_return text;
}

// A streamed Anthropic reply reports usage at its start and at its end; it counts once. The
// totals outlive a change of provider.
TEST_F(SettingsScreenTest, UsageLineCountsEachReplyOfTheActiveClientAndKeepsItAcrossProviders) {
    test::LocalHttpServer server;
    server.server().Post("/v1/messages", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "event: message_start\n"
            "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1200,\"output_tokens\":1}}}\n\n"
            "data: "
            "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
            "data: "
            "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":300}}"
            "\n\n"
            "data: {\"type\":\"message_stop\"}\n\n",
            "text/event-stream");
    });
    server.start();
    waitForLoadedRecord();
    auto ai = scope_.read(aiSettingsProvider);
    AiSettings record = ai->state();
    record.providerId = QStringLiteral("anthropic");
    record.baseUrl = server.baseUrl() + QStringLiteral("/v1");
    record.apiKey = QStringLiteral("sk-ant-usage");
    record.model = QStringLiteral("claude-test");
    record.cloudConsent = {QStringLiteral("anthropic")};
    test::runTask(ai->save(record));

    SettingsScreen* screen = open();
    auto* usage = find<QLabel>(screen, QStringLiteral("cloud-usage-total"));
    EXPECT_EQ(usage->text(), QStringLiteral("No requests sent to this provider yet this session."));

    const auto ask = [&] {
        const WireMessages messages{wire(ChatMessage::user(QStringLiteral("Hello")))};
        auto client = scope_.read(llmClientProvider);
        return test::runTask(replyText(client->stream(CancelToken(), AiFeature::chat, messages, ai->state())));
    };
    EXPECT_EQ(ask(), QStringLiteral("Hi"));
    EXPECT_EQ(usage->text(),
              QStringLiteral("This session: 1200 tokens in, 300 out, over 1 reply. The provider bills these."));
    ask();
    EXPECT_EQ(usage->text(),
              QStringLiteral("This session: 2400 tokens in, 600 out, over 2 replies. The provider bills these."));

    chooseProvider(screen, QStringLiteral("openai"));
    EXPECT_TRUE(usage->isVisible());
    EXPECT_EQ(usage->text(),
              QStringLiteral("This session: 2400 tokens in, 600 out, over 2 replies. The provider bills these."));
}

}  // namespace
}  // namespace tarnwell
