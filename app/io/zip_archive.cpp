#include "app/io/zip_archive.h"

#include "app/core/cancel_token.h"
#include "app/core/errors.h"
#include "app/io/import_fault.h"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace tarnwell {

namespace {

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

[[noreturn]] void throwZipError(const QString& what, zip_error_t* error) {
    const QString detail = QString::fromUtf8(zip_error_strerror(error));
    const int code = zip_error_code_zip(error);
    zip_error_fini(error);
    const bool locked = code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD;
    throw MapFileError(locked ? ImportFault::passwordProtected : ImportFault::notArchive,
                       what + QStringLiteral(": ") + detail);
}

// Directories and links carry a mode in the Unix attributes; entries without one are files.
bool isFileEntry(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return true;
    if (system != ZIP_OPSYS_UNIX) return true;
    const zip_uint32_t type = (attributes >> 16) & S_IFMT;
    return type == 0 || type == S_IFREG;
}

[[noreturn]] void throwTooLarge(const QString& name) {
    throw MapFileError(ImportFault::tooLarge,
                       QStringLiteral("The archive entry ") + name + QStringLiteral(" inflates to more than 256 MiB."));
}

// Deflate gives at most 1032 bytes for every byte it reads, and the reader reads no more
// compressed bytes than the archive states; room beyond that would only ever be wasted.
constexpr zip_uint64_t kMaxDeflateRatio = 1032;

QByteArray inflateEntry(zip_t* archive, zip_uint64_t index, const QString& name, const CancelToken* cancel) {
    // The entry may inflate to the size it states and no further, and never past the bound: what
    // it inflates beyond that was never said, and would cost the memory of a bomb before any check
    // could refuse it. One that states more than the bound is refused before any of it inflates.
    zip_stat_t stat;
    zip_stat_init(&stat);
    const bool sized = zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0;
    if (sized && stat.size > zip_uint64_t(kMaxMindMapInputBytes)) throwTooLarge(name);
    const qsizetype limit = sized ? qsizetype(stat.size) : kMaxMindMapInputBytes;
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) throwZipError(QStringLiteral("Could not open the archive entry ") + name, zip_get_error(archive));
    // Inflated in place, into room taken at once for the stated size (and the byte that finds the
    // end): a buffer between, and a text grown step by step, each copy every byte again. The room is
    // not trusted past what the compressed bytes can give.
    QByteArray bytes;
    qsizetype room = sized ? limit : 0;
    if ((stat.valid & ZIP_STAT_COMP_SIZE) != 0 && stat.comp_size < zip_uint64_t(room) / kMaxDeflateRatio)
        room = qsizetype(stat.comp_size * kMaxDeflateRatio);
    if (room > 0) bytes.reserve(room + 1);
    constexpr qsizetype kChunk = 64 * 1024;
    for (;;) {
        if (cancel) cancel->throwIfCanceled();
        const qsizetype at = bytes.size();
        const qsizetype free = bytes.capacity() - at;
        bytes.resize(at + (free > 0 ? std::min(free, kChunk) : kChunk));
        const zip_int64_t read = zip_fread(entry.get(), bytes.data() + at, zip_uint64_t(bytes.size() - at));
        if (read < 0) {
            throw MapFileError(ImportFault::notArchive, QStringLiteral("Could not read the archive entry ") + name +
                                                            QStringLiteral(": ") +
                                                            QString::fromUtf8(zip_file_strerror(entry.get())));
        }
        bytes.resize(at + qsizetype(read));
        if (read == 0) break;
        if (bytes.size() > limit) {
            if (!sized) throwTooLarge(name);
            throw MapFileError(ImportFault::entrySizeMismatch,
                               QStringLiteral("The archive entry ") + name +
                                   QStringLiteral(" inflates to more than the %1 bytes it states.").arg(limit));
        }
    }
    return bytes;
}

}  // namespace

QHash<QString, QByteArray> readZipRootEntries(const QByteArray& archive, const QStringList& names,
                                              const CancelToken* cancel) {
    if (archive.size() > kMaxMindMapInputBytes)
        throw MapFileError(ImportFault::tooLarge, QStringLiteral("The file is larger than 256 MiB."),
                           kMaxMindMapInputBytes);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive.constData(), zip_uint64_t(archive.size()), 0, &error);
    if (!source) throwZipError(QStringLiteral("Not a ZIP archive"), &error);
    std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) {
        zip_source_free(source);
        throwZipError(QStringLiteral("Not a ZIP archive"), &error);
    }
    zip_error_fini(&error);

    QHash<QString, zip_uint64_t> found;
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* raw = zip_get_name(zip.get(), zip_uint64_t(index), 0);
        if (!raw) continue;
        const QString name = QString::fromUtf8(raw);
        if (!names.contains(name) || !isFileEntry(zip.get(), zip_uint64_t(index))) continue;
        // Two entries of one name could be read differently by different programs.
        if (found.contains(name))
            throw MapFileError(ImportFault::notArchive, QStringLiteral("The archive holds the entry ") + name +
                                                            QStringLiteral(" more than once."));
        found.insert(name, zip_uint64_t(index));
    }
    QHash<QString, QByteArray> entries;
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        entries.insert(it.key(), inflateEntry(zip.get(), it.value(), it.key(), cancel));
    return entries;
}

}  // namespace tarnwell
