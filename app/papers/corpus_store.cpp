/*
 * Keeps a folder of downloaded JSON data files, reads from it or fetches what it lacks, and holds
 * it to a size cap by deleting the least recently used. fetch passes the gate and the name check,
 * then takes the indexed copy or downloads one; decoding runs on a worker, which hashes and limits
 * the text as it is parsed. For dataset.json the order is reversed: readDescriptor downloads first
 * and falls back on the stored copy. The index in memory decides what counts as cached, and
 * snapshots of it are written one at a time. Failures reach callers as CorpusException.
 */
#include "app/papers/corpus_store.h"

#include "app/core/crypto.h"
#include "app/core/gzip.h"
#include "app/core/worker.h"
#include "app/logging/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <filesystem>
#include <istream>
#include <streambuf>

namespace tarnwell {

namespace {

// Both files lie in the cache folder beside the data files, but loadIndex and scan leave them out
// of the index, so eviction cannot pick them.
const QString kIndexFile = QStringLiteral(".store-index");
const QString kDescriptorFile = QStringLiteral("dataset.json");
// Data files nest a few levels; anything far deeper is hostile.
constexpr int kJsonDepthLimit = 64;
// The longest wait for one chunk; download shortens it when less of the whole time limit is left.
constexpr auto kReceiveGap = std::chrono::seconds(20);
// A whole download may take this long, and a millisecond more for each so many bytes it brought
// (128 KiB/s): a megabyte may take 38 s, a file at the size limit 35 minutes.
constexpr auto kDownloadTimeBase = std::chrono::seconds(30);
constexpr qsizetype kSlowestDownloadBytesPerMs = 131;

QString kindText(CorpusFailure kind) { return name(kind); }

// A transport failure after the host took the connection; none when it was never reached.
std::optional<DownloadTrouble> troubleOf(HttpFailureKind kind, bool answered) {
    // The same failure reads differently by answered: a time-out before the answer is noAnswer and
    // after it tooSlow, and a connection error before it names no trouble at all.
    switch (kind) {
    case HttpFailureKind::redirectRefused:
    case HttpFailureKind::redirectLoop: return DownloadTrouble::redirected;
    case HttpFailureKind::sendTimeout:
    case HttpFailureKind::receiveTimeout: return answered ? DownloadTrouble::tooSlow : DownloadTrouble::noAnswer;
    case HttpFailureKind::answerCutOff: return DownloadTrouble::cutShort;
    case HttpFailureKind::connectionError: return answered ? std::optional(DownloadTrouble::cutShort) : std::nullopt;
    default: return std::nullopt;
    }
}

// A key of the stored index that stays inside the cache folder.
bool isContainedPath(const QString& path) {
    // Backslashes and colons are refused because on Windows they separate folders and name drives,
    // which the split on '/' below would not see.
    if (path.isEmpty() || QDir::isAbsolutePath(path) || path.contains(u'\\') || path.contains(u':')) return false;
    const QStringList segments = path.split(u'/');
    return std::none_of(segments.begin(), segments.end(),
                        [](const QString& segment) {
                            return segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..");
                        });
}

JsonReadLimits dataFileLimits(std::function<bool()> stop) {
    return {kJsonDepthLimit, kCorpusValueLimit, std::move(stop)};
}

// The overload taking an error code reports instead of throwing, so a file that is already gone or
// cannot be deleted does not disturb the caller.
void deleteQuietly(const QString& file) {
    std::error_code ignored;
    std::filesystem::remove(file.toStdString(), ignored);
}

}  // namespace

QString name(CorpusFailure kind) {
    switch (kind) {
    case CorpusFailure::disabled: return QStringLiteral("disabled");
    case CorpusFailure::offline: return QStringLiteral("offline");
    case CorpusFailure::http: return QStringLiteral("http");
    case CorpusFailure::tooNew: return QStringLiteral("tooNew");
    case CorpusFailure::format: return QStringLiteral("format");
    case CorpusFailure::integrity: return QStringLiteral("integrity");
    case CorpusFailure::notUsedYet: return QStringLiteral("notUsedYet");
    case CorpusFailure::cancelled: return QStringLiteral("cancelled");
    }
    return QStringLiteral("unknown");
}

QString name(DownloadTrouble trouble) {
    switch (trouble) {
    case DownloadTrouble::noAnswer: return QStringLiteral("noAnswer");
    case DownloadTrouble::tooSlow: return QStringLiteral("tooSlow");
    case DownloadTrouble::cutShort: return QStringLiteral("cutShort");
    case DownloadTrouble::redirected: return QStringLiteral("redirected");
    }
    return QStringLiteral("unknown");
}

// The text carries just the parts that are set, for example "CorpusException(http 404)" or
// "CorpusException(offline tooSlow)".
CorpusException::CorpusException(CorpusFailure kind, std::optional<int> status, std::optional<DownloadTrouble> trouble)
    : Error(QStringLiteral("CorpusException(") + kindText(kind) +
            (status ? QStringLiteral(" ") + QString::number(*status) : QString()) +
            (trouble ? QStringLiteral(" ") + name(*trouble) : QString()) + u')'),
      kind_(kind), status_(status), trouble_(trouble) {}

// Does not return: it logs the failure under the step named by at, then throws. Code after a call
// may rely on the checked condition.
void raiseCorpusFailure(const QString& at, CorpusFailure kind, std::optional<int> status,
                        std::optional<DownloadTrouble> trouble) {
    LogFields fields{IdLogField(QStringLiteral("at"), at), EnumLogField(QStringLiteral("kind"), kind)};
    if (status) fields.push_back(IntLogField(QStringLiteral("status"), *status));
    if (trouble) fields.push_back(EnumLogField(QStringLiteral("trouble"), *trouble));
    logWarn(QStringLiteral("[corpus] failed"), fields);
    throw CorpusException(kind, status, trouble);
}

// The name must end in twelve hex digits and .json or .json.gz, as in
// "maps/a.0123456789ab.json.gz", since those digits are what the content is checked against.
// dataset.json has none, so fetch refuses it.
bool isAcceptableDataPath(const QString& path) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*\.[0-9a-f]{12}\.json(\.gz)?$)"));
    if (!pattern.match(path).hasMatch()) return false;
    // The pattern admits dots in a segment, so "../a.0123456789ab.json" matches it and has to be
    // refused here.
    return !path.split(u'/').contains(QStringLiteral(".."));
}

namespace {

// Takes the raw digest and compares its first six bytes, twelve hex digits, with those in the
// name. A name without such digits does not match.
bool digestMatches(const QString& path, const QByteArray& digest) {
    static const QRegularExpression hash(QStringLiteral(R"(\.([0-9a-f]{12})\.json(?:\.gz)?$)"));
    const auto match = hash.match(path);
    return match.hasMatch() && QString::fromLatin1(digest.toHex().left(12)) == match.captured(1);
}

// These three markers carry a stop out through the JSON reader to decodeStream, which reports the
// first and last as integrity and the second as format.
struct InflatedPastLimit {};
struct DecodedPastLimit {};
struct DamagedStream {};

// What the decoded form takes beside a string's characters: its std::string and allocation; a
// list element's slot, with the room a growing list keeps; an object member's tree node.
constexpr qint64 kDecodedStringCost = 48;
// Charged at each '[', '{' and ',': the bracket pays for the first element and each comma for one
// more. In {"a":1,"b":[2,3]} that is 4 x 32, and the two colons add 2 x 64, so 256 before the
// strings are counted.
constexpr qint64 kDecodedElementCost = 32;
constexpr qint64 kDecodedMemberCost = 64;

// Hands the bytes of a data file to the JSON reader as it asks for them, piece by piece from next
// (inflated or read from the file), hashing and counting them on the way: a file is never held
// whole, one that runs past the limit stops there, and so does one whose text foretells a decoded
// form past kCorpusDecodedLimit or a string past kCorpusStringLimit. Stop is asked at each piece,
// so one long value cannot hold the read. A run of blanks between tokens reaches the reader as one
// blank, since the reader keeps every character of a token and the blanks before it.
class DataFileBuffer : public std::streambuf {
public:
    // An empty view from next means the end of the data. The view need only stay valid until the
    // next call, since underflow copies out what it keeps.
    DataFileBuffer(std::function<QByteArrayView()> next, qint64 limit, std::function<bool()> stop)
        : next_(std::move(next)), limit_(limit), stop_(std::move(stop)) {
        kept_.reserve(kInflateChunk);
    }
    // Covers just the pieces pulled so far, so it stands for the whole file only once the reader
    // has reached the end.
    QByteArray digest() { return hash_.finish(); }

protected:
    int_type underflow() override {
        kept_.clear();
        // A piece made up of blanks that follow a blank keeps nothing, so the loop pulls another;
        // handing over an empty buffer would make the last line read past it.
        while (kept_.isEmpty()) {
            if (stop_ && stop_()) throw Canceled(QStringLiteral("reading stopped"));
            const QByteArrayView chunk = next_();
            if (chunk.isEmpty()) return traits_type::eof();
            read_ += chunk.size();
            // Counts the bytes as they came, before blanks are dropped; a file of exactly the
            // limit still passes.
            if (read_ > limit_) throw InflatedPastLimit{};
            // The hash takes the untouched piece, because the name's digits belong to the full
            // text and not to the thinned one the reader gets.
            hash_.add(chunk);
            for (const char c : chunk) {
                const bool inString = strings_.inString(c);
                count(c, inString);
                const bool blank = !inString && (c == ' ' || c == '\n' || c == '\r' || c == '\t');
                if (!blank || !afterBlank_) kept_.append(c);
                // Outlives the piece, so a run of blanks split between two pieces still reaches
                // the reader as one.
                afterBlank_ = blank;
            }
            // Checked once a piece, so the estimate may overshoot by what one piece adds; the
            // length of a string is checked at each character.
            if (decoded_ > kCorpusDecodedLimit) throw DecodedPastLimit{};
        }
        setg(kept_.data(), kept_.data(), kept_.data() + kept_.size());
        // Converted through the traits so that a byte of 0xFF is not taken for the end of the
        // stream.
        return traits_type::to_int_type(*gptr());
    }

private:
    // Estimates the decoded size from the text alone, before the reader has built the values.
    // Commas, colons and brackets inside a string cost one each like other characters, since the
    // string branch comes first.
    void count(char c, bool inString) {
        if (inString) {
            // The step from outside to inside marks a new string: it pays the fixed cost once, and
            // its length starts again from zero.
            if (!inString_) {
                decoded_ += kDecodedStringCost;
                stringLength_ = 0;
            }
            ++decoded_;
            if (++stringLength_ > kCorpusStringLimit) throw DecodedPastLimit{};
        } else if (c == ',' || c == '[' || c == '{') {
            decoded_ += kDecodedElementCost;
        } else if (c == ':') {
            decoded_ += kDecodedMemberCost;
        }
        inString_ = inString;
    }

    std::function<QByteArrayView()> next_;
    qint64 limit_;
    std::function<bool()> stop_;
    qint64 read_ = 0;
    qint64 decoded_ = 0;
    qint64 stringLength_ = 0;
    bool inString_ = false;
    crypto::Sha256Stream hash_;
    JsonStringScan strings_;
    bool afterBlank_ = false;
    // Backs the reader's current get area, so it may change only in underflow, when that area is
    // used up.
    QByteArray kept_;
};

// Gives failures back as values, so a decoder can run on a worker; decodeOnWorker turns them into
// a CorpusException afterwards. A damaged or oversized file is integrity, text that is no
// acceptable JSON is format.
std::variant<JsonValue, CorpusFailure> decodeStream(const QString& path, DataFileBuffer& buffer, bool verify,
                                                    std::function<bool()> stop) {
    std::istream text(&buffer);
    std::shared_ptr<const ReadJson> value;
    try {
        value = std::make_shared<const ReadJson>(readJson(text, dataFileLimits(std::move(stop))));
    } catch (const Canceled&) {
        return CorpusFailure::cancelled;
    } catch (const InflatedPastLimit&) {
        return CorpusFailure::integrity;
    } catch (const DecodedPastLimit&) {
        return CorpusFailure::format;
    } catch (const DamagedStream&) {
        return CorpusFailure::integrity;
    } catch (const nlohmann::json::exception&) {
        return CorpusFailure::format;
    } catch (const FormatException&) {
        return CorpusFailure::format;
    }
    // The reader went on to the end of the stream (only blanks may follow the value), so the hash
    // covers every byte.
    if (verify && !digestMatches(path, buffer.digest())) return CorpusFailure::integrity;
    return value;
}

// Both the limit and the hash apply to the inflated text, not to the compressed bytes: a small
// file that inflates past the limit is stopped on the way.
std::variant<JsonValue, CorpusFailure> decodeGzipFile(const QString& path, const QByteArray& bytes, bool verify,
                                                      qint64 limit, std::function<bool()> stop) {
    GzipInflater inflater(bytes);
    DataFileBuffer buffer(
        [&inflater] {
            try {
                return inflater.next();
            } catch (const FormatException&) {
                // The JSON reader's FormatException means bad text. Renaming the inflater's keeps
                // the two apart, so a broken gzip stream ends as integrity.
                throw DamagedStream{};
            }
        },
        limit, stop);
    // The buffer has its own copy of stop and the JSON reader gets this one, so both can end the
    // read.
    return decodeStream(path, buffer, verify, std::move(stop));
}

}  // namespace

bool contentHashMatches(const QString& path, QByteArrayView bytes) { return digestMatches(path, crypto::sha256(bytes)); }

std::variant<JsonValue, CorpusFailure> decodeDataFile(const QString& path, const QByteArray& bytes, bool verify,
                                                      qint64 limit, std::function<bool()> stop) {
    if (path.endsWith(QLatin1String(".gz"))) return decodeGzipFile(path, bytes, verify, limit, std::move(stop));
    // The bytes are at hand, so a file that is not what its name says is found before it is read.
    if (verify && !contentHashMatches(path, bytes)) return CorpusFailure::integrity;
    qsizetype at = 0;
    DataFileBuffer buffer(
        [&] {
            // Once at has reached the size this is an empty piece, which the buffer takes as the
            // end.
            const QByteArrayView piece = QByteArrayView(bytes).sliced(at, std::min<qsizetype>(kInflateChunk, bytes.size() - at));
            at += piece.size();
            return piece;
        },
        limit, stop);
    // The hash was compared above when it was asked for, so the stream need not check it again.
    return decodeStream(path, buffer, false, std::move(stop));
}

std::variant<JsonValue, CorpusFailure> decodeStoredDataFile(const QString& path, const QString& file, bool verify,
                                                            qint64 limit, std::function<bool()> stop) {
    QFile stored(file);
    // Reported as integrity, like a damaged copy, so readCachedOrDownload drops the file and
    // fetches it again.
    if (!stored.open(QIODevice::ReadOnly)) return CorpusFailure::integrity;
    // Compressed bytes are few beside what they inflate to, and the inflater wants them whole.
    if (path.endsWith(QLatin1String(".gz"))) {
        if (stored.size() > limit) return CorpusFailure::integrity;
        return decodeGzipFile(path, stored.readAll(), verify, limit, std::move(stop));
    }
    QByteArray chunk(kInflateChunk, Qt::Uninitialized);
    DataFileBuffer buffer(
        [&] {
            const qint64 read = stored.read(chunk.data(), chunk.size());
            // A read of zero bytes is the normal end and passes on as an empty view; only a
            // negative count is an error.
            if (read < 0) throw DamagedStream{};
            return QByteArrayView(chunk.constData(), read);
        },
        limit, stop);
    return decodeStream(path, buffer, verify, std::move(stop));
}

// Accepts a bare origin: scheme, host and perhaps a port, with no user, query, fragment or path
// beyond a single slash. Anything else gives none, and download then reports offline.
std::optional<QUrl> articleDataDownloadBase(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    if (!url.path().isEmpty() && url.path() != QLatin1String("/")) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    // Plain http is taken for this machine alone. A host name that is no address makes a null
    // QHostAddress, which is not loopback, so names other than localhost need https.
    const bool loopback = url.host() == QLatin1String("localhost") || QHostAddress(url.host()).isLoopback();
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && loopback)) return std::nullopt;
    // Drops the single slash that was let through, since download appends its own path beginning
    // with one.
    url.setPath(QString());
    return url;
}

CorpusStore::CorpusStore(CorpusStoreOptions options) : options_(std::move(options)) {}

// The index is loaded before the scan so that known files keep their recorded last use, and
// eviction comes last because it needs the sizes of all files. The store must already be held by a
// shared_ptr here, as saveIndex starts a task that calls shared_from_this.
std::shared_ptr<CorpusStore> CorpusStore::open(CorpusStoreOptions options) {
    std::shared_ptr<CorpusStore> store(new CorpusStore(std::move(options)));
    store->loadIndex();
    const bool changed = store->scan();
    const int evicted = store->evict(QString());
    if (changed || evicted > 0) store->saveIndex();
    return store;
}

QString CorpusStore::absolute(const QString& path) const { return options_.folder + u'/' + path; }

// Milliseconds since the epoch, the same unit scan takes from file times, so eviction can compare
// the two.
qint64 CorpusStore::nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now().time_since_epoch()).count();
}

QDateTime CorpusStore::now() const { return QDateTime::fromMSecsSinceEpoch(nowMillis()); }

void CorpusStore::loadIndex() {
    QFile file(absolute(kIndexFile));
    if (!file.exists()) return;
    try {
        if (!file.open(QIODevice::ReadOnly)) throw FileSystemException(file.errorString(), file.fileName(), std::nullopt);
        const QByteArray bytes = file.readAll();
        const ReadJson stored =
            readJson(std::string_view(bytes.constData(), size_t(bytes.size())), dataFileLimits({}));
        if (!stored.is_object()) throw FormatException(QStringLiteral("the cache index is not an object"));
        // Filled aside and moved into index_ only when every entry was readable. One malformed
        // entry discards the whole index, and scan then enters the files anew by their
        // modification times.
        QHash<QString, CorpusIndexEntry> loaded;
        for (const auto& [key, value] : stored.items()) {
            const QString path = fromUtf8(key);
            const auto size = jsonInteger(jsonMember(value, "size"));
            const auto used = jsonInteger(jsonMember(value, "used"));
            if (!size || !used) throw FormatException(QStringLiteral("a cache index entry is not two integers"));
            // A key that leads outside the folder would let eviction delete there.
            if (!isContainedPath(path) || path == kIndexFile || path == kDescriptorFile) continue;
            // An entry whose file has gone is dropped; the size is taken from the index and not
            // measured again.
            if (QFileInfo(absolute(path)).isFile()) loaded.insert(path, {*size, *used});
        }
        index_ = std::move(loaded);
    } catch (const std::exception&) {
        logWarn(QStringLiteral("[corpus] cache index unreadable, starting afresh"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        index_.clear();
    }
}

// Enters files the index does not know and clears away unfinished writes. Returns true only when
// an entry was added, which tells open to save.
bool CorpusStore::scan() {
    const QDir folder(options_.folder);
    if (!folder.exists()) return false;
    // Matches the names writeIntoFolder gives its files before the rename; one found here was left
    // by a write that did not finish.
    static const QRegularExpression temporary(QStringLiteral(R"(\.tmp-\d+$)"));
    bool changed = false;
    QDirIterator it(options_.folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QFileInfo info(file);
        const QString path = folder.relativeFilePath(file);
        // A link is not entered, so it is neither counted against the cap nor evicted.
        if (path == kIndexFile || path == kDescriptorFile || info.isSymLink()) continue;
        if (temporary.match(path).hasMatch()) {
            deleteQuietly(file);
            continue;
        }
        if (index_.contains(path)) continue;
        // A file that vanished since it was listed is no longer there to index.
        std::error_code error;
        const auto size = std::filesystem::file_size(file.toStdString(), error);
        const QDateTime modified = QFileInfo(file).lastModified();
        if (error || !modified.isValid()) continue;
        // The last use of such a file is unknown, so its modification time stands in for it when
        // eviction sorts by age.
        index_.insert(path, {qint64(size), modified.toMSecsSinceEpoch()});
        changed = true;
    }
    return changed;
}

// While at least one batch lives, cache hits only mark the index as due, and the end of the last
// batch saves it: fifty cached reads cost one save instead of fifty. Batches may overlap, as they
// are counted.
CorpusIndexBatch::CorpusIndexBatch(std::shared_ptr<CorpusStore> store) : store_(std::move(store)) {
    ++store_->indexBatches_;
}

CorpusIndexBatch::~CorpusIndexBatch() {
    if (--store_->indexBatches_ == 0 && store_->indexSaveDue_) store_->saveIndex();
}

namespace {

// Safe on any thread: it touches nothing but the file.
bool writeIntoFolder(const QString& folder, const QString& path, const QByteArray& bytes) {
    const QString target = folder + u'/' + path;
    // The bytes go to a neighbour of the target that is then renamed over it, so a reader finds
    // the old file or the whole new one. The random number keeps two writes of one path apart.
    const QString temporary = target + QStringLiteral(".tmp-") + QString::number(QRandomGenerator::global()->generate());
    try {
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            throw FileSystemException(QStringLiteral("could not create the folder"), target, std::nullopt);
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw FileSystemException(file.errorString(), file.fileName(), std::nullopt);
        // A full disk shows here, before the rename, so a short file does not replace a good one.
        if (file.write(bytes) != bytes.size() || !file.flush()) throw FileSystemException(file.errorString(), file.fileName(), std::nullopt);
        // Closed before the rename, since Windows may refuse to rename a file that is open.
        file.close();
        std::error_code error;
        std::filesystem::rename(temporary.toStdString(), target.toStdString(), error);
        if (error) throw FileSystemException(QString::fromStdString(error.message()), target, std::nullopt);
        return true;
    } catch (const FileSystemException&) {
        logWarn(QStringLiteral("[corpus] could not cache a file"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        deleteQuietly(temporary);
        return false;
    }
}

}  // namespace

// Leaves a snapshot for the writer and starts one only when none is running. Three saves during
// one write lead to a single further write, with the third snapshot.
void CorpusStore::saveIndex() {
    indexSaveDue_ = false;
    unsavedIndex_ = index_;
    if (!indexWriter_.valid() || indexWriter_.settled()) indexWriter_ = SharedTask<bool>(writeIndex());
}

// One write after another, each of the newest index then at hand, so the last on disk is the last
// saved; the text is made and written on a worker, since the index holds every cached file.
QCoro::Task<bool> CorpusStore::writeIndex() {
    // Keeps the store alive across the awaits, even if its last outside owner lets go meanwhile.
    auto self = shared_from_this();
    while (unsavedIndex_) {
        QHash<QString, CorpusIndexEntry> index = std::move(*unsavedIndex_);
        // Moving the value out leaves the optional set, so it is emptied by hand before the await.
        // A snapshot found afterwards was therefore saved during the write and needs another
        // round.
        unsavedIndex_.reset();
        auto writing = runOnWorker([folder = options_.folder, index = std::move(index)] {
            ReadJson stored = ReadJson::object();
            for (auto it = index.cbegin(); it != index.cend(); ++it)
                stored[toUtf8(it.key())] = ReadJson{{"size", it.value().size}, {"used", it.value().used}};
            // The result is not looked at: a failed write is logged there, and a later save writes
            // the full index again.
            writeIntoFolder(folder, kIndexFile, QByteArray::fromStdString(compactJson(stored)));
        });
        co_await std::move(writing);
    }
    co_return true;
}

QCoro::Task<> CorpusStore::indexWritten() {
    if (!indexWriter_.valid()) co_return;
    // A copy of the handle, because saveIndex may put a new writer in indexWriter_ while this one
    // is awaited.
    const SharedTask<bool> writer = indexWriter_;
    auto waiting = writer.wait();
    co_await std::move(waiting);
}

bool CorpusStore::writeFile(const QString& path, const QByteArray& bytes) {
    return writeIntoFolder(options_.folder, path, bytes);
}

// Does not save the index; that is left to the caller. If the save is missed, loadIndex drops the
// entry next time because its file is gone.
void CorpusStore::remove(const QString& path) {
    index_.remove(path);
    deleteQuietly(absolute(path));
}

// Deletes files until the total fits the cap, and returns how many. With a cap of 100 and files of
// 40, 50 and 30, oldest first, the 40 goes and 80 remain. The file named by keep counts in the
// total but is no candidate, so one larger than the cap stays.
int CorpusStore::evict(const QString& keep) {
    qint64 total = 0;
    for (const auto& entry : std::as_const(index_)) total += entry.size;
    if (options_.capBytes >= total) return 0;
    struct Candidate {
        QString path;
        bool kept;
        qint64 used;
    };
    // The paths are copied out first because remove changes index_, which must not happen while it
    // is being walked.
    std::vector<Candidate> order;
    for (auto it = index_.cbegin(); it != index_.cend(); ++it)
        if (it.key() != keep) order.push_back({it.key(), keptPaths_.contains(it.key()), it.value().used});
    std::sort(order.begin(), order.end(), [](const Candidate& a, const Candidate& b) {
        // Paths in keptPaths_ sort behind the others, so they are evicted only when removing the
        // rest was not enough.
        if (a.kept != b.kept) return !a.kept;
        if (a.used != b.used) return a.used < b.used;
        // Equal times fall back on the path, which makes the order of eviction repeatable.
        return a.path < b.path;
    });
    int removed = 0;
    for (const Candidate& candidate : order) {
        if (options_.capBytes >= total) break;
        // The size has to be read before remove takes the entry away.
        total -= index_.value(candidate.path).size;
        remove(candidate.path);
        ++removed;
    }
    logDebug(QStringLiteral("[corpus] evicted"),
             {IntLogField(QStringLiteral("files"), removed), IntLogField(QStringLiteral("bytes"), total)});
    return removed;
}

void CorpusStore::setCap(qint64 bytes) {
    options_.capBytes = bytes;
    if (evict(QString()) > 0) saveIndex();
}

// The descriptor is outside the index, so its size is added by hand. Since evict does not count
// it, usage may lie above the cap by that much.
qint64 CorpusStore::usageBytes() const {
    qint64 total = 0;
    const QFileInfo descriptor(absolute(kDescriptorFile));
    if (descriptor.isFile()) total += descriptor.size();
    for (const auto& entry : index_) total += entry.size;
    return total;
}

// Reads the user did not ask for are refused until a first use is on record. Raised directly and
// not through failRead, so a refusal leaves datasetInfo_ as it was.
void CorpusStore::checkGate(bool userInitiated) const {
    if (!options_.enabled()) raiseCorpusFailure(QStringLiteral("gate"), CorpusFailure::disabled);
    if (!userInitiated && !options_.everUsed()) raiseCorpusFailure(QStringLiteral("gate"), CorpusFailure::notUsedYet);
}

QCoro::Task<> CorpusStore::recordUse() {
    if (!options_.markUsed) co_return;
    try {
        auto markingUsed = options_.markUsed();
        co_await std::move(markingUsed);
    } catch (...) {
        // Swallowed on purpose: the data has been read by now, and failing to note its use must
        // not turn that into an error.
        logWarn(QStringLiteral("[corpus] use not recorded"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

// The path is taken by value because the coroutine outlives its call; a reference could dangle
// after the first suspension.
QCoro::Task<JsonValue> CorpusStore::fetch(QString path, bool userInitiated) {
    checkGate(userInitiated);
    if (!isAcceptableDataPath(path)) failRead(QStringLiteral("name"), CorpusFailure::format);
    auto self = shared_from_this();
    auto readingFile = readOrDownload(path, true);
    JsonValue value = co_await std::move(readingFile);
    // Recorded only after the read succeeded, so a failed first attempt does not open the gate for
    // background reads.
    if (userInitiated) {
        auto recordingUse = recordUse();
        co_await std::move(recordingUse);
    }
    co_return value;
}

// Refused, cancelled and tooNew reads return early and leave the last known state. The other kinds
// are noted with the time, keeping the version already known.
void CorpusStore::noteFailedRead(CorpusFailure kind) {
    switch (kind) {
    case CorpusFailure::disabled:
    case CorpusFailure::notUsedYet:
    case CorpusFailure::cancelled:
    case CorpusFailure::tooNew: return;
    case CorpusFailure::offline:
    case CorpusFailure::http:
    case CorpusFailure::format:
    case CorpusFailure::integrity: break;
    }
    datasetInfo_ = ArticleDatasetInfo{now(), datasetInfo_ ? datasetInfo_->version : std::nullopt, kind};
}

void CorpusStore::failRead(const QString& at, CorpusFailure kind) {
    noteFailedRead(kind);
    raiseCorpusFailure(at, kind);
}

// A path that is not indexed is left alone, even if a file of that name lies in the folder.
void CorpusStore::forget(const QString& path) {
    if (!index_.contains(path)) return;
    remove(path);
    saveIndex();
}

void CorpusStore::forgetDescriptor() { deleteQuietly(absolute(kDescriptorFile)); }

// Checks neither the gate nor the name; fetch does both before it calls this. What it adds is the
// note in datasetInfo_ for each failure that passes through.
QCoro::Task<JsonValue> CorpusStore::readOrDownload(QString path, bool verify) {
    auto self = shared_from_this();
    try {
        auto reading = readCachedOrDownload(path, verify);
        co_return co_await std::move(reading);
    } catch (const CorpusException& error) {
        noteFailedRead(error.kind());
        throw;
    }
}

QCoro::Task<JsonValue> CorpusStore::readCachedOrDownload(QString path, bool verify) {
    auto self = shared_from_this();
    const QString file = absolute(path);
    // Both are needed: a file that is not indexed is downloaded over, and an entry without its
    // file counts as missing.
    if (index_.contains(path) && QFileInfo(file).isFile()) {
        // A copy above the limit is not read at all, and the download below replaces it.
        if (QFileInfo(file).size() <= options_.fileLimit) {
            try {
                auto decodingFile = decodeStored(path, verify);
                JsonValue value = co_await std::move(decodingFile);
                // Raised inside the try, so a stored value that is no object is handled like a
                // damaged copy and fetched again.
                if (!value->is_object()) raiseCorpusFailure(QStringLiteral("read"), CorpusFailure::format);
                // Looked up afresh, because the entry may have been evicted or cleared during the
                // await.
                if (auto entry = index_.find(path); entry != index_.end()) entry->used = nowMillis();
                if (indexBatches_ > 0)
                    indexSaveDue_ = true;
                else
                    saveIndex();
                logDebug(QStringLiteral("[corpus] cache hit"), {IdLogField(QStringLiteral("file"), path)});
                co_return value;
            } catch (const CorpusException& error) {
                // A read stopped part way says nothing of the copy.
                if (error.kind() == CorpusFailure::cancelled) throw;
                logWarn(QStringLiteral("[corpus] cached file damaged, fetching again"));
                remove(path);
            }
        }
    }
    const auto start = options_.clock->now();
    auto downloading = download(path);
    const QByteArray bytes = co_await std::move(downloading);
    auto decodingDownload = decode(path, bytes, verify);
    JsonValue value = co_await std::move(decodingDownload);
    // Every file of the set is an object; any other value is refused before it is kept.
    if (!value->is_object()) raiseCorpusFailure(QStringLiteral("read"), CorpusFailure::format);
    // The bytes are stored as they arrived, still compressed for a .gz, and only after they
    // decoded. If the write fails, the caller still gets the value and the index stays unchanged.
    if (writeFile(path, bytes)) {
        index_.insert(path, {bytes.size(), nowMillis()});
        // The entry goes in first so that its size counts, and the path is passed as the one to
        // keep, so the new file is not evicted at once.
        evict(path);
        saveIndex();
    }
    logDebug(QStringLiteral("[corpus] fetched"),
             {IdLogField(QStringLiteral("part"), path.section(u'/', -1)), IntLogField(QStringLiteral("bytes"), bytes.size()),
              DurationLogField(QStringLiteral("ms"), options_.clock->now() - start)});
    logDebug(QStringLiteral("[corpus] file"), {IdLogField(QStringLiteral("file"), path)});
    co_return value;
}

QCoro::Task<QByteArray> CorpusStore::download(QString path) {
    auto self = shared_from_this();
    if (!options_.downloadBase || !options_.http) raiseCorpusFailure(QStringLiteral("fetch"), CorpusFailure::offline);
    const QString url = options_.downloadBase->toString(QUrl::StripTrailingSlash) + QStringLiteral("/topic-map/") + path;
    // A token replaced by turnOff meanwhile still cancels this download.
    const CancelToken cancel = cancel_;
    const auto started = options_.clock->now();
    // Gathered here and raised once after the try, when the stream has already been destroyed.
    std::optional<CorpusFailure> failure;
    std::optional<int> status;
    std::optional<DownloadTrouble> trouble;
    bool answered = false;
    QByteArray body;
    try {
        auto openingStream = options_.http->openStream("GET", url, std::nullopt, HttpRequestOptions{.cancel = &cancel, .receiveTimeout = std::nullopt});
        std::unique_ptr<HttpBodyStream> stream = co_await std::move(openingStream);
        // From here on a time-out or lost connection means a host that stopped part way, not one
        // that was never reached.
        answered = true;
        const int code = stream->response().statusCode;
        if (code < 200 || code > 299) {
            failure = CorpusFailure::http;
            status = code;
            // The client follows redirects within the origin itself; one it hands back leads elsewhere.
            if (code >= 300 && code <= 399) trouble = DownloadTrouble::redirected;
        } else {
            for (;;) {
                // Each byte restarts the gap, so the whole download has its own limit, one that
                // grows with what has arrived: a trickling host is given up on, a large file is not.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    started + kDownloadTimeBase + std::chrono::milliseconds(body.size() / kSlowestDownloadBytesPerMs) -
                    options_.clock->now());
                // After 13,100,000 bytes the limit has grown by 100 s to 130 s. Reaching zero ends
                // the download even if chunks still arrive.
                if (left <= std::chrono::milliseconds(0)) {
                    failure = CorpusFailure::offline;
                    trouble = DownloadTrouble::tooSlow;
                    break;
                }
                // The shorter of the two waits: with nothing received after 25 s only 5 s are
                // left, so the wait is 5 s and not 20.
                auto nextChunk = stream->next(std::min<std::chrono::milliseconds>(kReceiveGap, left));
                const HttpBodyStream::Chunk chunk = co_await std::move(nextChunk);
                if (chunk.status == HttpBodyStream::Status::end) break;
                if (chunk.status == HttpBodyStream::Status::timedOut) {
                    failure = CorpusFailure::offline;
                    trouble = DownloadTrouble::tooSlow;
                    break;
                }
                // Compared before appending, so the body does not grow past the limit; a file of
                // exactly that size is accepted.
                if (chunk.bytes.size() > options_.fileLimit - body.size()) {
                    failure = CorpusFailure::integrity;
                    break;
                }
                body.append(chunk.bytes);
            }
            if (failure) stream->abort();
        }
    } catch (const HttpFailure& error) {
        if (error.kind() == HttpFailureKind::cancel) {
            failure = CorpusFailure::cancelled;
        } else if (error.kind() == HttpFailureKind::badResponse && error.response()) {
            failure = CorpusFailure::http;
            status = error.response()->statusCode;
            if (*status >= 300 && *status <= 399) trouble = DownloadTrouble::redirected;
        } else if (error.kind() == HttpFailureKind::unknown) {
            // Not a failure to reach the host (connection, time-out, certificate): the host
            // answered with what could not be taken, such as a body whose Content-Encoding does not
            // unpack or unpacks past what the client allows, whether found before the body or in it.
            failure = CorpusFailure::integrity;
        } else {
            failure = CorpusFailure::offline;
            trouble = troubleOf(error.kind(), answered);
        }
    }
    // A cancel may come after the last chunk without any error from the client, and the finished
    // body is then dropped.
    if (!failure && cancel.isCanceled()) failure = CorpusFailure::cancelled;
    if (failure) raiseCorpusFailure(QStringLiteral("fetch"), *failure, status, trouble);
    co_return body;
}

QCoro::Task<JsonValue> CorpusStore::decodeOnWorker(DataFileDecoder decoder) {
    // Always on a worker: a file of a few kilobytes may still inflate to a long read. The read stops
    // when article data is turned off or the program ends, so a closed window never waits for it.
    auto stop = [cancel = cancel_] { return cancel.isCanceled() || QCoreApplication::closingDown(); };
    // The decoder and stop hold copies of what they need, so the worker touches none of the
    // store's members.
    auto decoding = runOnWorker([decoder = std::move(decoder), stop = std::move(stop)] { return decoder(stop); });
    const std::variant<JsonValue, CorpusFailure> outcome = co_await std::move(decoding);
    if (const auto* kind = std::get_if<CorpusFailure>(&outcome))
        raiseCorpusFailure(*kind == CorpusFailure::integrity ? QStringLiteral("verify") : QStringLiteral("decode"), *kind);
    co_return std::get<JsonValue>(std::move(outcome));
}

// The path, the bytes and the limit are copied into the decoder, so it does not depend on this
// call's arguments once the worker runs.
QCoro::Task<JsonValue> CorpusStore::decode(QString path, QByteArray bytes, bool verify) {
    return decodeOnWorker([path, bytes, verify, limit = options_.fileLimit](std::function<bool()> stop) {
        return decodeDataFile(path, bytes, verify, limit, std::move(stop));
    });
}

QCoro::Task<JsonValue> CorpusStore::decodeStored(QString path, bool verify) {
    // The absolute path and the limit are worked out here; opening and reading the file is left to
    // the worker.
    return decodeOnWorker([path, file = absolute(path), verify, limit = options_.fileLimit](std::function<bool()> stop) {
        return decodeStoredDataFile(path, file, verify, limit, std::move(stop));
    });
}

QCoro::Task<JsonValue> CorpusStore::readDescriptor() {
    auto self = shared_from_this();
    // Treated as asked for by the user, so it can be refused as disabled but not as notUsedYet.
    checkGate(true);
    // Carries the reason out of the handler, since co_await is not allowed inside a catch block
    // and the stored copy has to be awaited.
    std::optional<CorpusFailure> failure;
    try {
        auto downloadingDescriptor = download(kDescriptorFile);
        const QByteArray bytes = co_await std::move(downloadingDescriptor);
        // Not verified, because this name holds no hash digits to compare with.
        auto decodingDescriptor = decode(kDescriptorFile, bytes, false);
        JsonValue value = co_await std::move(decodingDescriptor);
        if (!value->is_object()) throw CorpusException(CorpusFailure::format);
        // A failed write is only logged: the fresh value is returned anyway, and an earlier stored
        // copy remains for later.
        writeFile(kDescriptorFile, bytes);
        datasetInfo_ = ArticleDatasetInfo{now(), jsonText(jsonMember(*value, "version")), std::nullopt};
        auto recordingUse = recordUse();
        co_await std::move(recordingUse);
        co_return value;
    } catch (const CorpusException& error) {
        if (error.kind() == CorpusFailure::disabled || error.kind() == CorpusFailure::notUsedYet) throw;
        datasetInfo_ = ArticleDatasetInfo{now(), std::nullopt, error.kind()};
        // A cancelled read does not fall back on the copy, and without a copy the download's own
        // failure goes to the caller.
        if (error.kind() == CorpusFailure::cancelled || !QFileInfo(absolute(kDescriptorFile)).isFile()) throw;
        failure = error.kind();
    }
    logWarn(QStringLiteral("[corpus] dataset.json unavailable, using the last copy"),
            {EnumLogField(QStringLiteral("reason"), *failure)});
    const QString stored = absolute(kDescriptorFile);
    std::optional<JsonValue> copy;
    if (QFileInfo(stored).size() <= options_.fileLimit) {
        try {
            auto reading = decodeStored(kDescriptorFile, false);
            copy = co_await std::move(reading);
        } catch (const CorpusException& error) {
            if (error.kind() == CorpusFailure::cancelled) throw;
        }
    }
    // A copy that is too large, unreadable or no object is deleted, so later calls do not try it
    // again.
    if (!copy || !(*copy)->is_object()) {
        deleteQuietly(stored);
        raiseCorpusFailure(QStringLiteral("descriptor"), CorpusFailure::format);
    }
    // Pairs the copy's version with the reason the download failed, so a reader of datasetInfo_
    // can tell old data from fresh. Unlike the fresh path, this one records no use.
    datasetInfo_ = ArticleDatasetInfo{now(), jsonText(jsonMember(**copy, "version")), *failure};
    co_return *copy;
}

void CorpusStore::turnOff() {
    // Reaches the downloads and decodes under way, which hold copies of this token. The new token
    // lets reads begun after article data is turned on again start uncancelled.
    cancel_.cancel(QStringLiteral("article data turned off"));
    cancel_ = CancelToken();
}

QCoro::Task<> CorpusStore::deleteAll() {
    auto self = shared_from_this();
    // All three are cleared before the wait: with no snapshot left, the running writer ends after
    // its present file instead of writing another.
    index_.clear();
    indexSaveDue_ = false;
    unsavedIndex_.reset();
    // A write under way would put the old index back after the folder is emptied.
    auto writing = indexWritten();
    co_await std::move(writing);
    const QDir folder(options_.folder);
    if (folder.exists()) {
        // Lists only the top level, hidden files included, so the index and the descriptor go too;
        // the folder itself stays.
        const auto entries = folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            // A link is removed itself; what it points to is never touched.
            if (entry.isSymLink() || !entry.isDir()) deleteQuietly(entry.absoluteFilePath());
            else QDir(entry.absoluteFilePath()).removeRecursively();
        }
    }
    logDebug(QStringLiteral("[corpus] cache deleted"));
    co_return;
}

}  // namespace tarnwell
