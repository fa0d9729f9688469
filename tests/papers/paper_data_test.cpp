/*
 * Checks how a data set is opened, read, cached and released, along with the helpers that turn
 * paper ids and JSON into shards, keys and records. Most tests open a store on the fixture's
 * server, let openPaperData check the descriptor and the two indexes, then read papers, topics or
 * raw files through the resulting PaperData. Failure cases swap or break a served file first and
 * look at the kind of the exception, the log, the stored files or the request counts. Data file
 * names carry a hash of their content, so a test that serves its own file has to compute a
 * matching name.
 */
#include "app/papers/paper_data.h"

#include "tests/papers/paper_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

namespace tarnwell::test {
namespace {

class PaperDataTest : public CorpusFixture {
protected:
    std::shared_ptr<PaperData> open() { return runTask(openPaperData(openStore())); }

    // Opens a new store on each call and returns a copy of the exception, so the caller can read
    // it after the handler has ended. An exception of another type passes through and fails the
    // test.
    std::optional<CorpusException> openFailure() {
        try {
            runTask(openPaperData(openStore()));
        } catch (const CorpusException& error) {
            return error;
        }
        return std::nullopt;
    }

    // The kind the opening of the store's data set fails with, none when it opens.
    std::optional<CorpusFailure> openFailureOf(const std::shared_ptr<CorpusStore>& store) {
        try {
            runTask(openPaperData(store));
        } catch (const CorpusException& error) {
            return error.kind();
        }
        return std::nullopt;
    }

    // Replaces the descriptor only. The indexes it names stay as they were served, which is how a
    // test makes the two disagree.
    void serveDescriptor(const OrderedJson& descriptor) { server.replace("dataset.json", compactJson(descriptor)); }
    // Reads the file on disk and not what the server currently serves, so each call starts from
    // the unchanged descriptor and edits from earlier cases do not pile up.
    OrderedJson descriptor() {
        return parseJson(readBytes(paperSetFolder() + QStringLiteral("/topic-map/dataset.json")).toStdString());
    }
};

TEST_F(PaperDataTest, OpensTheVersionTheDescriptorNames) {
    const auto data = open();
    EXPECT_EQ(data->version(), QStringLiteral("2024.06.01"));
    EXPECT_TRUE(data->papersIndex().contains("groups"));
    EXPECT_TRUE(data->searchIndex().contains("segments"));
}

TEST_F(PaperDataTest, TheFormatGateRefusesNewerOrMalformedDataSets) {
    struct Case {
        const char* pointer;
        OrderedJson value;
        CorpusFailure kind;
    };
    // A version number above what is supported gives tooNew, while a value of the wrong type gives
    // format: the number 2 is too new, but the string "1" is malformed. Each nested format version
    // is checked against its own limit, so 3 is too new for papers while search is tried with 5.
    const Case cases[] = {
        {"/format_version", 2, CorpusFailure::tooNew},
        {"/format_version", "1", CorpusFailure::format},
        {"/core/format_version", 6, CorpusFailure::tooNew},
        {"/extensions/papers/format_version", 3, CorpusFailure::tooNew},
        {"/extensions/search/format_version", 5, CorpusFailure::tooNew},
        {"/extensions/search/format_version", nullptr, CorpusFailure::format},
        {"/extensions/papers", "papers", CorpusFailure::format},
        {"/version", 20240601, CorpusFailure::format},
        // The indexes name another version than the descriptor.
        {"/version", "2024.07.01", CorpusFailure::format},
    };
    for (const Case& c : cases) {
        OrderedJson changed = descriptor();
        // The pointer addresses a member at any depth, and the assignment replaces whatever stood
        // there. For "/extensions/papers" the whole object gives way to a string.
        changed[OrderedJson::json_pointer(c.pointer)] = c.value;
        serveDescriptor(changed);
        // A new capture for each case keeps the count of one below to this opening alone.
        LogCapture log;
        const auto failure = openFailure();
        ASSERT_TRUE(failure) << c.pointer;
        EXPECT_EQ(failure->kind(), c.kind) << c.pointer;
        EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] failed at=pin")).size(), 1) << c.pointer;
    }
}

// A descriptor or an index that decodes but is refused leaves the cache: the next read downloads
// it again rather than decoding the refused copy, and a descriptor so refused is no last copy when
// the host cannot be reached. A descriptor too new for this build stays the last copy.
TEST_F(PaperDataTest, ARefusedDescriptorOrIndexIsNotKept) {
    const QString stored = folder() + QStringLiteral("/dataset.json");
    const struct Case {
        const char* pointer;
        OrderedJson value;
        CorpusFailure kind;
        // Whether the stored descriptor survives the refusal, and so whether it can still answer
        // when the host fails.
        bool descriptorKept;
    } cases[] = {
        {"/extensions", nullptr, CorpusFailure::format, false},
        {"/format_version", "1", CorpusFailure::format, false},
        {"/format_version", 2, CorpusFailure::tooNew, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointer);
        // Undoes the failure set at the end of the previous case, without which the changed
        // descriptor could not be downloaded.
        server.heal("dataset.json");
        OrderedJson changed = descriptor();
        changed[OrderedJson::json_pointer(c.pointer)] = c.value;
        serveDescriptor(changed);
        auto store = openStore();
        EXPECT_EQ(openFailureOf(store), c.kind);
        EXPECT_EQ(QFileInfo::exists(stored), c.descriptorKept);
        server.failWith("dataset.json", PaperSetServer::Failure::serverError);
        // With the host failing, the second opening shows what the cache holds. A kept descriptor
        // is read again and gives tooNew once more, while a dropped one leaves only the http
        // failure.
        EXPECT_EQ(openFailureOf(store), c.descriptorKept ? c.kind : CorpusFailure::http);
        // The tooNew case leaves its descriptor behind. Removing it means that neither a later
        // case nor the index check below starts with an old copy.
        QFile::remove(stored);
    }

    // The indexes name another version than the descriptor: the three are refused and not kept.
    server.heal("dataset.json");
    OrderedJson changed = descriptor();
    changed["version"] = "2024.07.01";
    serveDescriptor(changed);
    auto store = openStore();
    EXPECT_EQ(openFailureOf(store), CorpusFailure::format);
    for (const char* extension : {"papers", "search"}) {
        const QString index = fromUtf8(changed["extensions"][extension]["index"].get<std::string>());
        // The index must be gone both from the store's own list and from the disk, so the two are
        // checked separately.
        EXPECT_FALSE(store->index().contains(index)) << extension;
        EXPECT_FALSE(QFileInfo::exists(folder() + u'/' + index)) << extension;
    }
    EXPECT_FALSE(QFileInfo::exists(stored));
}

TEST_F(PaperDataTest, ANewerDataSetIsNotedForTheSettingsScreen) {
    OrderedJson changed = descriptor();
    changed["format_version"] = 2;
    serveDescriptor(changed);
    auto store = openStore();
    EXPECT_THROW(runTask(openPaperData(store)), CorpusException);
    // The refused opening yields no PaperData, so the store is where the failure and version
    // remain readable. The version is still 2024.06.01 because only the format number was changed.
    ASSERT_TRUE(store->datasetInfo());
    EXPECT_EQ(store->datasetInfo()->failure, CorpusFailure::tooNew);
    EXPECT_EQ(store->datasetInfo()->version, QStringLiteral("2024.06.01"));
}

TEST_F(PaperDataTest, PapersReadAsRecordsWhateverTheFormOfTheirId) {
    const auto data = open();
    const auto graph = runTask(data->getPaper(QStringLiteral("2401.01234")));
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->title, QStringLiteral("Graph neural networks for molecules"));
    EXPECT_EQ(graph->categories, (QStringList{QStringLiteral("cs.LG"), QStringLiteral("physics.chem-ph")}));
    EXPECT_EQ(graph->created, QStringLiteral("2024-01-05"));
    EXPECT_EQ(graph->authors, QStringLiteral("A. Author, B. Author"));
    ASSERT_TRUE(graph->claims);
    EXPECT_EQ(graph->claims->claims, 3);
    EXPECT_EQ(graph->claims->priorPapers, 12);
    EXPECT_EQ(graph->claims->novelty, 0.75);
    EXPECT_EQ(graph->claims->newClaims, (QList<NewClaim>{{QStringLiteral("Message passing suffices"), QStringLiteral("We show it.")}}));

    // Old ids with an archive prefix, an id of no standard form and a four-digit id all have to
    // lead to a record.
    for (const char* id : {"hep-th/9901001", "math.GT/0309136", "misc-0001", "0704.0001"}) {
        const auto record = runTask(data->getPaper(QString::fromLatin1(id)));
        ASSERT_TRUE(record) << id;
        EXPECT_FALSE(record->title.isEmpty()) << id;
        EXPECT_TRUE(record->abstract) << id;
    }
    // In the meta file only: no authors, no abstract, no claims.
    const auto metaOnly = runTask(data->getPaper(QStringLiteral("2302.00002")));
    ASSERT_TRUE(metaOnly);
    EXPECT_EQ(metaOnly->authors, std::nullopt);
    EXPECT_EQ(metaOnly->abstract, std::nullopt);
    EXPECT_EQ(metaOnly->claims, std::nullopt);
    // An id without a record gives an empty result and not an exception, both in a month that has
    // papers and in one from another year.
    EXPECT_EQ(runTask(data->getPaper(QStringLiteral("2401.09999"))), std::nullopt);
    EXPECT_EQ(runTask(data->getPaper(QStringLiteral("1999.99999"))), std::nullopt);
}

// A paper is found in its files off the event loop, also when they are held already: each holds
// some hundred papers.
TEST_F(PaperDataTest, ARecordIsFoundInItsFilesOffTheEventLoop) {
    const auto data = open();
    const auto first = runTask(data->getPaper(QStringLiteral("2401.01234")));
    ASSERT_TRUE(first);
    auto again = data->getPaper(QStringLiteral("2401.01234"));
    // A QCoro task starts running when it is created, so a lookup done directly on this thread
    // would already be finished here. Not being ready shows that the work was handed on although
    // the files are held.
    EXPECT_FALSE(again.isReady());
    EXPECT_EQ(runTask(std::move(again)), first);
}

TEST_F(PaperDataTest, TopicsComeFromTheTopicFilesAndTheLabelsOfTheMap) {
    const auto data = open();
    EXPECT_EQ(runTask(data->topicOf(QStringLiteral("2401.01234"))), QStringLiteral("Graph learning"));
    EXPECT_EQ(runTask(data->topicOf(QStringLiteral("hep-th/9901001"))), QStringLiteral("String theory"));
    // This paper has a record, as the test above shows, but no topic. That is an empty answer and
    // not an error.
    EXPECT_EQ(runTask(data->topicOf(QStringLiteral("misc-0001"))), std::nullopt);
    // The labels are read once per opened data set.
    runTask(data->topicOf(QStringLiteral("2402.05678")));
    // Four lookups for four different papers cost a single request for the map.
    EXPECT_EQ(server.count("core/2024.06.01/map.json"), 1);
}

TEST_F(PaperDataTest, AnUnreachableMapGivesNoTopicsForThatDataSet) {
    const auto data = open();
    // Set after opening, so it is the first topic lookup that meets the failure. The lookup
    // answers without a topic instead of throwing.
    server.failWith("core/2024.06.01/map.json", PaperSetServer::Failure::serverError);
    EXPECT_EQ(runTask(data->topicOf(QStringLiteral("2401.01234"))), std::nullopt);
    server.heal("core/2024.06.01/map.json");
    // The host answers again, yet the data set still gives no topic: the failed read of the labels
    // is remembered for as long as it is open. Another paper is asked for, so the empty answer
    // cannot come from remembering the first paper.
    EXPECT_EQ(runTask(data->topicOf(QStringLiteral("2402.05678"))), std::nullopt);
}

TEST_F(PaperDataTest, ADataFileThatIsNotAnObjectIsAFormatFailure) {
    const auto data = open();
    const std::string path = jsonText(jsonMember(jsonMember(data->papersIndex(), "recent"), "cs.LG"))->toStdString();
    // Takes the second to last part between dots, which is the hash: "name.abc.json" would give
    // "abc".
    const QString hash = QString::fromStdString(path).section(u'.', -2, -2);
    // A list whose hash the name carries.
    const QByteArray list = QByteArrayLiteral("[1,2]");
    // The name carries the first 12 hex digits of the content's SHA-256. With a matching hash, the
    // list's shape is what remains to be refused.
    const QString listHash = QString::fromLatin1(QCryptographicHash::hash(list, QCryptographicHash::Sha256).toHex().left(12));
    const std::string listName = "recent-list." + listHash.toStdString() + ".json";
    server.replace("papers/" + listName, list.toStdString());
    LogCapture log;
    EXPECT_THROW(runTask(data->readDataFile(QStringLiteral("papers"), QString::fromStdString(listName))), CorpusException);
    EXPECT_EQ(log.linesWith(QStringLiteral("[corpus] failed at=read kind=format")).size(), 1);
    EXPECT_FALSE(hash.isEmpty());
}

TEST_F(PaperDataTest, TheCacheKeepsRecentFilesAndMovesAHitToTheEnd) {
    const auto data = open();
    const ReadJson& recent = *jsonMember(data->papersIndex(), "recent");
    QStringList files;
    for (const auto& [category, file] : recent.items()) files << fromUtf8(file.get<std::string>());
    // The order check below needs a file to move and others that stay in place.
    ASSERT_GE(files.size(), 3);
    for (const QString& file : files) runTask(data->readDataFile(QStringLiteral("papers"), file));
    const JsonValue first = runTask(data->readDataFile(QStringLiteral("papers"), files[0]));
    // Every hit answers the same content, not only the first one.
    const JsonValue second = runTask(data->readDataFile(QStringLiteral("papers"), files[0]));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(jsonMember(*first, "ids"));
    // The least recently used path comes first. Reading A, B and C leaves A, B, C, and reading A
    // again gives B, C, A, so files[0] is last and files[1] is first.
    EXPECT_EQ(data->cachedPaths().last(), QStringLiteral("papers/") + files[0]);
    EXPECT_EQ(data->cachedPaths().first(), QStringLiteral("papers/") + files[1]);
    // The file was read three times but requested once, so both later reads came from the cache.
    EXPECT_EQ(server.count("papers/" + files[0].toStdString()), 1);
}

// Freeing a large decoded file takes long enough to stall the window, so a data set let go on the
// event loop's thread frees its files elsewhere.
TEST_F(PaperDataTest, ADataSetLetGoFreesItsFilesOffTheEventLoopsThread) {
    QThread* const loop = QThread::currentThread();
    std::atomic<int> freed{0};
    // Both are atomic because the deleters may run on another thread while this one waits.
    std::atomic<bool> freedOnLoop{false};
    // Wraps the JSON in a shared pointer whose deleter runs on whichever thread drops the last
    // reference, and so reveals where the value is freed.
    const auto watched = [&](const char* json) {
        return JsonValue(new const ReadJson(ReadJson::parse(json)), [&](const ReadJson* value) {
            if (QThread::currentThread() == loop) freedOnLoop = true;
            delete value;
            // Counted last, so once the count reaches 2 both values are deleted and freedOnLoop
            // has its final value.
            ++freed;
        });
    };
    {
        // Built directly and not through open(), because the test has to supply the indexes
        // itself. The temporaries end with this statement, so the test keeps no reference of its
        // own that could delay the release at the end of the block.
        const auto data = std::make_shared<PaperData>(openStore(), QStringLiteral("2024.06.01"),
                                                      watched(R"({"groups":{}})"), watched(R"({"docs":1})"));
        ASSERT_TRUE(data);
    }
    // Waits up to five seconds while still handling events, since the release happens on another
    // thread and may come after the block has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return freed == 2; }, 5000));
    EXPECT_FALSE(freedOnLoop);
}

TEST_F(PaperDataTest, CoreFileNamesAreCheckedAfterTheGateAndBeforeAnyRead) {
    auto store = openStore();
    // The version must have the form of 2024.06.01 with its zeros, and the name must be a plain
    // .json name. "a/../map.json" is refused although it would resolve to an allowed name.
    const std::pair<const char*, const char*> refused[] = {
        {"2024.6.1", "map.json"}, {"2024.06.01", "../map.json"}, {"2024.06.01", "a/../map.json"},
        {"2024.06.01", "map.txt"}, {"../x", "map.json"}};
    for (const auto& [version, name] : refused) {
        try {
            runTask(readCoreFile(store, QString::fromLatin1(version), QString::fromLatin1(name)));
            ADD_FAILURE() << version << " " << name;
        } catch (const CorpusException& error) {
            EXPECT_EQ(error.kind(), CorpusFailure::format);
        }
    }
    // The version below is malformed as well, so getting disabled and not format shows that the
    // gate is asked before the names are checked.
    enabled = false;
    try {
        runTask(readCoreFile(store, QStringLiteral("bad"), QStringLiteral("map.json")));
    } catch (const CorpusException& error) {
        EXPECT_EQ(error.kind(), CorpusFailure::disabled);
    }
    // Holds for the whole test: neither the refused names nor the disabled read sent a request.
    EXPECT_EQ(server.total(), 0);
}

TEST(PaperIds, ShardsKeysAndGroupsMatchTheBuilder) {
    const OrderedJson expected = expectedPaperSet();
    for (const auto& [id, shard] : expected["shards"].items())
        EXPECT_EQ(paperShard(fromUtf8(id)), fromUtf8(shard.get<std::string>())) << id;
    // The results fit shards of 500 numbers, rounded down: 12345 / 500 gives 024, and 999 / 500
    // gives 001. Old ids go below "old/", with the subject class dropped, so math.GT becomes math.
    const std::pair<const char*, const char*> shards[] = {
        {"2409.12345", "2409/024"}, {"0704.0001", "0704/000"}, {"hep-th/9901001", "old/hep-th/9901/000"},
        {"math.GT/0309136", "old/math/0309/000"}, {"hep-th/9901999", "old/hep-th/9901/001"}};
    for (const auto& [id, shard] : shards) EXPECT_EQ(paperShard(QString::fromLatin1(id)), QString::fromLatin1(shard)) << id;
    // From 2015 on the number has five digits, so 1501.1234 is not a regular id. It falls into a
    // shard of "other/" plus two characters, eight in all.
    EXPECT_TRUE(paperShard(QStringLiteral("1501.1234")).startsWith(QStringLiteral("other/")));
    EXPECT_EQ(paperShard(QStringLiteral("1501.1234")).size(), 8);
    EXPECT_EQ(shardGroup(QStringLiteral("old/hep-th/9901/000")), QStringLiteral("old"));
    // The key joins the month and the number, padded to five digits: 1412.1234 becomes 1412 and
    // 01234. An id whose digit count does not suit its month has no key, so callers must handle an
    // empty result.
    EXPECT_EQ(paperKey(QStringLiteral("2409.12345")), 240912345);
    EXPECT_EQ(paperKey(QStringLiteral("1412.1234")), 141201234);
    EXPECT_EQ(paperKey(QStringLiteral("1412.12345")), std::nullopt);
    EXPECT_EQ(paperKey(QStringLiteral("1501.1234")), std::nullopt);
}

TEST(PaperRecords, ExcerptsCutLongAbstractsAndTakeTheYear) {
    PaperRecord record;
    record.id = QStringLiteral("2401.01234");
    // One character over the limit: the first 2000 are kept and an ellipsis is added, so a cut
    // text is itself 2001 characters long.
    record.abstract = QString(2001, u'a');
    record.created = QStringLiteral("2024-01-05");
    PaperExcerpt excerpt = excerptOf(record, std::nullopt);
    EXPECT_EQ(excerpt.text, QString(2000, u'a') + QChar(0x2026));
    EXPECT_EQ(excerpt.year, QStringLiteral("2024"));
    record.abstract = QStringLiteral("  two\n\tlines   here ");
    // Too short to hold a four-digit year, so the excerpt has no year instead of a partial one.
    record.created = QStringLiteral("202");
    excerpt = excerptOf(record, QStringLiteral("Topic"));
    EXPECT_EQ(excerpt.text, QStringLiteral("two lines here"));
    EXPECT_EQ(excerpt.year, std::nullopt);
    EXPECT_EQ(excerpt.topic, QStringLiteral("Topic"));
}

TEST(PaperRecords, ClaimsAreReadDefensively) {
    EXPECT_EQ(parseClaims(nullptr), std::nullopt);
    const ReadJson list = ReadJson::array();
    EXPECT_EQ(parseClaims(&list), std::nullopt);
    // The entry with a numeric claim and the bare 3 are skipped, the missing sentence becomes an
    // empty string, and 2.9 is cut to 2. Members that are absent give 0 for priorPapers and no
    // value for novelty.
    const ReadJson claims = readJson(R"({"new_claims": [{"claim": "c"}, {"claim": 1}, 3], "claims": 2.9})", {});
    const auto parsed = parseClaims(&claims);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->newClaims, (QList<NewClaim>{{QStringLiteral("c"), QString()}}));
    EXPECT_EQ(parsed->claims, 2);
    EXPECT_EQ(parsed->priorPapers, 0);
    EXPECT_EQ(parsed->novelty, std::nullopt);
    // Unlike an unusable claim, which is skipped, a sentence of the wrong type beside a usable
    // claim refuses the whole value.
    const ReadJson wrong = readJson(R"({"new_claims": [{"claim": "c", "sentence": 5}]})", {});
    EXPECT_THROW(parseClaims(&wrong), FormatException);
    // Converting a double that does not fit the integer type is undefined in C++, so such a number
    // has to be refused before the conversion.
    const ReadJson huge = readJson(R"({"claims": 1e300})", {});
    EXPECT_THROW(parseClaims(&huge), FormatException);
}

TEST_F(PaperDataTest, AWrongTypeInsideAFileIsADataErrorNotACrash) {
    const auto data = open();
    // The hash is taken over the same bytes that are served below, so the two literals must be
    // changed together.
    const QString file = QStringLiteral("bad.") + QString::fromLatin1(QCryptographicHash::hash(
        QByteArrayLiteral(R"({"chunks":{"2401/002":{"meta":7,"text":[]}}})"), QCryptographicHash::Sha256).toHex().left(12)) +
        QStringLiteral(".json");
    server.replace("papers/" + file.toStdString(), R"({"chunks":{"2401/002":{"meta":7,"text":[]}}})");
    const JsonValue value = runTask(data->readDataFile(QStringLiteral("papers"), file));
    // A number where text is expected reads as no text, so jsonText can be used on unchecked
    // members.
    EXPECT_EQ(jsonText(jsonMember(jsonMember(jsonMember(*value, "chunks"), "2401/002"), "meta")), std::nullopt);
    const QStringList hostile = [] {
        QStringList files;
        const QString root = paperSetFolder() + QStringLiteral("/hostile/wrongtypes");
        for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            files << QDir(root).relativeFilePath(it.next());
        return files;
    }();
    // The code below handles the first file only, so a second one in the folder has to fail the
    // test and not go unnoticed.
    ASSERT_EQ(hostile.size(), 1);
    server.replace(toUtf8(hostile[0]),
                   readBytes(paperSetFolder() + QStringLiteral("/hostile/wrongtypes/") + hostile[0]).toStdString());
    const JsonValue meta = runTask(data->readDataFile(
        QStringLiteral("papers"), hostile[0].section(u'/', 1)));
    ASSERT_NE(findPaperEntry(*meta, QStringLiteral("2401.01234")), nullptr);
    // In contrast to jsonText above, optionalText throws when the member is there with the wrong
    // type, so a damaged title is not mistaken for a missing one.
    EXPECT_THROW(optionalText(jsonMember(findPaperEntry(*meta, QStringLiteral("2401.01234")), "title"), "title"),
                 FormatException);
}

}  // namespace
}  // namespace tarnwell::test
