#include "app/search/sheet_vector_cache.h"

#include "app/db/map_database.h"

namespace tarnwell {

namespace {

// Every node's text, which a find looks in; note and detail only of rows without a vector: those
// are embedded next.
const QString kSheetRows = QStringLiteral(
    "SELECT rowid, map_id, origin_id, embedding, id, node_text, "
    "CASE WHEN embedding IS NULL THEN note_html END, CASE WHEN embedding IS NULL THEN detail_html END "
    "FROM nodes WHERE sheet_id = ?");
// Read from the last row back, then taken in rowid order: the page cache keeps the pages read last,
// which hold the first rows the index then writes.
const QString kSheetRowsLastFirst = kSheetRows + QStringLiteral(" ORDER BY rowid DESC");
const QString kOneRow =
    QStringLiteral("SELECT id, map_id, origin_id, sheet_id, embedding, node_text FROM nodes WHERE rowid = ?");

std::optional<EmbeddingVector> vectorOf(const SqlValue& value) {
    if (const auto* blob = std::get_if<QByteArray>(&value)) return decodeEmbedding(*blob);
    return std::nullopt;
}

// Empty for a node without an origin: those never collide.
QString originKeyOf(const SqlValue& mapId, const SqlValue& originId) {
    if (!std::holds_alternative<QString>(originId)) return {};
    return sqlText(mapId).value_or(QString()) + QLatin1Char('\n') + sqlText(originId).value_or(QString());
}

}  // namespace

SheetVectorCache::SheetVectorCache(std::shared_ptr<MapDatabase> database, QString sheetId)
    : database_(std::move(database)), sheetId_(std::move(sheetId)) {
    watch_ = QObject::connect(&database_->tableWatch(), &TableWatch::nodeRowWritten,
                              [this](qint64 rowid) { noteRow(rowid); });
}

SheetVectorCache::~SheetVectorCache() { QObject::disconnect(watch_); }

void SheetVectorCache::noteRow(qint64 rowid) {
    if (!loaded_ || reloadAll_) return;
    reported_.insert(rowid);
    if (reported_.size() > kMaxRowsReadOneByOne) {
        reloadAll_ = true;
        reported_.clear();
    }
}

QCoro::Task<QList<NodeEmbeddingRow>> SheetVectorCache::unembeddedNodes() {
    auto keep = database_;
    auto open = database_->openConnection();
    SqliteConnection* connection = co_await open;
    if (!connection->inTransaction()) {
        if (!loaded_ || reloadAll_) co_return readWholeSheet(*connection);
        refresh(*connection);
        // Past this many one sheet read is quicker than a read per row.
        if (qsizetype(unembedded_.size()) <= kMaxRowsReadOneByOne) {
            QList<qint64> rowids;
            rowids.reserve(qsizetype(unembedded_.size()));
            for (const auto& [rowid, node] : unembedded_) rowids.append(rowid);
            co_return nodesByRowid(*connection, rowids);
        }
    }
    co_return co_await unembeddedNodesOfSheet(*database_, sheetId_);
}

QCoro::Task<std::vector<ScoredNode>> SheetVectorCache::score(EmbeddingVector query) {
    auto keep = database_;
    auto open = database_->openConnection();
    SqliteConnection* connection = co_await open;
    std::vector<ScoredNode> scored;
    if (connection->inTransaction()) {
        const SqlResult rows = connection->queryValues(kSheetRows, SqlArguments{sheetId_});
        scored.reserve(size_t(rows.rows.size()));
        for (const QList<SqlValue>& values : rows.rows) {
            if (const std::optional<EmbeddingVector> vector = vectorOf(values.at(3)))
                scored.push_back({sqlText(values.at(4)).value_or(QString()), cosineSimilarity(query, *vector)});
        }
        co_return scored;
    }
    refresh(*connection);
    const double queryNorm = squaredNorm(query);
    const std::vector<ScoreRow>& rows = scoreRows();
    scored.reserve(rows.size());
    for (const ScoreRow& row : rows) {
        const std::span<const float> values(values_.data() + row.offset, row.size);
        scored.push_back({row.nodeId, cosineSimilarity(query, queryNorm, values, row.squaredNorm)});
    }
    co_return scored;
}

QCoro::Task<QStringList> SheetVectorCache::nodesContaining(QString part) {
    auto keep = database_;
    auto open = database_->openConnection();
    SqliteConnection* connection = co_await open;
    QStringList found;
    const auto take = [&found, &part](const QString& nodeId, const QString& text) {
        if (text.contains(part, Qt::CaseInsensitive)) found.append(nodeId);
    };
    if (connection->inTransaction()) {
        const SqlResult rows =
            connection->queryValues(kSheetRows + QStringLiteral(" ORDER BY rowid"), SqlArguments{sheetId_});
        for (const QList<SqlValue>& values : rows.rows)
            take(sqlText(values.at(4)).value_or(QString()), sqlText(values.at(5)).value_or(QString()));
        co_return found;
    }
    refresh(*connection);
    // The kept nodes with and without a vector, merged in rowid order.
    auto embedded = entries_.cbegin();
    auto waiting = unembedded_.cbegin();
    while (embedded != entries_.cend() || waiting != unembedded_.cend()) {
        if (waiting == unembedded_.cend() || (embedded != entries_.cend() && embedded->first < waiting->first)) {
            take(embedded->second.nodeId, embedded->second.text);
            ++embedded;
        } else {
            take(waiting->second.nodeId, waiting->second.text);
            ++waiting;
        }
    }
    co_return found;
}

QCoro::Task<> SheetVectorCache::store(NodeVectorWrites vectors) {
    auto keep = database_;
    // On a ready connection outside any transaction the write begins at once, as a transaction of
    // its own that nothing else runs in, also while it lets the event loop turn; inside another one
    // it may still be undone.
    SqliteConnection* connection = database_->readyConnection();
    std::vector<std::pair<qint64, EmbeddingVector>> taken;
    if (connection && !connection->inTransaction() && loaded_ && !reloadAll_) {
        for (const auto& [nodeId, blob] : vectors) {
            const auto row = rowOfNode_.constFind(nodeId);
            if (row == rowOfNode_.constEnd() || !unembedded_.contains(*row) || reported_.contains(*row)) continue;
            if (std::optional<EmbeddingVector> vector = decodeEmbedding(blob))
                taken.emplace_back(*row, std::move(*vector));
        }
    }
    // Taken before the commit: what the statements that waited for it write afterwards is reported
    // after this.
    bool applied = false;
    std::function<void()> take;
    if (!taken.empty())
        take = [this, &taken, &applied] {
            applied = true;
            // Past the limit the whole sheet is read again anyway.
            if (reloadAll_) return;
            // The index stores a sheet group by group: room for every node still without a vector at
            // once, instead of a copy of all kept vectors at each doubling.
            if (values_.capacity() - values_.size() < taken.size() * taken.front().second.size())
                values_.reserve(values_.size() + unembedded_.size() * taken.front().second.size());
            for (auto& [rowid, vector] : taken) {
                // Only this write reported the row: it holds what it held when read, and this vector.
                reported_.remove(rowid);
                const Unembedded node = unembedded_.at(rowid);
                insert(rowid, Entry{node.nodeId, node.originKey, node.text}, vector);
            }
        };
    try {
        auto writing = writeNodeEmbeddings(*database_, std::move(vectors), std::move(take));
        co_await std::move(writing);
    } catch (...) {
        // The commit failed after they were taken: the rows are read again.
        if (applied)
            for (const auto& [rowid, vector] : taken) noteRow(rowid);
        throw;
    }
}

const std::vector<SheetVectorCache::ScoreRow>& SheetVectorCache::scoreRows() {
    if (!scoreRowsStale_) return scoreRows_;
    if (unusedValues_ > values_.size() / 2) {
        std::vector<float> kept;
        kept.reserve(values_.size() - unusedValues_);
        for (auto& [rowid, entry] : entries_) {
            const size_t offset = kept.size();
            kept.insert(kept.end(), values_.begin() + qsizetype(entry.offset),
                        values_.begin() + qsizetype(entry.offset + entry.size));
            entry.offset = offset;
        }
        values_ = std::move(kept);
        unusedValues_ = 0;
    }
    scoreRows_.clear();
    scoreRows_.reserve(entries_.size());
    for (const auto& [rowid, entry] : entries_)
        scoreRows_.push_back({entry.nodeId, entry.offset, entry.size, entry.squaredNorm});
    scoreRowsStale_ = false;
    return scoreRows_;
}

void SheetVectorCache::refresh(SqliteConnection& connection) {
    if (!loaded_ || reloadAll_) {
        readWholeSheet(connection);
        return;
    }
    const QSet<qint64> rows = std::exchange(reported_, {});
    try {
        for (const qint64 rowid : rows) {
            erase(rowid);
            const SqlResult found = connection.queryValues(kOneRow, SqlArguments{rowid});
            if (found.rows.isEmpty()) continue;
            const QList<SqlValue>& values = found.rows.first();
            Entry entry{sqlText(values.at(0)).value_or(QString()), originKeyOf(values.at(1), values.at(2)),
                        sqlText(values.at(5)).value_or(QString())};
            // An insert that took another row's key deleted that row without reporting it.
            if (const auto other = rowOfNode_.constFind(entry.nodeId); other != rowOfNode_.constEnd()) erase(*other);
            if (const auto other = rowOfOrigin_.constFind(entry.originKey);
                !entry.originKey.isEmpty() && other != rowOfOrigin_.constEnd())
                erase(*other);
            if (sqlText(values.at(3)).value_or(QString()) != sheetId_) continue;
            if (std::holds_alternative<std::monostate>(values.at(4))) {
                rowOfNode_.insert(entry.nodeId, rowid);
                unembedded_.insert_or_assign(
                    rowid, Unembedded{std::move(entry.nodeId), std::move(entry.originKey), std::move(entry.text)});
                continue;
            }
            const std::optional<EmbeddingVector> vector = vectorOf(values.at(4));
            if (!vector) continue;
            insert(rowid, std::move(entry), *vector);
        }
    } catch (...) {
        // Which rows were read again is unknown now.
        reloadAll_ = true;
        throw;
    }
}

QList<NodeEmbeddingRow> SheetVectorCache::readWholeSheet(SqliteConnection& connection) {
    entries_.clear();
    values_.clear();
    unusedValues_ = 0;
    scoreRowsStale_ = true;
    rowOfNode_.clear();
    rowOfOrigin_.clear();
    unembedded_.clear();
    reported_.clear();
    reloadAll_ = false;
    loaded_ = false;
    const SqlResult rows = connection.queryValues(kSheetRowsLastFirst, SqlArguments{sheetId_});
    QList<NodeEmbeddingRow> unembedded;
    for (auto row = rows.rows.crbegin(); row != rows.rows.crend(); ++row) {
        const QList<SqlValue>& values = *row;
        const qint64 rowid = std::get<qint64>(values.at(0));
        if (std::holds_alternative<std::monostate>(values.at(3))) {
            NodeEmbeddingRow node = nodeEmbeddingRowOf(values, 4);
            rowOfNode_.insert(node.id, rowid);
            unembedded_.insert_or_assign(rowid,
                                         Unembedded{node.id, originKeyOf(values.at(1), values.at(2)), node.nodeText});
            unembedded.append(std::move(node));
            continue;
        }
        const std::optional<EmbeddingVector> vector = vectorOf(values.at(3));
        if (!vector) continue;
        insert(rowid,
               Entry{sqlText(values.at(4)).value_or(QString()), originKeyOf(values.at(1), values.at(2)),
                     sqlText(values.at(5)).value_or(QString())},
               *vector);
    }
    loaded_ = true;
    return unembedded;
}

void SheetVectorCache::erase(qint64 rowid) {
    if (const auto waiting = unembedded_.find(rowid); waiting != unembedded_.end()) {
        rowOfNode_.remove(waiting->second.nodeId);
        unembedded_.erase(waiting);
        return;
    }
    const auto found = entries_.find(rowid);
    if (found == entries_.end()) return;
    scoreRowsStale_ = true;
    unusedValues_ += found->second.size;
    rowOfNode_.remove(found->second.nodeId);
    if (!found->second.originKey.isEmpty()) rowOfOrigin_.remove(found->second.originKey);
    entries_.erase(found);
}

void SheetVectorCache::insert(qint64 rowid, Entry entry, const EmbeddingVector& vector) {
    erase(rowid);
    entry.offset = values_.size();
    entry.size = vector.size();
    entry.squaredNorm = squaredNorm(vector);
    values_.insert(values_.end(), vector.begin(), vector.end());
    rowOfNode_.insert(entry.nodeId, rowid);
    if (!entry.originKey.isEmpty()) rowOfOrigin_.insert(entry.originKey, rowid);
    entries_.insert_or_assign(rowid, std::move(entry));
    scoreRowsStale_ = true;
}

}  // namespace tarnwell
