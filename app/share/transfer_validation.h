#pragma once
// What a received payload must satisfy before it is merged, and the repairs that make a damaged
// but mergeable one consistent: a node tree without loops or missing parents, relations and
// boundaries only between carried nodes, formatting columns that hold readable JSON.

#include "app/share/transfer_payload.h"

#include <QStringList>

#include <optional>

namespace tarnwell {

inline constexpr qsizetype kTransferNodeLimit = 50000;
inline constexpr qsizetype kTransferEdgeLimit = 50000;
inline constexpr qsizetype kTransferBoundaryLimit = 10000;
inline constexpr qsizetype kTransferNamedStyleLimit = 5000;
inline constexpr qsizetype kTransferTombstoneLimit = 50000;
inline constexpr qsizetype kTransferChatLimit = 100000;
inline constexpr qsizetype kTransferTextLimit = 1048576;  // UTF-16 code units

struct ValidatedTransfer {
    TransferPayload payload;
    QStringList warnings;  // one sentence per repair, in the order made
    // The places of the node rows in the order orderNodesParentsFirst gives them, for planning,
    // which would otherwise look every id up again; none where validation does not know it.
    std::optional<QList<qsizetype>> nodesParentsFirst{};
    // Characters that map files may not hold, left out of the texts they stood in.
    qsizetype leftOutCharacters = 0;
};

// Rows of an older database schema brought to the current shape (dbSchemaVersion 10 or more).
TransferPayload upgradeTransferPayload(TransferPayload payload);

// ShareTooLarge with the first limit exceeded; shared by sealing, so nothing is written that a
// reader refuses.
void checkTransferLimits(const TransferPayload& payload);

// ShareMalformed without exactly one map, without a sheet, with a map row whose origin id is not
// the scope's, or with stamps or times no copy can hold; ShareTooLarge beyond the limits.
// Otherwise the payload with repaired copies of its tables.
ValidatedTransfer validateTransfer(const TransferPayload& payload);

}  // namespace tarnwell
