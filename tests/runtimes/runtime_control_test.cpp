/*
 * Checks how the app asks Ollama and LM Studio what they have, what is loaded and what should be
 * unloaded. Requests go to servers inside the test process and to a fake `lms` script, and both
 * record what they were asked, because the order of the routes and the requests not made matter as
 * much as the results. `FakeLmsEnvironment` changes variables of the whole process until it is
 * destroyed, so two of them must not overlap. A recurring rule is that an answer which cannot be
 * read makes a model unknown, not missing.
 */
#include "app/core/http/http_client.h"
#include "app/runtimes/lms_cli.h"
#include "app/runtimes/runtime_provisioner.h"
#include "app/runtimes/runtime_services.h"
#include "tests/runtimes/fake_lmstudio.h"
#include "tests/support/held_http_limits.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::FakeLmStudio;
using test::LogCapture;
using test::runTask;

// HOME, LMSTUDIO_HOME and PATH pointed at a temporary folder for one test, with a fake `lms` that
// records its arguments and exits with a chosen code.
class FakeLmsEnvironment {
public:
    // The old values are saved in the initialiser list, before the body overwrites them. The
    // destructor puts them back before the members go, so the variables never point at a folder
    // that is already deleted.
    explicit FakeLmsEnvironment(int exitCode = 0, bool installed = true)
        : savedHome_(qgetenv("HOME")), savedStudioHome_(qgetenv("LMSTUDIO_HOME")), savedPath_(qgetenv("PATH")) {
        qputenv("HOME", dir_.path().toUtf8());
        qunsetenv("LMSTUDIO_HOME");
        // This folder is never created, so an `lms` that is really installed on the computer
        // cannot be found through PATH.
        qputenv("PATH", (dir_.path() + QStringLiteral("/empty-path")).toUtf8());
        // The variables are redirected even then: "not installed" must mean that no `lms` can be
        // found at all.
        if (!installed) return;
        QDir(dir_.path()).mkpath(QStringLiteral(".lmstudio/bin"));
        QFile script(lmsPath());
        script.open(QIODevice::WriteOnly);
        // Each run appends one line with its arguments, so `lms unload x` leaves "unload x". The
        // shell has an absolute path and `echo` is built into it, so the script works with the
        // useless PATH set above.
        script.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\nexit %2\n").arg(callsPath()).arg(exitCode).toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ~FakeLmsEnvironment() {
        qputenv("HOME", savedHome_);
        // A null value means that the variable was not set before, which is different from set but
        // empty, so it is removed again instead of being set to an empty text.
        if (savedStudioHome_.isNull())
            qunsetenv("LMSTUDIO_HOME");
        else
            qputenv("LMSTUDIO_HOME", savedStudioHome_);
        qputenv("PATH", savedPath_);
    }
    QString lmsPath() const { return dir_.path() + QStringLiteral("/.lmstudio/bin/lms"); }
    QStringList calls() const {
        QFile file(callsPath());
        // The file exists only once the script has run, so an empty list means that `lms` was not
        // called.
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString callsPath() const { return dir_.path() + QStringLiteral("/lms-calls"); }

    QTemporaryDir dir_;
    QByteArray savedHome_;
    QByteArray savedStudioHome_;
    QByteArray savedPath_;
};

// The third entry has a number as its id. It counts as an entry of the list, but no look-up may
// return it as a name, although its state is "loaded".
const QByteArray kV0Inventory = R"({"data":[
    {"id":"qwen/qwen3.8-27b","state":"loaded","loaded_context_length":8192,"max_context_length":32768},
    {"id":"google/gemma-4-e4b","state":"not-loaded","max_context_length":131072},
    {"id":42,"state":"loaded"}]})";
// The OpenAI form of the list: no state, no window sizes, and here an id without a publisher.
const QByteArray kV1Inventory = R"({"object":"list","data":[{"id":"qwen3.8-27b","object":"model"}]})";

// A single element that is no object spoils the whole native list, and the OpenAI list is asked
// instead. An object with an unusable id does not: the native case with the numeric id still gives
// 3 entries.
TEST(LmStudioInventory, AsksTheNativeListThenTheOpenAiOneAndTakesTheFirstWellFormed) {
    const struct Case {
        const char* name;
        std::map<QString, std::pair<int, QByteArray>> http;
        int entries;  // -1: no inventory
    } cases[] = {
        {"native list", {{"/api/v0/models", {200, kV0Inventory}}}, 3},
        {"only the OpenAI list", {{"/v1/models", {200, kV1Inventory}}}, 1},
        {"native data not a list", {{"/api/v0/models", {200, R"({"data":{}})"}}, {"/v1/models", {200, kV1Inventory}}}, 1},
        {"native element not an object",
         {{"/api/v0/models", {200, R"({"data":[{"id":"a"},"b"]})"}}, {"/v1/models", {200, kV1Inventory}}},
         1},
        {"native list is no object", {{"/api/v0/models", {200, "[]"}}, {"/v1/models", {200, kV1Inventory}}}, 1},
        {"both fail", {{"/api/v0/models", {500, "{}"}}, {"/v1/models", {200, R"({"data":null})"}}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLmStudio studio;
        studio.http = c.http;
        LogCapture log;
        const auto inventory = runTask(LmStudioServices().inventory(studio.baseUrl()));
        EXPECT_EQ(inventory ? int(inventory->size()) : -1, c.entries);
        // Only the native list has three entries, so the count also tells which list was used.
        // When it was the native one, the second address must not have been asked.
        const bool nativeUsed = c.entries == 3;
        EXPECT_EQ(studio.httpPaths, nativeUsed ? QStringList{"/api/v0/models"} : QStringList({"/api/v0/models", "/v1/models"}));
        EXPECT_EQ(log.linesWith(QStringLiteral("[lmstudio] no model inventory from either endpoint shape")).size(),
                  c.entries < 0 ? 1 : 0);
    }
}

TEST(LmStudioInventory, LookUpsReadIdsStatesAndWindows) {
    FakeLmStudio studio;
    studio.http = {{"/api/v0/models", {200, kV0Inventory}}};
    LmStudioServices services;
    // Of the two entries marked as loaded only one is returned, since the other has no text as its
    // id.
    EXPECT_EQ(runTask(services.loadedModels(studio.baseUrl())), QStringList{"qwen/qwen3.8-27b"});
    // Upper and lower case do not matter here, nor does the publisher in the next check:
    // "other/gemma-4-e4b" matches the Google entry by what follows the slash.
    EXPECT_EQ(runTask(services.isInstalled(studio.baseUrl(), QStringLiteral("Google/Gemma-4-E4B"))), ModelPresence::present);
    EXPECT_EQ(runTask(services.isInstalled(studio.baseUrl(), QStringLiteral("other/gemma-4-e4b"))), ModelPresence::present);
    EXPECT_EQ(runTask(services.isInstalled(studio.baseUrl(), QStringLiteral("qwen/qwen2.5-7b"))), ModelPresence::missing);
    // The map stays empty for LM Studio although models are listed, so callers cannot use it to
    // tell what is installed there.
    EXPECT_TRUE(runTask(services.installedNames(studio.baseUrl())).isEmpty());
    EXPECT_TRUE(runTask(services.isReachable(studio.baseUrl())));

    const LmStudioWindow loaded = runTask(services.windowInfo(studio.baseUrl(), QStringLiteral("qwen/qwen3.8-27b")));
    EXPECT_EQ(loaded.loaded, 8192);
    EXPECT_EQ(loaded.max, 32768);
    const LmStudioWindow idle = runTask(services.windowInfo(studio.baseUrl(), QStringLiteral("google/gemma-4-e4b")));
    EXPECT_FALSE(idle.loaded.has_value()) << "a model not loaded has no loaded window";
    EXPECT_EQ(idle.max, 131072);
    const LmStudioWindow unknown = runTask(services.windowInfo(studio.baseUrl(), QStringLiteral("x/unknown")));
    // A model that is not listed gives neither size, where an idle one still gives its maximum.
    EXPECT_FALSE(unknown.loaded || unknown.max);

    // The answer is the id LM Studio itself uses, however the question was spelled: "qwen3.8:27b"
    // finds "qwen/qwen3.8-27b". A model that is listed but not loaded gives none.
    const struct {
        const char* model;
        const char* loadedAs;  // nullptr: none
    } names[] = {
        {"qwen/qwen3.8-27b", "qwen/qwen3.8-27b"},
        {"QWEN/QWEN3.8-27B", "qwen/qwen3.8-27b"},
        {"qwen3.8:27b", "qwen/qwen3.8-27b"},
        {"google/gemma-4-e4b", nullptr},  // listed, but not loaded
        {"qwen/qwen2.5-7b", nullptr},
    };
    for (const auto& n : names) {
        const auto loadedAs = runTask(services.loadedNameFor(studio.baseUrl(), QString::fromUtf8(n.model)));
        EXPECT_EQ(loadedAs.value_or(QString()), QString::fromUtf8(n.loadedAs ? n.loadedAs : "")) << n.model;
    }
}

TEST(LmStudioInventory, TheOpenAiListHasNoStatesSoNothingCountsAsLoadedButNamesStillMatch) {
    FakeLmStudio studio;
    studio.http = {{"/v1/models", {200, kV1Inventory}}};
    LmStudioServices services;
    // Without a state nothing can be reported as loaded. A name can still be matched, because a
    // missing state, unlike "not-loaded", does not rule an entry out.
    EXPECT_TRUE(runTask(services.loadedModels(studio.baseUrl())).isEmpty());
    EXPECT_EQ(runTask(services.loadedNameFor(studio.baseUrl(), QStringLiteral("qwen/qwen3.8-27b"))).value_or(QString()),
              QStringLiteral("qwen3.8-27b"));
}

// What remains is the part after the last slash, in lower case, with each colon turned into a
// dash: "a/b/c:d:e" becomes "c:d:e" and then "c-d-e". Nothing after the slash gives an empty key.
TEST(LmStudioInventory, LoadedNameKeyDropsThePublisherCaseAndColons) {
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {"qwen/qwen3.8-27b", "qwen3.8-27b"}, {"Qwen3.8:27B", "qwen3.8-27b"}, {"a/b/c:d:e", "c-d-e"}, {"", ""}, {"x/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(loadedNameKey(QString::fromUtf8(c.text)), QString::fromUtf8(c.key)) << c.text;
}

// The exit code of the fake `lms` decides the first route and the prepared socket reply the
// second. In the first case the socket would refuse, which does not matter because it is never
// opened.
TEST(LmStudioEviction, OnThisComputerTheCliComesFirstAndTheSocketOnlyWhenItFails) {
    const struct Case {
        const char* name;
        int lmsExit;
        bool socketFrees;
        bool evicted;
        bool socketUsed;
        const char* log;
    } cases[] = {
        {"cli frees", 0, false, true, false, "[lmstudio] evicted via the CLI"},
        {"cli fails, socket frees", 1, true, true, true, "[lmstudio] evicted over the socket API"},
        {"neither", 1, false, false, true, "[lmstudio] not evicted by any route"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLmsEnvironment lms(c.lmsExit);
        FakeLmStudio studio;
        studio.http = {{"/api/v0/models", {200, kV0Inventory}}};
        studio.afterOperation = {FakeLmStudio::text(c.socketFrees ? R"({"type":"rpcResult","callId":1})"
                                                                  : R"({"type":"rpcError","callId":1})")};
        LogCapture log;
        // The tag is looked up under the id LM Studio loaded it as.
        EXPECT_EQ(runTask(LmStudioServices().evictModel(studio.baseUrl(), QStringLiteral("qwen3.8:27b"))), c.evicted);
        // The request said "qwen3.8:27b"; the command line must get the id found in the inventory,
        // and so must the socket message checked below.
        EXPECT_EQ(lms.calls(), QStringList{"unload qwen/qwen3.8-27b"});
        EXPECT_EQ(log.linesWith(QStringLiteral("[lmstudio] model is loaded under a different name")).size(), 1);
        EXPECT_EQ(log.linesWith(QString::fromUtf8(c.log)).size(), 1);
        EXPECT_EQ(studio.socketsOpened, c.socketUsed ? 1 : 0);
        if (c.socketUsed) {
            EXPECT_TRUE(studio.received.last().contains(QStringLiteral(R"("identifier":"qwen/qwen3.8-27b")")));
        }
    }
}

TEST(LmStudioEviction, AModelNobodyLoadedIsStillTriedUnderItsTagByBothRoutes) {
    // Exit code 1 makes the first route fail, so the test can see that the socket is tried under
    // the same name.
    FakeLmsEnvironment lms(1);
    FakeLmStudio studio;
    studio.http = {{"/api/v0/models", {200, kV0Inventory}}};
    studio.afterOperation = {FakeLmStudio::text(R"({"type":"rpcError","callId":1})")};
    LogCapture log;
    // Another model is loaded, but this one is not. The eviction goes ahead under the tag as given
    // instead of stopping at the failed look-up or touching the loaded model.
    EXPECT_FALSE(runTask(LmStudioServices().evictModel(studio.baseUrl(), QStringLiteral("qwen/qwen2.5-7b"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("[lmstudio] nothing loaded matches; evicting under that name")).size(), 1);
    EXPECT_EQ(lms.calls(), QStringList{"unload qwen/qwen2.5-7b"});
    ASSERT_EQ(studio.socketsOpened, 1);
    EXPECT_TRUE(studio.received.last().contains(QStringLiteral(R"("identifier":"qwen/qwen2.5-7b")")));
}

// The command line acts on this computer only: a server elsewhere is asked over its socket.
TEST(LmStudioEviction, ARemoteServerNeverRunsTheCli) {
    // `lms` would succeed if it were run, so the false result below also speaks against its use.
    FakeLmsEnvironment lms(0);
    int closedPort = 0;
    {
        // Opened and closed again just to learn a port on which nothing listens any more.
        FakeLmStudio gone;
        closedPort = gone.port();
    }
    LogCapture log;
    // 0.0.0.0 stays on this machine (and the port is closed), but it names no loopback host; https
    // keeps the transport check quiet.
    const QString remote = QStringLiteral("https://0.0.0.0:%1/v1").arg(closedPort);
    EXPECT_FALSE(runTask(LmStudioServices().evictModel(remote, QStringLiteral("qwen/qwen3.8-27b"))));
    EXPECT_TRUE(lms.calls().isEmpty()) << "lms ran for a remote server";
    EXPECT_EQ(log.linesWith(QStringLiteral("[lmstudio] not evicted by any route")).size(), 1);
}

TEST(LmsCli, ANameThatReadsAsAnOptionOrAMissingToolRunsNothing) {
    {
        FakeLmsEnvironment lms(0);
        // `lms` would read such a name as one of its options, so it is turned away before anything
        // is started. An empty name is refused in the same way.
        EXPECT_FALSE(runTask(LmStudioCli().unload(QStringLiteral("--help"))));
        EXPECT_FALSE(runTask(LmStudioCli().unload(QStringLiteral("-rf"))));
        EXPECT_FALSE(runTask(LmStudioCli().unload(QString())));
        EXPECT_TRUE(lms.calls().isEmpty());
        // A plain name does run the script, which shows that the empty list above came from the
        // refusals and not from a script that cannot run.
        EXPECT_TRUE(runTask(LmStudioCli().unload(QStringLiteral("a-model"))));
        EXPECT_EQ(lms.calls(), QStringList{"unload a-model"});
    }
    // Created after the inner block has ended, so the first environment has restored the variables
    // before this one saves them.
    FakeLmsEnvironment missing(0, false);
    LogCapture log;
    EXPECT_FALSE(locateLmsCli().has_value());
    EXPECT_FALSE(runTask(LmStudioCli().unload(QStringLiteral("a-model"))));
    EXPECT_EQ(log.linesWith(QStringLiteral("[lms] no CLI on this machine; cannot unload")).size(), 1);
}

// The runtime command options of the scope reach LM Studio's services as the app builds them: the
// `lms unload` command line, and whether `lms` is a route at all.
TEST(RuntimeCommandOptions, TheScopesOptionsShapeTheUnloadOfTheServicesItBuilds) {
    // The flags are given by position, so reordering the fields would change what these tests
    // mean. An empty `{}` in the table stands for these same defaults.
    EXPECT_EQ(*ProviderScope().read(runtimeCommandOptionsProvider), (RuntimeCommandOptions{false, true, false, false, false}));
    // Compared with the defaults, setting the first and last flags adds the two words to the
    // command line. Setting the fourth takes `lms` away as a route, so the socket is used although
    // the script would succeed.
    const struct Case {
        const char* name;
        RuntimeCommandOptions options;
        QStringList calls;
        int sockets;
    } cases[] = {
        {"defaults", {}, {"unload qwen/qwen3.8-27b"}, 0},
        {"verbose and quiet", {true, true, false, false, true}, {"unload qwen/qwen3.8-27b --verbose --quiet"}, 0},
        {"socket only", {false, true, false, true, false}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLmsEnvironment lms(0);
        FakeLmStudio studio;
        studio.http = {{"/api/v0/models", {200, kV0Inventory}}};
        studio.afterOperation = {FakeLmStudio::text(R"({"type":"rpcResult","callId":1})")};
        ProviderScope scope;
        *scope.read(runtimeCommandOptionsProvider) = c.options;
        // Taken from the scope only after the options were written into it, so the services are
        // built with the options of this case.
        const auto services = scope.read(localRuntimePartsProvider)->services(QStringLiteral("lmstudio"));
        EXPECT_TRUE(runTask(services->evictModel(studio.baseUrl(), QStringLiteral("qwen/qwen3.8-27b"))));
        EXPECT_EQ(lms.calls(), c.calls);
        EXPECT_EQ(studio.socketsOpened, c.sockets);
    }
}

TEST(LmsCli, LmStudioHomeIsAskedBeforeTheHomeFolder) {
    FakeLmsEnvironment lms(0);
    QTemporaryDir studioHome;
    // `QFile::copy` does not create folders, so the target folder has to exist first.
    QDir(studioHome.path()).mkpath(QStringLiteral("bin"));
    QFile::copy(lms.lmsPath(), studioHome.path() + QStringLiteral("/bin/lms"));
    // The two slashes at the end must not show up in the path that is found.
    qputenv("LMSTUDIO_HOME", (studioHome.path() + QStringLiteral("//")).toUtf8());
    EXPECT_EQ(locateLmsCli().value_or(QString()), studioHome.path() + QStringLiteral("/bin/lms"));
    // With the variable gone the search falls back to the home folder, where the first copy still
    // lies.
    qunsetenv("LMSTUDIO_HOME");
    EXPECT_EQ(locateLmsCli().value_or(QString()), lms.lmsPath());

    // Without one in either home, the one on PATH.
    QFile::remove(lms.lmsPath());
    QFile::remove(studioHome.path() + QStringLiteral("/bin/lms"));
    EXPECT_FALSE(locateLmsCli().has_value());
    const QByteArray path = qgetenv("PATH");
    // LMSTUDIO_HOME is unset by now, so this folder can be reached through PATH alone.
    qputenv("PATH", (studioHome.path() + QStringLiteral("/bin")).toUtf8());
    // Any executable file will do, since it is only located here and never run.
    QFile::copy(QStringLiteral("/bin/true"), studioHome.path() + QStringLiteral("/bin/lms"));
    EXPECT_EQ(locateLmsCli().value_or(QString()), studioHome.path() + QStringLiteral("/bin/lms"));
    qputenv("PATH", path);
}

class OllamaControl : public ::testing::Test {
protected:
    // Call it before `server.start()`, as the tests here do. The handler holds its own copy of the
    // body because it runs long after this method has returned.
    void serve(const char* path, std::string body, int status = 200) {
        // Model details are asked for with a POST, the other addresses with a GET.
        const bool post = std::string(path) == "/api/show";
        auto handler = [body, status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, "application/json");
        };
        if (post)
            server.server().Post(path, handler);
        else
            server.server().Get(path, handler);
    }
    // Carries the "/v1" of an OpenAI-style address, while the routes served above lie outside it,
    // so the client has to drop that part.
    QString url() const { return server.baseUrl() + QStringLiteral("/v1"); }

    test::LocalHttpServer server;
    OllamaRuntimeClient ollama;
};

TEST_F(OllamaControl, TagsGiveInstalledModelsAndTheirSizes) {
    // Covers the shapes an entry can take: the name may stand under "name" or "model", and a size
    // of 12.0 is read as 12. An entry without a size, a plain text and a numeric name give no size
    // and do not spoil the rest of the list.
    serve("/api/tags", R"({"models":[{"name":"qwen2.5:7b","size":4683087332},{"model":"mistral:7b","size":12.0},)"
                       R"({"name":"no-size"},"junk",{"name":7,"size":1}]})");
    server.start();
    EXPECT_TRUE(runTask(ollama.isReachable(url())));
    EXPECT_EQ(runTask(ollama.isInstalled(url(), QStringLiteral("qwen2.5:7b"))), ModelPresence::present);
    EXPECT_EQ(runTask(ollama.isInstalled(url(), QStringLiteral("mistral:7b"))), ModelPresence::present);
    // Ollama names are compared exactly, in contrast to LM Studio, where case is ignored.
    EXPECT_EQ(runTask(ollama.isInstalled(url(), QStringLiteral("Qwen2.5:7b"))), ModelPresence::missing);
    EXPECT_EQ(runTask(ollama.lookUpModel(url(), QStringLiteral("qwen2.5:7b"))), (ModelLookup{true, ModelPresence::present}));
    EXPECT_EQ(runTask(ollama.lookUpModel(url(), QStringLiteral("llama3"))), (ModelLookup{true, ModelPresence::missing}));
    const QMap<QString, qint64> sizes = runTask(ollama.installedNames(url()));
    EXPECT_EQ(sizes, (QMap<QString, qint64>{{"qwen2.5:7b", 4683087332}, {"mistral:7b", 12}}));
    // The reachability check uses the same address as the look-ups, so nothing else is ever asked.
    for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/api/tags");
}

// Something answers there, so it is not "not responding"; but its list says nothing about a model.
TEST(RuntimeAnswers, AnyHttpAnswerIsReachableAndAnUnreadableListIsUnknown) {
    // 100,000 brackets opened and closed again. A parser that calls itself for each level could
    // run out of stack here; the list must come out as unreadable instead.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Most bodies carry both "models" and "data", so that one answer can serve the Ollama and the
    // LM Studio client in turn.
    const struct Case {
        const char* name;
        int status;
        std::string body;
    } cases[] = {
        {"not found", 404, "404 page not found"},
        {"server error", 500, R"({"error":"boom"})"},
        {"garbage", 200, "<html>hello</html>"},
        {"no model list", 200, "{}"},
        {"model list not a list", 200, R"({"models":"qwen2.5:7b","data":"qwen/qwen2.5-7b"})"},
        {"model list an object", 200, R"({"models":{},"data":{}})"},
        {"list of numbers", 200, R"({"models":[1,2],"data":[1,2]})"},
        {"list of entries without names", 200, R"({"models":[{"size":1}],"data":[{"object":"model"}]})"},
        {"entries nested 100,000 deep", 200,
         R"({"models":[{"name":"qwen2.5:7b","x":)" + deep + R"(}],"data":[{"id":"qwen/qwen2.5-7b","x":)" + deep + "}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LocalHttpServer server;
        auto handler = [&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            response.set_content(c.body, "application/json");
        };
        // Any address gets the same answer, whichever one a client tries first.
        server.server().Get(R"(/.*)", handler);
        server.start();
        const QString url = server.baseUrl() + QStringLiteral("/v1");
        OllamaRuntimeClient ollama;
        // Even a 404 or a 500 shows that something is there, so it counts as reachable.
        EXPECT_TRUE(runTask(ollama.isReachable(url)));
        EXPECT_EQ(runTask(ollama.isInstalled(url, QStringLiteral("qwen2.5:7b"))), ModelPresence::unknown);
        LmStudioServices studio;
        EXPECT_TRUE(runTask(studio.isReachable(url)));
        EXPECT_EQ(runTask(studio.isInstalled(url, QStringLiteral("qwen/qwen2.5-7b"))), ModelPresence::unknown);

        // One look tells both that something answers and that the list cannot be read.
        const size_t before = server.requests().size();
        EXPECT_EQ(runTask(ollama.lookUpModel(url, QStringLiteral("qwen2.5:7b"))),
                  (ModelLookup{true, ModelPresence::unknown}));
        // Compared with the count before the call, since the earlier checks have already reached
        // this server. The one answer must supply both halves of the result.
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(runTask(studio.lookUpModel(url, QStringLiteral("qwen/qwen2.5-7b"))),
                  (ModelLookup{true, ModelPresence::unknown}));
    }
}

// A runtime that redirects to another origin is not followed there: its checks see no list, and
// the other host is never asked.
TEST(RuntimeAnswers, ARedirectToAnotherOriginIsNotFollowed) {
    test::LocalHttpServer elsewhere;
    elsewhere.server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& response) {
        // A perfectly good list with both models in it: had the redirect been followed, the checks
        // below would say "present".
        response.set_content(R"({"models":[{"name":"qwen2.5:7b"}],"data":[{"id":"qwen/qwen2.5-7b"}]})", "application/json");
    });
    elsewhere.start();
    test::LocalHttpServer runtime;
    // The address is copied into the handler as text, and `elsewhere` must already be running for
    // it to be known. The path is kept, so a client that followed would ask the right question
    // there.
    runtime.server().Get(R"(/.*)", [target = elsewhere.baseUrl().toStdString()](const httplib::Request& request,
                                                                                httplib::Response& response) {
        response.status = 307;
        response.set_header("Location", target + request.path);
    });
    runtime.start();
    const QString url = runtime.baseUrl() + QStringLiteral("/v1");
    OllamaRuntimeClient ollama;
    EXPECT_EQ(runTask(ollama.isInstalled(url, QStringLiteral("qwen2.5:7b"))), ModelPresence::unknown);
    EXPECT_TRUE(runTask(ollama.installedNames(url)).isEmpty());
    LmStudioServices studio;
    EXPECT_EQ(runTask(studio.isInstalled(url, QStringLiteral("qwen/qwen2.5-7b"))), ModelPresence::unknown);
    EXPECT_TRUE(elsewhere.requests().empty());
}

// The runtime's checks read no more than a list of models can hold and end within their time,
// whatever the runtime sends: a body far too large (it ends at the body limit, the time limits held
// back), or one that trickles for a minute (it ends at the time limits, let run out once the answer
// has begun).
TEST(RuntimeAnswers, AHugeOrTricklingAnswerEndsTheCheckAtItsLimit) {
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling" : "huge");
        // Holds the time limits back, so the huge answer can only be ended by its size.
        test::HeldHttpClock limits;
        // Once the headers of a trickling answer have arrived, the limits are made to run out at
        // once, and the test need not wait for them. For the huge answer nothing is fired.
        test::AnswerHeadersWatch answered([trickle, clock = limits.clock] {
            if (trickle) clock->fireAll();
        });
        // Written on the server's threads and read by the test, hence atomic.
        std::atomic<size_t> mostWritten{0};  // of one answer
        // Tells a handler that is still sending to stop, so the server can shut down without
        // waiting out the minute.
        std::atomic<bool> stopping{false};
        test::LocalHttpServer server;
        server.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& response) {
            // A type the test server never compresses itself.
            response.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                // The list comes first and is complete; what follows is one endless text value. A
                // client that made do with the part it had read would find the model and answer
                // "present".
                const std::string head = R"({"models":[{"name":"qwen2.5:7b"}],"data":[{"id":"qwen/qwen2.5-7b"}],"x":")";
                bool open = sink.write(head.data(), head.size());
                // One byte every 10 ms comes to about 6,000 bytes in a minute, far too few for any
                // size limit to matter. The huge answer grows by 1 MiB at a time up to 64 MiB.
                const std::string piece(trickle ? 1 : 1 << 20, 'x');
                const auto began = std::chrono::steady_clock::now();
                size_t written = 0;
                while (open && !stopping &&
                       (trickle ? std::chrono::steady_clock::now() - began < 60s : written < (64u << 20))) {
                    open = sink.write(piece.data(), piece.size());
                    written += piece.size();
                    mostWritten = std::max<size_t>(mostWritten, written);
                    if (trickle) std::this_thread::sleep_for(10ms);
                }
                // Closes the text and the object, so an answer read to its end would be valid
                // JSON. The "unknown" below therefore comes from the limit and not from broken
                // syntax.
                if (open) open = sink.write("\"}", 2);
                if (open) sink.done();
                return open;
            });
        });
        server.start();
        const QString url = server.baseUrl() + QStringLiteral("/v1");
        OllamaRuntimeClient ollama;
        EXPECT_EQ(runTask(ollama.isInstalled(url, QStringLiteral("qwen2.5:7b"))), ModelPresence::unknown);
        EXPECT_TRUE(runTask(ollama.installedNames(url)).isEmpty());
        LmStudioServices studio;
        EXPECT_EQ(runTask(studio.isInstalled(url, QStringLiteral("qwen/qwen2.5-7b"))), ModelPresence::unknown);
        // Here reachability needs more than the headers: an answer that runs out of time before it
        // ends counts as not reachable.
        if (trickle) {
            EXPECT_FALSE(runTask(ollama.isReachable(url)));
            EXPECT_FALSE(runTask(studio.isReachable(url)));
        }
        // Half of the 64 MiB on offer. Staying below it shows that the client stopped reading
        // instead of taking in everything and then refusing it.
        EXPECT_LT(mostWritten, 32u << 20);
        stopping = true;
    }
}

// A long list is read whole: the model near its end is found, one that is not in it is missing.
TEST(RuntimeAnswers, AListOfAHundredThousandModelsIsRead) {
    // Both lists are built side by side, with names from m0 to m99999, so one body serves both
    // clients.
    std::string models = R"({"models":[)";
    std::string data = R"("data":[)";
    for (int i = 0; i < 100000; ++i) {
        const std::string comma = i ? "," : "";
        models += comma + R"({"name":"m)" + std::to_string(i) + R"(:7b"})";
        data += comma + R"({"id":"lab/m)" + std::to_string(i) + R"("})";
    }
    // The first half ends inside its list, so the join closes that list and the object is closed
    // once, after the second.
    const std::string body = models + "]," + data + "]}";
    test::LocalHttpServer server;
    server.server().Get(R"(/.*)", [&body](const httplib::Request&, httplib::Response& response) {
        // A type the test server never compresses: brotli of megabytes would cost it seconds.
        response.set_content(body, "application/octet-stream");
    });
    server.start();
    const QString url = server.baseUrl() + QStringLiteral("/v1");
    OllamaRuntimeClient ollama;
    // The last entry of the list, so a reader that stopped early would miss it. The absent model
    // must be "missing" and not "unknown", because the list was read in full.
    EXPECT_EQ(runTask(ollama.lookUpModel(url, QStringLiteral("m99999:7b"))), (ModelLookup{true, ModelPresence::present}));
    EXPECT_EQ(runTask(ollama.isInstalled(url, QStringLiteral("qwen2.5:7b"))), ModelPresence::missing);
    LmStudioServices studio;
    EXPECT_EQ(runTask(studio.isInstalled(url, QStringLiteral("lab/m99999"))), ModelPresence::present);
    EXPECT_EQ(runTask(studio.isInstalled(url, QStringLiteral("qwen/qwen2.5-7b"))), ModelPresence::missing);
}

TEST_F(OllamaControl, PsEntryReadsTheLoadedWindowAndWhereTheModelSits) {
    // An entry for another model comes first, so taking the first one without comparing names
    // would fail. The sizes are 10 GiB and 9 GiB, more than 32 bits can hold.
    serve("/api/ps", R"({"models":[{"name":"other","context_length":1},)"
                     R"({"name":"qwen2.5:7b","context_length":16384,"size":10737418240,"size_vram":9663676416}]})");
    server.start();
    const auto entry = runTask(ollama.psEntry(url(), QStringLiteral("qwen2.5:7b")));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->contextLength, 16384);
    EXPECT_EQ(entry->size, 10737418240);
    EXPECT_EQ(entry->sizeVram, 9663676416);
    // The list is readable but does not hold this model, which also gives no entry.
    EXPECT_FALSE(runTask(ollama.psEntry(url(), QStringLiteral("mistral:7b"))).has_value());
    EXPECT_EQ(runTask(ollama.loadedModels(url())), (QStringList{"other", "qwen2.5:7b"}));
}

// The result is the block count times 2, times the KV heads, times the key length, times 2. Where
// the key length is not given it is the embedding length divided by the heads: 3584 / 28 = 128,
// and 28 * 2 * 4 * 128 * 2 = 57344. A fact that is absent, zero where it would divide, or given as
// text leads to no value instead of a guess.
TEST(OllamaKvBytes, ComesFromArchitecturePrefixedModelFacts) {
    const struct Case {
        const char* name;
        std::string modelInfo;
        std::optional<qint64> bytes;
    } cases[] = {
        {"head size from embedding and heads",
         R"({"general.architecture":"qwen2","qwen2.block_count":28,"qwen2.attention.head_count_kv":4,)"
         R"("qwen2.embedding_length":3584,"qwen2.attention.head_count":28})",
         57344},
        {"explicit key length", R"({"llama.block_count":32,"llama.attention.head_count_kv":8,"llama.attention.key_length":128,)"
                                R"("llama.embedding_length":4096,"llama.attention.head_count":32})",
         32 * 2 * 8 * 128 * 2},
        {"unprefixed keys", R"({"block_count":2,"attention.head_count_kv":1,"attention.key_length":64})", 2 * 2 * 1 * 64 * 2},
        // "xblock_count" is another fact, not the block count.
        {"a key that only ends with the name", R"({"a.xblock_count":28,"a.attention.head_count_kv":4,"a.attention.key_length":128})",
         std::nullopt},
        {"no KV heads", R"({"a.block_count":28,"a.attention.key_length":128})", std::nullopt},
        {"zero heads", R"({"a.block_count":28,"a.attention.head_count_kv":4,"a.embedding_length":3584,"a.attention.head_count":0})",
         std::nullopt},
        {"facts as text", R"({"a.block_count":"28","a.attention.head_count_kv":4,"a.attention.key_length":128})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LocalHttpServer server;
        // The facts sit under "model_info" beside unrelated fields, as the client must expect.
        const std::string body = R"({"license":"x","model_info":)" + c.modelInfo + "}";
        server.server().Post("/api/show", [&body](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "application/json");
        });
        server.start();
        EXPECT_EQ(runTask(OllamaRuntimeClient().kvBytesPerToken(server.baseUrl(), QStringLiteral("qwen2.5:7b"))), c.bytes);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].body, R"({"model":"qwen2.5:7b"})");
    }
}

TEST(OllamaControlFailures, AnUnreachableRuntimeAnswersFalseNoneOrEmpty) {
    int port = 0;
    {
        // Started only to get a port and closed at the end of the block, so that connections to it
        // are refused.
        test::LocalHttpServer gone;
        gone.start();
        // The port is what follows the last colon of the address.
        port = gone.baseUrl().section(QLatin1Char(':'), -1).toInt();
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    OllamaRuntimeClient ollama;
    LogCapture log;
    EXPECT_FALSE(runTask(ollama.isReachable(url)));
    // Without an answer nothing is known about the model, so it is "unknown" here too; only the
    // first half of `lookUpModel` tells this from a list that could not be read.
    EXPECT_EQ(runTask(ollama.isInstalled(url, QStringLiteral("m"))), ModelPresence::unknown);
    EXPECT_EQ(runTask(ollama.lookUpModel(url, QStringLiteral("m"))), (ModelLookup{false, ModelPresence::unknown}));
    EXPECT_TRUE(runTask(ollama.installedNames(url)).isEmpty());
    EXPECT_FALSE(runTask(ollama.psEntry(url, QStringLiteral("m"))).has_value());
    EXPECT_FALSE(runTask(ollama.kvBytesPerToken(url, QStringLiteral("m"))).has_value());
    // Six calls fail but this line appears once, so the others must not repeat it. The failed
    // request for model facts has a line of its own.
    EXPECT_EQ(log.linesWith(QStringLiteral("[ollama] runtime unreachable")).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("[ollama] /api/show failed for a model")).size(), 1);
}

}  // namespace
}  // namespace tarnwell
