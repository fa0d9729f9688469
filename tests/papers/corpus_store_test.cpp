/*
 * Exercises the store that downloads article data files, checks them and keeps them in a folder,
 * and the decoding functions beneath it. A fetch passes a name check and an on/off gate, then
 * reads the cached copy or asks the local test server; a download is hashed and parsed before it
 * is kept. The fixture tests follow that path through failures, eviction, reopening and deletion,
 * comparing request counts, the folder and the store's index. The CorpusDecode tests need no
 * server and pin the failure kind of damaged input. The fixture's clock and size limit must be set
 * before openStore().
 */
#include "app/papers/corpus_store.h"

#include "tests/papers/paper_test_support.h"
#include "tests/support/gzipped.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace tarnwell::test {
namespace {

template <class T>
std::optional<CorpusException> corpusFailureOf(QCoro::Task<T> task) {
    // Only CorpusException is caught. Another type of exception leaves the helper and fails the
    // test, so an empty result means that the task finished.
    try {
        runTask(std::move(task));
    } catch (const CorpusException& error) {
        return error;
    }
    return std::nullopt;
}

// Returns paths relative to the case's folder, which are also the names the store fetches them
// under. A missing folder gives an empty list, so callers check for that first.
QStringList hostileFiles(const QString& kase) {
    QStringList files;
    const QString root = paperSetFolder() + QStringLiteral("/hostile/") + kase;
    for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << QDir(root).relativeFilePath(it.next());
    return files;
}

class CorpusStoreTest : public CorpusFixture {
protected:
    QString papersIndex() const { return fromUtf8(expected["papers_index"].get<std::string>()); }
    QString searchIndex() const { return fromUtf8(expected["search_index"].get<std::string>()); }
    // Names carry content hashes, so they are looked up in the expected set instead of being
    // written out.
    OrderedJson expected = expectedPaperSet();
};

TEST_F(CorpusStoreTest, DownloadsOnceThenServesVerifiedCopiesFromTheCache) {
    auto store = openStore();
    const QString path = searchIndex();  // gzip-compressed and hash-named
    LogCapture log;
    const JsonValue first = runTask(store->fetch(path, true));
    EXPECT_EQ(jsonText(jsonMember(*first, "version")), QStringLiteral("2024.06.01"));
    EXPECT_TRUE(QFileInfo(folder() + u'/' + path).isFile());
    ASSERT_TRUE(store->index().contains(path));
    // The size counted is that of the file on disk, which for this one is the compressed size.
    EXPECT_EQ(store->index().value(path).size, QFileInfo(folder() + u'/' + path).size());
    const qint64 firstUse = store->index().value(path).used;

    clock->advance(std::chrono::seconds(5));
    const JsonValue second = runTask(store->fetch(path, true));
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(server.count(toUtf8(path)), 1);
    // Use times are in milliseconds and come from the store's clock, so 5 seconds add 5000. A
    // cache hit moves the time on, which is what eviction ranks by.
    EXPECT_EQ(store->index().value(path).used, firstUse + 5000);
    EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] cache hit")).size(), 1);
    // Both user-initiated reads mark the feature used, the one from the cache too.
    EXPECT_EQ(marks, 2);

    // A fresh store finds the file through the saved index.
    auto reopened = openStore();
    EXPECT_EQ(reopened->index().value(path), store->index().value(path));
}

TEST_F(CorpusStoreTest, CacheHitsUnderABatchSaveTheirUseTimesOnceTheLastBatchGoes) {
    auto store = openStore();
    const QStringList paths{papersIndex(), searchIndex()};
    for (const QString& path : paths) runTask(store->fetch(path, true));
    // The saved index has to be final before it is copied, or a late write could look like one
    // made under the batch.
    settleIndexes();
    const QByteArray savedBefore = readBytes(folder() + QStringLiteral("/.store-index"));

    clock->advance(std::chrono::seconds(5));
    {
        // Batches nest: while one is open, a hit changes the use time in memory and the saved
        // index waits.
        const CorpusIndexBatch outer(store);
        {
            const CorpusIndexBatch inner(store);
            for (const QString& path : paths) runTask(store->fetch(path, true));
        }
        // The inner batch has ended and the outer one has not, so the bytes on disk must still be
        // the old ones.
        EXPECT_EQ(readBytes(folder() + QStringLiteral("/.store-index")), savedBefore);
    }
    auto reopened = openStore();
    for (const QString& path : paths) {
        EXPECT_EQ(reopened->index().value(path), store->index().value(path)) << path.toStdString();
        // The clock stood still during the batch, so both files carry the same time.
        EXPECT_EQ(store->index().value(path).used,
                  std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
    }
}

TEST_F(CorpusStoreTest, UnacceptableNamesAreRefusedBeforeAnyRequest) {
    auto store = openStore();
    // One rule broken by each: a parent folder, no hash, a hash in capitals, a blank, a leading
    // slash, a backslash, a wrong ending and an empty folder name.
    const QStringList refused{
        QStringLiteral("papers/../secret.0123456789ab.json"), QStringLiteral("papers/file.json"),
        QStringLiteral("papers/file.0123456789AB.json"),      QStringLiteral("papers/fi le.0123456789ab.json"),
        QStringLiteral("/papers/file.0123456789ab.json"),     QStringLiteral("papers\\file.0123456789ab.json"),
        QStringLiteral("papers/file.0123456789ab.json.zip"),  QStringLiteral("papers//file.0123456789ab.json")};
    for (const QString& path : refused) {
        LogCapture log;
        const auto failure = corpusFailureOf(store->fetch(path, true));
        ASSERT_TRUE(failure) << path.toStdString();
        EXPECT_EQ(failure->kind(), CorpusFailure::format) << path.toStdString();
        EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] failed at=name kind=format")).size(), 1) << path.toStdString();
    }
    EXPECT_EQ(server.total(), 0);
}

TEST_F(CorpusStoreTest, TheGateFollowsTheSwitchesAtEachCall) {
    struct Case {
        bool enabled;
        bool everUsed;
        bool userInitiated;
        std::optional<CorpusFailure> failure;
    };
    // Disabled wins over the other two flags. A background read needs earlier use, while a
    // user-initiated one is let through the first time.
    const Case cases[] = {
        {false, true, true, CorpusFailure::disabled},     {false, false, false, CorpusFailure::disabled},
        {true, false, false, CorpusFailure::notUsedYet},  {true, false, true, std::nullopt},
        {true, true, false, std::nullopt},
    };
    // Opened once for the whole table: the flags changed below have to be looked up at each fetch.
    auto store = openStore();
    for (const Case& c : cases) {
        enabled = c.enabled;
        everUsed = c.everUsed;
        marks = 0;
        const auto failure = corpusFailureOf(store->fetch(papersIndex(), c.userInitiated));
        EXPECT_EQ(failure ? std::optional(failure->kind()) : std::nullopt, c.failure)
            << c.enabled << c.everUsed << c.userInitiated;
        // Only a user-initiated read that passed marks the feature used.
        EXPECT_EQ(marks, !c.failure && c.userInitiated ? 1 : 0);
    }
}

TEST_F(CorpusStoreTest, AFileWhoseContentDoesNotMatchItsHashIsNeverStored) {
    auto store = openStore();
    // Valid JSON under a name whose hash is another's; then bytes that do not inflate under a .gz name.
    const QString paths[] = {papersIndex(), searchIndex()};
    for (const QString& path : paths) {
        server.replace(toUtf8(path), R"({"version":"2024.06.01"})");
        const auto failure = corpusFailureOf(store->fetch(path, true));
        ASSERT_TRUE(failure) << path.toStdString();
        EXPECT_EQ(failure->kind(), CorpusFailure::integrity) << path.toStdString();
        // A refused download leaves neither a file nor an index entry, so a later opening cannot
        // pick it up.
        EXPECT_FALSE(QFileInfo::exists(folder() + u'/' + path));
        EXPECT_FALSE(store->index().contains(path));
    }
}

TEST_F(CorpusStoreTest, ADamagedCachedFileIsFetchedAgainOnce) {
    auto store = openStore();
    const QString path = searchIndex();
    runTask(store->fetch(path, true));
    // Changed behind the store's back: the index entry stays, so the next fetch goes to the
    // damaged file first.
    writeBytes(folder() + u'/' + path, QByteArrayLiteral("damaged"));
    LogCapture log;
    const JsonValue value = runTask(store->fetch(path, true));
    EXPECT_TRUE(value->is_object());
    // One request for the first copy and one for its replacement; the caller gets the value and no
    // error.
    EXPECT_EQ(server.count(toUtf8(path)), 2);
    EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] cached file damaged, fetching again")).size(), 1);
    EXPECT_NE(readBytes(folder() + u'/' + path), QByteArrayLiteral("damaged"));
}

TEST_F(CorpusStoreTest, TransportFailuresHaveTheirKinds) {
    struct Case {
        PaperSetServer::Failure failure;
        CorpusFailure kind;
        std::optional<int> status;
        std::optional<DownloadTrouble> trouble = std::nullopt;
    };
    // In this table a status comes with http failures alone, and a trouble with offline ones.
    const Case cases[] = {
        {PaperSetServer::Failure::notFound, CorpusFailure::http, 404},
        {PaperSetServer::Failure::serverError, CorpusFailure::http, 500},
        // The body stops short of the length the host stated.
        {PaperSetServer::Failure::reset, CorpusFailure::offline, std::nullopt, DownloadTrouble::cutShort},
        // The client refuses to follow it to another host.
        {PaperSetServer::Failure::redirectAway, CorpusFailure::offline, std::nullopt, DownloadTrouble::redirected},
        // The host answered; what it sent does not unpack.
        {PaperSetServer::Failure::encodingBomb, CorpusFailure::integrity, std::nullopt},
    };
    auto store = openStore();
    const QString path = papersIndex();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.failure));
        // The same path serves for each row because a failed fetch keeps nothing; a stored copy
        // would answer the next row without a request.
        server.failWith(toUtf8(path), c.failure);
        LogCapture log;
        const auto failure = corpusFailureOf(store->fetch(path, true));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), c.kind);
        EXPECT_EQ(failure->status(), c.status);
        EXPECT_EQ(failure->trouble(), c.trouble);
        EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] failed at=fetch")).size(), 1);
        EXPECT_FALSE(store->index().contains(path));
    }
    EXPECT_EQ(QString::fromStdString(std::string(CorpusException(CorpusFailure::http, 404).what())),
              QStringLiteral("CorpusException(http 404)"));
}

// Moves on five seconds each time it is read, as if every byte of a trickling host took that long.
class SteppingClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return time += std::chrono::seconds(5); }
    // now() is const, so the time it moves on must be mutable.
    mutable std::chrono::system_clock::time_point time{std::chrono::seconds(1'700'000'000)};
};

// Every byte restarts the gap between bytes; the whole download still ends at its own limit.
TEST_F(CorpusStoreTest, AHostThatTricklesIsGivenUpOnAtTheDownloadsTimeLimit) {
    auto stepping = std::make_shared<SteppingClock>();
    // Must come before openStore(), which hands the clock to the store.
    storeClock = stepping;
    auto store = openStore();
    const QString path = papersIndex();
    server.failWith(toUtf8(path), PaperSetServer::Failure::trickle);
    // Read from the field, since calling now() would itself move the clock.
    const auto started = stepping->time;
    const auto failure = corpusFailureOf(store->fetch(path, true));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), CorpusFailure::offline);
    EXPECT_EQ(failure->trouble(), DownloadTrouble::tooSlow);
    // At 5 seconds a reading, 60 seconds allow at most 12 readings, so the test needs no real
    // minute of waiting.
    EXPECT_LE(stepping->time - started, std::chrono::seconds(60));
    EXPECT_FALSE(store->index().contains(path));
}

TEST_F(CorpusStoreTest, NoDownloadBaseMeansOfflineWithoutARequest) {
    EXPECT_FALSE(articleDataDownloadBase(QString()));
    EXPECT_FALSE(articleDataDownloadBase(QStringLiteral("http://example.org")));
    EXPECT_FALSE(articleDataDownloadBase(QStringLiteral("https://user@example.org")));
    EXPECT_FALSE(articleDataDownloadBase(QStringLiteral("https://example.org/other")));
    EXPECT_TRUE(articleDataDownloadBase(QStringLiteral("https://example.org")));
    EXPECT_TRUE(articleDataDownloadBase(QStringLiteral("http://127.0.0.1:8080/")));

    CorpusStoreOptions options;
    options.folder = folder();
    options.http = std::make_shared<HttpClient>(HttpClientOptions{});
    // No download base is given: the store opens all the same and the fetch fails as offline.
    auto store = CorpusStore::open(options);
    const auto failure = corpusFailureOf(store->fetch(papersIndex(), true));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), CorpusFailure::offline);
    EXPECT_EQ(server.total(), 0);
}

TEST_F(CorpusStoreTest, ABodyPastTheLimitIsAnIntegrityFailureWithNothingStored) {
    fileLimit = 16 * 1024;  // below one block of the endless body, so the first read crosses it
    auto store = openStore();
    server.failWith(toUtf8(papersIndex()), PaperSetServer::Failure::endless);
    auto failure = corpusFailureOf(store->fetch(papersIndex(), true));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), CorpusFailure::integrity);
    EXPECT_TRUE(store->index().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder() + u'/' + papersIndex()));
}

// Apart from the endless body, whose server may still be streaming to the dropped connection.
TEST_F(CorpusStoreTest, AnInflationPastTheLimitIsAnIntegrityFailureWithNothingStored) {
    // The limit applies to the inflated bytes, so a body that is small as sent still fails.
    fileLimit = 256 * 1024;
    auto store = openStore();
    const QStringList bomb = hostileFiles(QStringLiteral("bomb"));
    ASSERT_EQ(bomb.size(), 1);
    server.replace(toUtf8(bomb[0]),
                   readBytes(paperSetFolder() + QStringLiteral("/hostile/bomb/") + bomb[0]).toStdString());
    const auto failure = corpusFailureOf(store->fetch(bomb[0], true));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), CorpusFailure::integrity);
    EXPECT_TRUE(store->index().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder() + u'/' + bomb[0]));
}

TEST_F(CorpusStoreTest, HostileContentGivesFormatWithNothingStored) {
    auto store = openStore();
    // value(0) gives an empty string for an empty list, and the assertion below turns a missing
    // test file into a plain failure.
    const QString path = hostileFiles(QStringLiteral("deep")).value(0);
    ASSERT_FALSE(path.isEmpty());
    server.replace(toUtf8(path), readBytes(paperSetFolder() + QStringLiteral("/hostile/deep/") + path).toStdString());
    const auto failure = corpusFailureOf(store->fetch(path, true));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), CorpusFailure::format);
    EXPECT_FALSE(store->index().contains(path));
}

// Every file of the set is an object: one that decodes to anything else is refused before it is
// kept, and a copy stored by an earlier build is dropped when read.
TEST_F(CorpusStoreTest, AFileThatDecodesButIsNotAnObjectIsNeverCached) {
    auto store = openStore();
    const QByteArray list = QByteArrayLiteral("[1,2]");
    const QString path = QStringLiteral("papers/") + serveHashed(server, QStringLiteral("papers"), QStringLiteral("list"), list);
    // The second round shows that a refusal leaves nothing behind that would change the next
    // answer.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto failure = corpusFailureOf(store->fetch(path, true));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), CorpusFailure::format);
        EXPECT_FALSE(store->index().contains(path));
        EXPECT_FALSE(QFileInfo::exists(folder() + u'/' + path));
    }
    // A copy an earlier build kept is found at the opening, then dropped at its first read.
    QDir().mkpath(QFileInfo(folder() + u'/' + path).absolutePath());
    writeBytes(folder() + u'/' + path, list);
    // The opening scan takes the file without decoding it, which is why it is indexed although it
    // holds no object.
    store = openStore();
    ASSERT_TRUE(store->index().contains(path));
    // The host still serves the same list, so dropping the copy cannot lead to a value either.
    const auto failure = corpusFailureOf(store->fetch(path, true));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), CorpusFailure::format);
    EXPECT_FALSE(store->index().contains(path));
    EXPECT_FALSE(QFileInfo::exists(folder() + u'/' + path));
}

TEST_F(CorpusStoreTest, TurningOffCancelsDownloadsInFlightAndTheDescriptorDoesNotFallBack) {
    auto store = openStore();
    runTask(store->readDescriptor());  // a stored copy exists from here on
    server.failWith("dataset.json", PaperSetServer::Failure::stall);
    std::optional<CorpusException> failure;
    bool done = false;
    auto reading = [&]() -> QCoro::Task<> {
        try {
            co_await store->readDescriptor();
        } catch (const CorpusException& error) {
            failure = error;
        }
        done = true;
    }();
    // The loop is turned by hand because turnOff() must be called while the read is still waiting,
    // which runTask, running to the end, would not allow.
    QEventLoop loop;
    while (server.stalled() == 0) loop.processEvents(QEventLoop::AllEvents, 10);
    // By now the server has stalled a request, so there is a download to cancel.
    store->turnOff();
    while (!done) loop.processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), CorpusFailure::cancelled);
    ASSERT_TRUE(store->datasetInfo());
    EXPECT_EQ(store->datasetInfo()->failure, CorpusFailure::cancelled);
    // The stored copy was not used: being turned off is different from an unreachable host, which
    // does fall back.
    EXPECT_EQ(store->datasetInfo()->version, std::nullopt);
}

// Turning article data off while a cached file decodes stops the read as cancelled; the copy is
// still good, so it stays in the cache and serves the next read once data is on again.
TEST_F(CorpusStoreTest, TurningOffMidDecodeOfACachedFileKeepsTheCopy) {
    auto store = openStore();
    // 1,500,000 numbers, the first here and the rest from the loop, make the decode long enough to
    // be caught under way.
    QByteArray json = "{\"a\":[0";
    for (int i = 1; i < 1'500'000; ++i) json += ",0";
    json += "]}";
    // The name must hold the first 12 hex digits of the content's SHA-256, or the first fetch
    // would fail as integrity.
    const QString path = QStringLiteral("search/big.") +
                         QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().left(12)) +
                         QStringLiteral(".json");
    server.replace(toUtf8(path), json.toStdString());
    runTask(store->fetch(path, true));
    std::optional<CorpusException> failure;
    bool done = false;
    auto reading = [&]() -> QCoro::Task<> {
        try {
            co_await store->fetch(path, true);
        } catch (const CorpusException& error) {
            failure = error;
        }
        done = true;
    }();
    // No event is processed between starting the read and this call, so its result cannot have
    // been delivered yet.
    store->turnOff();
    QEventLoop loop;
    while (!done) loop.processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), CorpusFailure::cancelled);
    EXPECT_TRUE(store->index().contains(path));
    EXPECT_TRUE(QFileInfo(folder() + u'/' + path).isFile());
    // With the host failing, the next success can come from the cached copy alone. It also shows
    // that turnOff() stops reads under way and does not block later ones.
    server.failWith(toUtf8(path), PaperSetServer::Failure::serverError);
    EXPECT_EQ(runTask(store->fetch(path, true))->at("a").size(), 1'500'000u);
}

TEST_F(CorpusStoreTest, AnUnreachableHostFallsBackToTheStoredDescriptor) {
    auto store = openStore();
    runTask(store->readDescriptor());
    server.failWith("dataset.json", PaperSetServer::Failure::serverError);
    LogCapture log;
    const JsonValue descriptor = runTask(store->readDescriptor());
    EXPECT_EQ(jsonText(jsonMember(*descriptor, "version")), QStringLiteral("2024.06.01"));
    ASSERT_TRUE(store->datasetInfo());
    // Version and failure are both set here: the version is that of the copy in use, the failure
    // says why it was needed.
    EXPECT_EQ(store->datasetInfo()->version, QStringLiteral("2024.06.01"));
    EXPECT_EQ(store->datasetInfo()->failure, CorpusFailure::http);
    EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] dataset.json unavailable, using the last copy reason=http")).size(), 1);

    // An unreadable stored copy is deleted and the read fails with format.
    writeBytes(folder() + QStringLiteral("/dataset.json"), QByteArrayLiteral("[1,"));
    // The host still fails, so this goes to the damaged copy, and its failure replaces the http
    // one.
    const auto failure = corpusFailureOf(store->readDescriptor());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), CorpusFailure::format);
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/dataset.json")));
}

TEST_F(CorpusStoreTest, EvictionTakesLeastRecentlyUsedUnpinnedFilesFirst) {
    // Collects the paths that start with papers/recent-; rfind(prefix, 0) == 0 looks at position 0
    // alone.
    const QStringList served = [&] {
        QStringList paths;
        for (const auto& path : expected["served"])
            if (path.get<std::string>().rfind("papers/recent-", 0) == 0) paths << fromUtf8(path.get<std::string>());
        return paths;
    }();
    ASSERT_GE(served.size(), 4);
    auto store = openStore();
    for (const QString& path : served.mid(0, 4)) {
        runTask(store->fetch(path, true));
        // A second between fetches gives the four files distinct use times, oldest first.
        clock->advance(std::chrono::seconds(1));
    }
    qint64 total = 0;
    for (const auto& entry : store->index()) total += entry.size;

    LogCapture quiet;
    // A cap equal to the total evicts nothing; the files have to exceed it.
    store->setCap(total);
    EXPECT_EQ(store->index().size(), 4);
    EXPECT_TRUE(quiet.linesWith(QStringLiteral("[corpus] evicted")).isEmpty());

    // The oldest file is pinned, so the second oldest goes first, then the third.
    store->setKeptPaths({served[0]});
    // Leaves room for exactly the pinned served[0] and the newest, served[3].
    const qint64 twoGo = total - store->index().value(served[1]).size - store->index().value(served[2]).size;
    store->setCap(twoGo);
    EXPECT_FALSE(store->index().contains(served[1]));
    EXPECT_FALSE(store->index().contains(served[2]));
    EXPECT_TRUE(store->index().contains(served[0]));
    EXPECT_FALSE(QFileInfo::exists(folder() + u'/' + served[1]));
    EXPECT_FALSE(openStore()->index().contains(served[1]));

    // A new file larger than the cap stays; everything else goes.
    store->setCap(1);
    // Pinning puts a file last in line and does not exempt it: with a cap of 1 byte the pinned
    // served[0] goes as well.
    EXPECT_TRUE(store->index().isEmpty());
    runTask(store->fetch(served[3], true));
    EXPECT_EQ(store->index().keys(), QStringList{served[3]});
}

TEST_F(CorpusStoreTest, OpeningRebuildsAnUnreadableIndexAndSweepsUnfinishedWrites) {
    auto store = openStore();
    const QString path = papersIndex();
    runTask(store->fetch(path, true));
    settleIndexes();
    writeBytes(folder() + QStringLiteral("/.store-index"), QByteArrayLiteral("{not json"));
    writeBytes(folder() + QStringLiteral("/index/half.0123456789ab.json.tmp-4294967295"), QByteArrayLiteral("{"));
    const qint64 modified = QFileInfo(folder() + u'/' + path).lastModified().toMSecsSinceEpoch();
    LogCapture log;
    auto reopened = openStore();
    EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] cache index unreadable, starting afresh")).size(), 1);
    // Without a readable index the last use is unknown, so the file's modification time stands in
    // for it.
    EXPECT_EQ(reopened->index().value(path).used, modified);
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/index/half.0123456789ab.json.tmp-4294967295")));
    EXPECT_FALSE(reopened->index().contains(QStringLiteral("index/half.0123456789ab.json.tmp-4294967295")));
    settleIndexes();
    // The rebuilt index is written back, so the next opening does not have to start afresh.
    const OrderedJson saved = parseJson(readBytes(folder() + QStringLiteral("/.store-index")).toStdString());
    EXPECT_TRUE(saved.contains(toUtf8(path)));
}

TEST_F(CorpusStoreTest, AnEntryTheOpeningScanCannotSizeIsSkippedAndTheStoreStillOpens) {
    // A FIFO fails the size query the way a file deleted after the listing does.
    auto store = openStore();
    const QString path = papersIndex();
    runTask(store->fetch(path, true));
    settleIndexes();
    // Without the saved index, the opening has to learn the files from a scan of the folder.
    QFile::remove(folder() + QStringLiteral("/.store-index"));
    const QString fifo = folder() + QStringLiteral("/papers/gone.0123456789ab.json");
    QDir().mkpath(folder() + QStringLiteral("/papers"));
    // The name is acceptable in itself, so the size query is what rules the entry out.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    auto reopened = openStore();
    EXPECT_TRUE(reopened->index().contains(path));
    EXPECT_FALSE(reopened->index().contains(QStringLiteral("papers/gone.0123456789ab.json")));
    EXPECT_EQ(server.count(toUtf8(path)), 1);
    EXPECT_NO_THROW(runTask(reopened->fetch(path, true)));
    // Still one request: the copy that the scan found serves the read.
    EXPECT_EQ(server.count(toUtf8(path)), 1);
}

TEST_F(CorpusStoreTest, IndexKeysLeadingOutsideTheFolderAreDroppedSoEvictionDeletesNothingThere) {
    QDir().mkpath(folder());
    const QString outside = dir.path() + QStringLiteral("/outside.json");
    writeBytes(outside, QByteArrayLiteral("{}"));
    const QString entry = QStringLiteral(R"({"size": 1000, "used": 1})");
    // Three ways out of the folder: a parent step, an absolute path, and backslashes, which JSON
    // writes doubled. The three keys share the same entry, %1.
    writeBytes(folder() + QStringLiteral("/.store-index"),
               (QStringLiteral(R"({"../outside.json": %1, "%2": %1, "papers\\..\\..\\outside.json": %1})")
                    .arg(entry, outside))
                   .toUtf8());
    // A key taken over from this index would be open to eviction, and evicting it would delete the
    // file outside. The keys therefore have to be dropped while the index is loaded.
    auto store = openStore(0);
    EXPECT_TRUE(store->index().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(outside));
}

TEST_F(CorpusStoreTest, DeleteAllRemovesEverythingButFollowsNoLink) {
    auto store = openStore();
    runTask(store->readDescriptor());
    runTask(store->fetch(papersIndex(), true));
    const QString outside = dir.path() + QStringLiteral("/keep");
    QDir().mkpath(outside);
    writeBytes(outside + QStringLiteral("/precious.txt"), QByteArrayLiteral("x"));
    // A link inside the store's folder to a folder outside it: deleting has to remove the link and
    // not walk through it.
    std::filesystem::create_directory_symlink(outside.toStdString(), QString(folder() + QStringLiteral("/link")).toStdString());
    EXPECT_GT(store->usageBytes(), 0);
    runTask(store->deleteAll());
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/precious.txt")));
    // The hidden and system filters matter, because .store-index is a hidden file and a plain
    // listing would call the folder empty.
    EXPECT_TRUE(QDir(folder()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    EXPECT_EQ(store->usageBytes(), 0);
}

TEST(CorpusDecode, ContentHashesAreCheckedOverTheInflatedBytes) {
    const QByteArray json = QByteArrayLiteral("{\"a\":1}");
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().left(12));
    EXPECT_TRUE(contentHashMatches(QStringLiteral("x.") + hash + QStringLiteral(".json"), json));
    EXPECT_FALSE(contentHashMatches(QStringLiteral("x.000000000000.json"), json));
    // A name without a hash counts as a mismatch, not as a file with nothing to check.
    EXPECT_FALSE(contentHashMatches(QStringLiteral("x.json"), json));
    const auto plain = decodeDataFile(QStringLiteral("x.") + hash + QStringLiteral(".json"), json, true);
    ASSERT_TRUE(std::holds_alternative<JsonValue>(plain));
    // The .gz ending decides that the bytes are inflated; the same valid JSON that passes above
    // fails there.
    EXPECT_EQ(std::get<CorpusFailure>(decodeDataFile(QStringLiteral("x.") + hash + QStringLiteral(".json.gz"), json, true)),
              CorpusFailure::integrity);
    // This name has no hash, which the check would refuse as integrity; false as the last argument
    // skips that check and lets the parser refuse the bytes.
    EXPECT_EQ(std::get<CorpusFailure>(decodeDataFile(QStringLiteral("x.json"), QByteArrayLiteral("\xff\xfe"), false)),
              CorpusFailure::format);
}

// A .gz file is read as it inflates, never held inflated whole: up to the limit it decodes, past it
// (however far) it is damaged, and the hash, the stream's end and the nesting are still checked.
TEST(CorpusDecode, GzipFilesAreReadAsTheyInflateAndStopAtTheLimit) {
    // The extra 123 bytes keep the limit off a power-of-two block boundary, so the edge falls
    // inside a block.
    constexpr qint64 kLimit = 3 * 1024 * 1024 + 123;
    // A JSON object padded with blanks to the given size.
    const auto padded = [](qint64 size) {
        // Blanks after the value are legal JSON, so the size can be set to the byte without
        // changing what is decoded.
        QByteArray json = QByteArrayLiteral("{\"papers\":[1,2,3]}");
        json.append(QByteArray(size - json.size(), ' '));
        return json;
    };
    const auto named = [](const QByteArray& json) -> QString {
        return QStringLiteral("search/post.") +
               QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().left(12)) +
               QStringLiteral(".json.gz");
    };
    const QByteArray fits = padded(kLimit);
    // The nesting limit is 64 levels: 65 brackets fail and 64 pass. Both are arrays, which the
    // decoder accepts; the rule that a file must be an object shows up in the store's fetch.
    const QByteArray deep = QByteArray(65, '[') + QByteArray(65, ']');
    const QByteArray deepest = QByteArray(64, '[') + QByteArray(64, ']');
    const QByteArray stream = test::gzipped(fits);
    // Apart from the row about another file's hash, the names match the JSON they stand for, so a
    // failure comes from the flaw under test. Trouble with the compressed stream, its size or its
    // hash is integrity; text that inflates well but does not parse is format.
    const struct Case {
        const char* name;
        QString path;
        QByteArray bytes;
        std::optional<CorpusFailure> failure;
    } cases[] = {
        {"the limit exactly", named(fits), stream, std::nullopt},
        {"one byte past the limit", named(padded(kLimit + 1)), test::gzipped(padded(kLimit + 1)), CorpusFailure::integrity},
        {"a bomb far past it", named(padded(8 * kLimit)), test::gzipped(padded(8 * kLimit)), CorpusFailure::integrity},
        {"another file's hash", QStringLiteral("search/post.000000000000.json.gz"), stream, CorpusFailure::integrity},
        {"cut short", named(fits), stream.first(stream.size() / 2), CorpusFailure::integrity},
        {"data after the stream", named(fits), stream + "tail", CorpusFailure::integrity},
        {"no gzip at all", named(fits), fits, CorpusFailure::integrity},
        {"text after the value", named("{} x"), test::gzipped("{} x"), CorpusFailure::format},
        {"nested too deep", named(deep), test::gzipped(deep), CorpusFailure::format},
        {"nested as deep as allowed", named(deepest), test::gzipped(deepest), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = decodeDataFile(c.path, c.bytes, true, kLimit);
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<CorpusFailure>(outcome));
            EXPECT_EQ(std::get<CorpusFailure>(outcome), *c.failure);
        } else {
            ASSERT_TRUE(std::holds_alternative<JsonValue>(outcome));
        }
    }
    const auto read = decodeDataFile(named(fits), stream, true, kLimit);
    EXPECT_EQ(*std::get<JsonValue>(read), ReadJson::parse(R"({"papers":[1,2,3]})"));
}

// A stored copy is read from its file as a stream, to the same outcome its bytes have in memory,
// the plain ones too: the hash, the limit and the end of the text are checked as it is read.
TEST(CorpusDecode, StoredFilesAreReadFromTheFileAsTheirBytesAre) {
    constexpr qint64 kLimit = 1024 * 1024;
    const auto named = [](const QByteArray& json, const char* suffix) -> QString {
        return QStringLiteral("search/post.") +
               QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().left(12)) +
               QLatin1String(suffix);
    };
    const QByteArray json = QByteArrayLiteral("{\"papers\":[1,2,3]}") + QByteArray(200'000, ' ');
    // 18 bytes of JSON, 200,000 blanks and another 1,048,576 blanks come to 1,248,594 bytes, past
    // the limit of 1,048,576.
    const QByteArray past = json + QByteArray(kLimit, ' ');
    // first(9) stops after the key, at {"papers", and the name is hashed from those nine bytes.
    // The hash therefore matches and the cut shows up as format, whereas a cut gzip stream is
    // integrity.
    const struct Case {
        const char* name;
        QString path;
        QByteArray bytes;
        std::optional<CorpusFailure> failure;
    } cases[] = {
        {"plain", named(json, ".json"), json, std::nullopt},
        {"plain of another hash", QStringLiteral("search/post.000000000000.json"), json, CorpusFailure::integrity},
        {"plain past the limit", named(past, ".json"), past, CorpusFailure::integrity},
        {"plain cut short", named(json.first(9), ".json"), json.first(9), CorpusFailure::format},
        {"gzip", named(json, ".json.gz"), test::gzipped(json), std::nullopt},
        {"gzip of another hash", QStringLiteral("search/post.000000000000.json.gz"), test::gzipped(json),
         CorpusFailure::integrity},
    };
    QTemporaryDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = folder.filePath(QStringLiteral("stored"));
        // Each case reuses one file, so Truncate is needed to keep the tail of a longer earlier
        // case out of a shorter one.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(out.write(c.bytes), c.bytes.size());
        out.close();
        // Hash and ending are taken from the path in the first argument; the file on disk is just
        // called "stored".
        const auto outcome = decodeStoredDataFile(c.path, file, true, kLimit);
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<CorpusFailure>(outcome));
            EXPECT_EQ(std::get<CorpusFailure>(outcome), *c.failure);
        } else {
            ASSERT_TRUE(std::holds_alternative<JsonValue>(outcome));
            EXPECT_EQ(*std::get<JsonValue>(outcome), ReadJson::parse(R"({"papers":[1,2,3]})"));
        }
    }
    // A file that does not exist counts as damaged, like one with a wrong hash, and not as a
    // separate kind.
    EXPECT_EQ(std::get<CorpusFailure>(decodeStoredDataFile(named(json, ".json"), folder.filePath("none"), true, kLimit)),
              CorpusFailure::integrity);
}

// A data file holds at most kCorpusValueLimit values: past it, however small its bytes, it is a
// format failure, plain or compressed, and a list of many small objects is read in one pass.
TEST(CorpusDecode, AFileOfTooManyValuesFailsAsFormat) {
    const auto list = [](qint64 count, const char* element) -> QByteArray {
        QByteArray json("[");
        // Room for each element and its comma, plus the brackets, so a long list is not copied as
        // it grows.
        json.reserve(count * (qsizetype(strlen(element)) + 1) + 2);
        for (qint64 i = 0; i < count; ++i) {
            if (i) json += ',';
            json += element;
        }
        json += ']';
        return json;
    };
    const auto named = [](const QByteArray& json, bool gz) -> QString {
        return QStringLiteral("search/post.") +
               QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().left(12)) +
               (gz ? QStringLiteral(".json.gz") : QStringLiteral(".json"));
    };
    const struct Case {
        const char* name;
        QByteArray json;
        bool fits;
    } cases[] = {
        // The list itself is a value.
        {"zeros up to the limit", list(kCorpusValueLimit - 1, "0"), true},
        {"one zero past the limit", list(kCorpusValueLimit, "0"), false},
        {"empty objects past the limit", list(kCorpusValueLimit, "{}"), false},
    };
    for (const Case& c : cases) {
        for (const bool gz : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (gz ? " (gzip)" : " (plain)"));
            const auto outcome = decodeDataFile(named(c.json, gz), gz ? test::gzipped(c.json) : c.json, true);
            if (c.fits) {
                ASSERT_TRUE(std::holds_alternative<JsonValue>(outcome));
                // The list takes one of the allowed values, which leaves kCorpusValueLimit - 1 for
                // its elements.
                EXPECT_EQ(std::get<JsonValue>(outcome)->size(), size_t(kCorpusValueLimit - 1));
            } else {
                ASSERT_TRUE(std::holds_alternative<CorpusFailure>(outcome));
                EXPECT_EQ(std::get<CorpusFailure>(outcome), CorpusFailure::format);
            }
        }
    }
}

// What a file decodes to is bounded by what its text foretells, not only by its number of values:
// one string past kCorpusStringLimit, or members whose keys and slots pass kCorpusDecodedLimit
// while their values stay under kCorpusValueLimit, fail as format, plain or compressed.
TEST(CorpusDecode, AFileThatWouldDecodeTooLargeFailsAsFormat) {
    const auto string = [](qint64 length) -> QByteArray { return "{\"a\":\"" + QByteArray(length, 'x') + "\"}"; };
    const auto members = [](int count) -> QByteArray {
        QByteArray json("{");
        // A member such as "k899999":0 with its comma takes 12 bytes, so 14 each is enough.
        json.reserve(qsizetype(count) * 14 + 2);
        for (int i = 0; i < count; ++i) {
            if (i) json += ',';
            json += "\"k" + QByteArray::number(i) + "\":0";
        }
        return json + '}';
    };
    // A string of exactly kCorpusStringLimit characters already fails. The two member rows differ
    // in number alone: 300,000 fit and 900,000 do not, although each value is a single 0.
    const struct Case {
        const char* name;
        QByteArray json;
        bool fits;
    } cases[] = {
        {"one string of a mebibyte", string(1024 * 1024), true},
        {"one string past the string limit", string(kCorpusStringLimit), false},
        {"300,000 members", members(300'000), true},
        {"900,000 members", members(900'000), false},
    };
    for (const Case& c : cases) {
        for (const bool gz : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (gz ? " (gzip)" : " (plain)"));
            const QString path = QStringLiteral("search/terms.") +
                                 QString::fromLatin1(QCryptographicHash::hash(c.json, QCryptographicHash::Sha256).toHex().left(12)) +
                                 (gz ? QStringLiteral(".json.gz") : QStringLiteral(".json"));
            const auto outcome = decodeDataFile(path, gz ? test::gzipped(c.json) : c.json, true);
            if (c.fits) {
                EXPECT_TRUE(std::holds_alternative<JsonValue>(outcome));
            } else {
                ASSERT_TRUE(std::holds_alternative<CorpusFailure>(outcome));
                EXPECT_EQ(std::get<CorpusFailure>(outcome), CorpusFailure::format);
            }
        }
    }
}

// Stopping is asked as the text comes, not only between values: a read inside one long string
// (the program closing, data turned off) ends there as cancelled.
TEST(CorpusDecode, ADecodeStopsWhenAskedInsideOneLongValue) {
    const QByteArray json = "{\"a\":\"" + QByteArray(4 * 1024 * 1024, 'x') + "\"}";
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().left(12));
    for (const bool gz : {false, true}) {
        SCOPED_TRACE(gz ? "gzip" : "plain");
        const QString path = QStringLiteral("search/long.") + hash + (gz ? QStringLiteral(".json.gz") : QStringLiteral(".json"));
        int asked = 0;
        // The answer is yes at the third question. The file holds a single long string, so getting
        // that far depends on the question being put while the string is read.
        const auto outcome = decodeDataFile(path, gz ? test::gzipped(json) : json, true, kCorpusFileLimit,
                                            [&] { return ++asked == 3; });
        ASSERT_TRUE(std::holds_alternative<CorpusFailure>(outcome));
        EXPECT_EQ(std::get<CorpusFailure>(outcome), CorpusFailure::cancelled);
        // The count stays at 3, so nothing more is asked after the yes.
        EXPECT_EQ(asked, 3);
    }
}

// A read under way asks whether to stop, and stopping gives cancelled rather than a value.
TEST(CorpusDecode, ADecodeStopsWhenAsked) {
    QByteArray json("[0");
    for (int i = 0; i < 100000; ++i) json += ",0";
    json += ']';
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().left(12));
    for (const bool gz : {false, true}) {
        SCOPED_TRACE(gz ? "gzip" : "plain");
        const QString path = QStringLiteral("search/post.") + hash + (gz ? QStringLiteral(".json.gz") : QStringLiteral(".json"));
        const QByteArray bytes = gz ? test::gzipped(json) : json;
        int asked = 0;
        const auto outcome = decodeDataFile(path, bytes, true, kCorpusFileLimit, [&] { return ++asked > 0; });
        ASSERT_TRUE(std::holds_alternative<CorpusFailure>(outcome));
        EXPECT_EQ(std::get<CorpusFailure>(outcome), CorpusFailure::cancelled);
        EXPECT_EQ(asked, 1);
        // The same bytes decode when the answer stays no, so the cancelled result came from the
        // callback and not from the data.
        EXPECT_TRUE(std::holds_alternative<JsonValue>(decodeDataFile(path, bytes, true, kCorpusFileLimit, [] { return false; })));
    }
}

// However small, a cached file is decoded off the event loop: the read is still pending when the
// call returns.
TEST_F(CorpusStoreTest, CachedFilesOfAnySizeAreDecodedOffTheEventLoop) {
    auto store = openStore();
    const QString path = papersIndex();
    runTask(store->fetch(path, true));
    // If the index grew past this size, the test would no longer speak for small files.
    ASSERT_LT(QFileInfo(folder() + u'/' + path).size(), 16384);
    auto reading = store->fetch(path, true);
    // No event has been processed since the call, so a decode done in place would already be ready
    // here.
    EXPECT_FALSE(reading.isReady());
    EXPECT_EQ(jsonText(jsonMember(*runTask(std::move(reading)), "version")), QStringLiteral("2024.06.01"));
}

}  // namespace
}  // namespace tarnwell::test
