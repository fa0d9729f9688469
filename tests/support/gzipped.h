/*
 * Compresses a byte array in memory with a single deflate call and throws std::runtime_error if
 * zlib reports a failure.
 */
#pragma once
// A gzip stream of the bytes, written with zlib itself, for tests of the readers.

#include <QByteArray>

#include <zlib.h>

#include <stdexcept>

namespace tarnwell::test {

inline QByteArray gzipped(const QByteArray& plain) {
    z_stream stream{};
    // 15 selects the largest window, 32 KiB, and adding 16 asks for a gzip header and trailer
    // instead of zlib's.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The bound covers the worst case, so one Z_FINISH call can complete the stream; the surplus
    // is cut off afterwards.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(plain.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int code = deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    if (code != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

}  // namespace tarnwell::test
