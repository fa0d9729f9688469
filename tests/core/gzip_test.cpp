// Inflating a gzip stream piece by piece: every byte comes back in order, and a stream cut short or
// followed by other data throws once the bytes before the fault are given.

#include "app/core/errors.h"
#include "app/core/gzip.h"
#include "tests/support/gzipped.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

QByteArray inflated(QByteArrayView stream) {
    QByteArray out;
    inflateGzip(stream, [&](QByteArrayView chunk) {
        EXPECT_LE(chunk.size(), kInflateChunk);
        out.append(chunk);
    });
    return out;
}

TEST(InflateGzip, GivesTheWholeStreamInChunksAndThrowsForAMalformedOne) {
    QByteArray plain(3 * kInflateChunk + 123, Qt::Uninitialized);
    for (qsizetype i = 0; i < plain.size(); ++i) plain[i] = char('a' + (i / 4096) % 26);
    const QByteArray stream = test::gzipped(plain);
    EXPECT_EQ(inflated(stream), plain);
    EXPECT_EQ(inflated(test::gzipped(QByteArray())), QByteArray());
    EXPECT_THROW(inflated(stream.first(stream.size() / 2)), FormatException);
    EXPECT_THROW(inflated(QByteArray(stream + "tail")), FormatException);
}

}  // namespace
}  // namespace tarnwell
