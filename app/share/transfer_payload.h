#pragma once
// The plaintext of a share file: the synced rows of one map, or of branches of it, with what a
// receiver needs to merge them causally (sender, vector, scope, tombstones). Rows travel with
// origin ids in place of local ids.

#include "app/core/json.h"
#include "app/core/timestamp.h"
#include "app/db/sql_value.h"
#include "app/db/version_vector.h"
#include "app/db/compact_row.h"
#include "app/share/transfer_tombstones.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string_view>

namespace tarnwell {

inline constexpr int kTransferSchema = 1;
inline constexpr char kCausalityCapability[] = "causality/v1";
inline constexpr char kSnapshotKind[] = "snapshot";
// Counters and integers above this lose precision in readers that hold numbers as doubles.
inline constexpr qint64 kLargestExactCounter = qint64(1) << 53;
// Walks along parent links stop after this many steps, so a hostile chain cannot hold them.
inline constexpr int kNodeDepthLimit = 512;

// A JSON text, number, boolean (as 0 or 1) or null as a stored value; none for objects, arrays and
// integers beyond 64 bits, which no column holds.
std::optional<SqlValue> jsonScalar(const OrderedJson& value);

// The nine synced tables, in the order payloads carry them and merges visit them.
const QStringList& syncedTableNames();

// What part of the map a transfer covers. The id lists other than the ancestors are sets kept in
// insertion order.
struct ShareScope {
    QString mapOriginId;
    QStringList sheetOriginIds;
    QStringList anchorOriginIds;
    QStringList ancestorOriginIds;  // root first, without members
    QStringList memberOriginIds;
    bool whole = false;

    OrderedJson toJson() const;
    static ShareScope fromJson(const OrderedJson& json);
    friend bool operator==(const ShareScope&, const ShareScope&) = default;
};

// One table's rows, each column name to value (texts, integers, reals, NULL).
struct TransferTable {
    QString name;
    QList<CompactRow> rows;
    friend bool operator==(const TransferTable&, const TransferTable&) = default;
};

// A payload's JSON text read in one pass: the rows of "tables" go straight into rows, so no
// document of them is ever built.
struct TransferPayloadText {
    // The document without the rows and tombstones ("tables" and "tombstones" stay, empty).
    OrderedJson rest;
    struct Tables {
        QList<TransferTable> tables;
        QStringList faults;  // per table, its first refusal ("" for none), raised by fromJson
    };
    std::optional<Tables> tables;  // none when "tables" is not an object: rest holds it
    // Each tombstone is read as soon as its text ends, so no document of them all is ever built.
    struct Tombstones {
        TransferTombstones tombstones;
        std::optional<QString> fault;  // the first refusal, raised by fromJson in its turn
    };
    std::optional<Tombstones> tombstones;  // none when "tombstones" is not an array: rest holds it
    // "tables" given more than once: a document keeps only the last, and a file this program
    // wrote never repeats it, so fromJson refuses it as damaged.
    bool tablesRepeated = false;

    // Reads a text that comes a piece at a time: more() appends the next piece to `text`,
    // which has room for all of it so that it never moves, or returns false once all of it is
    // there. The pages read go back to the system as the rows are read, so the text and its rows
    // are never both held whole. Should the text have to be read by the parser that has the
    // errors, `again` gives it whole. Throws FormatException as parseJson would for the same text
    // and depth limit.
    static TransferPayloadText parse(QByteArray& text, const std::function<bool()>& more, int maxDepth,
                                     const std::function<QByteArray()>& again);
};

struct TransferPayload {
    QString appVersion;
    qint64 dbSchemaVersion = 0;
    Timestamp exportedAt;
    QString senderParticipantId;
    VersionVector context;
    ShareScope scope;
    QList<TransferTable> tables;  // in the order carried
    TransferTombstones tombstones;
    std::optional<Timestamp> tombstoneHorizon;
    QString kind = QString::fromLatin1(kSnapshotKind);
    std::optional<VersionVector> since;

    // The rows carried under that name, or null when the table is absent.
    const QList<CompactRow>* rowsOf(const QString& table) const;
    qsizetype rowCount(const QString& table) const;

    OrderedJson toJson() const;
    // Refuses with ShareMalformed (wrong types, count mismatches, counters above 2^53, times outside
    // the range of dates) or ShareUnsupported (a newer schema, an unknown capability). Taken by
    // value: each row's JSON is let go once its row is read, so the two never both hold a table.
    static TransferPayload fromJson(OrderedJson json);
    // The same for a text read in one pass, with the same refusals in the same order, and a
    // repeated "tables" refused besides.
    static TransferPayload fromJson(TransferPayloadText text);
    friend bool operator==(const TransferPayload&, const TransferPayload&) = default;
};

}  // namespace tarnwell
