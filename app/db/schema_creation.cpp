#include "app/db/schema_creation.h"

#include "app/db/schema_migration.h"
#include "app/db/sqlite_connection.h"
#include "app/db/table_schema.h"

namespace tarnwell {

namespace {

// Made only when its table exists: a file of a newer build may lack a table.
struct IndexStatement {
    const char* table;
    const char* sql;
};
// Unique indexes keep one row per origin in each synchronised table and one tombstone, peer row
// and vector entry per key; the others serve the ordered reads of chats and analysis runs, and the
// start's search for nodes without a position.
const IndexStatement kIndexStatements[] = {
    {"maps", "CREATE UNIQUE INDEX IF NOT EXISTS idx_maps_origin ON maps (origin_id)"},
    {"sheets", "CREATE UNIQUE INDEX IF NOT EXISTS idx_sheets_map_origin ON sheets (map_id, origin_id)"},
    {"nodes", "CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_map_origin ON nodes (map_id, origin_id)"},
    {"edges", "CREATE UNIQUE INDEX IF NOT EXISTS idx_edges_map_origin ON edges (map_id, origin_id)"},
    {"named_styles", "CREATE UNIQUE INDEX IF NOT EXISTS idx_named_styles_map_origin ON named_styles (map_id, origin_id)"},
    {"boundaries", "CREATE UNIQUE INDEX IF NOT EXISTS idx_boundaries_map_origin ON boundaries (map_id, origin_id)"},
    {"ai_contributions", "CREATE UNIQUE INDEX IF NOT EXISTS idx_ai_contributions_map_origin ON ai_contributions (map_id, origin_id)"},
    {"node_chat_messages", "CREATE UNIQUE INDEX IF NOT EXISTS idx_node_chat_messages_map_origin ON node_chat_messages (map_id, origin_id)"},
    {"map_chat_messages", "CREATE UNIQUE INDEX IF NOT EXISTS idx_map_chat_messages_map_origin ON map_chat_messages (map_id, origin_id)"},
    {"deletions", "CREATE UNIQUE INDEX IF NOT EXISTS idx_deletions_map_table_origin ON deletions (map_id, table_name, origin_id)"},
    {"sync_peers", "CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_peers_map_peer ON sync_peers (map_id, peer_participant_id)"},
    {"map_version_vectors", "CREATE UNIQUE INDEX IF NOT EXISTS idx_map_version_vectors_map_participant ON map_version_vectors (map_id, "
    "participant_id)"},
    {"node_chat_messages", "CREATE INDEX IF NOT EXISTS idx_node_chat_messages_map_node_created_at ON node_chat_messages (map_id, node_id, "
    "created_at)"},
    {"map_chat_messages", "CREATE INDEX IF NOT EXISTS idx_map_chat_messages_map_created_at ON map_chat_messages (map_id, created_at)"},
    {"analysis_runs", "CREATE INDEX IF NOT EXISTS idx_analysis_runs_map_started ON analysis_runs (map_id, started_at_ms)"},
    {"analysis_run_nodes", "CREATE INDEX IF NOT EXISTS idx_analysis_run_nodes_run_position ON analysis_run_nodes (run_id, position)"},
    {"analysis_run_events", "CREATE INDEX IF NOT EXISTS idx_analysis_run_events_run_seq ON analysis_run_events (run_id, seq)"},
    // The nodes that carry an analysis mark, by map: opening a map reads its marks without scanning
    // every node row. The reader names it, so a filter that no longer matches this one fails there.
    {"nodes", "CREATE INDEX IF NOT EXISTS idx_nodes_analysis_stale ON nodes (map_id) WHERE instr(attributes_json, "
              "'twl.analysisStale') > 0"},
    // Only the rows without a position: the start finds the maps to place without reading every node.
    {"nodes", "CREATE INDEX IF NOT EXISTS idx_nodes_unplaced ON nodes (map_id) WHERE position_x IS NULL OR position_y IS NULL"},
    // A node's children: a delete finds a branch without reading every node row.
    {"nodes", "CREATE INDEX IF NOT EXISTS idx_nodes_parent ON nodes (parent_id)"},
};

}  // namespace

void createSchema(SqliteConnection& connection) {
    for (const SqlTable& table : allTables()) connection.execute(table.schema().createStatement());
    ensureIndexes(connection);
}

void ensureIndexes(SqliteConnection& connection) {
    for (const auto& index : kIndexStatements) {
        if (tableExists(connection, QLatin1String(index.table))) connection.execute(QString::fromLatin1(index.sql));
    }
}

}  // namespace tarnwell
