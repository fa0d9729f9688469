/*
 * Builds ZIP archives in memory from a list of test entries and does not check the stated sizes
 * against the data. Each entry's data comes from a process-wide cache of deflated content and is
 * written behind a local header, while a matching record is collected in a second buffer. That
 * buffer follows the last entry, and the end record then gives its size and offset. Offsets are
 * read from the archive's length before each append, so the order of the writes matters. Sizes and
 * offsets are cut to 32 bits and counts to 16.
 */
#include "tests/io/test_zip.h"

#include <zlib.h>

#include <QHash>
#include <QPair>
#include <QtEndian>

#include <stdexcept>

namespace tarnwell::test {

namespace {

void put16(QByteArray& out, quint16 value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void put32(QByteArray& out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// crc and size describe the input before compression, zeros included; the compressed length is
// data.size().
struct Deflated {
    QByteArray data;
    quint32 crc = 0;
    qint64 size = 0;
};

Deflated deflateEntry(const TestZipEntry& entry) {
    z_stream stream{};
    // Negative window bits give a raw deflate stream without zlib's header and trailer, which is
    // what a ZIP entry holds. Run-length matching is quick on long runs of zeros.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK)
        throw std::runtime_error("deflateInit2");
    Deflated result;
    result.crc = crc32(0, nullptr, 0);
    QByteArray out(256 * 1024, '\0');
    const QByteArray zeros(1024 * 1024, '\0');
    const auto feed = [&](const char* data, qint64 size, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = uInt(size);
        // A null buffer would reset the checksum.
        if (size > 0) result.crc = crc32(result.crc, reinterpret_cast<const Bytef*>(data), uInt(size));
        result.size += size;
        // A full output buffer may mean that more is waiting, so deflate runs again until it
        // leaves room.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = uInt(out.size());
            deflate(&stream, flush);
            result.data.append(out.constData(), out.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
    };
    feed(entry.data.constData(), entry.data.size(), Z_NO_FLUSH);
    // One block is fed again and again: 2.5 MiB of zeros go in as 1, 1 and 0.5 MiB.
    for (qint64 left = entry.zeroBytes; left > 0; left -= zeros.size())
        feed(zeros.constData(), std::min<qint64>(left, zeros.size()), Z_NO_FLUSH);
    // Writes what deflate still holds and the final block; without it the stream would have no
    // end.
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&stream);
    return result;
}

// Entries of hundreds of megabytes are deflated once per run.
const Deflated& deflatedOf(const TestZipEntry& entry) {
    static QHash<QPair<QByteArray, qint64>, Deflated> cache;
    // Name, stated size and directory flag are left out of the key because they do not change the
    // compressed bytes.
    const QPair<QByteArray, qint64> key(entry.data, entry.zeroBytes);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.insert(key, deflateEntry(entry));
    return *it;
}

}  // namespace

QByteArray buildZip(const QList<TestZipEntry>& entries) {
    QByteArray archive;
    QByteArray directory;
    for (const TestZipEntry& entry : entries) {
        // The reference points into the cache and may not survive the next insert, so it is used
        // within this pass only.
        const Deflated& deflated = deflatedOf(entry);
        // A stated size replaces this one field; the checksum and the compressed length stay true
        // to the data.
        const quint32 size = entry.statedSize.value_or(quint32(deflated.size));
        const quint32 offset = quint32(archive.size());
        const auto header = [&](QByteArray& out) {
            put16(out, 20);
            put16(out, 0x0800);  // UTF-8 names
            put16(out, 8);       // deflate
            put16(out, 0);
            put16(out, 0x21);  // 1980-01-01
            put32(out, deflated.crc);
            put32(out, quint32(deflated.data.size()));
            put32(out, size);
            put16(out, quint16(entry.name.size()));
            put16(out, 0);
        };
        put32(archive, 0x04034b50);
        header(archive);
        archive.append(entry.name);
        archive.append(deflated.data);

        put32(directory, 0x02014b50);
        put16(directory, (3 << 8) | 20);  // made on Unix
        header(directory);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        // The Unix mode sits in the upper 16 bits and is what marks an entry as a directory or a
        // regular file.
        put32(directory, (entry.directory ? 040755u : 0100644u) << 16);
        put32(directory, offset);
        directory.append(entry.name);
    }
    const quint32 directoryOffset = quint32(archive.size());
    archive.append(directory);
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, quint16(entries.size()));
    put16(archive, quint16(entries.size()));
    put32(archive, quint32(directory.size()));
    put32(archive, directoryOffset);
    put16(archive, 0);
    return archive;
}

}  // namespace tarnwell::test
