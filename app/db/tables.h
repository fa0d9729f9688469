#pragma once
// The typed rows (fourteen tables) and partial rows (twelve tables), generated from the column
// lists of table_declarations.h. The analysis tables have neither; deletions and
// map_version_vectors are written with plain SQL and have no partial row.

#include "app/db/table_declarations.h"
#include "app/db/typed_row.h"

namespace tarnwell {

TW_DECLARE_ROW(DbMap, maps, TW_MAPS_COLUMNS)
TW_DECLARE_ROW(DbSheet, sheets, TW_SHEETS_COLUMNS)
TW_DECLARE_ROW(DbNode, nodes, TW_NODES_COLUMNS)
TW_DECLARE_ROW(DbEdge, edges, TW_EDGES_COLUMNS)
TW_DECLARE_ROW(DbNamedStyle, namedStyles, TW_NAMED_STYLES_COLUMNS)
TW_DECLARE_ROW(DbBoundary, boundaries, TW_BOUNDARIES_COLUMNS)
TW_DECLARE_ROW(DbAiContribution, aiContributions, TW_AI_CONTRIBUTIONS_COLUMNS)
TW_DECLARE_ROW(DbNodeChatMessage, nodeChatMessages, TW_NODE_CHAT_MESSAGES_COLUMNS)
TW_DECLARE_ROW(DbMapChatMessage, mapChatMessages, TW_MAP_CHAT_MESSAGES_COLUMNS)
TW_DECLARE_ROW(DbProviderCredential, providerCredentials, TW_PROVIDER_CREDENTIALS_COLUMNS)
TW_DECLARE_ROW(DbDeletion, deletions, TW_DELETIONS_COLUMNS)
TW_DECLARE_ROW(DbSyncPeer, syncPeers, TW_SYNC_PEERS_COLUMNS)
TW_DECLARE_ROW(DbMapVersionVector, mapVersionVectors, TW_MAP_VERSION_VECTORS_COLUMNS)
TW_DECLARE_ROW(DbMapViewState, mapViewStates, TW_MAP_VIEW_STATES_COLUMNS)

TW_DECLARE_COMPANION(MapsCompanion, DbMap, TW_MAPS_COLUMNS)
TW_DECLARE_COMPANION(SheetsCompanion, DbSheet, TW_SHEETS_COLUMNS)
TW_DECLARE_COMPANION(NodesCompanion, DbNode, TW_NODES_COLUMNS)
TW_DECLARE_COMPANION(EdgesCompanion, DbEdge, TW_EDGES_COLUMNS)
TW_DECLARE_COMPANION(NamedStylesCompanion, DbNamedStyle, TW_NAMED_STYLES_COLUMNS)
TW_DECLARE_COMPANION(BoundariesCompanion, DbBoundary, TW_BOUNDARIES_COLUMNS)
TW_DECLARE_COMPANION(AiContributionsCompanion, DbAiContribution, TW_AI_CONTRIBUTIONS_COLUMNS)
TW_DECLARE_COMPANION(NodeChatMessagesCompanion, DbNodeChatMessage, TW_NODE_CHAT_MESSAGES_COLUMNS)
TW_DECLARE_COMPANION(MapChatMessagesCompanion, DbMapChatMessage, TW_MAP_CHAT_MESSAGES_COLUMNS)
TW_DECLARE_COMPANION(ProviderCredentialsCompanion, DbProviderCredential, TW_PROVIDER_CREDENTIALS_COLUMNS)
TW_DECLARE_COMPANION(SyncPeersCompanion, DbSyncPeer, TW_SYNC_PEERS_COLUMNS)
TW_DECLARE_COMPANION(MapViewStatesCompanion, DbMapViewState, TW_MAP_VIEW_STATES_COLUMNS)

}  // namespace tarnwell
