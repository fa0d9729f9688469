/*
 * Opens one version of the paper data set and looks papers up in it. openPaperData checks the
 * descriptor's pins and both indexes before it builds a PaperData; a lookup then goes from the id
 * to its shard, from the shard's group to a group file, and from there to the files holding the
 * entry. Data files pass through a least recently used cache in the object, while topic labels and
 * the category graph are shared tasks started on first need. The member coroutines keep the object
 * alive through shared_from_this, so it must be owned by a shared pointer.
 */
#include "app/papers/paper_data.h"

#include "app/core/crypto.h"
#include "app/core/worker.h"

#include <QRegularExpression>

#include <cmath>
#include <tuple>
#include <vector>

namespace tarnwell {


PaperData::PaperData(std::shared_ptr<CorpusStore> store, QString version, JsonValue papersIndex, JsonValue searchIndex)
    : store_(std::move(store)), version_(std::move(version)), papersIndex_(std::move(papersIndex)),
      searchIndex_(std::move(searchIndex)) {}

PaperData::~PaperData() {
    // The index holds iterators into cache_, so it is emptied before the list is moved away. The
    // decoded trees then leave as one tuple instead of being destroyed here with the members.
    cacheIndex_.clear();
    releaseOnWorker(std::tuple(std::move(cache_), std::move(papersIndex_), std::move(searchIndex_)));
}

// cache_ runs from least to most recently used and cacheIndex_ maps a path to its list node, so a
// hit needs no walk through the list. Both must change together.
QCoro::Task<JsonValue> PaperData::readDataFile(QString area, QString file) {
    auto self = shared_from_this();
    const QString path = area + u'/' + file;
    if (const auto found = cacheIndex_.find(path); found != cacheIndex_.end()) {
        // Splicing relinks the node at the end without invalidating the iterator kept in the
        // index.
        cache_.splice(cache_.end(), cache_, found.value());
        // A copy: the task's result would otherwise be moved out of a non-const lvalue, emptying the cache entry.
        JsonValue cached = cache_.back().second;
        co_return cached;
    }
    auto fetching = store_->fetch(path, true);
    JsonValue value = co_await std::move(fetching);
    // A concurrent read of the same path may have stored it meanwhile; the later one wins.
    if (const auto found = cacheIndex_.find(path); found != cacheIndex_.end()) {
        cache_.erase(found.value());
        cacheIndex_.erase(found);
    }
    // Room is made before the insert, so the list does not pass its limit even for a moment. The
    // index entry goes first because its key is read from the node about to be dropped.
    while (cache_.size() >= size_t(kPaperDataCacheEntries)) {
        cacheIndex_.remove(cache_.front().first);
        cache_.pop_front();
    }
    cache_.emplace_back(path, value);
    cacheIndex_.insert(path, std::prev(cache_.end()));
    co_return value;
}

QStringList PaperData::cachedPaths() const {
    QStringList paths;
    for (const auto& entry : cache_) paths << entry.first;
    return paths;
}

QCoro::Task<QHash<QString, JsonValue>> PaperData::readSearchFiles(QStringList files) {
    auto self = shared_from_this();
    const CorpusIndexBatch batch(store_);
    // A name listed twice could start two fetches of one file, as the second read may begin before
    // the first has filled the cache.
    files.removeDuplicates();
    std::vector<QCoro::Task<JsonValue>> reads;
    reads.reserve(files.size());
    // QCoro tasks start running when they are created, so the reads are all under way before the
    // first is awaited and can overlap. The result is keyed by the bare file name, without the
    // area.
    for (const QString& file : files) reads.push_back(readDataFile(QStringLiteral("search"), file));
    QHash<QString, JsonValue> values;
    for (qsizetype i = 0; i < files.size(); ++i) {
        JsonValue value = co_await std::move(reads[size_t(i)]);
        values.insert(files[i], std::move(value));
    }
    co_return values;
}

// Reads a file of the version's core folder. It calls readOrDownload directly, so the gate check
// before and the use record after are made here; a failed read records no use.
QCoro::Task<JsonValue> readCoreFile(std::shared_ptr<CorpusStore> store, QString version, QString name) {
    store->checkGate(true);
    static const QRegularExpression versionForm(QStringLiteral(R"(^\d{4}\.\d{2}\.\d{2}$)"));
    static const QRegularExpression nameForm(QStringLiteral(R"(^[A-Za-z0-9_-]+(/[A-Za-z0-9_.-]+)*\.json$)"));
    // Both texts become part of a path. The name pattern allows dots after the first slash, so
    // a/../b.json would match it, and the split test is what turns that name away.
    if (!versionForm.match(version).hasMatch() || !nameForm.match(name).hasMatch() ||
        name.split(u'/').contains(QStringLiteral("..")))
        store->failRead(QStringLiteral("name"), CorpusFailure::format);
    // A name such as map.json carries no content hash to compare with, hence verify is false.
    auto readingCoreFile = store->readOrDownload(QStringLiteral("core/") + version + u'/' + name, false);
    JsonValue value = co_await std::move(readingCoreFile);
    auto recordingUse = store->recordUse();
    co_await std::move(recordingUse);
    co_return value;
}

// Labels only decorate a hit, so a store failure while reading the map gives an empty table and
// the papers still show. Switched off and cancelled are passed on, since those must stop the
// caller.
QCoro::Task<QHash<qint64, QString>> PaperData::topicLabels() {
    auto self = shared_from_this();
    JsonValue value;
    try {
        auto readingMap = readCoreFile(store_, version_, QStringLiteral("map.json"));
        value = co_await std::move(readingMap);
    } catch (const CorpusException& error) {
        if (error.kind() == CorpusFailure::disabled || error.kind() == CorpusFailure::cancelled) throw;
    }
    QHash<qint64, QString> labels;
    // The value is still null when the read failed and the handler above let it pass.
    if (!value) co_return labels;
    if (const ReadJson* nodes = jsonList(jsonMember(*value, "nodes"))) {
        for (const ReadJson& node : *nodes) {
            const auto id = jsonInteger(jsonMember(node, "id"));
            const auto label = jsonText(jsonMember(node, "label"));
            // A node without an integer id or a text label is skipped; if an id repeats, the later
            // label replaces the earlier one.
            if (id && label) labels.insert(*id, *label);
        }
    }
    releaseOnWorker(std::move(value));
    co_return labels;
}

namespace {

// The meta entry decides whether the paper exists. A missing text entry still gives a record, only
// without authors, abstract and claims.
std::optional<PaperRecord> recordIn(const ReadJson& meta, const ReadJson& text, const QString& id) {
    const ReadJson* metaEntry = findPaperEntry(meta, id);
    if (!metaEntry) return std::nullopt;
    // Static, because textEntry may point at it until the end of the function.
    static const ReadJson empty = ReadJson::object();
    const ReadJson* textEntry = findPaperEntry(text, id);
    if (!textEntry) textEntry = &empty;
    PaperRecord record;
    record.id = id;
    record.title = optionalText(jsonMember(metaEntry, "title"), "title").value_or(QString());
    if (const ReadJson* categories = optionalList(jsonMember(metaEntry, "categories"), "categories"))
        for (const ReadJson& category : *categories) {
            // One category that is not a text fails the whole record; the dereference after this
            // line relies on paperDataError not returning.
            if (!category.is_string()) paperDataError(QStringLiteral("a category is not a text"));
            record.categories << *jsonText(&category);
        }
    record.created = optionalText(jsonMember(metaEntry, "created"), "created");
    record.authors = optionalText(jsonMember(textEntry, "authors"), "authors");
    record.abstract = optionalText(jsonMember(textEntry, "abstract"), "abstract");
    record.claims = parseClaims(jsonMember(textEntry, "novelty"));
    return record;
}

}  // namespace

// Follows the papers index to a group file, then to the shard's meta and text files. A missing
// link on the way means the paper is not in the data set and gives no value, while a failed read
// throws.
QCoro::Task<std::optional<PaperRecord>> PaperData::getPaper(QString id) {
    auto self = shared_from_this();
    const QString shard = paperShard(id);
    const auto groupFile = jsonText(jsonMember(jsonMember(*papersIndex_, "groups"), toUtf8(shardGroup(shard))));
    if (!groupFile) co_return std::nullopt;
    auto readingGroup = readDataFile(QStringLiteral("papers"), *groupFile);
    const JsonValue group = co_await std::move(readingGroup);
    // The entry points into the tree that group holds, so group has to stay in scope while it is
    // used.
    const ReadJson* entry = jsonMember(jsonMember(*group, "chunks"), toUtf8(shard));
    const auto metaFile = jsonText(jsonMember(entry, "meta"));
    const auto textFile = jsonText(jsonMember(entry, "text"));
    if (!metaFile || !textFile) co_return std::nullopt;
    auto readingMeta = readDataFile(QStringLiteral("papers"), *metaFile);
    auto readingText = readDataFile(QStringLiteral("papers"), *textFile);
    const JsonValue meta = co_await std::move(readingMeta);
    const JsonValue text = co_await std::move(readingText);
    // Found in files of some hundred papers each, on a worker like the reading of the files.
    auto building = runOnWorker([meta, text, id] { return recordIn(*meta, *text, id); });
    co_return co_await std::move(building);
}

// Takes the same route as getPaper but through topic_groups, ending at a file that maps ids to
// topic numbers. The label for the number comes from the core map, and a number without a label
// gives no topic.
QCoro::Task<std::optional<QString>> PaperData::topicOf(QString id) {
    auto self = shared_from_this();
    const QString shard = paperShard(id);
    const auto groupFile = jsonText(jsonMember(jsonMember(*papersIndex_, "topic_groups"), toUtf8(shardGroup(shard))));
    if (!groupFile) co_return std::nullopt;
    auto readingGroupFile = readDataFile(QStringLiteral("papers"), *groupFile);
    const JsonValue group = co_await std::move(readingGroupFile);
    const auto topicFile = jsonText(jsonMember(jsonMember(*group, "chunks"), toUtf8(shard)));
    if (!topicFile) co_return std::nullopt;
    auto readingTopicFile = readDataFile(QStringLiteral("papers"), *topicFile);
    const JsonValue topics = co_await std::move(readingTopicFile);
    const auto number = jsonInteger(jsonMember(jsonMember(*topics, "topics"), toUtf8(id)));
    if (!number) co_return std::nullopt;
    // No await stands between the test and the assignment, so lookups running side by side on one
    // thread share a single read of the map.
    if (!topicLabels_.valid()) topicLabels_ = SharedTask<QHash<qint64, QString>>(topicLabels());
    auto labelsRead = topicLabels_.wait();
    const QHash<qint64, QString> labels = co_await std::move(labelsRead);
    if (const auto found = labels.find(*number); found != labels.end()) co_return found.value();
    co_return std::nullopt;
}

QCoro::Task<JsonValue> PaperData::categoryGraph() {
    auto self = shared_from_this();
    if (!categoryGraph_.valid()) {
        // The store and version are parameters, not captures: parameters are copied into the
        // coroutine's frame, whereas captures would die with the temporary lambda at the first
        // suspension. Passing the store instead of this object also keeps the member task from
        // holding its own owner.
        categoryGraph_ = SharedTask<JsonValue>([](std::shared_ptr<CorpusStore> store, QString version) -> QCoro::Task<JsonValue> {
            auto readCoreFileTask = readCoreFile(store, std::move(version), QStringLiteral("categories.json"));
            JsonValue value = co_await std::move(readCoreFileTask);
            co_return value;
        }(store_, version_));
    }
    auto waitTask = categoryGraph_.wait();
    JsonValue graph = co_await std::move(waitTask);
    co_return graph;
}

// Accepts a pin up to the supported number: with 5 supported, 4 and 5 pass and 6 is too new. A
// missing or non-integer pin fails as format.
void checkArticleDataPin(CorpusStore& store, const ReadJson* value, qint64 supported) {
    const auto number = jsonInteger(value);
    if (!number) store.failRead(QStringLiteral("pin"), CorpusFailure::format);
    if (*number <= supported) return;
    const auto& previous = store.datasetInfo();
    // Recorded by hand because noteFailedRead does not count too new as a failed read. The version
    // known before is kept.
    store.setDatasetInfo({store.now(), previous ? previous->version : std::nullopt, CorpusFailure::tooNew});
    raiseCorpusFailure(QStringLiteral("pin"), CorpusFailure::tooNew);
}

QCoro::Task<std::shared_ptr<PaperData>> openPaperData(std::shared_ptr<CorpusStore> store) {
    auto readingDescriptor = store->readDescriptor();
    const JsonValue descriptor = co_await std::move(readingDescriptor);
    const ReadJson* extensions = jsonObject(jsonMember(*descriptor, "extensions"));
    const ReadJson* core = jsonObject(jsonMember(*descriptor, "core"));
    const auto version = jsonText(jsonMember(*descriptor, "version"));
    const ReadJson* papers = jsonObject(jsonMember(extensions, "papers"));
    const ReadJson* search = jsonObject(jsonMember(extensions, "search"));
    // A descriptor refused here is no last copy for a later read to fall back on.
    if (!extensions || !core || !version || !papers || !search) {
        // Must come before failRead, which throws.
        store->forgetDescriptor();
        store->failRead(QStringLiteral("pin"), CorpusFailure::format);
    }
    // A pin too new keeps the copy: it is a good descriptor this build cannot read yet, and says so
    // again when the host cannot be reached.
    try {
        checkArticleDataPin(*store, jsonMember(*descriptor, "format_version"), 1);
        checkArticleDataPin(*store, jsonMember(core, "format_version"), 5);
        checkArticleDataPin(*store, jsonMember(papers, "format_version"), 2);
        checkArticleDataPin(*store, jsonMember(search, "format_version"), 4);
    } catch (const CorpusException& error) {
        if (error.kind() == CorpusFailure::format) store->forgetDescriptor();
        throw;
    }
    // The index value turned into text, whatever its JSON type.
    const auto indexPath = [](const ReadJson* extension) {
        const ReadJson* index = jsonMember(extension, "index");
        // A missing index becomes the text null, so fetch is given a path in either case and the
        // outcome is decided there.
        if (!index) return QStringLiteral("null");
        return index->is_string() ? *jsonText(index) : fromUtf8(compactJson(*index));
    };
    const QString papersPath = indexPath(papers);
    const QString searchPath = indexPath(search);
    auto readingPapers = store->fetch(papersPath, true);
    auto readingSearch = store->fetch(searchPath, true);
    const JsonValue papersIndex = co_await std::move(readingPapers);
    const JsonValue searchIndex = co_await std::move(readingSearch);
    // Such a pair is refused whole: neither the index nor the descriptor that names it is read again.
    const bool papersMatch = jsonText(jsonMember(*papersIndex, "version")) == version;
    // The descriptor's version is known to be present here, so an index without a version text
    // also counts as a mismatch.
    const bool searchMatches = jsonText(jsonMember(*searchIndex, "version")) == version;
    // Only the index that disagrees is dropped; one that matches may stay in the cache.
    if (!papersMatch) store->forget(papersPath);
    if (!searchMatches) store->forget(searchPath);
    if (!papersMatch || !searchMatches) {
        store->forgetDescriptor();
        store->failRead(QStringLiteral("pin"), CorpusFailure::format);
    }
    co_return std::make_shared<PaperData>(store, *version, papersIndex, searchIndex);
}

// Packs a new-form id into one number, year and month times 100000 plus the running number:
// 2401.01234 gives 240101234. The running number has at most five digits, so division and
// remainder by 100000 recover both parts.
std::optional<qint64> paperKey(const QString& id) {
    static const QRegularExpression newForm(QStringLiteral(R"(^(\d{2})(\d{2})\.(\d{4,5})$)"));
    const auto match = newForm.match(id);
    if (!match.hasMatch()) return std::nullopt;
    const qint64 yymm = QString(match.captured(1) + match.captured(2)).toLongLong();
    const QString number = match.captured(3);
    // Up to 1500 the number must have four digits, after that five: 1412.1234 passes and 1501.1234
    // does not.
    if ((yymm > 1500) != (number.size() == 5)) return std::nullopt;
    return yymm * 100000 + number.toLongLong();
}

QString paperShard(const QString& id) {
    if (const auto key = paperKey(id))
        return QStringLiteral("%1/%2").arg(*key / 100000, 4, 10, QChar(u'0')).arg((*key % 100000) / 500, 3, 10, QChar(u'0'));
    // The subject class after the dot is matched but not captured, so math.GT/0309600 goes to
    // old/math/0309/001.
    static const QRegularExpression oldForm(QStringLiteral(R"(^([a-z]+(?:-[a-z]+)*)(?:\.[A-Za-z-]+)?/(\d{2})(\d{2})(\d{3})$)"));
    if (const auto match = oldForm.match(id); match.hasMatch())
        return QStringLiteral("old/%1/%2%3/%4")
            .arg(match.captured(1), match.captured(2), match.captured(3))
            .arg(match.captured(4).toInt() / 500, 3, 10, QChar(u'0'));
    // Whatever fits neither form, such as 1501.1234, is spread over up to 256 shards by the first
    // two hex digits of its hash.
    return QStringLiteral("other/") + QString::fromLatin1(crypto::sha256(id.toUtf8()).toHex().left(2));
}

// The part before the first slash: the year and month for new ids, or old or other, which each
// form a single group.
QString shardGroup(const QString& shard) { return shard.section(u'/', 0, 0); }

// Scans the list in order and returns the first match. The pointer leads into the given file's
// tree and is valid only as long as that tree lives.
const ReadJson* findPaperEntry(const ReadJson& file, const QString& id) {
    const ReadJson* papers = jsonList(jsonMember(file, "papers"));
    if (!papers) return nullptr;
    const std::string wanted = toUtf8(id);
    for (const ReadJson& entry : *papers) {
        if (!entry.is_object()) continue;
        const ReadJson* entryId = jsonMember(entry, "id");
        // Compares the stored UTF-8 bytes in place, so no string is converted or copied per entry.
        if (entryId && entryId->is_string() && entryId->get_ref<const std::string&>() == wanted) return &entry;
    }
    return nullptr;
}

// Gives no record when the value is not an object, which differs from a record whose list is empty
// and counts are zero.
std::optional<ClaimsRecord> parseClaims(const ReadJson* value) {
    if (!jsonObject(value)) return std::nullopt;
    ClaimsRecord record;
    if (const ReadJson* claims = optionalList(jsonMember(value, "new_claims"), "new_claims"))
        for (const ReadJson& claim : *claims) {
            const auto text = jsonText(jsonMember(claim, "claim"));
            // A claim without a text is left out, while one that lacks only its sentence is kept
            // with an empty one.
            if (!text) continue;
            record.newClaims << NewClaim{*text, optionalText(jsonMember(claim, "sentence"), "sentence").value_or(QString())};
        }
    // Counts given as reals are cut to integers; a value no integer holds is a data error.
    const auto count = [](const ReadJson* number, const char* what) -> qint64 {
        const auto real = optionalNumber(number, what);
        if (!real) return 0;
        // The bound lies just under the largest qint64, about 9.22e18, so the cast below is
        // defined. NaN would pass the size comparison, which is why finiteness is tested too. A
        // count of 3.9 becomes 3.
        if (!std::isfinite(*real) || std::abs(*real) > 9.0e18) paperDataError(QLatin1String(what) + QStringLiteral(" is out of range"));
        return qint64(*real);
    };
    record.claims = count(jsonMember(value, "claims"), "claims");
    record.priorPapers = count(jsonMember(value, "prior_papers"), "prior_papers");
    record.novelty = optionalNumber(jsonMember(value, "novelty"), "novelty");
    return record;
}

// The first category listed counts as the primary one, so the order in the record matters; papers
// without categories add nothing.
QSet<QString> primaryCategories(const QList<PaperRecord>& records) {
    QSet<QString> categories;
    for (const PaperRecord& record : records)
        if (!record.categories.isEmpty()) categories.insert(record.categories.first());
    return categories;
}

namespace {

QCoro::Task<QList<PaperHit>> readHits(std::shared_ptr<PaperData> data, QStringList ids) {
    std::vector<QCoro::Task<std::optional<PaperRecord>>> records;
    std::vector<QCoro::Task<std::optional<QString>>> topics;
    for (const QString& id : std::as_const(ids)) {
        // Record and topic reads for the whole list are started before the first await, and
        // awaiting them by position keeps the hits in the order of the ids.
        records.push_back(data->getPaper(id));
        topics.push_back(data->topicOf(id));
    }
    QList<PaperHit> hits;
    for (size_t i = 0; i < records.size(); ++i) {
        std::optional<PaperRecord> record = co_await std::move(records[i]);
        std::optional<QString> topic = co_await std::move(topics[i]);
        // An id without a record is dropped along with its topic, so there may be fewer hits than
        // ids; a missing topic does not drop the hit.
        if (record) hits.append({std::move(*record), std::move(topic)});
    }
    co_return hits;
}

}  // namespace

QCoro::Task<QList<PaperHit>> readPaperHits(std::shared_ptr<PaperData> data, QStringList ids) {
    // Taken in its own statement, since data is moved away in the next one.
    std::shared_ptr<CorpusStore> store = data->store();
    return notingDataErrors(std::move(store), readHits(std::move(data), std::move(ids)));
}

PaperExcerpt excerptOf(const PaperRecord& record, std::optional<QString> topic) {
    static const QRegularExpression whitespace(QStringLiteral(R"(\s+)"));
    QString text = record.abstract.value_or(QString());
    // Runs of whitespace shrink to one space before the length is measured, so line breaks and
    // indents do not use up the limit.
    text.replace(whitespace, QStringLiteral(" "));
    text = text.trimmed();
    // A longer text is cut to 2000 UTF-16 units, loses any space at the cut and gains an ellipsis,
    // so the result has at most 2001.
    if (text.size() > 2000) {
        text.truncate(2000);
        while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
        text += QChar(0x2026);
    }
    std::optional<QString> year;
    // A date such as 2024-05-01 gives 2024; anything under four characters gives no year.
    if (record.created && record.created->size() >= 4) year = record.created->left(4);
    return {text, record.categories, record.id, record.title, std::move(topic), year};
}

}  // namespace tarnwell
