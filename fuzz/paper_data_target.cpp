/*
 * Treats arbitrary bytes as paper data in one of three ways, picked by the first byte: a plain
 * data file, a gzip-named data file, or the index of a store on disk. Data files go through the
 * decoder and then through the readers of entries, claims and postings. The index is planted in a
 * temporary folder before a real store opens it, and its keys are checked. Because the store
 * writes on a worker, that path ends by waiting for the write.
 */
#include "app/core/errors.h"
#include "app/papers/corpus_store.h"
#include "app/papers/paper_data.h"
#include "app/papers/paper_search.h"
#include "fuzz/fuzz_targets.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

namespace tarnwell::fuzz {

namespace {

// The store saves its index on a worker; the folder must outlive that write.
QCoro::Task<> settle(std::shared_ptr<CorpusStore> store, QEventLoop& loop, bool& done) {
    // The store is held by value, so it lives as long as this coroutine.
    co_await store->indexWritten();
    done = true;
    loop.quit();
}

void waitForIndexWrites(const std::shared_ptr<CorpusStore>& store) {
    QEventLoop loop;
    bool done = false;
    [[maybe_unused]] auto settling = settle(store, loop, done);
    // If the write had already finished, quit() ran before exec() and had no effect, so entering
    // the loop would wait forever; the flag prevents that.
    if (!done) loop.exec();
}

// The readers of one decoded data file: paper entries, claims and posting lists.
void readDecoded(const ReadJson& value) {
    (void)findPaperEntry(value, QStringLiteral("2401.01234"));
    if (const ReadJson* papers = jsonList(jsonMember(value, "papers")))
        for (const ReadJson& paper : *papers) {
            // Caught per paper, so one refused claim does not keep the following papers from being
            // read.
            try {
                (void)parseClaims(jsonMember(paper, "novelty"));
            } catch (const FormatException&) {
            }
        }
    if (const ReadJson* terms = jsonObject(jsonMember(value, "terms")))
        for (const auto& [term, entry] : terms->items()) {
            if (!entry.is_object()) continue;
            try {
                const TermPostings postings = readTermPostings(entry);
                // Gaps and values are parallel lists: entry i of one belongs to entry i of the
                // other.
                require(postings.gaps.size() == postings.values.size(), "numeric postings of unequal length");
                require(size_t(postings.textIds.size()) == postings.textValues.size(), "text postings of unequal length");
                qint64 key = 0;
                for (qint64 gap : postings.gaps) {
                    require(gap >= 0, "a negative gap was accepted");
                    key += gap;
                }
                for (qint64 number : postings.values) require(number >= 0, "a negative posting value was accepted");
            } catch (const FormatException&) {
            }
        }
}

}  // namespace

void fuzzPaperData(QByteArrayView input) {
    if (input.isEmpty()) return;
    // A first byte of 5 gives mode 2, the index; 3 gives mode 0 and 4 gives mode 1.
    const int mode = quint8(input[0]) % 3;
    const QByteArray bytes = input.sliced(1).toByteArray();
    if (mode == 2) {
        // A cache index as found on disk: no key may lead outside the folder.
        QTemporaryDir folder;
        // Made before the store opens, so that the check further down can tell whether opening
        // with a cap of 0 removed it.
        QDir().mkpath(folder.path() + QStringLiteral("/papers"));
        QFile index(folder.path() + QStringLiteral("/.store-index"));
        // A failed write is trouble with the disk, not a finding, so it is thrown as a plain
        // runtime_error.
        if (!index.open(QIODevice::WriteOnly) || index.write(bytes) != bytes.size()) throw std::runtime_error("fuzz: write");
        // Closing flushes the bytes; the store would otherwise open a file that may still be
        // incomplete.
        index.close();
        CorpusStoreOptions options;
        options.folder = folder.path();
        options.capBytes = 0;
        const auto store = CorpusStore::open(options);
        for (auto it = store->index().cbegin(); it != store->index().cend(); ++it) {
            // Compares whole segments: "a/../b" is refused while "a..b" passes. Backslashes are
            // refused because the split knows only the forward slash.
            require(!QDir::isAbsolutePath(it.key()) && !it.key().split(u'/').contains(QStringLiteral("..")) &&
                        !it.key().contains(u'\\'),
                    "an index key leads outside the folder: " + it.key().toStdString());
        }
        require(QFile::exists(folder.path() + QStringLiteral("/papers")), "the folder's content was deleted");
        // Must come before the return, where the temporary folder is deleted.
        waitForIndexWrites(store);
        return;
    }
    const QString path = mode == 1 ? QStringLiteral("papers/x.000000000000.json.gz") : QStringLiteral("papers/x.000000000000.json");
    const auto decoded = decodeDataFile(path, bytes, false, 1 << 24);
    if (const auto* value = std::get_if<JsonValue>(&decoded)) {
        // Checked before the value is dereferenced on the next line.
        require(*value != nullptr, "a decoded value is missing");
        readDecoded(**value);
    } else {
        const CorpusFailure kind = std::get<CorpusFailure>(decoded);
        // Whatever the bytes, decoding may fail only in these two ways.
        require(kind == CorpusFailure::format || kind == CorpusFailure::integrity, "an unexpected failure kind");
    }
}

}  // namespace tarnwell::fuzz
