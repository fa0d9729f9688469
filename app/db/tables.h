/*
 * Generates the structs that carry database rows in C++, from the same column lists that the
 * schemas are built from. A row type has a field for each column; a partial row has a slot for
 * each, and toCompanion turns a row into its partial form. The templates of typed_row.h read, bind
 * and print these structs by walking their members in column order. The declarations at the end
 * tell QList how it may move them in memory.
 */
#pragma once
// The typed rows (fourteen tables) and partial rows (twelve tables), generated from the column
// lists of table_declarations.h. The analysis tables have neither; deletions and
// map_version_vectors are written with plain SQL and have no partial row.

#include "app/db/table_declarations.h"
#include "app/db/typed_row.h"

#include <QtCore/qtypeinfo.h>

namespace tarnwell {

// The table id and the column list must belong to the same table. forEachColumn pairs the first
// member with the first column of tableSchema(table), the second with the second and so on, so a
// list taken from another table would put values under the wrong columns.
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

// Every member of a row is relocatable (texts, bytes, numbers, times and optionals of them), so a
// list of rows grows by moving its memory instead of moving row after row.
Q_DECLARE_TYPEINFO(tarnwell::DbMap, Q_RELOCATABLE_TYPE);
// The compiler does not check this promise. A member holding a pointer into its own row would
// dangle once QList had moved the bytes, so a new field type must be relocatable before a column
// uses it.
Q_DECLARE_TYPEINFO(tarnwell::DbSheet, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbNode, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbEdge, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbNamedStyle, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbBoundary, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbAiContribution, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbNodeChatMessage, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbMapChatMessage, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbProviderCredential, Q_RELOCATABLE_TYPE);
// There is no partial form of this row, but lists of it are still read, for example by
// pruneTombstones.
Q_DECLARE_TYPEINFO(tarnwell::DbDeletion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbSyncPeer, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbMapVersionVector, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::DbMapViewState, Q_RELOCATABLE_TYPE);
// Partial rows wrap each field in Value and add a rowid slot, so these entries also rely on Value
// itself being relocatable.
Q_DECLARE_TYPEINFO(tarnwell::MapsCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::SheetsCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::NodesCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::EdgesCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::NamedStylesCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::BoundariesCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::AiContributionsCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::NodeChatMessagesCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::MapChatMessagesCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::ProviderCredentialsCompanion, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnwell::SyncPeersCompanion, Q_RELOCATABLE_TYPE);
// A type without such an entry still works in a QList; its elements are then moved one at a time
// when the list grows.
Q_DECLARE_TYPEINFO(tarnwell::MapViewStatesCompanion, Q_RELOCATABLE_TYPE);
