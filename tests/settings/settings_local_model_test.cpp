// The AI tab's local models: what the runtime has, the set-up and downloads that Save and the
// connection test's fix run, against scripted runtimes.

#include "app/llm/connection_test.h"
#include "app/runtimes/download_queue.h"
#include "app/runtimes/local_runtime_hooks.h"
#include "app/runtimes/runtime_state.h"
#include "tests/settings/settings_screen_fixture.h"
#include "tests/support/local_http_server.h"
#include "tests/support/run_task.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

namespace tarnwell::test {
namespace {

const QString kQwen = QStringLiteral("qwen2.5:7b");
const QString kMistral = QStringLiteral("mistral:7b");

class SettingsLocalModelTest : public SettingsScreenTest {
protected:
    void SetUp() override {
        SettingsScreenTest::SetUp();
        scope_.read(verifyAfterSaveProvider)->enabled = false;
    }
    // Ollama with Mistral in use, and Qwen newly chosen on the screen once the runtime has told
    // which models it has: the choice that Save sets up.
    SettingsScreen* openOnOllama() {
        SettingsScreen* screen = openFromMistral();
        EXPECT_TRUE(QTest::qWaitFor([&] { return screen->aiTab()->form().downloadedByModel.contains(kQwen); }));
        chooseModel(screen, kQwen);
        return screen;
    }
    // The same choice made before the runtime has told anything, for a list that cannot be read.
    SettingsScreen* openChoosingQwenAtOnce() {
        SettingsScreen* screen = openFromMistral();
        chooseModel(screen, kQwen);
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
        return screen;
    }
    SettingsScreen* openFromMistral() {
        waitForLoadedRecord();
        AiSettings record = stored();
        record.model = kMistral;
        test::runTask(scope_.read(aiSettingsProvider)->save(record));
        return open();
    }
    static void chooseModel(SettingsScreen* screen, const QString& id) {
        auto* models = find<QComboBox>(screen, QStringLiteral("model-dropdown"));
        const int index = models->findData(id);
        ASSERT_GE(index, 0);
        models->setCurrentIndex(index);
        Q_EMIT models->activated(index);
    }
    // Nothing answers and the installer gives up: every set-up fails.
    void failEverySetUp() {
        runtime_->everyModel = false;
        runtime_->reachable = {false};
        installer_->accepts = false;
        installer_->failure = QStringLiteral("the installer gave up");
    }
    static void closeTheFailedSetUp() {
        QDialog* setup = waitForDialog(QStringLiteral("runtime-setup-dialog"));
        ASSERT_NE(setup, nullptr);
        QPushButton* cancel = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (cancel = setup->findChild<QPushButton*>(QStringLiteral("provision-failed-cancel"))); }));
        cancel->click();
    }
    QString noticeText() const {
        auto* notice = stack_->findChild<QLabel*>(QStringLiteral("snack_bar_message"));
        return notice && notice->isVisible() ? notice->text() : QString();
    }
    void save(SettingsScreen* screen) { find<QPushButton>(screen, QStringLiteral("settings-save-button"))->click(); }
    AiSettings stored() { return scope_.read(aiSettingsProvider)->state(); }
};

// A runtime that answers at the address is installed and running, whatever the installer finds on
// this computer's PATH (it may be another user's, a container's or another machine's): Save only
// queues the missing model there, and stores the settings while it downloads.
TEST_F(SettingsLocalModelTest, SaveWithAMissingModelOfAnAnsweringRuntimeQueuesItAndStoresWhileItDownloads) {
    runtime_->everyModel = false;
    runtime_->pullHangs = true;
    installer_->accepts = false;
    installer_->failure = QStringLiteral("Could not download the Ollama installer (exit 6): no network");
    SettingsScreen* screen = openOnOllama();
    EXPECT_EQ(screen->aiTab()->form().selectedModel, kQwen);
    EXPECT_TRUE(find<QToolButton>(screen, QStringLiteral("downloads-open-button"))->isVisible());
    EXPECT_EQ(find<QLabel>(screen, QStringLiteral("model-save-hint"))->text(), QStringLiteral("will download 4.7 GB on Save"))
        << "what Save will fetch is said before";

    save(screen);
    QDialog* downloads = waitForDialog(QStringLiteral("downloads-dialog"));
    ASSERT_NE(downloads, nullptr) << "the missing model is queued and its downloads shown";
    EXPECT_EQ(runtime_->pulled, QStringList{kQwen});
    EXPECT_EQ(scope_.read(runtimeProvisionerFamily(QStringLiteral("ollama")))->state().phase, ProvisionPhase::idle)
        << "no set-up ran";
    EXPECT_EQ(installer_->installs, 0);
    EXPECT_EQ(installer_->starts, 0);
    auto queue = scope_.read(downloadQueueProvider);
    EXPECT_TRUE(queue->state().entry({kQwen, QStringLiteral("ollama")})->isActive());
    EXPECT_TRUE(screen->saving());
    auto* badge = find<QLabel>(screen, QStringLiteral("downloads-active-badge"));
    EXPECT_EQ(badge->text(), QStringLiteral("1"));

    downloads->findChild<QToolButton*>(QStringLiteral("downloads-close-button"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; })) << "closing mid-download lets Save go on";
    EXPECT_EQ(stored().model, kQwen);
    EXPECT_TRUE(queue->state().entry({kQwen, QStringLiteral("ollama")})->running) << "the download runs on";
}

// Something answers at the address (a 404 for the model list, say), but what it has cannot be read:
// the model is not marked as missing, no download is announced, and Save fetches nothing.
TEST_F(SettingsLocalModelTest, AModelListThatCannotBeReadIsNoReasonToDownload) {
    runtime_->everyModel = false;
    runtime_->listUnreadable = true;
    runtime_->pullHangs = true;
    installer_->installed = true;
    SettingsScreen* screen = openChoosingQwenAtOnce();
    const AiSettings before = stored();
    EXPECT_FALSE(screen->aiTab()->form().downloadedByModel.contains(kQwen)) << "unknown is not \"not downloaded\"";
    EXPECT_EQ(runtime_->installedCalls, 2) << "one look at the unreadable list on opening, one for the chosen model";
    const auto* hint = screen->findChild<QLabel*>(QStringLiteral("model-save-hint"));
    EXPECT_TRUE(!hint || !hint->isVisible());
    EXPECT_FALSE(screen->aiTab()->announcesDownloadOnSave());

    save(screen);
    QDialog* setup = waitForDialog(QStringLiteral("runtime-setup-dialog"));
    ASSERT_NE(setup, nullptr) << "the set-up dialog says why nothing is fetched";
    const auto provisioner = scope_.read(runtimeProvisionerFamily(QStringLiteral("ollama")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return provisioner->state().phase == ProvisionPhase::failed; }));
    EXPECT_TRUE(provisioner->state().error->contains(QStringLiteral("its model list could not be read")));
    EXPECT_TRUE(runtime_->pulled.isEmpty());
    EXPECT_EQ(scope_.read(downloadQueueProvider)->state().entry({kQwen, QStringLiteral("ollama")}), nullptr);
    EXPECT_EQ(stored().model, before.model);
}

// The runtime tells that the model is missing only once Save asks: the download is announced
// first, and only the next Save starts it. The rest is stored meanwhile, and the one notice says so.
TEST_F(SettingsLocalModelTest, ADownloadNotAnnouncedBeforeSaveIsAnnouncedInsteadOfStarted) {
    runtime_->everyModel = false;
    runtime_->listUnreadable = true;
    runtime_->pullHangs = true;
    installer_->installed = true;
    SettingsScreen* screen = openChoosingQwenAtOnce();
    ASSERT_FALSE(screen->aiTab()->announcesDownloadOnSave());

    runtime_->listUnreadable = false;
    save(screen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->saving(); }));
    EXPECT_TRUE(runtime_->pulled.isEmpty()) << "nothing is fetched that was not announced";
    EXPECT_EQ(find<QLabel>(screen, QStringLiteral("model-save-hint"))->text(), QStringLiteral("will download 4.7 GB on Save"));
    EXPECT_EQ(stack_->depth(), 2) << "the screen stays with the model to download";
    EXPECT_EQ(stored().model, kMistral) << "the model in use stays";
    QStringList notices;
    for (auto* notice : stack_->findChildren<QLabel*>(QStringLiteral("snack_bar_message")))
        if (notice->isVisible()) notices << notice->text();
    ASSERT_EQ(notices.size(), 1) << notices.join(u'|').toStdString();
    EXPECT_EQ(notices.first(),
              QStringLiteral("Settings saved. The AI stays on Ollama with Mistral (7B) until Ollama with "
                             "Qwen 2.5 (7B) is set up. Qwen 2.5 (7B) is not downloaded yet: press "
                             "Save again to download it."));
    EXPECT_EQ(screen->aiTab()->form().selectedModel, kQwen) << "the choice stays for the next Save";

    save(screen);
    QDialog* downloads = waitForDialog(QStringLiteral("downloads-dialog"));
    ASSERT_NE(downloads, nullptr);
    EXPECT_EQ(runtime_->pulled, QStringList{kQwen});
}

// The connection test saw the runtime answer with the model, though the runtime's own quick probe
// misses it (a slow tunnel to another machine, say) and nothing is installed on this computer: Save
// neither installs nor starts anything, it only queues the model the runtime does not list.
TEST_F(SettingsLocalModelTest, AfterAPassedConnectionTestSaveOnlyDownloadsTheMissingModel) {
    runtime_->everyModel = false;
    runtime_->pullHangs = true;
    runtime_->reachable = {false};
    installer_->failure = QStringLiteral("Could not download the Ollama installer (exit 6): no network");
    SettingsScreen* screen = openOnOllama();
    const std::string model = screen->aiTab()->form().selectedModel.toStdString();
    LocalHttpServer http;
    serveModel(http, model);
    type(find<QLineEdit>(screen, QStringLiteral("base-url-field")), http.baseUrl() + QStringLiteral("/v1"));
    find<QPushButton>(screen, QStringLiteral("test-connection-button"))->click();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return screen->aiTab()->connectionTest().state().phase == LlmDiagnosticPhase::passed; }, 10000));

    save(screen);
    QDialog* downloads = waitForDialog(QStringLiteral("downloads-dialog"));
    ASSERT_NE(downloads, nullptr);
    EXPECT_EQ(installer_->installs, 0);
    EXPECT_EQ(installer_->starts, 0);
    EXPECT_EQ(scope_.read(runtimeProvisionerFamily(QStringLiteral("ollama")))->state().phase, ProvisionPhase::idle);
    EXPECT_EQ(runtime_->pulled, QStringList{kQwen});
    downloads->findChild<QToolButton*>(QStringLiteral("downloads-close-button"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    EXPECT_EQ(stored().baseUrl, http.baseUrl() + QStringLiteral("/v1"));
}

// Nothing answers at another machine's address: the set-up says so, and installs or starts nothing.
TEST_F(SettingsLocalModelTest, ASilentRemoteRuntimeIsNeitherInstalledNorStarted) {
    runtime_->everyModel = false;
    runtime_->reachable = {false};
    installer_->accepts = false;
    SettingsScreen* screen = openOnOllama();
    type(find<QLineEdit>(screen, QStringLiteral("base-url-field")), QStringLiteral("http://192.168.1.20:11434"));
    save(screen);
    QDialog* setup = waitForDialog(QStringLiteral("runtime-setup-dialog"));
    ASSERT_NE(setup, nullptr);
    const auto provisioner = scope_.read(runtimeProvisionerFamily(QStringLiteral("ollama")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return provisioner->state().phase == ProvisionPhase::failed; }));
    EXPECT_EQ(provisioner->state().error, QStringLiteral("Could not reach remote Ollama at http://192.168.1.20:11434"));
    EXPECT_EQ(installer_->installs, 0);
    EXPECT_EQ(installer_->starts, 0);
}

TEST_F(SettingsLocalModelTest, ARetryOfAFailedSetUpThatSucceedsStoresTheNewModel) {
    runtime_->everyModel = false;
    runtime_->reachable = {false, true};  // nothing answers until the retry has installed it
    installer_->accepts = false;  // not installed, so the installer runs
    installer_->failure = QStringLiteral("the installer gave up");
    SettingsScreen* screen = openOnOllama();
    save(screen);
    QDialog* setup = waitForDialog(QStringLiteral("runtime-setup-dialog"));
    ASSERT_NE(setup, nullptr);
    QPushButton* retry = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (retry = setup->findChild<QPushButton*>(QStringLiteral("provision-retry-button"))); }));

    // The second run installs and finds the model: Save takes its outcome, not the first one's.
    installer_->failure.reset();
    runtime_->models << kQwen;
    retry->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    EXPECT_EQ(installer_->installs, 2);
    EXPECT_EQ(stored().model, kQwen);
}

// The set-up of a newly chosen model, or of the model of a newly chosen provider, fails and is
// closed: the provider and model in use stay, the notice names both and what was not set up, what
// else was edited is stored, and the screen shows what is in force again.
TEST_F(SettingsLocalModelTest, AFailedSetUpKeepsTheChoiceInUseStoresTheRestAndShowsWhatIsInForce) {
    const struct {
        const char* name;
        const char* provider;
        QString notice;
    } cases[] = {
        {"another model", "ollama",
         QStringLiteral(
             "Settings saved. The AI stays on Ollama with Mistral (7B): Ollama with Qwen 2.5 (7B) was not set "
             "up.")},
        {"another provider", "lmstudio",
         QStringLiteral(
             "Settings saved. The AI stays on Ollama with Mistral (7B): LM Studio with Qwen 2.5 (7B) was not "
             "set up.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failEverySetUp();
        SettingsScreen* screen = openOnOllama();
        if (QLatin1String(c.provider) != QLatin1String("ollama"))
            chooseProvider(screen, QString::fromLatin1(c.provider));
        const AiSettings before = stored();
        find<QCheckBox>(screen, QStringLiteral("use-map-context"))->click();
        save(screen);
        closeTheFailedSetUp();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->saving(); }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !noticeText().isEmpty(); }));
        EXPECT_EQ(noticeText(), c.notice);
        AiSettings expected = before;
        expected.useMapContext = !before.useMapContext;
        EXPECT_EQ(stored(), expected);
        EXPECT_EQ(stack_->depth(), 2);
        EXPECT_EQ(screen->aiTab()->form().providerId, QStringLiteral("ollama")) << "the screen shows what is in force";
        EXPECT_EQ(screen->aiTab()->form().selectedModel, kMistral);
        const auto combos = screen->findChildren<QComboBox*>(QRegularExpression(QStringLiteral("^provider-dropdown-")));
        ASSERT_EQ(combos.size(), 1);
        EXPECT_EQ(combos.first()->currentData().toString(), QStringLiteral("ollama"));
        EXPECT_EQ(find<QComboBox>(screen, QStringLiteral("model-dropdown"))->currentData().toString(), kMistral);
        EXPECT_TRUE(find<QPushButton>(screen, QStringLiteral("settings-save-button"))->isVisible());
        EXPECT_TRUE(runtime_->pulled.isEmpty());
        stack_->pop(screen);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    }
}

// The model in use leaves memory only once the newly chosen one is set up: a failed set-up keeps it
// loaded, a set-up that ends ready lets it go after that.
TEST_F(SettingsLocalModelTest, TheModelInUseIsUnloadedOnlyOnceTheNewOneIsSetUp) {
    const auto provisioner = scope_.read(runtimeProvisionerFamily(QStringLiteral("ollama")));
    struct Freed {
        QString model;
        ProvisionPhase phase;
    };
    QList<Freed> freed;
    // Installed after the choice on the screen, so that only Save can ask for an unload.
    const auto watchUnloads = [&] {
        scope_.read(localRuntimeHooksSlot)->hooks = std::make_shared<RuntimeUnloadHooks>(
            scope_.read(loadedModelProvider), [&](QString, QString model, QString) -> QCoro::Task<bool> {
                freed << Freed{model, provisioner->state().phase};
                co_return true;
            });
    };

    {
        SCOPED_TRACE("a failed set-up");
        failEverySetUp();
        SettingsScreen* screen = openOnOllama();
        watchUnloads();
        save(screen);
        closeTheFailedSetUp();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->saving(); }));
        EXPECT_EQ(stored().model, kMistral);
        EXPECT_TRUE(freed.isEmpty()) << "the model in use stays loaded";
        stack_->pop(screen);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    }
    {
        SCOPED_TRACE("a set-up that ends ready");
        scope_.read(localRuntimeHooksSlot)->hooks.reset();
        runtime_->reachable = {false, true};  // nothing answers until the set-up has installed it
        runtime_->reachableCalls = 0;
        installer_->accepts = false;
        installer_->failure.reset();
        SettingsScreen* screen = openOnOllama();
        runtime_->models = {kQwen};  // what the set-up will find
        watchUnloads();
        save(screen);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
        EXPECT_EQ(stored().model, kQwen);
        ASSERT_FALSE(freed.isEmpty());
        EXPECT_EQ(freed.first().model, kMistral);
        EXPECT_EQ(freed.first().phase, ProvisionPhase::ready) << "freed only after the set-up";
    }
}

// The model in use is not downloaded and nothing can install the runtime: a Save that changes only
// the data directory sets up nothing and goes straight to the move.
TEST_F(SettingsLocalModelTest, ANewDataDirectoryAloneSetsUpNothingAndMoves) {
    runtime_->everyModel = false;
    runtime_->reachable = {false};
    installer_->accepts = false;
    installer_->failure = QStringLiteral("Could not download the Ollama installer (exit 6): no network");
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->aiTab()->form().downloadedByModel.contains(kQwen); }));
    EXPECT_FALSE(screen->aiTab()->form().downloadedByModel.value(kQwen));
    EXPECT_TRUE(find<QToolButton>(screen, QStringLiteral("downloads-open-button"))->isVisible())
        << "the model in use is downloaded from there";
    const auto* hint = screen->findChild<QLabel*>(QStringLiteral("model-save-hint"));
    EXPECT_TRUE(!hint || !hint->isVisible()) << "Save promises no download";
    type(find<QLineEdit>(screen, QStringLiteral("data-directory-field")), pathIn(QStringLiteral("moved")));
    save(screen);
    ASSERT_NE(waitForDialog(QStringLiteral("database-move-dialog")), nullptr);
    EXPECT_EQ(scope_.read(runtimeProvisionerFamily(QStringLiteral("ollama")))->state().phase, ProvisionPhase::idle);
    EXPECT_EQ(installer_->installs, 0);
    EXPECT_TRUE(stored().loaded);
}

// A newly chosen model whose set-up fails keeps the model in use and still lets the move run.
TEST_F(SettingsLocalModelTest, AFailedSetUpStillMovesTheDataDirectory) {
    failEverySetUp();
    SettingsScreen* screen = openOnOllama();
    const QString target = pathIn(QStringLiteral("moved"));
    type(find<QLineEdit>(screen, QStringLiteral("data-directory-field")), target);
    save(screen);
    closeTheFailedSetUp();
    QDialog* move = waitForDialog(QStringLiteral("database-move-dialog"));
    ASSERT_NE(move, nullptr);
    QTest::mouseClick(find<QPushButton>(move, QStringLiteral("database-move-migrate")), Qt::LeftButton);
    QPushButton* close = find<QPushButton>(move, QStringLiteral("database-move-close"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return close->isVisible(); }, 20000));
    close->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    EXPECT_EQ(noticeText(),
              QStringLiteral("Database migrated successfully. The AI stays on Ollama with Mistral (7B): Ollama with "
                             "Qwen 2.5 (7B) was not set up."));
    EXPECT_EQ(preferences_.value(QStringLiteral("data_dir")).toString(), target);
    EXPECT_EQ(stored().model, kMistral);
}

TEST_F(SettingsLocalModelTest, RemoteLmStudioHintsAtThatMachineAndSavesWithoutPreparing) {
    runtime_->everyModel = false;
    waitForLoadedRecord();
    SettingsScreen* screen = open();
    chooseProvider(screen, QStringLiteral("lmstudio"));
    type(find<QLineEdit>(screen, QStringLiteral("base-url-field")), QStringLiteral("http://192.168.1.20:1234/v1"));
    const QString model = screen->aiTab()->form().selectedModel;
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->aiTab()->form().downloadedByModel.contains(model); }));
    screen->aiTab()->refreshModelList();
    auto* hint = find<QLabel>(screen, QStringLiteral("remote-download-hint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), QStringLiteral("download it in LM Studio on that machine"));
    EXPECT_FALSE(find<QToolButton>(screen, QStringLiteral("downloads-open-button"))->isVisible());
    save(screen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stack_->depth() == 1; }));
    EXPECT_EQ(stored().providerId, QStringLiteral("lmstudio"));
    EXPECT_EQ(installer_->installs, 0);
    EXPECT_TRUE(runtime_->pulled.isEmpty());
}

TEST_F(SettingsLocalModelTest, TheTestsFixButtonInstallsTheMissingRuntimeAndTestsAgain) {
    scope_.read(runtimeFaultSlot)->isInstalled = [](QString) -> QCoro::Task<bool> { co_return false; };
    runtime_->reachable = {false, true};  // answers once installed
    installer_->accepts = false;
    LocalHttpServer gone;
    gone.start();
    const QString url = gone.baseUrl() + QStringLiteral("/v1");
    gone.stop();
    SettingsScreen* screen = openOnOllama();
    type(find<QLineEdit>(screen, QStringLiteral("base-url-field")), url);
    int runs = 0;
    LlmDiagnosticPhase last = LlmDiagnosticPhase::idle;
    QObject::connect(&screen->aiTab()->connectionTest(), &NotifierBase::changed, screen, [&runs, &last, screen] {
        const LlmDiagnosticPhase phase = screen->aiTab()->connectionTest().state().phase;
        if (phase == LlmDiagnosticPhase::running && last != LlmDiagnosticPhase::running) ++runs;
        last = phase;
    });
    find<QPushButton>(screen, QStringLiteral("test-connection-button"))->click();
    QPushButton* fix = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        fix = screen->findChild<QPushButton*>(QStringLiteral("diagnostics-fix-runtime-button"));
        return fix && fix->isVisible();
    }, 10000));
    EXPECT_EQ(fix->text(), QStringLiteral("Install Ollama"));
    EXPECT_EQ(runs, 1);
    fix->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return installer_->installs == 1; }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs == 2; })) << "a set-up that ends ready starts the test again";
}

}  // namespace
}  // namespace tarnwell::test
