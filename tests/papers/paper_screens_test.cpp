// The article-data section, its Topics panel, the Find papers panel and the paper research runner
// over a real scope: the data directory and settings of a temporary folder, the data set served by a
// local server.
#include "app/core/providers.h"
#include "app/llm/article_data_settings.h"
#include "app/papers/article_data_section.h"
#include "app/papers/article_data_texts.h"
#include "app/papers/paper_providers.h"
#include "app/papers/paper_search_panel.h"
#include "app/storage/master_key.h"
#include "app/settings/settings_store.h"
#include "app/ui/snack_bar_widget.h"
#include "app/core/text_helpers.h"
#include "bridge/channel_names.h"
#include "tests/papers/paper_set_server.h"
#include "tests/support/fake_channels.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_model_server.h"

#include <QComboBox>
#include <QDirIterator>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace tarnwell::test {
namespace {

using bridge::MethodResult;

// Fixture that runs the real widgets and providers against a local server. The platform channels
// answer from the fixture itself, so the app's data directory is the temporary folder and the
// download base is the server's address. A test calls start() first, because the scope does not
// exist before it, and then opens the section or the panel.
class PaperScreensTest : public ::testing::Test {
protected:
    // The handlers capture this and look at server_ only when they are called, so they can be
    // registered before the server exists. It only has to be there by the first preference read.
    void SetUp() override {
        // Every method on the directories channel gets the same answer, so whichever directory is
        // asked for, it is the temporary folder.
        channels_.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                              [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                  reply(MethodResult::success(dir_.path()));
                                              });
        // Only a get of the download base carries a value. Any other call succeeds with nothing in
        // it, as for a preference that was never stored.
        channels_.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kPreferences),
                                              [this](const QString& method, const QVariant& key,
                                                     bridge::ResultCallback reply) {
                                                  if (method == QLatin1String("get") &&
                                                      key.toString() == QLatin1String(kArticleDataBasePreferenceKey))
                                                      reply(MethodResult::success(noHost_ ? QString() : server_->baseUrl()));
                                                  else
                                                      reply(MethodResult::success());
                                              });
        // The key is session-wide state outside the fixture, so TearDown has to clear it or it
        // would still be set for the next test.
        setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(32, 'k')));
        server_ = std::make_unique<PaperSetServer>();
        window_ = std::make_unique<QWidget>();
        window_->resize(1000, 800);
    }
    // Widgets go before the scope, since the section and the panel were built on a reference to it
    // and must not outlive it. The server and the temporary folder are members and last until the
    // fixture itself is destroyed.
    void TearDown() override {
        window_.reset();
        scope_.reset();
        clearSessionMasterKey();
    }

    // Stores the settings the test starts from, then makes the scope that reads them.
    void start(std::function<void(SettingsMap&)> change = {}) {
        // The settings are on disk before any provider exists, so the first load already sees
        // them. The change runs after the default entry and can therefore override it as well as
        // add to it.
        runTask(updateSettings([&](SettingsMap& settings) {
            settings[kArticleDataEverUsedKey] = true;
            if (change) change(settings);
        }));
        // Waiting for the load means widgets opened afterwards start from the stored settings
        // instead of from whatever the state held before loading.
        scope_ = std::make_unique<ProviderScope>();
        auto settings = scope_->read(articleDataSettingsProvider);
        runTask(settings->load());
    }
    // Builds the section as a child of window_, which owns it. The opener records each URL in
    // opened_ and reports success, so no file manager starts. There is no layout, hence the
    // explicit size, and the window is shown because isVisible() on a child is false while its
    // window is hidden.
    ArticleDataSection* openSection() {
        auto* section = new ArticleDataSection(*scope_, UrlOpener{[](const QUrl&) { return true; }, [this](const QUrl& url) {
                                                   opened_ << url;
                                                   return true;
                                               }},
                                               window_.get());
        section->resize(900, 700);
        window_->show();
        section->show();
        return section;
    }
    // Opens the panel over the window, which is shown first so that the panel has a visible area
    // to be placed in. The search runs on the event loop, so a caller waits with messageOf() or
    // waitForHits().
    PaperSearchPanel* openPanel(QList<GroundingQuery> queries) {
        window_->show();
        return openPaperSearchPanel(*scope_, window_.get(), std::move(queries));
    }
    // Reading the provider creates the store if it was not there yet. A test that asserts that no
    // store was made has to ask isCreated() and must not call this first.
    std::shared_ptr<CorpusStore> store() { return runTask(scope_->read(corpusStoreProvider)->wait()); }
    QString folder() const { return dir_.path() + QStringLiteral("/corpus"); }
    // What the cache folder holds, its own index aside.
    qint64 folderBytes() const {
        qint64 total = 0;
        // Hidden files are listed too, so anything the store leaves under a dot name counts
        // towards the total. That is also why its index has to be excluded by name below.
        for (QDirIterator it(folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
            it.next();
            if (it.fileName() != QLatin1String(".store-index")) total += it.fileInfo().size();
        }
        return total;
    }
    // A missing widget is recorded as a failure with its key and null is returned, since a fatal
    // assertion cannot be used in a function that returns a value.
    template <class W>
    static W* find(QWidget* in, const QString& key) {
        W* widget = in->findChild<W*>(key);
        EXPECT_NE(widget, nullptr) << key.toStdString();
        return widget;
    }
    // An absent label gives a marker text instead of a failure. Polling conditions can thus call
    // this before the label exists, and a failed comparison prints which key was missing.
    static QString text(QWidget* in, const QString& key) {
        auto* label = in->findChild<QLabel*>(key);
        return label ? label->text() : QStringLiteral("<no %1>").arg(key);
    }
    // The panel's message row, once the search has settled.
    static QString messageOf(PaperSearchPanel* panel) {
        (void)QTest::qWaitFor([&] { return panel->findChild<QLabel*>(QStringLiteral("paper-search-message-text")); });
        // The result of the wait is dropped on purpose: after a timeout the label is still absent,
        // and the marker text from text() makes the caller's comparison fail.
        return text(panel, QStringLiteral("paper-search-message-text"));
    }
    // The scroll area stands for a finished search with results. A search that ends in a message
    // never satisfies this, so the caller's assertion fails on timeout.
    static bool waitForHits(PaperSearchPanel* panel) {
        return QTest::qWaitFor([&] { return panel->findChild<QScrollArea*>(QStringLiteral("find_papers_list")); });
    }
    // Returns the first non-empty label of a visible snack bar, leaving out its Close button text,
    // or an empty string if no bar is showing. Bars that are hidden but not yet deleted are passed
    // over.
    QString notice() const {
        for (auto* bar : window_->findChildren<AppSnackBar*>())
            if (bar->isVisible())
                for (auto* label : bar->findChildren<QLabel*>())
                    if (!label->text().isEmpty() && label->text() != QLatin1String("Close")) return label->text();
        return {};
    }

    // Set it before start(), because the preferences handler reads it whenever the base is asked
    // for.
    bool noHost_ = false;  // no download base in the preferences
    QTemporaryDir dir_;
    ScopedChannels channels_;
    // Can be reset within a test to cut off downloads that are still open.
    std::unique_ptr<PaperSetServer> server_;
    std::unique_ptr<ProviderScope> scope_;
    std::unique_ptr<QWidget> window_;
    // URLs the section asked to open, in order.
    QList<QUrl> opened_;
};

// One section stays open throughout, so each change of its labels must come from the store's own
// news and not from the section being rebuilt. The state goes from empty through filled by a
// search to emptied by the delete button.
TEST_F(PaperScreensTest, TheSectionFollowsWhatASearchDownloadsAndADeleteRemoves) {
    start();
    ArticleDataSection* section = openSection();
    // The host name comes from the preferences channel, which answers asynchronously, so the
    // initial state is checked only after it has reached the text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(section, QStringLiteral("grove_explanation")).contains(u"127.0.0.1"); }));
    EXPECT_EQ(text(section, QStringLiteral("grove_downloaded")), QStringLiteral("Downloaded: nothing"));
    EXPECT_FALSE(find<QPushButton>(section, QStringLiteral("grove_delete_button"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(section, QStringLiteral("grove_open_folder_button"))->isEnabled());
    EXPECT_FALSE(find<QLabel>(section, QStringLiteral("grove_status"))->isVisible()) << "no descriptor read yet";
    EXPECT_EQ(text(section, QStringLiteral("grove_tool_hosts")),
              QStringLiteral("The AI tools: Downloads files from 127.0.0.1."));

    PaperSearchPanel* panel = openPanel({{QStringLiteral("graph neural"), 1.0}});
    ASSERT_TRUE(waitForHits(panel));
    // The expected figure is measured on disk once the hits are listed, independently of the
    // store's own accounting. The label may lag behind the files, so it is polled until it agrees.
    const QString expectedUsage = QStringLiteral("Downloaded: ") + formatStorageSize(folderBytes());
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(section, QStringLiteral("grove_downloaded")) == expectedUsage; }))
        << text(section, QStringLiteral("grove_downloaded")).toStdString();
    EXPECT_NE(expectedUsage, QStringLiteral("Downloaded: nothing"));
    EXPECT_TRUE(find<QPushButton>(section, QStringLiteral("grove_delete_button"))->isEnabled());
    // The time is taken from the store and not from the clock, so the test does not break when a
    // minute passes between the check and this line.
    const QString checked = formatHourMinute(store()->datasetInfo()->checkedAt);
    EXPECT_EQ(text(section, QStringLiteral("grove_status")),
              QStringLiteral("Article data 2024.06.01, checked ") + checked + u'.');
    EXPECT_TRUE(find<QLabel>(section, QStringLiteral("grove_status"))->isVisible());

    find<QPushButton>(section, QStringLiteral("grove_open_folder_button"))->click();
    // The click may be answered only after a trip through the event loop, so the recorded URL is
    // awaited before first() is called, which must not run on an empty list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened_.isEmpty(); }));
    EXPECT_EQ(opened_.first(), QUrl::fromLocalFile(folder()));

    find<QPushButton>(section, QStringLiteral("grove_delete_button"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(section, QStringLiteral("grove_downloaded")) == QStringLiteral("Downloaded: nothing"); }));
    EXPECT_EQ(notice(), QStringLiteral("Downloaded article data deleted."));
    // folderBytes() leaves out the store's index, so 0 means that no downloaded file remains even
    // if the index itself is still there. The descriptor is checked by name as well.
    EXPECT_EQ(folderBytes(), 0);
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/dataset.json")));
    EXPECT_FALSE(find<QPushButton>(section, QStringLiteral("grove_delete_button"))->isEnabled());
}

// The first search has to succeed so that a descriptor is stored. Only then is the host made to
// fail, which lets the second search fall back on that copy while the status line reports the
// failed check.
TEST_F(PaperScreensTest, AFailedCheckNamesItsTimeAndTheStoredCopy) {
    start();
    ArticleDataSection* section = openSection();
    PaperSearchPanel* panel = openPanel({{QStringLiteral("graph neural"), 1.0}});
    ASSERT_TRUE(waitForHits(panel));
    // Closing the first panel leaves the next one to run a search of its own, and that search is
    // what triggers the new check.
    panel->close();
    server_->failWith("dataset.json", PaperSetServer::Failure::reset);
    PaperSearchPanel* again = openPanel({{QStringLiteral("graph neural"), 1.0}});
    ASSERT_TRUE(waitForHits(again)) << "the stored descriptor still serves";
    // Read after the second search, so this is the time of the failed check, which the status line
    // is expected to name.
    const QString checked = formatHourMinute(store()->datasetInfo()->checkedAt);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return text(section, QStringLiteral("grove_status")) ==
               QStringLiteral("Could not reach 127.0.0.1 at ") + checked + QStringLiteral("; using 2024.06.01.");
    })) << text(section, QStringLiteral("grove_status")).toStdString();
}

// A data set whose descriptor reads well but whose search index is damaged fails every search: the
// status line says the data could not be read rather than that it was checked.
TEST_F(PaperScreensTest, ADataSetThatCannotBeReadShowsAsFailedInTheStatusLine) {
    start();
    ArticleDataSection* section = openSection();
    QFile descriptor(paperSetFolder() + QStringLiteral("/topic-map/dataset.json"));
    ASSERT_TRUE(descriptor.open(QIODevice::ReadOnly));
    const OrderedJson parsed = parseJson(descriptor.readAll().toStdString());
    // The file's path is read from the descriptor, so the damaged body is served exactly where the
    // app looks. The body is still well-formed JSON, so parsing alone would not reject it; the
    // store is expected to report an integrity failure.
    server_->replace(parsed["extensions"]["search"]["index"].get<std::string>(), R"({"version":"damaged"})");

    PaperSearchPanel* panel = openPanel({{QStringLiteral("graph neural"), 1.0}});
    EXPECT_EQ(messageOf(panel), QStringLiteral("The article data could not be read."));
    // Stops here if there is no info at all, since the next lines dereference it.
    ASSERT_TRUE(store()->datasetInfo());
    EXPECT_EQ(store()->datasetInfo()->failure, CorpusFailure::integrity);
    // Settings shows the section afresh.
    section->hide();
    section->show();
    const QString checked = formatHourMinute(store()->datasetInfo()->checkedAt);
    EXPECT_EQ(text(section, QStringLiteral("grove_status")),
              QStringLiteral("The article data could not be read at ") + checked + QStringLiteral("; using 2024.06.01."));
}

// 300 * 1048576 is 314572800 bytes, which matches none of the listed choices, so nothing is
// selected and the value appears only as the placeholder. The first choice, 150 MB, is 150 *
// 1048576 = 157286400 bytes.
TEST_F(PaperScreensTest, ACustomCapIsAHintAndAChoiceSetsTheCap) {
    start([](SettingsMap& settings) { settings[kArticleDataCapKey] = 300 * 1048576LL; });
    ArticleDataSection* section = openSection();
    auto* cap = find<QComboBox>(section, QStringLiteral("grove_cap_dropdown"));
    EXPECT_EQ(cap->currentIndex(), -1);
    EXPECT_EQ(cap->placeholderText(), QStringLiteral("300.0 MB"));
    // Emits the signal a user's choice would send, which setting the index from code does not do.
    // Emitting it does not move the selection by itself, so the index of 0 checked below shows
    // that the box followed the new setting.
    cap->activated(0);
    auto settings = scope_->read(articleDataSettingsProvider);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->state().capBytes == 157286400; }));
    EXPECT_EQ(cap->currentIndex(), 0);
    EXPECT_EQ(cap->currentText(), QStringLiteral("150 MB"));
}

// Followed topics come first, by falling hits: cs.LG with 5, then math.GT with 3. The remaining
// pins follow by name: astro-ph, hep-th. cs.LG is both followed and pinned but appears once, and
// hep-th, with a single hit, is listed only among the pins.
TEST_F(PaperScreensTest, TopicChipsShowFollowedThenPinnedAndPinOrUnpin) {
    start([](SettingsMap& settings) {
        settings[kTopicHitsKey] = OrderedJson{{"math.GT", 3}, {"cs.LG", 5}, {"hep-th", 1}};
        settings[kTopicPinnedKey] = OrderedJson::array({"hep-th", "cs.LG", "astro-ph"});
    });
    auto topics = scope_->read(topicFollowProvider);
    // The stored topics are loaded before the section is built, so the chips can be read straight
    // away without waiting.
    runTask(topics->loaded());
    ArticleDataSection* section = openSection();
    QStringList shown;
    // The prefix of the object names is 12 characters long, so mid(12) leaves the topic id. The
    // ids are kept in the order in which the children are found, which is what the comparison
    // checks.
    for (auto* chip : section->findChildren<QToolButton*>())
        if (chip->objectName().startsWith(QLatin1String("grove_topic_"))) shown << chip->objectName().mid(12);
    EXPECT_EQ(shown, (QStringList{"cs.LG", "math.GT", "astro-ph", "hep-th"}));

    auto* pinned = find<QToolButton>(section, QStringLiteral("grove_topic_cs.LG"));
    auto* followed = find<QToolButton>(section, QStringLiteral("grove_topic_math.GT"));
    EXPECT_TRUE(pinned->isChecked());
    EXPECT_EQ(pinned->toolTip(), QStringLiteral("Unpin cs.LG"));
    EXPECT_FALSE(followed->isChecked());
    EXPECT_EQ(followed->toolTip(), QStringLiteral("Pin math.GT: keep all of it offline"));

    followed->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return topics->state().pinned.contains(QStringLiteral("math.GT")); }));
    // The chips are looked up again after each change instead of through the earlier pointers,
    // which would dangle if the panel rebuilt its chips.
    find<QToolButton>(section, QStringLiteral("grove_topic_cs.LG"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !topics->state().pinned.contains(QStringLiteral("cs.LG")); }));
    EXPECT_EQ(find<QToolButton>(section, QStringLiteral("grove_topic_math.GT"))->toolTip(), QStringLiteral("Unpin math.GT"));
    EXPECT_FALSE(find<QToolButton>(section, QStringLiteral("grove_topic_cs.LG"))->isChecked());
}

// The setting has to stop the search before the store is even created, so the test asks
// isCreated() and avoids store(), which would create it. No request of any kind may reach the
// server.
TEST_F(PaperScreensTest, WithArticleDataOffThePanelSaysSoAndTouchesNothing) {
    start([](SettingsMap& settings) { settings[kArticleDataEnabledKey] = false; });
    PaperSearchPanel* panel = openPanel({{QStringLiteral("graph neural"), 1.0}});
    EXPECT_EQ(messageOf(panel), QStringLiteral("Article data is turned off \u2014 turn it on in Settings \u2192 AI."));
    // No retry is offered, as searching again cannot succeed while the setting is off.
    EXPECT_EQ(panel->findChild<QPushButton*>(QStringLiteral("paper-search-retry")), nullptr);
    EXPECT_FALSE(scope_->isCreated(corpusStoreProvider));
    EXPECT_EQ(server_->total(), 0);
}

TEST_F(PaperScreensTest, WithNoDownloadHostArticleDataIsUnavailableAndNothingFails) {
    // Must come before start(), which loads the settings and may already ask for the base.
    noHost_ = true;
    start();
    // Captures from here to the end of the test, so the last check covers the section, the chat's
    // calls and the panel alike.
    LogCapture log;
    const QString unavailable = QStringLiteral("Article data is not available: no download host is set up.");
    ArticleDataSection* section = openSection();
    EXPECT_TRUE(QTest::qWaitFor([&] { return text(section, QStringLiteral("grove_status")) == unavailable; }))
        << text(section, QStringLiteral("grove_status")).toStdString();

    // What a chat asks for: the early pin, the early lookup, the grounding and the paper tools.
    const QList<GroundingQuery> queries{{QStringLiteral("graph neural"), 1.0}};
    runTask(startEarlyPin(*scope_, AiSettings{}));
    runTask(startEarlyLookup(*scope_, queries, std::nullopt));
    // Having no host gives an empty result and not an exception, so a chat can go on without
    // grounding.
    EXPECT_FALSE(runTask(lookupGrounding(*scope_, queries, std::nullopt)).has_value());
    const ToolSetPreparation prepared = runTask(scope_->read(articleToolSetProvider)->prepare(ToolSession()));
    // Fatal, because std::get on the next line throws if another alternative is held.
    ASSERT_TRUE(std::holds_alternative<ProjectRefused>(prepared));
    EXPECT_EQ(std::get<ProjectRefused>(prepared).reason, QStringLiteral("disabled"));

    PaperSearchPanel* panel = openPanel(queries);
    EXPECT_EQ(messageOf(panel), unavailable);
    EXPECT_EQ(panel->findChild<QPushButton*>(QStringLiteral("paper-search-retry")), nullptr);
    // One line needs no panel of the list's height.
    QCoreApplication::processEvents();
    auto* line = panel->findChild<QLabel*>(QStringLiteral("paper-search-message-text"));
    EXPECT_LT(panel->height(), 240);
    // The label's rectangle is mapped into the panel's coordinates, which shows that the low panel
    // still holds the whole line and does not cut it off.
    EXPECT_TRUE(panel->rect().contains(QRect(line->mapTo(panel, QPoint(0, 0)), line->size())));

    EXPECT_FALSE(store()->datasetInfo().has_value()) << "no check was made, so none failed";
    // A second section is built once the state is known. Its status is compared without waiting,
    // so it has to be right from the moment the section is made.
    ArticleDataSection* reopened = openSection();
    EXPECT_EQ(text(reopened, QStringLiteral("grove_status")), unavailable);
    EXPECT_TRUE(log.linesWith(QStringLiteral("[corpus] failed")).isEmpty()) << log.lines().join(u'\n').toStdString();
}

TEST_F(PaperScreensTest, HitsStayWhileThePanelExpandsAndCollapses) {
    start();
    // The subtitle's tooltip is expected to name the first of the two queries, which is also the
    // one with the greater weight.
    PaperSearchPanel* panel = openPanel({{QStringLiteral("graph neural"), 1.0}, {QStringLiteral("Chemistry"), 0.5}});
    EXPECT_EQ(find<QLabel>(panel, QStringLiteral("find_papers_subtitle"))->toolTip(), QStringLiteral("graph neural"));
    ASSERT_TRUE(waitForHits(panel));
    QWidget* row = panel->findChild<QWidget*>(QStringLiteral("paper-hit-2401.01234"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(text(row, QStringLiteral("paper-hit-abstract")), QStringLiteral("We train graph neural networks on molecules."))
        << "the data set's line breaks and blank runs do not reach the row";
    // In its normal state the panel is at most 560 wide and, in a window 800 high, at most 752
    // high. The lower bound of 400 tells it apart from the low panel that shows a single message
    // line.
    EXPECT_LE(panel->width(), 560);
    EXPECT_LE(panel->height(), 800 - 48);
    EXPECT_GT(panel->height(), 400) << "a list of hits takes the panel's height";

    // Counted after the hits are in, so the comparison at the end sees only requests caused by the
    // toggling.
    const int opened = server_->count("dataset.json");
    find<QToolButton>(panel, QStringLiteral("find_papers_expand"))->click();
    EXPECT_TRUE(panel->expanded());
    // Expanded means covering the whole window, so the width limit above holds only for the
    // collapsed state.
    EXPECT_EQ(panel->size(), window_->size());
    find<QToolButton>(panel, QStringLiteral("find_papers_expand"))->click();
    EXPECT_FALSE(panel->expanded());
    EXPECT_LE(panel->width(), 560);
    EXPECT_NE(panel->findChild<QWidget*>(QStringLiteral("paper-hit-2401.01234")), nullptr);
    EXPECT_EQ(server_->count("dataset.json"), opened) << "toggling searches nothing";
}

// Every word of the query is dropped as a stop word, leaving nothing to look up. Only requests
// under search/ are counted, so reading the descriptor would still be allowed.
TEST_F(PaperScreensTest, AStopWordNodeFindsNothingAndSaysSo) {
    start();
    PaperSearchPanel* panel = openPanel({{QStringLiteral("the of a"), 1.0}});
    EXPECT_EQ(messageOf(panel), QStringLiteral("No papers found for \u201Cthe of a\u201D."));
    EXPECT_EQ(panel->findChild<QPushButton*>(QStringLiteral("paper-search-retry")), nullptr);
    EXPECT_EQ(server_->totalUnder("search/"), 0);
}

// The host breaks off the descriptor short of its stated length: the text says so, and offers a retry.
TEST_F(PaperScreensTest, AFailedDownloadOffersRetryWhichListsPapersOnceItAnswers) {
    start();
    // The failure is set before the first search, so no stored descriptor exists to fall back on.
    // With a stored copy the search would list papers in spite of the failure.
    server_->failWith("dataset.json", PaperSetServer::Failure::reset);
    PaperSearchPanel* panel = openPanel({{QStringLiteral("graph neural"), 1.0}});
    EXPECT_EQ(messageOf(panel), QStringLiteral("127.0.0.1 broke off the download."));
    auto* retry = find<QPushButton>(panel, QStringLiteral("paper-search-retry"));
    // find() only records a missing button, so this stops the test before the null pointer is
    // clicked.
    ASSERT_NE(retry, nullptr);
    // The host has to answer again before the click, since the click starts the new request.
    server_->heal("dataset.json");
    retry->click();
    ASSERT_TRUE(waitForHits(panel));
    EXPECT_NE(panel->findChild<QWidget*>(QStringLiteral("paper-hit-2401.01234")), nullptr);
}

TEST_F(PaperScreensTest, ANewerDataSetAsksForANewerApp) {
    start();
    QFile descriptor(paperSetFolder() + QStringLiteral("/topic-map/dataset.json"));
    ASSERT_TRUE(descriptor.open(QIODevice::ReadOnly));
    // The real descriptor is kept and only its format version changed, so the message can come
    // from nothing but the version.
    OrderedJson changed = parseJson(descriptor.readAll().toStdString());
    changed["format_version"] = 99;
    server_->replace("dataset.json", compactJson(changed));
    PaperSearchPanel* panel = openPanel({{QStringLiteral("graph neural"), 1.0}});
    EXPECT_EQ(messageOf(panel), QStringLiteral("Newer article data needs a newer version of the app."));
}

// The order matters: a finished search fills the cache, a second one hangs on the descriptor, and
// then the delete and the closing of the panel both happen while that request is open. Afterwards
// the label, the store's count and the disk must still agree.
TEST_F(PaperScreensTest, ClosingMidSearchAndDeletingMidDownloadCrashNothing) {
    start();
    ArticleDataSection* section = openSection();
    PaperSearchPanel* first = openPanel({{QStringLiteral("graph neural"), 1.0}});
    ASSERT_TRUE(waitForHits(first));
    first->close();

    server_->failWith("dataset.json", PaperSetServer::Failure::stall);
    // The panel is deleted some time after close(), and the guarded pointer turns null at that
    // moment, so the wait below can see it without touching freed memory.
    QPointer<PaperSearchPanel> panel = openPanel({{QStringLiteral("graph neural"), 1.0}});
    // The delete must not be clicked before the server is holding the request, or it would run
    // before the download instead of during it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->stalled() > 0; }));
    find<QPushButton>(section, QStringLiteral("grove_delete_button"))->click();
    panel->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isNull(); }));
    // The stalled download ends with the server.
    server_.reset();
    // The delete may leave the store without any info for a while, so the condition tests for info
    // before looking at its failure.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto info = store()->datasetInfo();
        return info && info->failure.has_value();
    }));
    // Measured only after the broken download has been reported, so that late writes do not change
    // the figure while the label is being polled.
    const QString expected = QStringLiteral("Downloaded: ") + formatStorageSize(folderBytes());
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(section, QStringLiteral("grove_downloaded")) == expected; }))
        << text(section, QStringLiteral("grove_downloaded")).toStdString() << " vs " << expected.toStdString();
    EXPECT_EQ(store()->usageBytes(), folderBytes());
}


// The chat and AI edits reach the research run through the scope's runner, over the scope's own
// tool set and data set; once the scope is gone the runner answers none without asking the model.
TEST_F(PaperScreensTest, TheScopesResearchRunnerSearchesTheServedSet) {
    start();
    // The model is scripted for two turns: first a tool call that searches for one paper, then a
    // closing text that names its id. The served count of 2 below shows that the tool's result was
    // sent back for the second turn.
    ScriptedModel model("/api/chat", "application/x-ndjson",
                        {ollamaCalls(OrderedJson::array(
                             {{{"name", "arxiv_search_papers"}, {"arguments", {{"query", "graph neural"}, {"limit", 1}}}}})),
                         ollamaText("See 2401.01234.")});
    // Builds a new request on each call, so the one used after the scope is gone does not depend
    // on what the first run did with its own.
    const auto request = [&] {
        PaperToolRequest made;
        made.messages = {ChatMessage::user(QStringLiteral("What is new on graph neural networks?"))};
        made.settings = AiSettings::defaults();
        made.settings.providerId = QStringLiteral("ollama");
        made.settings.baseUrl = model.baseUrl();
        made.settings.model = QStringLiteral("qwen3.8:27b");
        return made;
    };
    // Taken by value, as the provider's object goes away with the scope and the runner is called
    // once more after that.
    const PaperResearchRunner runner = *scope_->read(paperResearchRunner);

    const auto answer = runTask(paperServicesOf(*scope_).runArticleToolChat(request()));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->reason);
    // The title and link can only come from the served data set, since the model's text holds
    // nothing but the id.
    EXPECT_EQ(answer->papers, (QList<PaperSource>{{"2401.01234", "Graph neural networks for molecules",
                                                   "https://arxiv.org/abs/2401.01234"}}));
    EXPECT_TRUE(answer->returnedIds.contains(QStringLiteral("2401.01234")));
    EXPECT_EQ(model.served(), 2u);
    EXPECT_GT(server_->count("dataset.json"), 0);

    // No widget was opened in this test, so the scope can be dropped here without leaving anything
    // that refers to it. The model's count must stay at 2.
    scope_.reset();
    EXPECT_FALSE(runTask(runner(request())));
    EXPECT_EQ(model.served(), 2u);
}

}  // namespace
}  // namespace tarnwell::test
