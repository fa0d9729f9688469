#pragma once
// The local cache of the paper data set's files: downloads over the one HTTP client, checks each
// file against the content hash in its name, keeps it under the size cap (least recently used
// first, pinned topics last) and falls back to the last descriptor when the host cannot be reached.

#include "app/core/cancel_token.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/http/http_client.h"
#include "app/core/shared_task.h"
#include "app/papers/paper_json.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

enum class CorpusFailure { disabled, offline, http, tooNew, format, integrity, notUsedYet, cancelled };
QString name(CorpusFailure kind);

// What a failed download met once the host was reached, so the texts say what happened rather than
// that the host could not be reached: no answer before the time-out, bytes too slow for the
// download's time limit, a body broken off (short of its stated length), a redirect elsewhere.
enum class DownloadTrouble { noAnswer, tooSlow, cutShort, redirected };
QString name(DownloadTrouble trouble);

class CorpusException : public Error {
public:
    explicit CorpusException(CorpusFailure kind, std::optional<int> status = std::nullopt,
                             std::optional<DownloadTrouble> trouble = std::nullopt);
    CorpusFailure kind() const { return kind_; }
    std::optional<int> status() const { return status_; }
    std::optional<DownloadTrouble> trouble() const { return trouble_; }

private:
    CorpusFailure kind_;
    std::optional<int> status_;
    std::optional<DownloadTrouble> trouble_;
};

// Logs "[corpus] failed" with the step, the kind, the status and the trouble, then throws.
[[noreturn]] void raiseCorpusFailure(const QString& at, CorpusFailure kind, std::optional<int> status = std::nullopt,
                                     std::optional<DownloadTrouble> trouble = std::nullopt);

struct CorpusIndexEntry {
    qint64 size = 0;
    qint64 used = 0;  // milliseconds since the epoch

    bool operator==(const CorpusIndexEntry&) const = default;
};

struct ArticleDatasetInfo {
    QDateTime checkedAt;
    std::optional<QString> version;
    std::optional<CorpusFailure> failure;
};

// Neither a download nor an inflated file may grow past this.
inline constexpr qint64 kCorpusFileLimit = 256LL * 1024 * 1024;
// What a data file may decode to, in values and keys: several times the largest file of a data set
// (a posting file of a few hundred thousand postings, a term file of 10^5 terms), and few enough
// that the decoded form stays within a few hundred MB.
inline constexpr qint64 kCorpusValueLimit = 2'000'000;
// What a data file may decode to in memory, as its text foretells it: each string's characters and
// its own allocation, each list element and object member its slot. The largest files of a data
// set decode to some 15 MB; a few long strings or many short ones reach this long before the value
// count does.
inline constexpr qint64 kCorpusDecodedLimit = 128LL * 1024 * 1024;
// No text of a data set (an abstract, a title, a term) comes near this.
inline constexpr qint64 kCorpusStringLimit = 8LL * 1024 * 1024;

// The name rule of hash-named data files.
bool isAcceptableDataPath(const QString& path);
bool contentHashMatches(const QString& path, QByteArrayView bytes);
// The decoded value or the failure kind (format, also past the decoded limits; integrity; or
// cancelled when stop, asked at each 64 KiB of text, says so); runs on any thread.
std::variant<JsonValue, CorpusFailure> decodeDataFile(const QString& path, const QByteArray& bytes, bool verify,
                                                      qint64 limit = kCorpusFileLimit, std::function<bool()> stop = {});
// The same from the stored copy at file, plain text read as a stream so it is never held whole.
std::variant<JsonValue, CorpusFailure> decodeStoredDataFile(const QString& path, const QString& file, bool verify,
                                                            qint64 limit = kCorpusFileLimit,
                                                            std::function<bool()> stop = {});

// The preference naming the download base (the host is a deployment choice, kept beside the other
// preferences rather than in the encrypted settings), and its check: https, or plain http to a
// loopback host, with no path, query or user. None when the text is empty or fails the check.
inline constexpr char kArticleDataBasePreferenceKey[] = "grove_download_base";
std::optional<QUrl> articleDataDownloadBase(const QString& text);

struct CorpusStoreOptions {
    QString folder;
    std::shared_ptr<HttpClient> http;
    std::optional<QUrl> downloadBase;  // none: no data set configured, every download is offline
    std::function<bool()> enabled = [] { return true; };
    std::function<bool()> everUsed = [] { return true; };
    std::function<QCoro::Task<>()> markUsed;
    qint64 capBytes = 524'288'000;
    qint64 fileLimit = kCorpusFileLimit;  // of a body and of what it inflates to
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

class CorpusStore : public std::enable_shared_from_this<CorpusStore> {
public:
    // Loads the index, sweeps unfinished writes, adds files it did not know and evicts over the cap.
    static std::shared_ptr<CorpusStore> open(CorpusStoreOptions options);

    void checkGate(bool userInitiated) const;
    QCoro::Task<JsonValue> fetch(QString path, bool userInitiated = false);
    QCoro::Task<JsonValue> readOrDownload(QString path, bool verify);
    QCoro::Task<JsonValue> readDescriptor();
    QCoro::Task<> recordUse();
    // A data file or an index of the set that could not be read: the last check then shows that
    // failure with the version it had, so the settings stop saying the data was checked. Switched
    // off, not used yet, cancelled and too new are no failures of a read.
    void noteFailedRead(CorpusFailure kind);
    // Notes the failure, then raises it (logged) at the step.
    [[noreturn]] void failRead(const QString& at, CorpusFailure kind);
    // A file that decoded but was refused leaves the cache, so no later read decodes it again; the
    // descriptor's stored copy is then no last copy, and the read fails as format.
    void forget(const QString& path);
    void forgetDescriptor();

    void setCap(qint64 bytes);
    qint64 capBytes() const { return options_.capBytes; }
    qint64 usageBytes() const;
    void setKeptPaths(QSet<QString> paths) { keptPaths_ = std::move(paths); }
    const QSet<QString>& keptPaths() const { return keptPaths_; }

    void turnOff();
    QCoro::Task<> deleteAll();
    // Resumes once the index saves begun so far are on disk.
    QCoro::Task<> indexWritten();
    int evict(const QString& keep);

    const QString& folder() const { return options_.folder; }
    const std::optional<QUrl>& downloadBase() const { return options_.downloadBase; }
    const QHash<QString, CorpusIndexEntry>& index() const { return index_; }
    const std::optional<ArticleDatasetInfo>& datasetInfo() const { return datasetInfo_; }
    void setDatasetInfo(ArticleDatasetInfo info) { datasetInfo_ = std::move(info); }
    QDateTime now() const;

private:
    explicit CorpusStore(CorpusStoreOptions options);

    void loadIndex();
    bool scan();
    void saveIndex();
    QCoro::Task<bool> writeIndex();
    bool writeFile(const QString& path, const QByteArray& bytes);
    void remove(const QString& path);
    QCoro::Task<JsonValue> readCachedOrDownload(QString path, bool verify);
    QCoro::Task<QByteArray> download(QString path);
    using DataFileDecoder = std::function<std::variant<JsonValue, CorpusFailure>(std::function<bool()> stop)>;
    QCoro::Task<JsonValue> decodeOnWorker(DataFileDecoder decoder);
    QCoro::Task<JsonValue> decode(QString path, QByteArray bytes, bool verify);
    QCoro::Task<JsonValue> decodeStored(QString path, bool verify);
    qint64 nowMillis() const;
    QString absolute(const QString& path) const;

    CorpusStoreOptions options_;
    QSet<QString> keptPaths_;
    QHash<QString, CorpusIndexEntry> index_;
    friend class CorpusIndexBatch;
    int indexBatches_ = 0;
    bool indexSaveDue_ = false;
    std::optional<QHash<QString, CorpusIndexEntry>> unsavedIndex_;
    SharedTask<bool> indexWriter_;
    CancelToken cancel_;
    std::optional<ArticleDatasetInfo> datasetInfo_;
};

// While one is alive, the use times that cache hits give are saved with the store's index once,
// when the last one goes: a search reads a hundred files or more, and the index is written whole.
class CorpusIndexBatch {
public:
    explicit CorpusIndexBatch(std::shared_ptr<CorpusStore> store);
    ~CorpusIndexBatch();
    CorpusIndexBatch(const CorpusIndexBatch&) = delete;
    CorpusIndexBatch& operator=(const CorpusIndexBatch&) = delete;

private:
    std::shared_ptr<CorpusStore> store_;
};

}  // namespace tarnwell
