/*
 * Seals any bytes into a share file, fills a database with a small map whose rows cover awkward
 * cases, and runs a file through the stages of an import. A payload becomes compact JSON, then
 * gzip, then an AES-GCM body behind a framed header. importForTest goes the other way and then
 * validates, plans and applies. It always opens with the default password of the crafting
 * functions and no key file, so a file sealed otherwise does not open there. The table dumps have
 * a fixed order, which lets tests compare states as plain values.
 */
#include "tests/share/share_test_support.h"

#include "app/core/crypto.h"
#include "app/security/key_derivation.h"
#include "app/share/merge_plan.h"
#include "app/share/transfer_payload.h"
#include "app/share/transfer_validation.h"
#include "tests/support/run_task.h"

namespace tarnwell::test {

// Salt and creation time are fixed, so the header is the same on every call and a given password
// always leads to the same key.
OrderedJson cheapHeaderJson() {
    ShareHeader header;
    header.salt = QByteArray("0123456789abcdef");
    header.kdfParams = {kCheapMemoryKiB, 1, 1};
    header.createdAt = Timestamp::fromMillisecondsSinceEpoch(1'700'000'000'000, true);
    return header.toJson();
}

QByteArray craftShareFile(const QByteArray& plaintext, const OrderedJson& header, const QString& password,
                          const std::optional<QByteArray>& keyFileBytes) {
    // The framed header serves both as the start of the file and as the data authenticated with
    // the body. The two must be the same bytes, or the tag does not match on opening.
    const QByteArray aad = shareFileFramedHeader(QByteArray::fromStdString(compactJson(header)));
    // The key settings are read back from the JSON that goes into the file, so a header altered by
    // a test still yields the key a reader would derive from it.
    const ShareHeader read = ShareHeader::fromJson(header);
    const QByteArray key = deriveMasterKey(password, keyFileBytes, int(read.kdfParams.memoryKiB),
                                           int(read.kdfParams.iterations), int(read.kdfParams.parallelism), read.salt);
    // A fresh nonce each time, because the key repeats between files and GCM must not use one
    // nonce twice with the same key. Sealing one payload twice therefore gives different bytes.
    const QByteArray nonce = crypto::randomBytes(crypto::kGcmNonceLength);
    return aad + nonce + crypto::aesGcmEncrypt(key, nonce, plaintext, aad);
}

QByteArray craftGzippedShareFile(const QByteArray& text, const OrderedJson& header) {
    return craftShareFile(gzipSharePayload(text), header);
}

QByteArray payloadText(const TransferPayload& payload) {
    return QByteArray::fromStdString(compactJson(payload.toJson()));
}

// Counters and rows pass through untouched, only times lose precision: 1'700'000'000'123'987
// microseconds become 1'700'000'000'123 milliseconds. An absent horizon stays absent.
TransferPayload asReadBack(TransferPayload payload) {
    const auto toMillis = [](Timestamp time) {
        return Timestamp::fromMillisecondsSinceEpoch(time.millisecondsSinceEpoch(), true);
    };
    payload.exportedAt = toMillis(payload.exportedAt);
    for (TransferTombstone& tombstone : payload.tombstones) tombstone.deletedAt = toMillis(tombstone.deletedAt);
    if (payload.tombstoneHorizon) payload.tombstoneHorizon = toMillis(*payload.tombstoneHorizon);
    return payload;
}

QMap<QString, QList<SqlRow>> ShareFixture::everyTable() {
    QMap<QString, QList<SqlRow>> tables;
    for (const QString& table : syncedTableNames()) tables.insert(table, dump(table));
    // These three are not among the synced table names, but an import can write to them too, so a
    // comparison without them would miss changes.
    for (const char* table : {"deletions", "sync_peers", "map_version_vectors"})
        tables.insert(QString::fromLatin1(table), dump(QString::fromLatin1(table)));
    return tables;
}

// Column names and values come from the same row in the same order, so the nth mark belongs to the
// nth column. Table and column names go into the SQL as they stand, and only values are bound.
// Columns not named keep the table's defaults.
void ShareFixture::addRow(const QString& table, const SqlRow& row) {
    QStringList marks;
    SqlArguments values;
    for (const SqlValue& value : row) {
        marks << QStringLiteral("?");
        values << value;
    }
    run(QStringLiteral("INSERT INTO ") + table + QStringLiteral(" (") + row.keys().join(QStringLiteral(", ")) +
            QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + u')',
        values);
}

// Ids are fixed, so it can fill a database only once. The map row and the nodes carry revisions by
// "peer", while edges, boundaries, styles and chats are written without any.
void ShareFixture::addSampleMaps() {
    const auto text = [](const char* value) { return SqlValue(QString::fromUtf8(value)); };
    const auto number = [](qint64 value) { return SqlValue(value); };
    addRow("maps", {{"id", text("m1")},
                    {"title", text("Garden")},
                    {"source_format", text("native")},
                    {"created_at", number(1'600'000'000)},
                    {"modified_at", number(1'650'000'000)},
                    {"properties_json", text(R"({"autoCompactLayout":true})")},
                    {"rev_author", text("peer")},
                    {"rev_counter", number(1)}});
    addRow("maps", {{"id", text("m2")},
                    {"title", text("Elsewhere")},
                    {"source_format", text("native")},
                    {"created_at", number(0)},
                    {"modified_at", number(0)}});
    addRow("sheets", {{"id", text("s1")}, {"map_id", text("m1")}, {"title", text("One")}, {"root_node_id", text("root")}});
    addRow("sheets", {{"id", text("s2")},
                      {"map_id", text("m1")},
                      {"title", text("Two")},
                      {"root_node_id", text("r2")},
                      {"display_order", number(1)}});
    addRow("sheets", {{"id", text("s-m2")}, {"map_id", text("m2")}, {"title", text("X")}, {"root_node_id", text("x2")}});

    // The map follows from the sheet: s-m2 belongs to m2, every other sheet to m1. A null parent
    // is stored as SQL NULL.
    const auto node = [&](const char* id, const char* sheet, const char* parent, SqlRow extra = {}) {
        SqlRow row{{"id", text(id)},
                   {"map_id", text(QByteArray(sheet) == "s-m2" ? "m2" : "m1")},
                   {"sheet_id", text(sheet)},
                   {"parent_id", parent ? text(parent) : SqlValue()},
                   {"node_text", text(id)},
                   {"created_at", number(1'600'000'100)},
                   {"modified_at", number(1'600'000'200)},
                   {"rev_author", text("peer")},
                   {"rev_counter", number(2)}};
        // Inserted last, so an extra column replaces a default of the same name.
        row.insert(extra);
        addRow("nodes", row);
    };
    node("root", "s1", nullptr);
    // Its origin id differs from its id, so a mix-up of the two shows. The summary list also names
    // "zz", which no node has.
    node("a", "s1", "root",
         {{"origin_id", text("oa")},
          {"link", text("node:b")},
          {"summary_of_json", text(R"(["b","c","zz"])")},
          {"style_json", text(R"({"bold":true})")}});
    node("b", "s1", "a", {{"note_html", text("<p>note</p>")}, {"embedding", SqlValue(QByteArray("\x01\x02", 2))}});
    node("b1", "s1", "b");
    // The extra JSON holds a key named like a real column and a nested object. The link has spaces
    // around the id and leads to a node of the other map.
    node("c", "s1", "root",
         {{"ext_json", text(R"({"future_col":"x","node_text":"ignored","nested":{"k":1}})")}, {"link", text("node: x2 ")}});
    // It has no parent, yet the sheet names "root" as its root.
    node("orphan", "s1", nullptr);
    node("r2", "s2", nullptr);
    node("d", "s2", "r2", {{"link", text("https://example.org")}});
    node("x2", "s-m2", nullptr);

    const auto edge = [&](const char* id, const char* source, const char* target) {
        addRow("edges", {{"id", text(id)},
                         {"map_id", text("m1")},
                         {"sheet_id", text("s1")},
                         {"source_id", text(source)},
                         {"target_id", text(target)}});
    };
    edge("e-ab", "a", "b");
    edge("e-ac", "a", "c");
    edge("e-bc", "b", "c");
    const auto boundary = [&](const char* id, const char* nodes) {
        addRow("boundaries",
               {{"id", text(id)}, {"map_id", text("m1")}, {"sheet_id", text("s1")}, {"node_ids_json", text(nodes)}});
    };
    boundary("g-ab", R"(["a","b"])");
    boundary("g-bc", R"(["b","c"])");
    // A boundary that encloses no node.
    boundary("g-empty", "[]");
    addRow("named_styles", {{"id", text("st1")}, {"map_id", text("m1")}, {"name", text("Loud")}, {"style_json", text("{}")}});
    const auto contribution = [&](const char* id, const char* nodeId) {
        addRow("ai_contributions", {{"id", text(id)},
                                    {"node_id", text(nodeId)},
                                    {"map_id", text("m1")},
                                    {"contribution_type", text("expand")},
                                    {"model_name", text("model")},
                                    {"added_at", number(1'600'000'300)}});
    };
    // Contributions and chats sit on different nodes, so a share of part of the map can hold one
    // and leave out another.
    contribution("ai-a", "a");
    contribution("ai-b1", "b1");
    const auto chat = [&](const char* id, const char* nodeId) {
        addRow("node_chat_messages", {{"id", text(id)},
                                      {"map_id", text("m1")},
                                      {"node_id", text(nodeId)},
                                      {"role", text("user")},
                                      {"content", text("hello")},
                                      {"created_at", number(1'600'000'400)}});
    };
    chat("nc-a", "a");
    chat("nc-c", "c");
    addRow("map_chat_messages", {{"id", text("mc1")},
                                 {"map_id", text("m1")},
                                 {"role", text("user")},
                                 {"content", text("map question")},
                                 {"created_at", number(1'600'000'500)}});
    // The tombstone is for a node with no row here.
    addRow("deletions", {{"id", text("t1")},
                         {"map_id", text("m1")},
                         {"table_name", text("nodes")},
                         {"origin_id", text("gone")},
                         {"rev_author", text("peer")},
                         {"rev_counter", number(4)},
                         {"deleted_at", number(1'650'000'000)}});
    // The vector has to cover the highest counter "peer" used in this map: 1 on the map, 2 on the
    // nodes and 4 on the tombstone.
    addRow("map_version_vectors", {{"map_id", text("m1")}, {"participant_id", text("peer")}, {"max_counter", number(4)}});
}

// Members are set up in the order of their declaration, so the directory and the clock exist
// before the database opens. On destruction the database goes first, before its directory is
// removed.
SyncCopy::SyncCopy() : database(openTestDatabase(directory.path(), clock)) {}

QList<SqlRow> SyncCopy::rows(const QString& sql, const SqlArguments& arguments) {
    return runTask(database->selectRows(sql, arguments));
}

void SyncCopy::run(const QString& sql, const SqlArguments& arguments) { runTask(database->runStatement(sql, arguments)); }

QString SyncCopy::mapIdOf(const QString& mapOriginId) {
    const QList<SqlRow> found = rows(QStringLiteral("SELECT id FROM maps WHERE origin_id = ?"), {mapOriginId});
    return found.isEmpty() ? QString() : std::get<QString>(found.first().value(QStringLiteral("id")));
}

QMap<QString, QList<SqlRow>> everyTableOf(const std::shared_ptr<MapDatabase>& database) {
    const auto rows = [&](const QString& sql) { return runTask(database->selectRows(sql, {})); };
    QMap<QString, QList<SqlRow>> tables;
    QStringList names = syncedTableNames();
    names << QStringLiteral("deletions") << QStringLiteral("sync_peers");
    for (const QString& table : names) tables.insert(table, rows(QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" ORDER BY id")));
    // Read on its own because its rows are ordered by map and participant rather than by an id.
    tables.insert(QStringLiteral("map_version_vectors"),
                  rows(QStringLiteral("SELECT * FROM map_version_vectors ORDER BY map_id, participant_id")));
    return tables;
}

QMap<QString, QList<SqlRow>> SyncCopy::everyTable() { return everyTableOf(database); }

QByteArray sealForTest(const TransferPayload& payload) { return craftGzippedShareFile(payloadText(payload)); }

std::optional<AppliedTransfer> importForTest(const std::shared_ptr<MapDatabase>& database, const QByteArray& file) {
    const TransferPayload opened = runTask(openSharePayload(file, std::nullopt, QStringLiteral("pw")));
    // The payload is upgraded before it is validated, so validation sees the upgraded form.
    const ValidatedTransfer validated = validateTransfer(upgradeTransferPayload(opened));
    // Planned against the database as it stands now, so the plan is applied straight after.
    const MergePlan plan = runTask(planMergeFromDatabase(database, validated.payload));
    if (plan.changesNothing()) {
        // The vector can rise although no row changes, and it still has to be saved. The caller
        // gets nothing back because there are no row changes to undo.
        if (plan.raisesVector) runTask(applyMergePlan(database, plan));
        return std::nullopt;
    }
    return runTask(applyMergePlan(database, plan));
}

}  // namespace tarnwell::test
