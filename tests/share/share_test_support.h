#pragma once
// A real encrypted database holding a small shared map, and share files built byte by byte so a
// test can put anything behind a valid header and tag.

#include "app/share/share_container.h"
#include "app/share/transfer_payload.h"
#include "tests/db/map_fixture.h"

#include "app/share/merge_apply.h"
#include "tests/support/manual_clock.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <optional>

namespace tarnwell::test {

// The lowest costs Argon2id accepts, so crafted files open quickly.
inline constexpr qint64 kCheapMemoryKiB = 8;

// The header of a crafted file: cheap costs, a fixed salt, "map" scope.
OrderedJson cheapHeaderJson();

// A file whose authenticated body is exactly `plaintext` (already compressed or not, as the test
// wants), sealed under the header and the password, with the key derived as the reader does.
QByteArray craftShareFile(const QByteArray& plaintext, const OrderedJson& header = cheapHeaderJson(),
                          const QString& password = QStringLiteral("pw"),
                          const std::optional<QByteArray>& keyFileBytes = std::nullopt);
// craftShareFile of the gzip of the text.
QByteArray craftGzippedShareFile(const QByteArray& text, const OrderedJson& header = cheapHeaderJson());

// A payload's plaintext as sealing writes it.
QByteArray payloadText(const TransferPayload& payload);

// The same payload as read back from a file: times to the whole millisecond, in UTC.
TransferPayload asReadBack(TransferPayload payload);

// A shared map "m1" with two sheets, formatting, links, relations, boundaries, chats, contributions,
// a named style and a tombstone; and a map "m2" that m1's nodes link to.
//
// Sheet s1 (root "root"):  root ── a ── b ── b1
//                               └── c
// Sheet s2 (root "r2"):    r2 ── d
// Edges: e-ab (a→b), e-ac (a→c), e-bc (b→c). Boundaries: g-ab [a, b], g-bc [b, c].
class ShareFixture : public MapFixture {
protected:
    void addSampleMaps();
    // Every row of the synced and sync tables, to show a failed open changed nothing.
    QMap<QString, QList<SqlRow>> everyTable();
    void addRow(const QString& table, const SqlRow& row);
};

// One more encrypted database with its own clock: a copy of the map on another machine.
struct SyncCopy {
    SyncCopy();
    QTemporaryDir directory;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MapDatabase> database;

    QList<SqlRow> rows(const QString& sql, const SqlArguments& arguments = {});
    void run(const QString& sql, const SqlArguments& arguments = {});
    // The map's id here, found by its origin id; empty when the copy has no such map.
    QString mapIdOf(const QString& mapOriginId);
    // Every row of every table, for before-and-after comparisons.
    QMap<QString, QList<SqlRow>> everyTable();
};

// Every row of every synced and sync table, for before-and-after comparisons.
QMap<QString, QList<SqlRow>> everyTableOf(const std::shared_ptr<MapDatabase>& database);

// A snapshot of the map sealed into a share file with cheap key costs.
QByteArray sealForTest(const TransferPayload& payload);
// The file opened, validated, planned and applied as an import does: a plan that changes no row
// only catches the vector up, and gives none.
std::optional<AppliedTransfer> importForTest(const std::shared_ptr<MapDatabase>& database, const QByteArray& file);

}  // namespace tarnwell::test
