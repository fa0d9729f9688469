/*
 * Drives semantic searches against a fixture database, with a scripted embedding engine whose
 * embeds can be suspended and resumed by hand. A test writes nodes with SQL, starts a search
 * coroutine, and then compares the vectors in the nodes table with the search state and the shared
 * index task. The fixture copies its hold, failure and batch settings into an engine when that
 * engine is made, so they must be set before the first search; later changes go to the engine
 * itself. The first tests cover indexing, grouped commits, cancels, ranking and errors. The
 * parameterised ones at the end reuse one search object and check that its next query follows each
 * kind of database write, including writes that are rolled back.
 */
#include "app/db/node_embeddings.h"
#include "app/search/embedding_text.h"
#include "app/search/hashed_embedding.h"
#include "app/search/semantic_index_task.h"
#include "app/search/semantic_ranking.h"
#include "app/search/semantic_search.h"
#include "app/search/sheet_vector_cache.h"
#include "tests/db/map_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_settings.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QTimer>

#include <coroutine>
#include <deque>

namespace tarnwell {
namespace {

using test::runTask;

// The hashed engine, or a fixed-size stand-in for other models; embeds can be held one by one.
class ScriptedEngine final : public EmbeddingEngine {
public:
    explicit ScriptedEngine(QString modelId) : modelId_(std::move(modelId)) {}
    bool hold = false;
    bool failLoad = false;
    // How many texts of a run it embeds in one call; each is still held on its own.
    int perCall = 1;
    // Counts node texts and query texts alike, so a first search over 2000 nodes makes it 2001. A
    // call refused by failLoad is not counted.
    int embeds = 0;
    // Suspended embeds in order of arrival. The handles do not own their coroutines, so the search
    // task they belong to must stay alive until they are resumed.
    std::deque<std::coroutine_handle<>> waiting;

    // A failed load is reported as false, while embed() throws. The two paths give different error
    // texts, which lets the failed-load test tell which one a search took.
    QCoro::Task<bool> load() override { co_return !failLoad; }
    QCoro::Task<EmbeddingVector> embed(QString text) override {
        if (failLoad) throw StateError(QStringLiteral("Embedding model failed to load: no model file"));
        ++embeds;
        // The flag is read once per embed: clearing it lets later embeds run through, but one that
        // is already suspended still needs releaseOne().
        if (hold) co_await Suspend{this};
        // Eight floats make a blob of 32 bytes, against 1536 bytes for the 384 floats of the
        // hashed model, so a stored vector's size tells which model wrote it.
        if (modelId_ == QLatin1String("all-minilm-l6-v2")) co_return EmbeddingVector(8, 0.5f);
        co_return HashedTextVectorizer().embed(text);
    }
    QCoro::Task<std::vector<EmbeddingVector>> embedLeading(QStringList texts) override {
        std::vector<EmbeddingVector> vectors;
        // The texts are embedded one after another, so a held run of 5 needs five releases before
        // the caller gets its vectors. mid() stops at the end of the list when fewer than perCall
        // texts are passed.
        for (const QString& text : texts.mid(0, perCall)) vectors.push_back(co_await embed(text));
        co_return vectors;
    }
    QCoro::Task<> dispose() override { co_return; }
    void releaseOne() {
        // The handle leaves the queue before it is resumed, because the coroutine may reach its
        // next embed inside resume() and push a new handle. The queue must not be empty when this
        // is called.
        const auto handle = waiting.front();
        waiting.pop_front();
        handle.resume();
    }

private:
    // Suspends unconditionally and queues the handle on the engine, so a held embed waits until
    // the test releases it, however often the event loop turns.
    struct Suspend {
        ScriptedEngine* engine;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { engine->waiting.push_back(handle); }
        void await_resume() const noexcept {}
    };
    QString modelId_;
};

void spinUntil(const std::function<bool()>& condition) {
    // The number of passes is bounded, so a search that never reaches the awaited state ends in a
    // failed assertion and not in a hang. The condition is evaluated again afterwards and must
    // therefore be free of side effects.
    for (int i = 0; i < 10000 && !condition(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_TRUE(condition());
}

class SemanticSearchTest : public test::MapFixture {
protected:
    // Map m1 and sheet s1 exist before the constructor of a derived fixture runs, which adds its
    // nodes to them.
    SemanticSearchTest() {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"));
        ai_.loaded = true;
    }

    // The services refer back to the fixture, so a notifier must not be used after the fixture is
    // gone. The AI settings are read anew at each call: a test that changes ai_ between two
    // searches switches the model of the second.
    std::shared_ptr<SemanticSearchNotifier> notifier(const QString& sheetId = QStringLiteral("s1")) {
        SemanticSearchServices services;
        services.database = [this] { return database_; };
        services.settings = settings_.access();
        services.aiSettings = [this] { return ai_; };
        services.createEngine = [this](const QString& modelId) {
            // Counting here shows whether searches share an engine or ask for a new one. engine_
            // points to the newest, and it is null until a search has asked for one.
            ++enginesMade_;
            engine_ = std::make_shared<ScriptedEngine>(modelId);
            // Copied once per engine: after this, changing holdEmbeds_ affects only engines made
            // later, so tests switch engine_->hold instead.
            engine_->hold = holdEmbeds_;
            engine_->failLoad = failLoad_;
            engine_->perCall = perCall_;
            return engine_;
        };
        services.task = task_;
        return std::make_shared<SemanticSearchNotifier>(QStringLiteral("m1"), sheetId, std::move(services));
    }

    void addNodeWithText(const QString& id, const QString& text, const QString& sheetId = QStringLiteral("s1"),
                         const QString& mapId = QStringLiteral("m1")) {
        // The embedding column is left out, so the node counts as not indexed and the next search
        // of its sheet has to embed it.
        run(QStringLiteral("INSERT INTO nodes (id, map_id, sheet_id, node_text, created_at, modified_at) "
                           "VALUES (?, ?, ?, ?, 0, 0)"),
            {id, mapId, sheetId, text});
    }
    // Of the nodes n0 to n<nodes - 1> titled "harbour crane <i>", the first `count` hold the hashed
    // vector of their own text and the others none.
    void expectCraneVectorsOfTheFirst(int count, int nodes) {
        for (int i = 0; i < nodes; ++i) {
            const QString id = QStringLiteral("n%1").arg(i);
            const SqlValue stored = scalar(QStringLiteral("SELECT embedding FROM nodes WHERE id = ?"), {id});
            // With a count of 3 and 5 nodes, n0 to n2 must hold vectors and n3 and n4 must be
            // NULL. This also pins the order in which nodes are indexed, which a plain count of
            // vectors would not.
            if (i >= count) {
                EXPECT_TRUE(isNull(stored)) << i;
                continue;
            }
            // The engine is given the text built for the node and not the bare title, so the
            // expected vector has to come from the same function. Comparing whole blobs would show
            // a vector stored under the wrong node.
            const QString text = embeddingTextForNode(QStringLiteral("local-hash-384"), std::nullopt, std::nullopt,
                                                      QStringLiteral("harbour crane %1").arg(i));
            EXPECT_EQ(std::get<QByteArray>(stored), encodeEmbedding(HashedTextVectorizer().embed(text))) << i;
        }
    }
    qint64 vectorsStored() {
        // Counts over all maps and sheets, not only the searched one, so a vector left or cleared
        // in another map shows in the number.
        return std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE embedding IS NOT NULL")));
    }

    AiSettings ai_;
    test::MemorySettings settings_;
    std::shared_ptr<SemanticIndexTaskNotifier> task_ = std::make_shared<SemanticIndexTaskNotifier>(clock_);
    std::shared_ptr<ScriptedEngine> engine_;
    int enginesMade_ = 0;
    bool holdEmbeds_ = false;
    bool failLoad_ = false;
    int perCall_ = 1;
};

// Node i of the large sheet gets entry i % 4, so the entry about encryption, at index 1, belongs
// to n1, n5, n9 and so on.
const QStringList kTopics{QStringLiteral("solar panels on the roof"), QStringLiteral("database encryption keys"),
                          QStringLiteral("garden vegetables and herbs"), QStringLiteral("mountain hiking routes")};

TEST_F(SemanticSearchTest, ATwoThousandNodeSheetIsIndexedWithProgressSearchedAndEditedNodesReindexedLazily) {
    // The recursive query yields 0 to 1999. Row 5, for example, becomes node n5 with the text
    // "database encryption keys item 5", since 5 % 4 is 1.
    run(QStringLiteral("WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 1999) "
                       "INSERT INTO nodes (id, map_id, sheet_id, node_text, created_at, modified_at) "
                       "SELECT 'n' || i, 'm1', 's1', CASE i % 4 WHEN 0 THEN ? WHEN 1 THEN ? WHEN 2 THEN ? ELSE ? END "
                       "|| ' item ' || i, 0, 0 FROM c"),
        {kTopics[0], kTopics[1], kTopics[2], kTopics[3]});
    const auto search = notifier();
    QList<EmbeddingTaskPhase> phases;
    int indexingStates = 0;
    QObject::connect(task_.get(), &NotifierBase::changed, [&] {
        // The task reports many changes within one phase; only a phase that differs from the last
        // one is added, which leaves the plain sequence of phases.
        if (phases.isEmpty() || phases.back() != task_->state().phase) phases.append(task_->state().phase);
    });
    QObject::connect(search.get(), &NotifierBase::changed, [&] {
        // Counts only the notifications sent while all 2000 nodes are the total, so reaching 2000
        // means that progress is announced at least once per node on average.
        if (search->state().indexing && search->state().total == 2000) ++indexingStates;
    });

    runTask(search->runSemanticSearch(QStringLiteral("encryption of the database")));
    EXPECT_EQ(phases, (QList<EmbeddingTaskPhase>{EmbeddingTaskPhase::preparing, EmbeddingTaskPhase::indexing,
                                                 EmbeddingTaskPhase::ranking, EmbeddingTaskPhase::done}));
    EXPECT_GE(indexingStates, 2000);
    EXPECT_EQ(task_->state().done, 2000);
    EXPECT_EQ(vectorsStored(), 2000);
    EXPECT_EQ(std::get<QByteArray>(scalar(QStringLiteral("SELECT embedding FROM nodes WHERE id = 'n1'"))).size(), 1536);

    const SemanticSearchState& state = search->state();
    EXPECT_EQ(state.query, QStringLiteral("encryption of the database"));
    // 500 of the 2000 nodes carry the matching topic, so the hit list is cut to its first 50.
    EXPECT_EQ(state.hits.size(), 50);
    // mid(1) drops the leading n, and a remainder of 1 marks the encryption topic.
    for (const QString& hit : state.hits) EXPECT_EQ(hit.mid(1).toInt() % 4, 1) << hit.toStdString();
    EXPECT_EQ(state.selectedIndex, 0);
    EXPECT_FALSE(state.searching);
    EXPECT_FALSE(state.status);
    // 2000 node texts and the query itself.
    EXPECT_EQ(engine_->embeds, 2001);

    // A rename clears the node's vector; the next search embeds only that node.
    run(QStringLiteral("UPDATE nodes SET node_text = 'quantum chromodynamics lecture', embedding = NULL WHERE id = 'n7'"));
    phases.clear();
    runTask(search->runSemanticSearch(QStringLiteral("quantum chromodynamics")));
    EXPECT_EQ(task_->state().total, 1);
    // One embed for n7 and one for the new query; the other 1999 vectors are reused.
    EXPECT_EQ(engine_->embeds, 2001 + 2);
    EXPECT_EQ(search->state().hits, QStringList{QStringLiteral("n7")});

    // Everything indexed: straight to ranking, and the task goes back to idle.
    runTask(search->runSemanticSearch(QStringLiteral("mountain")));
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::idle);
    EXPECT_EQ(enginesMade_, 1);
}

TEST_F(SemanticSearchTest, AnIndexChangeClearsEveryMapsVectorsOnceAndRecordsTheNewIndex) {
    addMap(QStringLiteral("m2"));
    addSheet(QStringLiteral("s2"), QStringLiteral("m2"));
    addNodeWithText(QStringLiteral("a"), QStringLiteral("alpha"));
    // This node lies in a map that the notifier does not search, so its vector can only change
    // through a clearing that spans all maps.
    addNodeWithText(QStringLiteral("b"), QStringLiteral("beta"), QStringLiteral("s2"), QStringLiteral("m2"));
    const auto search = notifier();

    // A first start with the hashed model and no setting keeps what is stored.
    run(QStringLiteral("UPDATE nodes SET embedding = ? WHERE id = 'b'"), {encodeEmbedding(HashedTextVectorizer().embed(QStringLiteral("beta")))});
    runTask(search->runSemanticSearch(QStringLiteral("alpha")));
    EXPECT_EQ(settings_.map[kEmbeddingIndexKey], "local-hash-384:1");
    // The vector given to b by hand survives and a is embedded by the search, which makes two. Had
    // the first start cleared the stored vectors, b would be missing from the count.
    EXPECT_EQ(vectorsStored(), 2);

    ai_.embeddingModel = QStringLiteral("all-minilm-l6-v2");
    // An unrelated key, to show that recording the new index leaves the other settings as they
    // are.
    settings_.map["other_setting"] = "kept";
    runTask(search->runSemanticSearch(QStringLiteral("alpha")));
    EXPECT_EQ(settings_.map[kEmbeddingIndexKey], "all-minilm-l6-v2:2");
    EXPECT_EQ(settings_.map["other_setting"], "kept");
    // The other map's vector is gone; this sheet was indexed again with the new model.
    EXPECT_TRUE(isNull(scalar(QStringLiteral("SELECT embedding FROM nodes WHERE id = 'b'"))));
    // 32 bytes are the 8 floats of the second model; the hashed vector stored before had 1536.
    EXPECT_EQ(std::get<QByteArray>(scalar(QStringLiteral("SELECT embedding FROM nodes WHERE id = 'a'"))).size(), 32);
    EXPECT_EQ(enginesMade_, 2);
}

TEST_F(SemanticSearchTest, ACancelWhileTheFirstNodeIsEmbeddedKeepsThatNodeAndTheNextSearchDoesTheRest) {
    for (int i = 0; i < 40; ++i) addNodeWithText(QStringLiteral("n%1").arg(i), QStringLiteral("topic %1").arg(i));
    holdEmbeds_ = true;
    const auto search = notifier();
    // A QCoro task starts when it is called, so the search is already under way here. The task is
    // kept in order to be awaited after the cancel.
    QCoro::Task<> first = search->runSemanticSearch(QStringLiteral("topic"));
    // The engine is made by the search itself, so the pointer has to be checked before its queue
    // is read.
    spinUntil([&] { return engine_ && engine_->waiting.size() == 1; });
    EXPECT_TRUE(search->state().indexing);

    search->cancel();
    EXPECT_EQ(search->state().status, QStringLiteral("Operation canceled"));
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::canceled);
    // The cancel does not interrupt the embed in flight. It has to be released, or the first
    // search would never end and runTask() would wait for it.
    engine_->releaseOne();
    runTask(std::move(first));
    EXPECT_EQ(vectorsStored(), 1);
    EXPECT_EQ(search->state().status, QStringLiteral("Operation canceled"));
    EXPECT_FALSE(search->state().searching);
    EXPECT_FALSE(search->state().indexing);

    engine_->hold = false;
    runTask(search->runSemanticSearch(QStringLiteral("topic")));
    // 40 nodes less the one whose vector was kept.
    EXPECT_EQ(task_->state().total, 39);
    EXPECT_EQ(vectorsStored(), 40);
}

// Releases held embeds one at a time until `count` were released and the next one is held.
void releaseEmbeds(ScriptedEngine& engine, int count) {
    for (int i = 0; i < count; ++i) {
        engine.releaseOne();
        // Once the next embed is held, the search has finished with the vector before it,
        // including any commit that vector led to. That makes checks right after this call
        // reliable. The last embed of a search cannot be released this way, as no further one
        // would follow.
        spinUntil([&] { return engine.waiting.size() == 1; });
    }
}

TEST_F(SemanticSearchTest, VectorsAreCommittedInGroupsAndACancelKeepsEveryWholeVectorEmbeddedSoFar) {
    constexpr int kGroup = kVectorsPerCommit;
    // 86 nodes are left after the first full group. The test stops 37 into them, 36 released
    // normally and one after the cancel; for the second group to stay open until then, a group
    // must be larger than 36.
    constexpr int kNodes = kGroup + 86;
    for (int i = 0; i < kNodes; ++i)
        addNodeWithText(QStringLiteral("n%1").arg(i), QStringLiteral("harbour crane %1").arg(i));
    holdEmbeds_ = true;
    const auto search = notifier();
    QCoro::Task<> first = search->runSemanticSearch(QStringLiteral("crane"));
    spinUntil([&] { return engine_ && engine_->waiting.size() == 1; });

    // clock_ is not advanced in this test, so only the number of vectors can close a group.
    releaseEmbeds(*engine_, kGroup - 1);
    EXPECT_EQ(vectorsStored(), 0);  // the first group is not full yet
    // Progress counts embedded nodes, not committed ones, so it runs ahead of what is stored.
    EXPECT_EQ(search->state().done, kGroup - 1);
    // The vector that fills the group is written together with all the others before the next
    // embed starts.
    releaseEmbeds(*engine_, 1);
    EXPECT_EQ(vectorsStored(), kGroup);
    releaseEmbeds(*engine_, 36);
    EXPECT_EQ(vectorsStored(), kGroup);
    EXPECT_EQ(task_->state().done, kGroup + 36);

    search->cancel();
    engine_->releaseOne();
    runTask(std::move(first));
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::canceled);
    // The committed group, the embedded rest of the open one and the node in flight; each whole.
    EXPECT_EQ(vectorsStored(), kGroup + 37);
    expectCraneVectorsOfTheFirst(kGroup + 37, kNodes);

    engine_->hold = false;
    runTask(search->runSemanticSearch(QStringLiteral("crane")));
    // 86 - 37 leaves 49 nodes for the second search.
    EXPECT_EQ(task_->state().total, kNodes - kGroup - 37);
    EXPECT_EQ(vectorsStored(), kNodes);
}

TEST_F(SemanticSearchTest, AnEngineThatEmbedsSeveralTextsPerCallFillsTheSameGroupsAndACancelKeepsItsWholeRun) {
    constexpr int kGroup = kVectorsPerCommit;
    // With a group size divisible by 5 the last run would end exactly on the group's edge, and the
    // shortened run would not be tested. A group of 12, for example, fills with runs of 5, 5 and
    // 2.
    static_assert(kGroup % 5 != 0, "the group must end inside a run of 5");
    constexpr int kNodes = kGroup + 86;
    for (int i = 0; i < kNodes; ++i)
        addNodeWithText(QStringLiteral("n%1").arg(i), QStringLiteral("harbour crane %1").arg(i));
    holdEmbeds_ = true;
    perCall_ = 5;
    const auto search = notifier();
    QCoro::Task<> first = search->runSemanticSearch(QStringLiteral("crane"));
    spinUntil([&] { return engine_ && engine_->waiting.size() == 1; });

    // Runs of 5 up to the last whole run in the group, then the few the group lacks.
    releaseEmbeds(*engine_, kGroup - 1);
    EXPECT_EQ(vectorsStored(), 0);
    releaseEmbeds(*engine_, 1);
    EXPECT_EQ(vectorsStored(), kGroup);
    EXPECT_EQ(search->state().done, kGroup);
    releaseEmbeds(*engine_, 2);
    // Two texts of the next run are embedded, but the engine returns its vectors only after all
    // five, so progress does not move.
    EXPECT_EQ(search->state().done, kGroup);

    search->cancel();
    // Two of the five texts are done, so three releases finish the run. No wait is needed in
    // between, because resuming one embed goes straight on to the next text of the same call.
    for (int i = 0; i < 3; ++i) engine_->releaseOne();
    runTask(std::move(first));
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::canceled);
    // The canceled search keeps all five vectors of the run it was waiting for, and the second
    // search is left with 86 - 5 = 81 nodes.
    EXPECT_EQ(vectorsStored(), kGroup + 5);
    expectCraneVectorsOfTheFirst(kGroup + 5, kNodes);

    engine_->hold = false;
    runTask(search->runSemanticSearch(QStringLiteral("crane")));
    EXPECT_EQ(task_->state().total, kNodes - kGroup - 5);
    EXPECT_EQ(vectorsStored(), kNodes);
}

TEST_F(SemanticSearchTest, AGroupIsAlsoCommittedOnceItsTimeIsUp) {
    for (int i = 0; i < 10; ++i) addNodeWithText(QStringLiteral("n%1").arg(i), QStringLiteral("slow topic %1").arg(i));
    holdEmbeds_ = true;
    const auto search = notifier();
    QCoro::Task<> first = search->runSemanticSearch(QStringLiteral("topic"));
    spinUntil([&] { return engine_ && engine_->waiting.size() == 1; });
    releaseEmbeds(*engine_, 3);
    EXPECT_EQ(vectorsStored(), 0);
    // At 249 ms the fourth vector still leaves the group open. One more millisecond makes 250, and
    // the fifth vector then commits all five. Time is judged when a vector arrives: advancing the
    // clock alone writes nothing.
    clock_->advance(std::chrono::milliseconds(249));
    releaseEmbeds(*engine_, 1);
    EXPECT_EQ(vectorsStored(), 0);
    clock_->advance(std::chrono::milliseconds(1));
    releaseEmbeds(*engine_, 1);
    EXPECT_EQ(vectorsStored(), 5);
    // The clock starts again with the next group.
    releaseEmbeds(*engine_, 1);
    EXPECT_EQ(vectorsStored(), 5);
    // Cleared before the release, so that the remaining embeds run through and only the one
    // already held needs resuming. The last five vectors are committed at the end of the run
    // although neither limit is reached.
    engine_->hold = false;
    while (!engine_->waiting.empty()) engine_->releaseOne();
    runTask(std::move(first));
    EXPECT_EQ(vectorsStored(), 10);
}

// A group of more rows than are written between two turns: the event loop turns while it is
// written and committed, and a statement that arrives meanwhile runs after the commit.
TEST_F(SemanticSearchTest, AStatementThatArrivesWhileAGroupIsWrittenRunsAfterItAndTheNextQuerySeesIt) {
    for (int i = 0; i < 200; ++i)
        addNodeWithText(QStringLiteral("n%1").arg(i), QStringLiteral("harbour crane %1").arg(i));
    const auto search = notifier();
    // Declared outside the callbacks because the statement is started from a timer and awaited
    // only after the search has ended.
    std::optional<QCoro::Task<>> meanwhile;
    bool indexingWhenItArrived = false;
    bool scheduled = false;
    const auto watch = QObject::connect(&database_->tableWatch(), &TableWatch::nodeRowWritten, [&] {
        // The signal comes for each written row; only the first one schedules the statement.
        if (std::exchange(scheduled, true)) return;
        // A zero timer fires when the event loop next turns. The statement therefore arrives in
        // the middle of the group only if the loop really turns while the rows are written.
        QTimer::singleShot(0, [&] {
            indexingWhenItArrived = search->state().indexing;
            meanwhile.emplace(database_->runStatement(
                QStringLiteral("UPDATE nodes SET node_text = 'quantum chromodynamics lecture', embedding = NULL "
                               "WHERE id = 'n5'")));
        });
    });
    runTask(search->runSemanticSearch(QStringLiteral("crane")));
    // The database outlives this function, while the callback refers to its local variables, so
    // the connection is cut here.
    QObject::disconnect(watch);
    ASSERT_TRUE(meanwhile);
    // Tells a statement that arrived during indexing from one that ran only after the search was
    // over.
    EXPECT_TRUE(indexingWhenItArrived);
    runTask(std::move(*meanwhile));
    // All 200 vectors were stored and then n5 was cleared. A count of 200 would mean that the old
    // text's vector had ended up over the cleared one.
    EXPECT_EQ(vectorsStored(), 199);
    EXPECT_TRUE(isNull(scalar(QStringLiteral("SELECT embedding FROM nodes WHERE id = 'n5'"))));

    runTask(search->runSemanticSearch(QStringLiteral("quantum chromodynamics")));
    EXPECT_EQ(task_->state().total, 1);
    EXPECT_EQ(vectorsStored(), 200);
    EXPECT_EQ(search->state().hits, QStringList{QStringLiteral("n5")});
}

TEST_F(SemanticSearchTest, AWriteThatFailsInAGroupStoresNoneOfThatGroupAndKeepsTheEarlierOnes) {
    constexpr int kGroup = kVectorsPerCommit;
    for (int i = 0; i < kGroup + 86; ++i)
        addNodeWithText(QStringLiteral("n%1").arg(i), QStringLiteral("glacier %1").arg(i));
    // The trigger aborts the write of one node, 36 places into the second group, so rows of that
    // group have already been written when the error comes and must be undone with it. It fires
    // only for updates of the embedding column, not for the inserts above.
    run(QStringLiteral("CREATE TRIGGER refuse_one BEFORE UPDATE OF embedding ON nodes WHEN NEW.id = 'n%1' "
                       "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END")
            .arg(kGroup + 36));
    const auto search = notifier();
    runTask(search->runSemanticSearch(QStringLiteral("glacier")));
    ASSERT_TRUE(search->state().error);
    EXPECT_TRUE(search->state().error->contains(QStringLiteral("disk trouble"))) << search->state().error->toStdString();
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::error);
    EXPECT_EQ(vectorsStored(), kGroup);
    // substr(id, 2) drops the n, and the cast makes the comparison numeric; as text, "10" would
    // sort before "9".
    EXPECT_EQ(std::get<qint64>(scalar(QStringLiteral("SELECT COUNT(*) FROM nodes WHERE embedding IS NOT NULL AND "
                                                     "CAST(substr(id, 2) AS INTEGER) >= ?"),
                                      {qint64(kGroup)})),
              0);
}

TEST_F(SemanticSearchTest, ASecondQueryOvertakesTheFirstWhichStopsAfterItsCurrentNode) {
    for (int i = 0; i < 10; ++i) addNodeWithText(QStringLiteral("n%1").arg(i), QStringLiteral("river %1").arg(i));
    holdEmbeds_ = true;
    const auto search = notifier();
    QCoro::Task<> first = search->runSemanticSearch(QStringLiteral("river"));
    spinUntil([&] { return engine_ && engine_->waiting.size() == 1; });
    // The first embed is already suspended and stays so, while the embeds of the second search
    // will pass straight through.
    engine_->hold = false;
    QCoro::Task<> second = search->runSemanticSearch(QStringLiteral("river 3"));
    // The second run reads the rows while the first node is still being embedded, so it embeds it too.
    engine_->releaseOne();
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(vectorsStored(), 10);
    EXPECT_EQ(search->state().query, QStringLiteral("river 3"));
    EXPECT_FALSE(search->state().hits.isEmpty());
    // The overtaken search finishes after the second has begun, yet it must leave no canceled
    // message behind in the shared state.
    EXPECT_FALSE(search->state().status);
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::done);
}

TEST_F(SemanticSearchTest, BlankQueriesResetAndKeepSelectionFollowsTheNode) {
    for (int i = 0; i < 6; ++i) addNodeWithText(QStringLiteral("n%1").arg(i), QStringLiteral("apple pie %1").arg(i));
    addNodeWithText(QStringLiteral("x"), QStringLiteral("zebra"));
    const auto search = notifier();
    runTask(search->runSemanticSearch(QStringLiteral("apple pie")));
    ASSERT_GE(search->state().hits.size(), 3);
    const QString chosen = search->state().hits.at(2);
    // Index 2 is neither the default selection nor the first hit, so the next check cannot pass by
    // chance through a reset to 0.
    search->selectHit(2);

    // The second argument asks to keep the selection: it follows the node's id to wherever that
    // node now stands in the hits.
    runTask(search->runSemanticSearch(QStringLiteral("apple pie"), true));
    EXPECT_EQ(search->state().selectedHit(), chosen);
    runTask(search->runSemanticSearch(QStringLiteral("zebra"), true));
    // The chosen node is not among the hits for zebra, so nothing is selected. Without the flag a
    // search selects the first hit.
    EXPECT_FALSE(search->state().selectedIndex);
    EXPECT_EQ(enginesMade_, 1);

    runTask(search->runSemanticSearch(QStringLiteral("qqqq wwww")));
    // No match is a normal result: it sets a status text and not an error.
    EXPECT_TRUE(search->state().hits.isEmpty());
    EXPECT_EQ(search->state().status, QStringLiteral("No semantic matches"));

    const qint64 stored = vectorsStored();
    // Spaces alone count as a blank query: it empties the query and the status but leaves the
    // stored vectors.
    runTask(search->runSemanticSearch(QStringLiteral("   ")));
    EXPECT_EQ(search->state().query, QString());
    EXPECT_FALSE(search->state().status);
    EXPECT_EQ(vectorsStored(), stored);
}

// Part of a word in any case is a hit, as in any find, before the nodes found by meaning alone; a
// renamed node is found by its new text, also by the next search over the kept sheet.
TEST_F(SemanticSearchTest, NodesHoldingTheQueryInTheirTextComeFirst) {
    addNodeWithText(QStringLiteral("reverse"), QStringLiteral("pie apple"));
    addNodeWithText(QStringLiteral("constraints"), QStringLiteral("Constraints"));
    addNodeWithText(QStringLiteral("options"), QStringLiteral("Options"));
    addNodeWithText(QStringLiteral("deconstruct"), QStringLiteral("The DECONSTRUCTION of it"));
    addNodeWithText(QStringLiteral("umlaut"), QStringLiteral("\u00dcberblick"));
    addNodeWithText(QStringLiteral("pie"), QStringLiteral("apple pie"));
    const auto search = notifier();
    // first lists only the leading hits in order. Nodes found by meaning may follow them and are
    // not checked.
    const struct {
        const char* query;
        QStringList first;
    } cases[] = {
        {"cons", {"constraints", "deconstruct"}},
        {"  CONS ", {"constraints", "deconstruct"}},
        {"\u00fcber", {"umlaut"}},
        // "pie apple" has the same words: found by meaning, after the node that holds the text.
        {"apple pie", {"pie", "reverse"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        runTask(search->runSemanticSearch(QString::fromUtf8(c.query)));
        const QStringList hits = search->state().hits;
        EXPECT_EQ(hits.mid(0, c.first.size()), c.first);
        EXPECT_EQ(search->state().selectedIndex, 0);
        EXPECT_FALSE(search->state().status);
    }
    runTask(search->runSemanticSearch(QStringLiteral("cons")));
    EXPECT_FALSE(search->state().hits.contains(QStringLiteral("options")));

    // The two nodes swap roles: options now holds "cons" and constraints no longer does. Clearing
    // the vector in the same statement makes the next search embed the new text.
    run(QStringLiteral("UPDATE nodes SET node_text = 'Consensus', embedding = NULL WHERE id = 'options'"));
    run(QStringLiteral("UPDATE nodes SET node_text = 'Limits', embedding = NULL WHERE id = 'constraints'"));
    runTask(search->runSemanticSearch(QStringLiteral("cons")));
    EXPECT_EQ(search->state().hits.mid(0, 2), QStringList({"options", "deconstruct"}));
    EXPECT_FALSE(search->state().hits.contains(QStringLiteral("constraints")));
}

TEST_F(SemanticSearchTest, UndecodableBlobsAreSkippedWhenScoring) {
    addNodeWithText(QStringLiteral("good"), QStringLiteral("lighthouse keeper"));
    addNodeWithText(QStringLiteral("six"), QStringLiteral("lighthouse keeper"));
    addNodeWithText(QStringLiteral("empty"), QStringLiteral("lighthouse keeper"));
    const auto search = notifier();
    // Gives all three nodes a vector first. The blobs written below are not NULL, so the next
    // search does not embed those nodes again and has to cope with what is stored.
    runTask(search->runSemanticSearch(QStringLiteral("lighthouse")));
    // Six bytes are not a whole number of four-byte floats, so this blob cannot be decoded.
    run(QStringLiteral("UPDATE nodes SET embedding = ? WHERE id = 'six'"), {QByteArray(6, '\1')});
    run(QStringLiteral("UPDATE nodes SET embedding = ? WHERE id = 'empty'"), {QByteArray()});
    // Started after the first search, so that only the ranking line of the second one is captured.
    test::LogCapture log;
    // Held in no node's text, so only the scores decide.
    runTask(search->runSemanticSearch(QStringLiteral("keeper lighthouse")));
    EXPECT_EQ(search->state().hits, QStringList{QStringLiteral("good")});
    const QStringList ranking = log.linesWith(QStringLiteral("[search] semantic ranking"));
    ASSERT_EQ(ranking.size(), 1);
    // scored=1 shows that the two bad blobs were left out before scoring and not merely ranked
    // low.
    EXPECT_TRUE(ranking.first().contains(QStringLiteral("model=local-hash-384 scored=1 kept=1 best=1 last=1 cutoff=0.5 "
                                                        "floor=0.3 cut=0.5 took=")))
        << ranking.first().toStdString();
}

TEST_F(SemanticSearchTest, AFailedEngineLoadIsReportedAndTheEngineStaysCached) {
    addNodeWithText(QStringLiteral("a"), QStringLiteral("alpha"));
    // Must be set before the first search, because the engine copies it when it is made.
    failLoad_ = true;
    ai_.embeddingModel = QStringLiteral("all-minilm-l6-v2");
    const auto search = notifier();
    runTask(search->runSemanticSearch(QStringLiteral("alpha")));
    EXPECT_EQ(search->state().error, QStringLiteral("Semantic search failed: Embedding model failed to load: all-minilm-l6-v2"));
    EXPECT_FALSE(search->state().searching);

    runTask(search->runSemanticSearch(QStringLiteral("alpha")));
    // The failed engine is kept and not made anew. The second search gets as far as embed(), whose
    // own message then replaces the one built from load() returning false.
    EXPECT_EQ(enginesMade_, 1);
    EXPECT_EQ(search->state().error,
              QStringLiteral("Semantic search failed: Embedding model failed to load: no model file"));
    // The index task it started does not stay running.
    EXPECT_EQ(task_->state().phase, EmbeddingTaskPhase::error);
}


// A sheet whose only match for "lighthouse keeper" is node a; b holds an unrelated vector.
class SearchFreshnessTest : public SemanticSearchTest {
protected:
    SearchFreshnessTest() {
        addSheet(QStringLiteral("s2"), QStringLiteral("m1"));
        addNodeWithText(QStringLiteral("a"), QStringLiteral("lighthouse keeper"));
        addNodeWithText(QStringLiteral("b"), QStringLiteral("garden vegetables"));
        // Gives a an origin that a later REPLACE can conflict with, although that statement
        // inserts a different id.
        run(QStringLiteral("UPDATE nodes SET origin_id = 'origin-a' WHERE id = 'a'"));
    }
public:
    // The change functions in the case tables are not members of the fixture, so they need public
    // ways to the database.
    void sql(const QString& text, const SqlArguments& arguments = {}) { run(text, arguments); }
    std::shared_ptr<MapDatabase> database() { return database_; }
    // The words of a's text in another order: no node holds it, so only the vectors decide.
    QStringList sortedHits() {
        // Not a mere read: the search also embeds the nodes of the sheet that have no vector yet.
        // Sorting the ids frees the expected lists from the ranking order.
        runTask(search_->runSemanticSearch(QStringLiteral("keeper lighthouse")));
        QStringList hits = search_->state().hits;
        hits.sort();
        return hits;
    }
    QByteArray vectorOf(const QString& id) {
        // std::get throws when the column is NULL, so the node must have been indexed before.
        return std::get<QByteArray>(scalar(QStringLiteral("SELECT embedding FROM nodes WHERE id = ?"), {id}));
    }

    // One notifier serves the whole test, so whatever it keeps in memory from an earlier query
    // could go stale. A new notifier for each query would hide that.
    std::shared_ptr<SemanticSearchNotifier> search_ = notifier();
};

struct FreshnessCase {
    // Becomes part of the test's name, so it must be unique within its table and hold only
    // letters, digits or underscores.
    const char* name;
    std::function<void(SearchFreshnessTest&)> change;
    // The ids expected after the change, in sorted order to match sortedHits().
    QStringList hits;
};

class StoredVectorChangeTest : public SearchFreshnessTest, public ::testing::WithParamInterface<FreshnessCase> {};

// A node given this value matches the query as well as a does, whatever its own text says. It
// needs a to have a vector, which the first query of each test sees to.
const QString kCopyOfA = QStringLiteral("(SELECT embedding FROM nodes WHERE id = 'a')");

const FreshnessCase kFreshnessCases[] = {
    {"VectorWrittenByRawSql",
     [](SearchFreshnessTest& t) { t.sql(QStringLiteral("UPDATE nodes SET embedding = ") + kCopyOfA + QStringLiteral(" WHERE id = 'b'")); },
     {QStringLiteral("a"), QStringLiteral("b")}},
    {"VectorWrittenByTheIndexWrites",
     [](SearchFreshnessTest& t) {
         // Takes the route the index itself uses for storing vectors, where the case before writes
         // the column with plain SQL.
         runTask(writeNodeEmbeddings(*t.database(), {{QStringLiteral("b"), t.vectorOf(QStringLiteral("a"))}}));
     },
     {QStringLiteral("a"), QStringLiteral("b")}},
    {"MatchingVectorOverwritten",
     [](SearchFreshnessTest& t) {
         // a keeps its text but takes over the unrelated vector, so it has to drop out of the
         // hits.
         t.sql(QStringLiteral("UPDATE nodes SET embedding = (SELECT embedding FROM nodes WHERE id = 'b') WHERE id = 'a'"));
     },
     {}},
    // Rewritten vectors leave their old copies in memory until those are the larger part; then the
    // kept ones are moved together.
    {"EveryVectorRewrittenTwice",
     [](SearchFreshnessTest& t) {
         // The bytes stay the same, but each row is written. The query between the two rounds
         // makes the notifier take in the first one before the second arrives.
         t.sql(QStringLiteral("UPDATE nodes SET embedding = embedding"));
         EXPECT_EQ(t.sortedHits(), QStringList{QStringLiteral("a")});
         t.sql(QStringLiteral("UPDATE nodes SET embedding = embedding"));
     },
     {QStringLiteral("a")}},
    {"NodeDeleted", [](SearchFreshnessTest& t) { t.sql(QStringLiteral("DELETE FROM nodes WHERE id = 'a'")); }, {}},
    {"EveryNodeDeletedByOneUnfilteredDelete", [](SearchFreshnessTest& t) { t.sql(QStringLiteral("DELETE FROM nodes")); }, {}},
    {"NodeMovedToAnotherSheet", [](SearchFreshnessTest& t) { t.sql(QStringLiteral("UPDATE nodes SET sheet_id = 's2' WHERE id = 'a'")); }, {}},
    {"NodeInsertedWithAVector",
     [](SearchFreshnessTest& t) {
         // The text "copy" has nothing to do with the query; c is found through its vector alone
         // and needs no embedding.
         t.sql(QStringLiteral("INSERT INTO nodes (id, map_id, sheet_id, node_text, embedding, created_at, modified_at) "
                                  "VALUES ('c', 'm1', 's1', 'copy', ") + kCopyOfA + QStringLiteral(", 0, 0)"));
     },
     {QStringLiteral("a"), QStringLiteral("c")}},
    {"NodeInsertedWithoutAVectorIsEmbedded",
     [](SearchFreshnessTest& t) {
         t.sql(QStringLiteral("INSERT INTO nodes (id, map_id, sheet_id, node_text, created_at, modified_at) "
                              "VALUES ('c', 'm1', 's1', 'lighthouse keeper', 0, 0)"));
     },
     {QStringLiteral("a"), QStringLiteral("c")}},
    {"VectorClearedWithANewTextIsEmbeddedAgain",
     [](SearchFreshnessTest& t) {
         t.sql(QStringLiteral("UPDATE nodes SET node_text = 'lighthouse keeper', embedding = NULL WHERE id = 'b'"));
     },
     {QStringLiteral("a"), QStringLiteral("b")}},
    // A REPLACE deletes the row it conflicts with without reporting that row.
    {"RowReplacedUnderTheSameIdInAnotherSheet",
     [](SearchFreshnessTest& t) {
         // The new row holds a matching vector but lies in s2, so the searched sheet must lose a
         // and gain nothing.
         t.sql(QStringLiteral("INSERT OR REPLACE INTO nodes (id, map_id, sheet_id, node_text, embedding, created_at, "
                                  "modified_at) VALUES ('a', 'm1', 's2', 'moved', ") + kCopyOfA + QStringLiteral(", 0, 0)"));
     },
     {}},
    {"RowReplacedUnderTheSameOriginInAnotherSheet",
     [](SearchFreshnessTest& t) {
         // The conflict is over the origin: inserting z removes a, whose id does not appear in the
         // statement.
         t.sql(QStringLiteral("INSERT OR REPLACE INTO nodes (id, map_id, sheet_id, origin_id, node_text, embedding, "
                                  "created_at, modified_at) VALUES ('z', 'm1', 's2', 'origin-a', 'other', ") +
                       kCopyOfA + QStringLiteral(", 0, 0)"));
     },
     {}},
    {"MoreRowsWrittenThanAreReadOneByOne",
     [](SearchFreshnessTest& t) {
         // The series runs from 0 up to and including the limit, which is one row more than the
         // limit: a limit of 3 would give x0 to x3. The rows go to s2, so the only change to find
         // in s1 is the later one to b.
         t.sql(
             QStringLiteral("WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
                            "INSERT INTO nodes (id, map_id, sheet_id, node_text, embedding, created_at, modified_at) "
                            "SELECT 'x' || i, 'm1', 's2', 'elsewhere', ") + kCopyOfA + QStringLiteral(", 0, 0 FROM c"),
             {qint64(SheetVectorCache::kMaxRowsReadOneByOne)});
         t.sql(QStringLiteral("UPDATE nodes SET embedding = ") + kCopyOfA + QStringLiteral(" WHERE id = 'b'"));
     },
     {QStringLiteral("a"), QStringLiteral("b")}},
};

TEST_P(StoredVectorChangeTest, TheNextQuerySeesTheChange) {
    // Embeds a and b and fills what the notifier keeps of the sheet. Without this query the change
    // would precede the first read, and nothing could be stale.
    ASSERT_EQ(sortedHits(), QStringList{QStringLiteral("a")});
    GetParam().change(*this);
    EXPECT_EQ(sortedHits(), GetParam().hits);
    // Read again with nothing changed in between.
    EXPECT_EQ(sortedHits(), GetParam().hits);
}

INSTANTIATE_TEST_SUITE_P(Writes, StoredVectorChangeTest, ::testing::ValuesIn(kFreshnessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Nodes c, matching, and d, unrelated, added once a and b hold vectors: the next search embeds both in
// one group.
class PendingNodeTest : public SearchFreshnessTest {
protected:
    // Runs after the constructors, so a and b are indexed before c and d exist. It also allows
    // ASSERT_EQ, which returns from its function and cannot be used in a constructor.
    void SetUp() override {
        ASSERT_EQ(sortedHits(), QStringList{QStringLiteral("a")});
        addNodeWithText(QStringLiteral("c"), QStringLiteral("lighthouse keeper"));
        addNodeWithText(QStringLiteral("d"), QStringLiteral("mountain hiking routes"));
    }
    // A search whose first embed waits while `meanwhile` runs.
    void searchHoldingTheFirstEmbed(const std::function<void()>& meanwhile) {
        // The engine exists since the query in SetUp(), so the flag is set on it directly.
        engine_->hold = true;
        QCoro::Task<> running = search_->runSemanticSearch(QStringLiteral("keeper lighthouse"));
        spinUntil([&] { return engine_->waiting.size() == 1; });
        // By now the search has read which nodes lack a vector and is waiting on the engine, so a
        // change made here comes between that read and the write of the vectors.
        meanwhile();
        // Cleared before the release, or the next embed would be held too and runTask() would
        // never return.
        engine_->hold = false;
        engine_->releaseOne();
        runTask(std::move(running));
    }
};

// What happens to c after the index read it without a vector and before its vector is stored.
struct PendingNodeCase {
    const char* name;
    std::function<void(SearchFreshnessTest&)> change;
    // The ids, sorted, expected both from the search that was under way and from the one after it.
    QStringList hits;
};

class PendingNodeChangeTest : public PendingNodeTest, public ::testing::WithParamInterface<PendingNodeCase> {};

const PendingNodeCase kPendingNodeCases[] = {
    {"Unchanged", [](SearchFreshnessTest&) {}, {QStringLiteral("a"), QStringLiteral("c")}},
    {"MovedToAnotherSheet",
     [](SearchFreshnessTest& t) { t.sql(QStringLiteral("UPDATE nodes SET sheet_id = 's2' WHERE id = 'c'")); },
     {QStringLiteral("a")}},
    {"Deleted",
     [](SearchFreshnessTest& t) { t.sql(QStringLiteral("DELETE FROM nodes WHERE id = 'c'")); },
     {QStringLiteral("a")}},
};

TEST_P(PendingNodeChangeTest, TheQueryAfterTheIndexSeesTheNodeAsItIsStored) {
    searchHoldingTheFirstEmbed([&] { GetParam().change(*this); });
    // These are the hits of the search that was running during the change: it must already leave
    // out a node that was moved or deleted before its vector was stored.
    QStringList hits = search_->state().hits;
    hits.sort();
    EXPECT_EQ(hits, GetParam().hits);
    EXPECT_EQ(sortedHits(), GetParam().hits);
}

INSTANTIATE_TEST_SUITE_P(Changes, PendingNodeChangeTest, ::testing::ValuesIn(kPendingNodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PendingNodeTest, VectorsTheIndexStoredInATransactionThatIsUndoneAreEmbeddedAgain) {
    // A canceled run stores c and leaves d known without a vector.
    searchHoldingTheFirstEmbed([&] { search_->cancel(); });
    // The vectors of a, b and c; the cancel came before d was embedded.
    ASSERT_EQ(vectorsStored(), 3);

    // Stays unset if the transaction body never runs, which an empty list of hits could not show.
    std::optional<QStringList> seenInside;
    // The captures live in the lambda object and not in the coroutine's frame, so the object is a
    // local that lasts until the transaction is over.
    auto undone = [&]() -> QCoro::Task<> {
        // This search embeds d inside the transaction, and the exception below then takes the
        // stored vector back.
        seenInside = sortedHits();
        throw StateError(QStringLiteral("undone"));
    };
    EXPECT_THROW(runTask(database_->inTransaction(undone)), StateError);
    EXPECT_EQ(seenInside, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_EQ(vectorsStored(), 3);
    EXPECT_EQ(sortedHits(), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    // Four means that d was embedded a second time. If the notifier still took d for indexed after
    // the rollback, the count would stay at three.
    EXPECT_EQ(vectorsStored(), 4);
}

struct RollbackCase {
    const char* name;
    // Runs a search between the write and its undoing, so the notifier has already taken in the
    // vector that is about to vanish.
    bool queryInside;
    // Undone by rolling back a savepoint inside a transaction that commits.
    bool savepoint;
};

class RolledBackVectorTest : public SearchFreshnessTest, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(RolledBackVectorTest, AWriteThatIsUndoneIsNotSeenByTheNextQuery) {
    ASSERT_EQ(sortedHits(), QStringList{QStringLiteral("a")});
    const RollbackCase& params = GetParam();
    std::optional<QStringList> seenInside;
    auto failingWrite = [&]() -> QCoro::Task<> {
        // b now matches the query for as long as the transaction lasts.
        co_await database_->runStatement(QStringLiteral("UPDATE nodes SET embedding = ") + kCopyOfA +
                                         QStringLiteral(" WHERE id = 'b'"));
        if (params.queryInside) seenInside = sortedHits();
        throw StateError(QStringLiteral("undone"));
    };
    auto outer = [&]() -> QCoro::Task<> {
        if (!params.savepoint) {
            // Here the exception leaves the transaction and outer() as well, and the handler
            // around runTask() ends it.
            co_await database_->inTransaction(failingWrite);
            co_return;
        }
        co_await database_->inTransaction([&]() -> QCoro::Task<> {
            // The inner transaction is nested in an open one, and its exception is caught before
            // it reaches the outer one. Only b's write is undone, and the outer transaction ends
            // normally.
            try {
                co_await database_->inTransaction(failingWrite);
            } catch (const StateError&) {
            }
        });
    };
    // Only the case without a savepoint throws this far. Both ways go on to the same final check.
    try {
        runTask(outer());
    } catch (const StateError&) {
    }
    if (params.queryInside) {
        EXPECT_EQ(seenInside, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }
    // b has its own vector back, so a is the only match again.
    EXPECT_EQ(sortedHits(), QStringList{QStringLiteral("a")});
}

// The two flags are queryInside and then savepoint, so {true, false} queries inside a plain
// transaction that is rolled back as a whole.
INSTANTIATE_TEST_SUITE_P(Rollbacks, RolledBackVectorTest,
                         ::testing::Values(RollbackCase{"Transaction", false, false},
                                           RollbackCase{"TransactionQueriedBeforeItsRollback", true, false},
                                           RollbackCase{"SavepointQueriedBeforeItsRollback", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell
