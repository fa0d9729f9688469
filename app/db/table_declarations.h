/*
 * Column lists as macros that take another macro: the caller passes its own X and gets one call
 * for each column, in table order. Nothing is defined here, and words such as text, notNull or
 * none() get their meaning where the list is expanded. Nine lists splice in TW_SYNC_COLUMNS. The
 * sixteen references(...) entries match the sixteen pairs of kCascadeRules in table_change.cpp, so
 * a new reference needs a new pair there, or queries over the dependent table miss the cascade.
 * The backslashes join a list into one line, so a // comment inside it would swallow the remaining
 * columns.
 */
#pragma once
// Every column of the seventeen tables, declared once. Each list expands, through the macros of
// typed_row.h and tables.cpp, into the typed row, the partial row and the table's definition.
//
// X(field, "column", kind, nullability, default, extra)

// The synchronisation columns that every synced table carries, in this order.
#define TW_SYNC_COLUMNS(X)                                                          \
    X(originId, "origin_id", text, nullable, noDefault, none())                     \
    X(revAuthor, "rev_author", text, nullable, noDefault, none())                   \
    X(revCounter, "rev_counter", integer, nullable, noDefault, none())              \
    X(extJson, "ext_json", text, nullable, noDefault, none())

// The root of the cascade: this list refers to no other table, while twelve others refer to it.
// The sync columns sit in the middle here, with four more columns after them, so anything that
// relies on column positions must not assume that they come last. revCounter and revCounterNext
// are two separate columns, the first shared with the other synced tables and the second found in
// this one alone.
#define TW_MAPS_COLUMNS(X)                                                          \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(title, "title", text, notNull, noDefault, none())                             \
    X(sourceFormat, "source_format", text, notNull, noDefault, none())              \
    X(createdAt, "created_at", time, notNull, noDefault, none())                     \
    X(modifiedAt, "modified_at", time, notNull, noDefault, none())                  \
    X(lastOpened, "last_opened", time, nullable, noDefault, none())                 \
    X(propertiesJson, "properties_json", text, nullable, noDefault, none())         \
    TW_SYNC_COLUMNS(X)                                                              \
    X(participantId, "participant_id", text, nullable, noDefault, none())           \
    X(revCounterNext, "rev_counter_next", integer, nullable, noDefault, none())     \
    X(sharedAt, "shared_at", time, nullable, noDefault, none())                     \
    X(tombstoneHorizon, "tombstone_horizon", time, nullable, noDefault, none())

// rootNodeId carries no reference although it holds a node's id. Nodes already refer to sheets, so
// a reference back would tie the two tables in a circle in which neither row could simply be
// written first. The column is notNull, so the id has to be known when the sheet is inserted.
// Sheets inserted without a displayOrder all get 0 and tie.
#define TW_SHEETS_COLUMNS(X)                                                        \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(title, "title", text, notNull, noDefault, none())                             \
    X(rootNodeId, "root_node_id", text, notNull, noDefault, none())                 \
    X(displayOrder, "display_order", integer, notNull, defaultInteger(0), none())   \
    TW_SYNC_COLUMNS(X)

// parentId has no reference, so deleting a parent row does not by declaration take its children
// along; a delete of the sheet or the map does reach them. positionX and positionY are nullable
// separately, which is why nodePositionWritten passes two optionals and a reader has to handle
// either one missing. nodeText is never null: a node inserted without text holds an empty string.
// mapId and sheetId are both stored, and nothing in this list checks that the sheet belongs to
// that map, so a writer has to keep them in step.
#define TW_NODES_COLUMNS(X)                                                                 \
    X(id, "id", text, notNull, noDefault, none())                                           \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                        \
    X(sheetId, "sheet_id", text, notNull, noDefault, references("sheets"))                  \
    X(parentId, "parent_id", text, nullable, noDefault, none())                             \
    X(nodeText, "node_text", text, notNull, defaultText(""), none())                        \
    X(noteHtml, "note_html", text, nullable, noDefault, none())                             \
    X(detailHtml, "detail_html", text, nullable, noDefault, none())                         \
    X(imageRef, "image_ref", text, nullable, noDefault, none())                             \
    X(link, "link", text, nullable, noDefault, none())                                      \
    X(positionX, "position_x", real, nullable, noDefault, none())                           \
    X(positionY, "position_y", real, nullable, noDefault, none())                           \
    X(collapsed, "collapsed", flag, notNull, defaultFlag(false), none())                    \
    X(positionSide, "position_side", text, notNull, defaultText("bottomOrRight"), none())   \
    X(positionManual, "position_manual", flag, notNull, defaultFlag(false), none())         \
    X(nodeType, "node_type", text, notNull, defaultText("normal"), none())                  \
    X(createdAt, "created_at", time, notNull, noDefault, none())                            \
    X(modifiedAt, "modified_at", time, notNull, noDefault, none())                          \
    X(styleJson, "style_json", text, nullable, noDefault, none())                           \
    X(edgeStyleJson, "edge_style_json", text, nullable, noDefault, none())                  \
    X(iconsJson, "icons_json", text, nullable, noDefault, none())                           \
    X(tagsJson, "tags_json", text, nullable, noDefault, none())                             \
    X(attributesJson, "attributes_json", text, nullable, noDefault, none())                 \
    X(cloudJson, "cloud_json", text, nullable, noDefault, none())                           \
    X(taskJson, "task_json", text, nullable, noDefault, none())                             \
    X(summaryOfJson, "summary_of_json", text, nullable, noDefault, none())                  \
    X(localisedStyleRef, "localised_style_ref", text, nullable, noDefault, none())          \
    X(embedding, "embedding", bytes, nullable, noDefault, none())                           \
    TW_SYNC_COLUMNS(X)

// sourceId and targetId are plain text without a reference to nodes, and kCascadeRules has no pair
// from nodes to edges. Deleting a node therefore neither removes its edges through the cascade nor
// reruns a query that watches edges alone; a delete of the sheet or the map does both.
#define TW_EDGES_COLUMNS(X)                                                         \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(sheetId, "sheet_id", text, notNull, noDefault, references("sheets"))          \
    X(sourceId, "source_id", text, notNull, noDefault, none())                      \
    X(targetId, "target_id", text, notNull, noDefault, none())                      \
    X(label, "label", text, nullable, noDefault, none())                             \
    X(styleJson, "style_json", text, nullable, noDefault, none())                   \
    TW_SYNC_COLUMNS(X)

// A style refers to its map and to no sheet, so deleting a sheet leaves the map's styles in place.
// styleJson is notNull here, whereas nodes, edges and boundaries allow null for the column of the
// same name; a value copied from one of those needs a null check first.
#define TW_NAMED_STYLES_COLUMNS(X)                                                  \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(name, "name", text, notNull, noDefault, none())                               \
    X(styleJson, "style_json", text, notNull, noDefault, none())                    \
    TW_SYNC_COLUMNS(X)

// nodeIdsJson packs the ids of several nodes into one text value, so the database cannot follow
// them as references. After a node is deleted its id may still stand in this text, and a reader
// has to cope with ids that match no row. The column has no default, so an insert must give a
// value even for an empty set.
#define TW_BOUNDARIES_COLUMNS(X)                                                    \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(sheetId, "sheet_id", text, notNull, noDefault, references("sheets"))          \
    X(nodeIdsJson, "node_ids_json", text, notNull, noDefault, none())               \
    X(title, "title", text, nullable, noDefault, none())                             \
    X(styleJson, "style_json", text, nullable, noDefault, none())                   \
    TW_SYNC_COLUMNS(X)

// nodeId has no reference here, unlike the column of the same name in the node chat messages. A
// row can thus outlive the node it names, and the cascade removes it with the map alone. Joining
// to nodes with an inner join would silently drop such rows.
#define TW_AI_CONTRIBUTIONS_COLUMNS(X)                                              \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(nodeId, "node_id", text, notNull, noDefault, none())                          \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(contributionType, "contribution_type", text, notNull, noDefault, none())      \
    X(modelName, "model_name", text, notNull, noDefault, none())                    \
    X(addedAt, "added_at", time, notNull, noDefault, none())                        \
    X(contentPreview, "content_preview", text, nullable, noDefault, none())         \
    TW_SYNC_COLUMNS(X)

// The one list that refers to nodes. There is no direct reference to sheets, so a deleted sheet
// reaches these messages in two steps, sheets to nodes and nodes to messages. The cascade rules
// follow the same path, and they would lose it if the pair from nodes were taken out.
#define TW_NODE_CHAT_MESSAGES_COLUMNS(X)                                            \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(nodeId, "node_id", text, notNull, noDefault, references("nodes"))             \
    X(role, "role", text, notNull, noDefault, none())                               \
    X(content, "content", text, notNull, noDefault, none())                         \
    X(contentHtml, "content_html", text, nullable, noDefault, none())               \
    X(modelName, "model_name", text, nullable, noDefault, none())                   \
    X(rawPrompt, "raw_prompt", text, nullable, noDefault, none())                   \
    X(rawResponse, "raw_response", text, nullable, noDefault, none())               \
    X(createdAt, "created_at", time, notNull, noDefault, none())                    \
    TW_SYNC_COLUMNS(X)

// Has the columns of the node chat messages in the same order, less nodeId. The two lists are
// written out separately, so a column meant for both kinds of message has to be added twice. With
// no node or sheet named, a delete of the map is the one cascade that reaches these rows.
#define TW_MAP_CHAT_MESSAGES_COLUMNS(X)                                             \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(role, "role", text, notNull, noDefault, none())                               \
    X(content, "content", text, notNull, noDefault, none())                         \
    X(contentHtml, "content_html", text, nullable, noDefault, none())               \
    X(modelName, "model_name", text, nullable, noDefault, none())                   \
    X(rawPrompt, "raw_prompt", text, nullable, noDefault, none())                   \
    X(rawResponse, "raw_response", text, nullable, noDefault, none())               \
    X(createdAt, "created_at", time, notNull, noDefault, none())                    \
    TW_SYNC_COLUMNS(X)

// No mapId and no sync columns: these rows belong to no map, and no cascade rule leads here. Since
// the credential key is a column of its own, one provider can hold several values, a row for each.
// The secret() mark applies to a single column, so another column that holds a credential would
// need its own.
#define TW_PROVIDER_CREDENTIALS_COLUMNS(X)                                          \
    X(providerId, "provider_id", text, notNull, noDefault, none())                  \
    X(credentialKey, "credential_key", text, notNull, noDefault, none())            \
    X(value, "value", text, notNull, noDefault, secret())                           \
    X(updatedAt, "updated_at", time, notNull, noDefault, none())

// The field targetTable is stored as table_name, the one entry whose two names differ in more than
// spelling style, so raw SQL must use the second. The three revision columns are written out
// because TW_SYNC_COLUMNS would make them nullable and add extJson; here a row without origin,
// author or counter is refused.
#define TW_DELETIONS_COLUMNS(X)                                                     \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(targetTable, "table_name", text, notNull, noDefault, none())                  \
    X(originId, "origin_id", text, notNull, noDefault, none())                      \
    X(revAuthor, "rev_author", text, notNull, noDefault, none())                    \
    X(revCounter, "rev_counter", integer, notNull, noDefault, none())               \
    X(deletedAt, "deleted_at", time, notNull, noDefault, none())

// lastSyncedAt and peerVectorJson are notNull without a default, so a row cannot be written for a
// peer before both are known. The peer's vector is kept whole in one text value, whereas the map
// version vectors take a row and an integer counter for each participant.
#define TW_SYNC_PEERS_COLUMNS(X)                                                    \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(peerParticipantId, "peer_participant_id", text, notNull, noDefault, none())   \
    X(lastSyncedAt, "last_synced_at", time, notNull, noDefault, none())             \
    X(peerVectorJson, "peer_vector_json", text, notNull, noDefault, none())

// There is no id column, so a row is told apart by map and participant together: two participants
// in one map take two rows. Code that expects an id in each table cannot treat this one alike.
#define TW_MAP_VERSION_VECTORS_COLUMNS(X)                                           \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(participantId, "participant_id", text, notNull, noDefault, none())            \
    X(maxCounter, "max_counter", integer, notNull, noDefault, none())

// sheetId has no reference, so a saved view stays behind when its sheet is deleted and goes with
// the map; a reader may meet a sheet id that matches no row. Scale and both centre offsets have no
// default and must be written together.
#define TW_MAP_VIEW_STATES_COLUMNS(X)                                               \
    X(mapId, "map_id", text, notNull, noDefault, references("maps"))                \
    X(sheetId, "sheet_id", text, notNull, noDefault, none())                        \
    X(scale, "scale", real, notNull, noDefault, none())                             \
    X(centreDx, "centre_dx", real, notNull, noDefault, none())                      \
    X(centreDy, "centre_dy", real, notNull, noDefault, none())                      \
    X(savedAt, "saved_at", time, notNull, noDefault, none())

// The analysis tables keep their times as plain integer milliseconds.
#define TW_ANALYSIS_RUNS_COLUMNS(X)                                                 \
    X(id, "id", text, notNull, noDefault, none())                                   \
    X(mapId, "map_id", text, notNull, noDefault, none())                            \
    X(sheetId, "sheet_id", text, nullable, noDefault, none())                       \
    X(rootPath, "root_path", text, notNull, noDefault, none())                      \
    X(perspective, "perspective", text, notNull, noDefault, none())                 \
    X(modelId, "model_id", text, notNull, noDefault, none())                        \
    X(language, "language", text, nullable, noDefault, none())                      \
    X(maxLevel, "max_level", integer, notNull, noDefault, none())                   \
    X(limitsJson, "limits_json", text, nullable, noDefault, none())                 \
    X(state, "state", text, notNull, noDefault, none())                             \
    X(complete, "complete", flag, notNull, defaultFlag(false), none())              \
    X(failure, "failure", text, nullable, noDefault, none())                        \
    X(stopReason, "stop_reason", text, nullable, noDefault, none())                 \
    X(digest, "digest", text, notNull, defaultText(""), none())                     \
    X(level, "level", integer, notNull, defaultInteger(0), none())                  \
    X(bytesRead, "bytes_read", integer, notNull, defaultInteger(0), none())         \
    X(requests, "requests", integer, notNull, defaultInteger(0), none())            \
    X(nodeCount, "node_count", integer, notNull, defaultInteger(0), none())         \
    X(startedAtMs, "started_at_ms", integer, notNull, noDefault, none())            \
    X(updatedAtMs, "updated_at_ms", integer, notNull, noDefault, none())            \
    X(endedAtMs, "ended_at_ms", integer, nullable, noDefault, none())

// runId has no reference and no cascade rule names the analysis tables, so deleting a run leaves
// its nodes until they are deleted by their own statement. evidenceJson defaults to an empty JSON
// array and can be parsed without a null check, while evidenceStampsJson may be null. Likewise
// detail and leafReason are empty text when unset, but failure is null, so tests for a missing
// value differ from column to column.
#define TW_ANALYSIS_RUN_NODES_COLUMNS(X)                                                    \
    X(runId, "run_id", text, notNull, noDefault, none())                                    \
    X(nodeKey, "node_key", text, notNull, noDefault, none())                                \
    X(position, "position", integer, notNull, noDefault, none())                            \
    X(parentKey, "parent_key", text, nullable, noDefault, none())                           \
    X(kind, "kind", text, notNull, noDefault, none())                                       \
    X(title, "title", text, notNull, noDefault, none())                                     \
    X(detail, "detail", text, notNull, defaultText(""), none())                             \
    X(level, "level", integer, notNull, noDefault, none())                                  \
    X(status, "status", text, notNull, noDefault, none())                                   \
    X(attempts, "attempts", integer, notNull, defaultInteger(0), none())                    \
    X(failure, "failure", text, nullable, noDefault, none())                                \
    X(leafReason, "leaf_reason", text, notNull, defaultText(""), none())                    \
    X(droppedChildren, "dropped_children", integer, notNull, defaultInteger(0), none())     \
    X(evidenceJson, "evidence_json", text, notNull, defaultText("[]"), none())              \
    X(evidenceStampsJson, "evidence_stamps_json", text, nullable, noDefault, none())        \
    X(bytesRead, "bytes_read", integer, notNull, defaultInteger(0), none())                 \
    X(mapNodeId, "map_node_id", text, nullable, noDefault, none())

// seq is the one column numbered by the database, so an insert leaves it out. Reading a run's
// events in seq order gives the order of insertion even where atMs ties, as with two events in the
// same millisecond. As with the run's nodes, runId is no reference, so these rows do not go with
// the run.
#define TW_ANALYSIS_RUN_EVENTS_COLUMNS(X)                                           \
    X(seq, "seq", integer, notNull, noDefault, autoincrementKey())                  \
    X(runId, "run_id", text, notNull, noDefault, none())                            \
    X(kind, "kind", text, notNull, noDefault, none())                               \
    X(payloadJson, "payload_json", text, notNull, noDefault, none())                \
    X(atMs, "at_ms", integer, notNull, noDefault, none())
