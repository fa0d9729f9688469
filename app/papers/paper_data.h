#pragma once
// One opened version of the paper data set: its two indexes, the readers of its data and core files
// behind a small in-memory cache, and the rules that turn a paper id into the files that hold it.

#include "app/core/shared_task.h"
#include "app/papers/corpus_store.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <list>
#include <memory>
#include <optional>

namespace tarnwell {

struct NewClaim {
    QString claim;
    QString sentence;

    bool operator==(const NewClaim&) const = default;
};

struct ClaimsRecord {
    QList<NewClaim> newClaims;
    qint64 claims = 0;
    qint64 priorPapers = 0;
    std::optional<double> novelty;

    bool operator==(const ClaimsRecord&) const = default;
};

struct PaperRecord {
    QString id;
    QString title;
    QStringList categories;
    std::optional<QString> created;
    std::optional<QString> authors;
    std::optional<QString> abstract;
    std::optional<ClaimsRecord> claims;

    bool operator==(const PaperRecord&) const = default;
};

struct PaperExcerpt {
    QString text;
    QStringList categories;
    QString id;
    QString title;
    std::optional<QString> topic;
    std::optional<QString> year;

    bool operator==(const PaperExcerpt&) const = default;
};

// A paper found by a search, with the label of its topic.
struct PaperHit {
    PaperRecord paper;
    std::optional<QString> topic;

    bool operator==(const PaperHit&) const = default;
};

inline constexpr int kPaperDataCacheEntries = 512;

class PaperData : public std::enable_shared_from_this<PaperData> {
public:
    PaperData(std::shared_ptr<CorpusStore> store, QString version, JsonValue papersIndex, JsonValue searchIndex);
    // The decoded files go on a worker thread: freeing them would stall the event loop.
    ~PaperData();

    const std::shared_ptr<CorpusStore>& store() const { return store_; }
    const QString& version() const { return version_; }
    const ReadJson& papersIndex() const { return *papersIndex_; }
    const ReadJson& searchIndex() const { return *searchIndex_; }

    // area is "papers" or "search"; the value is always a JSON object.
    QCoro::Task<JsonValue> readDataFile(QString area, QString file);
    // Every distinct file started before any is awaited.
    QCoro::Task<QHash<QString, JsonValue>> readSearchFiles(QStringList files);
    QCoro::Task<QHash<qint64, QString>> topicLabels();
    QCoro::Task<std::optional<PaperRecord>> getPaper(QString id);
    QCoro::Task<std::optional<QString>> topicOf(QString id);
    // The core file categories.json, read at most once; a failed read keeps its CorpusException and a
    // value that is not an object raises format, so callers tell "unreadable" from "not listed".
    QCoro::Task<JsonValue> categoryGraph();

    // The cached paths, least recently used first.
    QStringList cachedPaths() const;

private:
    std::shared_ptr<CorpusStore> store_;
    QString version_;
    JsonValue papersIndex_;
    JsonValue searchIndex_;
    SharedTask<QHash<qint64, QString>> topicLabels_;
    SharedTask<JsonValue> categoryGraph_;
    std::list<std::pair<QString, JsonValue>> cache_;
    QHash<QString, std::list<std::pair<QString, JsonValue>>::iterator> cacheIndex_;
};

// A data error in what a read found marks the last check of the data set as failed, as a failed
// download or decode does, so the settings stop saying the data was checked.
template <class T>
QCoro::Task<T> notingDataErrors(std::shared_ptr<CorpusStore> store, QCoro::Task<T> reading) {
    try {
        co_return co_await std::move(reading);
    } catch (const FormatException&) {
        if (store) store->noteFailedRead(CorpusFailure::format);
        throw;
    }
}

// Opens the version the descriptor names; raises CorpusException (format or tooNew at "pin").
QCoro::Task<std::shared_ptr<PaperData>> openPaperData(std::shared_ptr<CorpusStore> store);
// The format gate for one format_version.
void checkArticleDataPin(CorpusStore& store, const ReadJson* value, qint64 supported);

QCoro::Task<JsonValue> readCoreFile(std::shared_ptr<CorpusStore> store, QString version, QString name);

std::optional<qint64> paperKey(const QString& id);
QString paperShard(const QString& id);
QString shardGroup(const QString& shard);
const ReadJson* findPaperEntry(const ReadJson& file, const QString& id);
std::optional<ClaimsRecord> parseClaims(const ReadJson* value);
QSet<QString> primaryCategories(const QList<PaperRecord>& records);
// The papers of the ids with their topics, in id order, leaving out ids without a record; every
// read starts before any is awaited.
QCoro::Task<QList<PaperHit>> readPaperHits(std::shared_ptr<PaperData> data, QStringList ids);
PaperExcerpt excerptOf(const PaperRecord& record, std::optional<QString> topic);

}  // namespace tarnwell
