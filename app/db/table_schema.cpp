/*
 * Builds the fixed set of table schemas once and hands out references to them, together with the
 * SQL text made from them. The column lists of the declarations header are expanded into
 * ColumnDefinition values, collected in one array and looked up with the TableId as index. The
 * SqlTable objects of allTables point into that array, so making them builds it first. Table, key
 * and qualifying names pass through quoted before they enter a statement.
 */
#include "app/db/table_schema.h"

#include "app/db/table_declarations.h"

#include <QHash>

namespace tarnwell {

namespace {

// Turns one entry of a column list into an initializer. The trailing comma lets entries follow one
// another inside the braces, and #field keeps the C++ member name beside the SQL column name, for
// the messages that textForm and verifyBound produce.
#define TW_COLUMN_DEFINITION(field, columnName, kind, null, def, extra)                                  \
    ColumnDefinition{QStringLiteral(columnName), QStringLiteral(#field), ValueKind::kind, column::null, \
                     column::def, column::extra},

TableSchema makeSchema(TableId id, const char* name, QList<ColumnDefinition> columns, QStringList primaryKey) {
    return TableSchema{id, QString::fromLatin1(name), std::move(columns), std::move(primaryKey)};
}

std::array<TableSchema, kTableCount> buildSchemas() {
    const QStringList idKey{QStringLiteral("id")};
    // The entries must stand in TableId order, since tableSchema uses the enum value as the index:
    // TableId::nodes is 2 and so takes the third entry. Swapping two entries would still compile,
    // but each of the two ids would then return the other table's schema.
    return {
        makeSchema(TableId::maps, "maps", {TW_MAPS_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::sheets, "sheets", {TW_SHEETS_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::nodes, "nodes", {TW_NODES_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::edges, "edges", {TW_EDGES_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::namedStyles, "named_styles", {TW_NAMED_STYLES_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::boundaries, "boundaries", {TW_BOUNDARIES_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::aiContributions, "ai_contributions",
                   {TW_AI_CONTRIBUTIONS_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::nodeChatMessages, "node_chat_messages",
                   {TW_NODE_CHAT_MESSAGES_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::mapChatMessages, "map_chat_messages",
                   {TW_MAP_CHAT_MESSAGES_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::providerCredentials, "provider_credentials",
                   {TW_PROVIDER_CREDENTIALS_COLUMNS(TW_COLUMN_DEFINITION)},
                   {QStringLiteral("provider_id"), QStringLiteral("credential_key")}),
        makeSchema(TableId::deletions, "deletions", {TW_DELETIONS_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::syncPeers, "sync_peers", {TW_SYNC_PEERS_COLUMNS(TW_COLUMN_DEFINITION)}, idKey),
        makeSchema(TableId::mapVersionVectors, "map_version_vectors",
                   {TW_MAP_VERSION_VECTORS_COLUMNS(TW_COLUMN_DEFINITION)},
                   {QStringLiteral("map_id"), QStringLiteral("participant_id")}),
        makeSchema(TableId::mapViewStates, "map_view_states", {TW_MAP_VIEW_STATES_COLUMNS(TW_COLUMN_DEFINITION)},
                   {QStringLiteral("map_id"), QStringLiteral("sheet_id")}),
        makeSchema(TableId::analysisRuns, "analysis_runs", {TW_ANALYSIS_RUNS_COLUMNS(TW_COLUMN_DEFINITION)},
                   idKey),
        makeSchema(TableId::analysisRunNodes, "analysis_run_nodes",
                   {TW_ANALYSIS_RUN_NODES_COLUMNS(TW_COLUMN_DEFINITION)},
                   {QStringLiteral("run_id"), QStringLiteral("node_key")}),
        makeSchema(TableId::analysisRunEvents, "analysis_run_events",
                   {TW_ANALYSIS_RUN_EVENTS_COLUMNS(TW_COLUMN_DEFINITION)}, {}),
    };
}

#undef TW_COLUMN_DEFINITION

}  // namespace

QString quoted(const QString& identifier) {
    QString inner = identifier;
    // A quote inside the name is doubled so that it cannot end the identifier early: a"b becomes
    // "a""b".
    inner.replace(u'"', QStringLiteral("\"\""));
    return u'"' + inner + u'"';
}

QString TableSchema::createStatement() const {
    QStringList definitions;
    for (const auto& column : columns) definitions << column.definition();
    QString text = QStringLiteral("CREATE TABLE IF NOT EXISTS ") + quoted(name) + QStringLiteral(" (") +
                   definitions.join(QStringLiteral(", "));
    // With an empty key list, as for analysis_run_events, the clause is left out. For
    // map_view_states it reads: PRIMARY KEY ("map_id", "sheet_id").
    if (!primaryKey.isEmpty()) {
        QStringList keys;
        for (const auto& key : primaryKey) keys << quoted(key);
        text += QStringLiteral(", PRIMARY KEY (") + keys.join(QStringLiteral(", ")) + u')';
    }
    return text + QStringLiteral(");");
}

const TableSchema& tableSchema(TableId id) {
    // Built on the first call, with the thread-safe initialization C++ gives local statics, and
    // not changed or moved afterwards, so the pointers that SqlTable keeps stay valid. The at()
    // below throws std::out_of_range for an id beyond the array.
    static const std::array<TableSchema, kTableCount> schemas = buildSchemas();
    return schemas.at(static_cast<size_t>(id));
}

QString SqlTable::qualified(const QString& column) const { return quoted(aliasOrName()) + u'.' + quoted(column); }

// Agrees with operator==, which compares the id and the alias-or-name: equal ids share one schema
// and therefore one table name, so equal tables hash alike.
size_t qHash(const SqlTable& table, size_t seed) {
    return qHashMulti(seed, table.aliasOrName(), table.tableName());
}

const std::array<SqlTable, kTableCount>& allTables() {
    static const std::array<SqlTable, kTableCount> tables = [] {
        return std::array<SqlTable, kTableCount>{
            SqlTable(TableId::maps),          SqlTable(TableId::sheets),
            SqlTable(TableId::nodes),         SqlTable(TableId::edges),
            SqlTable(TableId::namedStyles),   SqlTable(TableId::boundaries),
            SqlTable(TableId::aiContributions), SqlTable(TableId::nodeChatMessages),
            SqlTable(TableId::mapChatMessages), SqlTable(TableId::providerCredentials),
            SqlTable(TableId::deletions),     SqlTable(TableId::syncPeers),
            SqlTable(TableId::mapVersionVectors), SqlTable(TableId::mapViewStates),
            SqlTable(TableId::analysisRuns),  SqlTable(TableId::analysisRunNodes),
            SqlTable(TableId::analysisRunEvents)};
    }();
    return tables;
}

}  // namespace tarnwell
