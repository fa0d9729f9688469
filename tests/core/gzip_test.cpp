// Inflating into a bounded buffer: a stream up to the limit comes back whole, one past it or a bomb
// far past it is refused, and the buffer never holds room for more than the limit.

#include "app/core/errors.h"
#include "app/core/gzip.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace tarnwell {
namespace {

QByteArray gzipped(const QByteArray& plain) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(plain.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Not a power of two, so a doubling buffer would overshoot it.
constexpr qsizetype kLimit = 3 * 1024 * 1024 + 123;

TEST(InflateGzipWithin, TheBufferNeverGrowsPastTheLimit) {
    struct Case {
        const char* name;
        qsizetype inflatedSize;
        bool fits;
    };
    const Case cases[] = {
        {"empty", 0, true},
        {"one chunk", 1000, true},
        {"just past a doubling", 2 * 1024 * 1024 + 1, true},
        {"the limit exactly", kLimit, true},
        {"one byte past the limit", kLimit + 1, false},
        {"a bomb", 8 * kLimit, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray plain(c.inflatedSize, Qt::Uninitialized);
        for (qsizetype i = 0; i < plain.size(); ++i) plain[i] = char('a' + (i / 4096) % 26);
        QByteArray into("left from before");
        EXPECT_EQ(inflateGzipWithin(gzipped(plain), kLimit, into), c.fits);
        EXPECT_LE(into.capacity(), kLimit);
        if (c.fits) EXPECT_EQ(into, plain);
        else EXPECT_EQ(into, plain.first(into.size())) << "what fitted is the stream's start";
    }
}

TEST(InflateGzipWithin, AMalformedStreamThrowsAsAnyInflate) {
    QByteArray stream = gzipped(QByteArray(5000, 'x'));
    QByteArray into;
    EXPECT_THROW(inflateGzipWithin(stream.first(stream.size() / 2), kLimit, into), FormatException);
    EXPECT_THROW(inflateGzipWithin(QByteArray(stream + "tail"), kLimit, into), FormatException);
}

}  // namespace
}  // namespace tarnwell
