#pragma once
// A real encrypted database holding a small shared map, and share files built byte by byte so a
// test can put anything behind a valid header and tag.

#include "app/share/share_container.h"
#include "app/share/transfer_payload.h"
#include "tests/db/map_fixture.h"

#include <QByteArray>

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

}  // namespace tarnwell::test
