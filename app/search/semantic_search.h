#pragma once
// Semantic search of one sheet: the sheet's nodes without a stored vector are embedded first (one
// by one, committed in groups), then the query is embedded with the same engine and every stored
// vector of the sheet is scored by cosine similarity. Nodes whose text holds the query come first.

#include "app/core/providers.h"
#include "app/llm/learned_limits.h"
#include "app/search/embedding_engine.h"
#include "app/settings/ai_settings.h"

#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class MapDatabase;
class SemanticIndexTaskNotifier;
class SheetVectorCache;

inline constexpr char kEmbeddingIndexKey[] = "ai_embedding_index";
// The most vectors the index commits in one transaction; a slow engine commits what it embedded
// in a quarter of a second. A fast one spends its time on the commits of smaller groups.
inline constexpr int kVectorsPerCommit = 1024;

struct SemanticSearchState {
    QString query;  // as typed
    QStringList hits;
    std::optional<int> selectedIndex;
    bool searching = false;
    bool indexing = false;
    double progress = 0;
    int done = 0;
    int total = 0;
    std::optional<QString> status;
    std::optional<QString> error;

    std::optional<QString> selectedHit() const;
};

// When the index the stored vectors belong to is not the model's, every vector of every map is
// cleared; the index id is then recorded through the settings' update path.
QCoro::Task<> ensureEmbeddingIndexMatchesModel(MapDatabase& database, QString modelId, SettingsAccess settings);
// The loaded AI settings' model id; before they are loaded the stored one, else the given id.
QCoro::Task<QString> embeddingModelSetting(bool aiSettingsLoaded, QString modelId, SettingsAccess settings);

struct SemanticSearchServices {
    std::function<std::shared_ptr<MapDatabase>()> database;
    SettingsAccess settings;
    // Read (not watched) when a search starts.
    std::function<AiSettings()> aiSettings;
    std::function<std::shared_ptr<EmbeddingEngine>(const QString& modelId)> createEngine;
    std::shared_ptr<SemanticIndexTaskNotifier> task;
};

class SemanticSearchNotifier : public Notifier<SemanticSearchState>,
                               public std::enable_shared_from_this<SemanticSearchNotifier> {
    Q_OBJECT
public:
    SemanticSearchNotifier(QString mapId, QString sheetId, SemanticSearchServices services);
    ~SemanticSearchNotifier() override;

    const QString& mapId() const { return mapId_; }
    const QString& sheetId() const { return sheetId_; }

    // Supersedes any run in flight; ends when the state holds the result.
    QCoro::Task<> runSemanticSearch(QString query, bool keepSelection = false);
    void cancel();
    void cancelAndReset();
    // Stepping through the hits and the canvas's filtering replace the state by a copy.
    void selectHit(std::optional<int> index);
    void replaceHits(QStringList hits, std::optional<int> selectedIndex);
    void dispose();
    bool disposed() const { return disposed_; }

private:
    // The start time of the index task a run began; it identifies the task.
    using TaskStart = std::optional<std::chrono::system_clock::time_point>;
    bool superseded(quint64 run) const { return disposed_ || generation_ != run; }
    QCoro::Task<std::shared_ptr<EmbeddingEngine>> engineForModel(QString modelId);
    QCoro::Task<bool> buildSemanticIndex(quint64 run, std::shared_ptr<EmbeddingEngine> engine, QString modelId,
                                         std::shared_ptr<MapDatabase> database, TaskStart& taskStartedAt);
    // The sheet's cache over this database, made anew when the database is another.
    std::shared_ptr<SheetVectorCache> vectorsOf(const std::shared_ptr<MapDatabase>& database);
    // Whether the index task a run started was not taken over since.
    bool ownsIndexTask(const TaskStart& startedAt) const;

    QString mapId_;
    QString sheetId_;
    SemanticSearchServices services_;
    std::shared_ptr<EmbeddingEngine> engine_;
    std::optional<QString> engineModelId_;
    // Shared with a run that is ranking, so a newer run may replace it meanwhile.
    std::shared_ptr<SheetVectorCache> vectors_;
    bool cancelled_ = false;
    quint64 generation_ = 0;
    bool disposed_ = false;
};

struct SheetKey {
    QString mapId;
    QString sheetId;
};
QString keyText(const SheetKey& key);
// One notifier per (map, sheet) over the open database, the stored settings and the AI settings.
extern const ProviderFamily<SemanticSearchNotifier, SheetKey> semanticSearchFor;

}  // namespace tarnwell
