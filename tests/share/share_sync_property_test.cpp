// Copies of one map on separate encrypted databases edit at random and exchange sealed share files
// in random orders, crossing ones included; once everyone has heard from everyone, every copy must
// hold the same rows and vectors. Set TARNWELL_SYNC_SEEDS to run more seeds, and
// TARNWELL_SYNC_FIRST_SEED to start elsewhere (several processes can then share a range).

#include "app/db/map_database.h"
#include "app/share/merge_apply.h"
#include "app/share/share_snapshot.h"
#include "tests/share/share_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

#include <random>

namespace tarnwell {
namespace {

using test::runTask;
using test::SyncCopy;

// Each history starts from one map handed to two or three encrypted databases, which then edit at
// random and seal snapshots that are imported late and out of order. One random engine, owned by
// the fixture and borrowed by every Replica, drives the edits, the letters and the undo checks, so
// one draw more or less changes everything after it. Replica writes rows with plain SQL and stamps
// their revisions, while deliver imports a Letter and checks undo and repeated import on the way.
// runHistory closes with full exchange rounds and compares the snapshots table by table under
// origin ids.
const QString kMapOrigin = QStringLiteral("map0");

// An unset or unreadable variable gives 0 from Qt, so that, like a negative number, falls back to
// 3 seeds.
int seedCount() {
    const int wanted = qEnvironmentVariableIntValue("TARNWELL_SYNC_SEEDS");
    return wanted > 0 ? wanted : 3;
}

// The same fallback applies here, so the range cannot start at 0 or below: such a value means 1.
int firstSeed() {
    const int first = qEnvironmentVariableIntValue("TARNWELL_SYNC_FIRST_SEED");
    return first > 0 ? first : 1;
}

// The rows and tombstones of every synced table with the maps' share time left out, which only
// says when this copy last exchanged a file.
QMap<QString, QList<SqlRow>> storedState(SyncCopy& copy) {
    QMap<QString, QList<SqlRow>> tables = copy.everyTable();
    for (SqlRow& row : tables[QStringLiteral("maps")]) row.remove(QStringLiteral("shared_at"));
    return tables;
}

// The repeated-import check uses this state and so ignores sync_peers. The undo check compares
// storedState instead, which means undo has to put sync_peers back too.
QMap<QString, QList<SqlRow>> contentState(SyncCopy& copy) {
    QMap<QString, QList<SqlRow>> tables = storedState(copy);
    tables.remove(QStringLiteral("sync_peers"));
    return tables;
}

// The engine is held by reference and must outlive the replica. The index goes into every id made
// here, so two replicas of one history must not share it.
class Replica {
public:
    Replica(std::mt19937& random, int index) : random_(random), index_(index) {}

    SyncCopy copy;
    // Empty until this copy holds the map. The first deliveries of runHistory fill it before any
    // edit or snapshot needs it, and deliver empties it again when an undo takes a newly created
    // map away.
    QString mapId;

    TransferPayload snapshot() { return runTask(buildShareSnapshot(copy.database, {}, mapId)); }

    // The insert names no origin_id, yet other copies later look the map up by the origin id
    // "map0". The test therefore relies on a new row's origin id being its own id, and the literal
    // in the SQL must stay equal to kMapOrigin.
    void createMap() {
        mapId = kMapOrigin;
        copy.run("INSERT INTO maps (id, title, source_format, created_at, modified_at) VALUES ('map0', 'Shared', 'native', 0, 0)");
        stamp(mapId, TableId::maps);
        addSheetWithRoot();
    }

    void randomEdit() {
        // Each copy has its own clock, moved by 0, 1 or 2 seconds only when that copy edits.
        // Clocks drift apart between copies, and two edits can fall in the same second.
        copy.clock->advance(std::chrono::seconds(int(random_() % 3)));
        // Adding a node has two of the nine cases, so trees tend to grow in spite of the
        // deletions.
        switch (random_() % 9) {
            case 0:
            case 1: addNode(); break;
            case 2: editNode(); break;
            case 3: moveNodeToRoot(); break;
            case 4: deleteNode(); break;
            case 5: addEdge(); break;
            case 6: editEdge(); break;
            case 7: addSheetWithRoot(); break;
            case 8: editStyle(); break;
        }
    }

private:
    qint64 now() const { return Timestamp::now(*copy.clock).secondsSinceEpoch(); }

    // Roots are the nodes without a parent. The fixed order matters because pick chooses by
    // position, so another order would make the same draw hit another node.
    QList<SqlRow> nodes(bool withRoots) {
        return copy.rows(QStringLiteral("SELECT id, parent_id, sheet_id FROM nodes WHERE map_id = ?") +
                             (withRoots ? QString() : QStringLiteral(" AND parent_id IS NOT NULL")) +
                             QStringLiteral(" ORDER BY origin_id"),
                         {mapId});
    }
    // The list must not be empty, since the size is the divisor. Callers check first or pass
    // nodes(true), which always has a root because deleteNode never takes one. The result refers
    // into the list, so a caller that passes a temporary has to copy what it needs in the same
    // expression.
    template <class T>
    const T& pick(const QList<T>& list) { return list[qsizetype(random_() % list.size())]; }
    void stamp(const QString& id, TableId table) { runTask(copy.database->stampRevision({id}, mapId, table)); }
    QString text(const char* what) { return QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(random_() % 100000); }

    // Both ids are made first because the two rows name each other: the sheet is written with the
    // id of a root that does not exist yet.
    void addSheetWithRoot() {
        const QString sheet = newId();
        const QString root = newId();
        copy.run("INSERT INTO sheets (id, map_id, title, root_node_id) VALUES (?, ?, ?, ?)", {sheet, mapId, text("sheet"), root});
        copy.run("INSERT INTO nodes (id, map_id, sheet_id, node_text, created_at, modified_at) VALUES (?, ?, ?, ?, ?, ?)",
                 {root, mapId, sheet, text("root"), now(), now()});
        stamp(sheet, TableId::sheets);
        stamp(root, TableId::nodes);
    }
    // The new node takes the sheet of its parent, which keeps every tree within one sheet.
    void addNode() {
        const SqlRow parent = pick(nodes(true));
        const QString id = newId();
        copy.run("INSERT INTO nodes (id, map_id, sheet_id, parent_id, node_text, created_at, modified_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                 {id, mapId, parent.value("sheet_id"), parent.value("id"), text("node"), now(), now()});
        stamp(id, TableId::nodes);
    }
    void editNode() {
        const QString id = std::get<QString>(pick(nodes(true)).value("id"));
        copy.run("UPDATE nodes SET node_text = ?, modified_at = ? WHERE id = ?", {text("edited"), now(), id});
        stamp(id, TableId::nodes);
    }
    // Only to a sheet's root, so concurrent moves can never close a loop.
    void moveNodeToRoot() {
        const QList<SqlRow> movable = nodes(false);
        if (movable.isEmpty()) return;
        const QString id = std::get<QString>(pick(movable).value("id"));
        // The subquery finds the root of the node's own sheet, so a move never changes sheets. The
        // children follow because they name the node as parent. A node already under the root
        // stays there but still gets a new revision.
        copy.run("UPDATE nodes SET parent_id = (SELECT root_node_id FROM sheets WHERE sheets.id = nodes.sheet_id), "
                 "modified_at = ? WHERE id = ?",
                 {now(), id});
        stamp(id, TableId::nodes);
    }
    void deleteNode() {
        const QList<SqlRow> all = nodes(false);
        if (all.isEmpty()) return;
        QStringList doomed{std::get<QString>(pick(all).value("id"))};
        // The list grows while it is walked, so the loop goes by index and reads the size anew
        // each time. Starting from a, with b under a and b1 under b, it becomes a, then a b, then
        // a b b1.
        for (qsizetype i = 0; i < doomed.size(); ++i)
            for (const SqlRow& node : all)
                if (node.value("parent_id") == SqlValue(doomed[i])) doomed << std::get<QString>(node.value("id"));
        QStringList marks;
        SqlArguments ids;
        for (const QString& id : doomed) {
            marks << QStringLiteral("?");
            ids << id;
        }
        const QString list = QStringLiteral("(") + marks.join(u',') + u')';
        // An edge goes when either end is doomed. The id list stands twice in the condition, so
        // the arguments are doubled: two ids make four placeholders. Edges go before nodes so that
        // none is left naming a deleted node.
        runTask(copy.database->deleteWithTombstones(
            TableId::edges, {QStringLiteral("source_id IN ") + list + QStringLiteral(" OR target_id IN ") + list, ids + ids}));
        runTask(copy.database->deleteWithTombstones(TableId::nodes, {QStringLiteral("id IN ") + list, ids}));
    }
    // The target may be the source itself, so an edge from a node to itself can occur. The list of
    // candidates is never empty because it holds the source.
    void addEdge() {
        const SqlRow source = pick(nodes(true));
        const QList<SqlRow> sameSheet = copy.rows("SELECT id FROM nodes WHERE sheet_id = ? ORDER BY origin_id", {source.value("sheet_id")});
        const QString id = newId();
        copy.run("INSERT INTO edges (id, map_id, sheet_id, source_id, target_id, label) VALUES (?, ?, ?, ?, ?, ?)",
                 {id, mapId, source.value("sheet_id"), source.value("id"), pick(sameSheet).value("id"), text("edge")});
        stamp(id, TableId::edges);
    }
    void editEdge() {
        const QList<SqlRow> edges = copy.rows("SELECT id FROM edges WHERE map_id = ? ORDER BY origin_id", {mapId});
        if (edges.isEmpty()) return addEdge();
        const QString id = std::get<QString>(pick(edges).value("id"));
        copy.run("UPDATE edges SET label = ? WHERE id = ?", {text("relabelled"), id});
        stamp(id, TableId::edges);
    }
    void editStyle() {
        const QList<SqlRow> styles = copy.rows("SELECT id FROM named_styles WHERE map_id = ? ORDER BY origin_id", {mapId});
        // With no styles yet the second half of the condition is not evaluated and draws no
        // number. Otherwise half the calls add a style and half change one.
        if (styles.isEmpty() || random_() % 2 == 0) {
            const QString id = newId();
            copy.run("INSERT INTO named_styles (id, map_id, name, style_json) VALUES (?, ?, ?, '{}')", {id, mapId, text("style")});
            stamp(id, TableId::namedStyles);
            return;
        }
        const QString id = std::get<QString>(pick(styles).value("id"));
        copy.run("UPDATE named_styles SET style_json = ? WHERE id = ?",
                 {QStringLiteral("{\"fontSize\":%1}").arg(random_() % 40), id});
        stamp(id, TableId::namedStyles);
    }

    // Ids from the seed, so that a seed replays the same history: picks go by origin id.
    QString newId() { return QStringLiteral("r%1-%2").arg(index_).arg(++serial_); }

    std::mt19937& random_;
    int index_;
    // Raised before use, so the first id of replica 1 is r1-1. It never goes back, and so a
    // deleted row's id is not used again.
    int serial_ = 0;
};

// The file is sealed when the letter is made, so one that waits brings the sender's older state.
struct Letter {
    int from;
    int to;
    QByteArray file;
};

class SyncProperty : public ::testing::TestWithParam<int> {
protected:
    void deliver(const Letter& letter) {
        Replica& receiver = *replicas_[letter.to];
        // Drawn before the import, so the number of draws does not depend on what the import does.
        const bool checkUndo = random_() % 4 == 0;
        const auto before = storedState(receiver.copy);
        const std::optional<AppliedTransfer> applied = test::importForTest(receiver.copy.database, letter.file);
        // The copy's own id for the map is known only once the first import has made the row.
        if (receiver.mapId.isEmpty()) receiver.mapId = receiver.copy.mapIdOf(kMapOrigin);
        ASSERT_FALSE(receiver.mapId.isEmpty());
        // An import that changed no row gives nothing to undo.
        if (applied && checkUndo) {
            SCOPED_TRACE("undo");
            runTask(undoSharedImport(receiver.copy.database, *applied));
            ASSERT_EQ(storedState(receiver.copy), before) << "undo leaves every table as before";
            // Undoing the import that created the map removes the row, so the id kept here is
            // void. The file is then imported again, and the id looked up anew, to let the history
            // go on as if there had been no undo.
            if (applied->mapCreated) receiver.mapId.clear();
            test::importForTest(receiver.copy.database, letter.file);
            if (receiver.mapId.isEmpty()) receiver.mapId = receiver.copy.mapIdOf(kMapOrigin);
        }
        const auto after = contentState(receiver.copy);
        test::importForTest(receiver.copy.database, letter.file);
        ASSERT_EQ(contentState(receiver.copy), after) << "a second import of the same file changes nothing";
    }

    void runHistory(int copies, int seed) {
        random_.seed(seed);
        for (int i = 0; i < copies; ++i) replicas_.push_back(std::make_unique<Replica>(random_, i));
        replicas_[0]->createMap();
        const QByteArray first = test::sealForTest(replicas_[0]->snapshot());
        for (int i = 1; i < copies; ++i) {
            deliver({0, i, first});
            // A failed ASSERT in deliver returns from deliver only, so every caller has to look
            // for it before going on.
            if (HasFatalFailure()) return;
        }

        QList<Letter> pending;
        for (int step = 0; step < 60; ++step) {
            // Of six values three edit, two send and one delivers. About twice as many letters are
            // sent as delivered, so they pile up and can overtake each other.
            const int choice = int(random_() % 6);
            const int from = int(random_() % copies);
            if (choice < 3) {
                replicas_[from]->randomEdit();
            } else if (choice < 5) {
                // Skips the sender: with three copies, from 2 and a draw of 1, (2 + 1 + 1) % 3
                // gives copy 1. It needs at least two copies, or the divisor would be 0.
                const int to = (from + 1 + int(random_() % (copies - 1))) % copies;
                pending << Letter{from, to, test::sealForTest(replicas_[from]->snapshot())};
            } else if (!pending.isEmpty()) {
                // Letters arrive in any order, so older files may come after newer ones.
                const Letter letter = pending.takeAt(qsizetype(random_() % pending.size()));
                deliver(letter);
                if (HasFatalFailure()) return;
            }
        }
        while (!pending.isEmpty()) {
            deliver(pending.takeAt(qsizetype(random_() % pending.size())));
            if (HasFatalFailure()) return;
        }
        // A final round: everyone to everyone, twice, so that every edit has reached every copy.
        for (int round = 0; round < 2; ++round)
            for (int from = 0; from < copies; ++from)
                for (int to = 0; to < copies; ++to)
                    if (from != to) {
                        // The snapshot is taken just before each delivery, so it also passes on
                        // what the sender received earlier in the round. Three copies make six
                        // letters a round.
                        deliver({from, to, test::sealForTest(replicas_[from]->snapshot())});
                        if (HasFatalFailure()) return;
                    }

        const TransferPayload reference = replicas_[0]->snapshot();
        for (int i = 1; i < copies; ++i) {
            const TransferPayload other = replicas_[i]->snapshot();
            EXPECT_EQ(other.context, reference.context)
                << "copy " << i << ": " << other.context.toString().toStdString() << " against "
                << reference.context.toString().toStdString();
            // Tables are matched by position, so all snapshots must list them in the same order.
            // Rows are matched by origin id and may come in any order.
            for (qsizetype t = 0; t < reference.tables.size(); ++t) {
                const auto byOrigin = [](const QList<CompactRow>& rows) {
                    QMap<QString, CompactRow> indexed;
                    for (const CompactRow& row : rows) indexed.insert(std::get<QString>(row.value("origin_id")), row);
                    return indexed;
                };
                EXPECT_EQ(byOrigin(other.tables[t].rows), byOrigin(reference.tables[t].rows))
                    << "copy " << i << ", table " << reference.tables[t].name.toStdString();
            }
        }
        // The histories must have done something worth comparing.
        EXPECT_GT(reference.rowCount(QStringLiteral("nodes")), 1);
    }

    // Declared before the replicas, which refer to it, so it is destroyed after them.
    std::mt19937 random_;
    std::vector<std::unique_ptr<Replica>> replicas_;
};

TEST_P(SyncProperty, CopiesConvergeWhateverTheOrderOfFiles) {
    for (int seed = firstSeed(); seed < firstSeed() + seedCount(); ++seed) {
        // The engine's seed mixes in the number of copies: seed 1 gives 7921 with two copies and
        // 7922 with three. The value to set in the environment is the small one, not the product.
        SCOPED_TRACE(QStringLiteral("seed %1 (TARNWELL_SYNC_FIRST_SEED=%2 TARNWELL_SYNC_SEEDS=1 replays it)")
                         .arg(seed * 7919 + GetParam())
                         .arg(seed)
                         .toStdString());
        // Every seed starts with new, empty databases.
        replicas_.clear();
        // An exception from a task would otherwise leave the loop without naming the seed in its
        // message.
        try {
            runHistory(GetParam(), seed * 7919 + GetParam());
        } catch (const std::exception& error) {
            FAIL() << "seed " << seed * 7919 + GetParam() << ": " << error.what();
        }
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, SyncProperty, ::testing::Values(2, 3));

}  // namespace
}  // namespace tarnwell
