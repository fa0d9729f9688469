/*
 * Checks the two download drivers from tool output or HTTP reply to progress events. Text goes
 * straight into LmsOutputParser first, then through LmsDownloader with a shell script standing in
 * for `lms`; the Ollama client reads a chunked reply from a local HTTP server. Each test collects
 * the emitted events in order, and the last one tells how the download ended: done, error or
 * stalled. The fakes own what the driver runs against, a temporary directory or a listening
 * server, so they have to outlive the download.
 */
#include "app/core/http/http_client.h"
#include "app/runtimes/lms_download.h"
#include "app/runtimes/runtime_services.h"
#include "tests/runtimes/fake_tools.h"
#include "tests/support/local_http_server.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

// Feeds the chunks in order to one parser, so text left unfinished by a chunk is completed by the
// next. A feed gives at most one event, and a chunk without news adds nothing, so the list can be
// shorter than the chunks.
QList<DownloadProgress> feedAll(LmsOutputParser& parser, const QStringList& chunks) {
    QList<DownloadProgress> events;
    for (const QString& chunk : chunks)
        if (auto event = parser.feed(chunk)) events << *event;
    return events;
}

TEST(LmsOutputParser, SizePairsPercentagesAndProblemLines) {
    struct Case {
        const char* what;
        QString line;
        std::optional<qint64> done;
        std::optional<qint64> total;
        std::optional<QString> progress;
        std::optional<QString> error;
    };
    // Binary units count in steps of 1024 and decimal ones in steps of 1000: 1.5 GiB is 1.5 *
    // 1073741824 = 1610612736, while 1.2 GB is 1200000000. A lone percentage is reported as done
    // out of 100, rounded for the number (42.5 becomes 43) but kept as 42.5% in the text.
    const QList<Case> cases{
        {"binary units", QStringLiteral("Downloading 1.5 GiB / 4 GiB\n"), 1610612736, 4294967296,
         QStringLiteral("1.5 GiB / 4 GiB"), std::nullopt},
        {"decimal units", QStringLiteral("800 MB / 1.2 GB\n"), 800000000, 1200000000, QStringLiteral("800 MB / 1.2 GB"),
         std::nullopt},
        {"a comma as the decimal point", QStringLiteral("1,5 kb/3 KB\n"), 1500, 3000, QStringLiteral("1,5 kb/3 KB"),
         std::nullopt},
        {"a percentage alone", QStringLiteral("42.5 %\n"), 43, 100, QStringLiteral("42.5%"), std::nullopt},
        // A size that does not fit in 64 bits is no size: the line is only a status.
        {"done past 64 bits", QStringLiteral("99999999999999999999 B / 1 B\n"), std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
        {"total past 64 bits", QStringLiteral("1 GB / 99999999999 GB\n"), std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        {"a question of the tool", QStringLiteral("? Which quantization do you want\n"), std::nullopt, std::nullopt,
         std::nullopt,
         QStringLiteral("LM Studio asked an interactive question and cannot continue: ? Which quantization do you want")},
        {"arrow keys", QStringLiteral("(Use arrow keys)\n"), std::nullopt, std::nullopt, std::nullopt,
         QStringLiteral("LM Studio asked an interactive question and cannot continue: (Use arrow keys)")},
        {"an error line", QStringLiteral("Error: no such model qwen/nothing\n"), std::nullopt, std::nullopt, std::nullopt,
         QStringLiteral("Error: no such model qwen/nothing")},
        {"a full disk", QStringLiteral("write failed: ENOSPC\n"), std::nullopt, std::nullopt, std::nullopt,
         QStringLiteral("write failed: ENOSPC")},
    };
    for (const Case& c : cases) {
        // A new parser for each case, because a parser remembers what it reported last and stays
        // silent when the next line brings nothing new.
        LmsOutputParser parser;
        const auto event = parser.feed(c.line);
        ASSERT_TRUE(event) << c.what;
        EXPECT_EQ(event->bytesDone, c.done) << c.what;
        EXPECT_EQ(event->bytesTotal, c.total) << c.what;
        EXPECT_EQ(event->progressText, c.progress) << c.what;
        EXPECT_EQ(event->error, c.error) << c.what;
    }
}

// The parser compares rounded percentages: 42.5 and 42.6 both become 43, so the second feed gives
// no event although its text differs. Text after the last line break waits, which is how "Resolv"
// and "ing model" come out as one status.
TEST(LmsOutputParser, UnchangedProgressAndPartialLinesGiveNoEvent) {
    LmsOutputParser parser;
    ASSERT_TRUE(parser.feed(QStringLiteral("\r 42.5%\r")));
    EXPECT_FALSE(parser.feed(QStringLiteral(" 42.6%\r"))) << "the rounded percentage did not change";
    EXPECT_FALSE(parser.feed(QStringLiteral("Resolv"))) << "an unfinished first line is no status";
    const auto status = parser.feed(QStringLiteral("ing model\n"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusText, QStringLiteral("Resolving model"));
    EXPECT_FALSE(parser.feed(QStringLiteral("Resolving model\n"))) << "the same status twice";
    // The spinner character, the bracketed bar and the block characters are dropped and the runs
    // of spaces left behind shrink to one, which leaves the two words.
    EXPECT_EQ(cleanLmsStatus(QStringLiteral("\u280b  Downloading   [=====>    ] \u2588\u2588\u2591 x")),
              QStringLiteral("Downloading x"));
    // A status is cut to 80 characters: 77 of the text and three dots.
    EXPECT_EQ(cleanLmsStatus(QString(100, QLatin1Char('a'))), QString(77, QLatin1Char('a')) + QStringLiteral("..."));
}

// A sequence broken off by another control character leaves nothing of either in what is shown.
TEST(LmsOutputParser, StrayControlCharactersNeverReachAStatusOrAnError) {
    LmsOutputParser parser;
    // The literal is broken after \x07 because a hex escape in C++ takes in as many hex digits as
    // follow, and the D of "Downloading" is one. The same holds for the E of "Error" below. The
    // bell ends the escape sequence early, so its control characters go and the printable "[1"
    // stays as plain text.
    const auto status = parser.feed(QStringLiteral("\x1B[1\x07" "Downloading\x1B 1.5 GB / 3 GB\x7F\n"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->statusText, QStringLiteral("[1Downloading 1.5 GB / 3 GB"));
    const auto problem = parser.feed(QStringLiteral("\x1B[1\x07" "Error: no such model\n"));
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->error, QStringLiteral("[1Error: no such model"));
}

TEST(LmsOutputParser, ALineThatNeverBreaksStillReadsItsLatestProgress) {
    LmsOutputParser parser;
    const QString noise(1000, QLatin1Char('.'));
    // One million characters without a line break come before the progress. The pair at the very
    // end must still be found, and the status must stay within its 80 characters, however much
    // unfinished text went before it.
    for (int i = 0; i < 1000; ++i) parser.feed(noise);
    const auto event = parser.feed(QStringLiteral(" 1.5 GB / 3 GB\r"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->bytesDone, 1500000000);
    EXPECT_LE(event->statusText.size(), 80);
}

TEST(LmsOutputParser, ARecordedRunEndsAlikeFedWholeOrCharacterByCharacter) {
    const QString run = QStringLiteral(
        "\x1B[?25l\u280b Resolving qwen/qwen3-8b\r\n"
        "\x1B[2K\r\u2819 Downloading  [=====>     ] 1.2 GB / 4.7 GB  25%\r"
        "\x1B[2K\r\u2839 Downloading  [==========>] 4.7 GB / 4.7 GB  100%\r"
        "\x1B[2K\r\x1B]0;lms get\x07\x1B(BFinalizing download...\n"
        "\x1B[?25hDownload completed\n");
    LmsOutputParser whole;
    // The whole run is a single feed and so gives one event at most, while the split run gives
    // many. That is why the last events are compared and not the lists.
    const QList<DownloadProgress> once = feedAll(whole, {run});
    LmsOutputParser split;
    QStringList characters;
    // Splitting at each character cuts the escape sequences at all their inner positions,
    // including the window title that ends with a bell and the two-character "(B" form.
    for (const QChar c : run) characters << QString(c);
    const QList<DownloadProgress> many = feedAll(split, characters);
    ASSERT_FALSE(once.isEmpty());
    ASSERT_FALSE(many.isEmpty());
    EXPECT_EQ(once.last(), many.last());
    EXPECT_EQ(many.last().statusText, QStringLiteral("Download completed"));
    // The events on the way matter as much as the last one: a sequence taken for text while half
    // read would show up here as "[2K" or "25h".
    for (const DownloadProgress& event : many) {
        EXPECT_FALSE(event.statusText.contains(QChar(0x1B))) << event.statusText.toStdString();
        EXPECT_FALSE(event.statusText.contains(QStringLiteral("[2K"))) << event.statusText.toStdString();
        EXPECT_FALSE(event.statusText.contains(QStringLiteral("25h"))) << event.statusText.toStdString();
    }
}

// The Ollama pull reply, written in the given pieces, one after another.
class PullServer {
public:
    // The pieces are copied into both lambdas because the reply is produced after the constructor
    // has returned and its argument is gone. The short sleep after each write makes it likely that
    // the client receives the pieces separately. The route is registered before the server starts.
    explicit PullServer(std::vector<std::string> pieces, int status = 200) {
        http.server().Post("/api/pull", [pieces, status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_chunked_content_provider("application/x-ndjson", [pieces](size_t, httplib::DataSink& sink) {
                for (const std::string& piece : pieces) {
                    // A failed write means that the client is no longer reading; returning false
                    // ends the reply there.
                    if (!sink.write(piece.data(), piece.size())) return false;
                    std::this_thread::sleep_for(5ms);
                }
                sink.done();
                return true;
            });
        });
        http.start();
    }
    // The address carries the /v1 suffix of the OpenAI-style API while the route above sits at
    // /api/pull, so the client has to drop the suffix before it adds its own path.
    QString baseUrl() const { return http.baseUrl() + QStringLiteral("/v1"); }
    test::LocalHttpServer http;
};

// Runs one pull to its end and returns the events seen until then, even when it ends with an
// exception. The exception goes to the caller if a place for it is given and is otherwise dropped,
// so a test that expects a throw must pass that pointer.
QList<DownloadProgress> pull(const QString& baseUrl, std::exception_ptr* error = nullptr) {
    QList<DownloadProgress> events;
    OllamaRuntimeClient client;
    try {
        test::runTask(client.download(baseUrl, QStringLiteral("qwen2.5:7b"), CancelToken(),
                                      [&](const DownloadProgress& event) { events << event; }));
    } catch (...) {
        if (error) *error = std::current_exception();
    }
    return events;
}

TEST(OllamaPull, NdjsonInAwkwardPiecesAndACutLastLine) {
    // The first piece stops inside the key "total" and the second completes it, which gives 250 of
    // 1000. The blank line and "not json" yield nothing, the third object is again joined from two
    // pieces, and "verifying" has no newline. That leaves three events, none of them marked done.
    PullServer server({"{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling a1\",\"digest\":\"sha256:a1\",\"tot",
                       "al\":1000,\"completed\":250}\n\n", "not json\n{\"status\":\"pulling a1\",\"total\":1000,",
                       "\"completed\":1000}\n{\"status\":\"verifying\"}"});
    const QList<DownloadProgress> events = pull(server.baseUrl());
    ASSERT_EQ(events.size(), 3) << "the unparseable line is skipped and the last one lacks its newline";
    EXPECT_EQ(events[0].statusText, QStringLiteral("pulling manifest"));
    EXPECT_EQ(events[1].bytesDone, 250);
    EXPECT_EQ(events[1].bytesTotal, 1000);
    EXPECT_EQ(events[1].digest, QStringLiteral("sha256:a1"));
    EXPECT_EQ(events[2].bytesDone, 1000);
    for (const DownloadProgress& event : events) EXPECT_FALSE(event.done);
    const auto request = server.http.requests().front();
    EXPECT_EQ(request.body, R"({"name":"qwen2.5:7b","stream":true})");
}

TEST(OllamaPull, SuccessAndErrorLinesEndTheStream) {
    // A success line ends the reading, so the "after" status behind it in the same piece produces
    // no event. An error line arrives as an ordinary event that carries the server's text.
    PullServer done({"{\"status\":\"success\"}\n{\"status\":\"after\"}\n"});
    const QList<DownloadProgress> finished = pull(done.baseUrl());
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished[0].done);

    PullServer failing({"{\"status\":\"pulling manifest\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n"});
    const QList<DownloadProgress> failed = pull(failing.baseUrl());
    ASSERT_EQ(failed.size(), 2);
    EXPECT_EQ(failed[1].error, QStringLiteral("pull model manifest: file does not exist"));
}

TEST(OllamaPull, AStoppedServerFailsWithTheAddress) {
    test::LocalHttpServer gone;
    // Starting and stopping the server yields a well-formed local address at which nothing answers
    // any more.
    gone.start();
    const QString url = gone.baseUrl();
    gone.stop();
    std::exception_ptr error;
    pull(url + QStringLiteral("/v1"), &error);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const HttpFailure& failure) {
        // The URL was taken without /v1, so the comparison also shows that the suffix is gone from
        // the address named in the failure.
        EXPECT_TRUE(failure.message().startsWith(QStringLiteral("POST ") + url + QStringLiteral("/api/pull failed: ")))
            << failure.message().toStdString();
    }
}

// A fake `lms` that prints the given shell lines' output and exits with a code.
class FakeLmsGet {
public:
    // The script first writes its own process id, then runs the body. Both values are put in by
    // one call of arg, which replaces them in a single pass, so percent signs in the body are left
    // alone. Without the execute permission the script could not be started.
    explicit FakeLmsGet(const QString& body) {
        QFile script(path());
        script.open(QIODevice::WriteOnly);
        script.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\n%2\n").arg(pidFile(), body).toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString path() const { return dir_.filePath(QStringLiteral("lms")); }
    QString pidFile() const { return dir_.filePath(QStringLiteral("pid")); }
    // Gives 0 while the file is missing or still empty, so a caller can poll it to learn when the
    // script has started.
    qint64 pid() const {
        QFile file(pidFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }
    LmsDownloader downloader(Timer timer = realTimer, RuntimeCommandOptions options = {}) const {
        // The path is copied into the lookup, which therefore does not depend on this object. The
        // script itself does: it goes away with the temporary directory.
        const QString lms = path();
        return LmsDownloader(ProcessRunner(std::move(timer)), [lms] { return std::optional<QString>(lms); }, options);
    }

private:
    QTemporaryDir dir_;
};

TEST(LmsGet, OutputBecomesEventsAndTheEndIsSuccess) {
    // The script exits with 9 unless it is called exactly as expected. The pauses separate the
    // writes, so the clear-line sequence arrives as "\033[2" and "K" in different reads.
    FakeLmsGet lms(QStringLiteral("[ \"$1 $2 $3\" = \"get qwen/qwen3-8b -y\" ] || exit 9\n"
                                  "printf '\\033[2K\\r10%%\\r'; sleep 0.05; printf '\\033[2'; sleep 0.05; printf 'K\\r55%%\\r'; sleep 0.05\n"
                                  "printf '\\r1 GB / 1 GB\\n'"));
    QList<DownloadProgress> events;
    test::runTask(lms.downloader().download(QStringLiteral("qwen/qwen3-8b"), CancelToken(),
                                            [&](const DownloadProgress& event) { events << event; }));
    ASSERT_GE(events.size(), 4);
    EXPECT_EQ(events.first().statusText, QStringLiteral("starting download of qwen/qwen3-8b"));
    EXPECT_EQ(events[1].progressText, QStringLiteral("10%"));
    EXPECT_EQ(events[2].progressText, QStringLiteral("55%")) << "the escape split over two writes leaves nothing behind";
    // The script prints no "success" of its own; the driver adds this event when the tool exits
    // with 0.
    EXPECT_TRUE(events.last().done);
    EXPECT_EQ(events.last().statusText, QStringLiteral("success"));
}

// The runtime command options decide the switches of `lms get`; by default it answers every
// question of the tool with yes.
TEST(LmsGet, TheCommandLineFollowsTheRuntimeCommandOptions) {
    const struct Case {
        const char* name;
        RuntimeCommandOptions options;
        const char* arguments;
    } cases[] = {
        {"defaults", {}, "get m -y"},
        {"asks, GGUF only, verbose", {true, false, true, false, true}, "get m --gguf --verbose"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script writes its arguments to a file beside itself, joined by spaces. The run is
        // over before the file is read, so the content is complete.
        FakeLmsGet lms(QStringLiteral("echo \"$@\" > \"$(dirname \"$0\")/args\""));
        test::runTask(lms.downloader(realTimer, c.options).download(QStringLiteral("m"), CancelToken(), [](const DownloadProgress&) {}));
        QFile args(QFileInfo(lms.path()).dir().filePath(QStringLiteral("args")));
        ASSERT_TRUE(args.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(args.readAll()).trimmed(), QString::fromUtf8(c.arguments));
    }
}

TEST(LmsGet, AFailingToolGivesItsExitAndErrorOutput) {
    // Failures of the tool come as a last event and not as an exception. The error output is
    // trimmed and put after a colon, and when there is none the sentence simply ends. In the third
    // case the shell kills itself, which is reported as exit -1 with driverKilled set.
    const struct Case {
        QString body;
        QString text;
        bool killed;  // only then may LM Studio go on with the file
    } cases[] = {
        {QStringLiteral("exit 1"), QStringLiteral("lms get m failed (exit 1)."), false},
        {QStringLiteral("echo '  disk quota  ' >&2; exit 3"), QStringLiteral("lms get m failed (exit 3): disk quota"), false},
        {QStringLiteral("kill -9 $$"), QStringLiteral("lms get m failed (exit -1)."), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        FakeLmsGet lms(c.body);
        QList<DownloadProgress> events;
        test::runTask(lms.downloader().download(QStringLiteral("m"), CancelToken(),
                                                [&](const DownloadProgress& event) { events << event; }));
        ASSERT_FALSE(events.isEmpty());
        EXPECT_EQ(events.last().error, c.text);
        EXPECT_EQ(events.last().driverKilled, c.killed);
    }
}

TEST(LmsGet, SilenceForFiveMinutesStallsAndEndsTheTool) {
    FakeLmsGet lms(QStringLiteral("sleep 600"));
    test::ManualTimers timers;
    QList<DownloadProgress> events;
    auto run = std::make_shared<test::Started<int>>();
    // The lambda takes its data as parameters because it is a temporary: captures would be gone
    // once the coroutine is suspended, whereas parameters live in its frame. The downloader is
    // held there by value until the download ends.
    test::drive([](LmsDownloader downloader, QList<DownloadProgress>& events) -> QCoro::Task<int> {
        auto downloading = downloader.download(QStringLiteral("m"), CancelToken(),
                                               [&events](const DownloadProgress& event) { events << event; });
        co_await std::move(downloading);
        co_return 0;
    }(lms.downloader(timers.timer()), events), run);
    // The timer may be fired only after the script has written its process id, since the test
    // needs that id to see that the process has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lms.pid() > 0; }));
    const qint64 pid = lms.pid();
    // Exactly one timer of the stall length must be pending. Firing it by hand replaces five
    // minutes of waiting.
    ASSERT_EQ(timers.fire(LmsDownloader::kStallAfter), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->done; }));
    ASSERT_FALSE(events.isEmpty());
    EXPECT_TRUE(events.last().stalled);
    EXPECT_TRUE(events.last().error->startsWith(QStringLiteral("LM Studio reported no download progress for 5 minutes.")));
    timers.fire(2s);  // the SIGKILL that follows SIGTERM
    EXPECT_TRUE(QTest::qWaitFor([&] { return test::processGone(pid); })) << "the process group is ended";
}

TEST(LmStudioDownload, ARemoteHostGetsOneErrorAndNoProcess) {
    QList<DownloadProgress> events;
    LmStudioServices services;
    test::runTask(services.download(QStringLiteral("http://192.168.1.20:1234/v1"), QStringLiteral("qwen/qwen3-8b"),
                                    CancelToken(), [&](const DownloadProgress& event) { events << event; }));
    // The refusal is one event with an error and no start event before it. The message names the
    // host alone, without port or path.
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].error, QStringLiteral("Cannot download models on a remote LM Studio host. Download "
                                              "\"qwen/qwen3-8b\" in LM Studio on 192.168.1.20, then press Save again."));
}

}  // namespace
}  // namespace tarnwell
