#pragma once
// ZIP archives written byte by byte, so tests can state sizes the data does not have.

#include <QByteArray>
#include <QList>

#include <optional>

namespace tarnwell::test {

struct TestZipEntry {
    QByteArray name{};
    QByteArray data{};
    // Zero bytes appended to data while deflating, without holding them in memory.
    qint64 zeroBytes = 0;
    // The uncompressed size the headers state; the real one when none.
    std::optional<quint32> statedSize{};
    // A Unix directory entry instead of a file.
    bool directory = false;
};

QByteArray buildZip(const QList<TestZipEntry>& entries);

// An .xmind archive holding one entry.
inline QByteArray xmindWith(const QByteArray& name, const QByteArray& content) {
    return buildZip({TestZipEntry{name, content}});
}

}  // namespace tarnwell::test
