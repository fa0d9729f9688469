#pragma once
// The agent's paper tools over the opened data set: search, full records by id, newest papers,
// related categories and novelty claims. Each answers JSON for the model and the texts it may cite.

#include "app/llm/agent/agent_tools.h"
#include "app/papers/paper_data.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

// How many papers one agent run may read through these tools together.
inline constexpr qint64 kArticleToolBudget = 60;

struct ArticleToolSetOptions {
    std::function<QCoro::Task<std::shared_ptr<CorpusStore>>()> store;
    std::function<bool()> enabled = [] { return true; };
    std::function<void(QSet<QString> categories, std::shared_ptr<PaperData> data)> enqueuePrefetch =
        [](QSet<QString>, std::shared_ptr<PaperData>) {};
};

class ArticleToolSet final : public ToolSet, public std::enable_shared_from_this<ArticleToolSet> {
public:
    explicit ArticleToolSet(ArticleToolSetOptions options) : options_(std::move(options)) {}

    QString label() const override { return QStringLiteral("articles"); }
    // Opens the data set afresh for the run that owns the session: "disabled", "offline",
    // "too_new" or "failed" when it cannot.
    QCoro::Task<ToolSetPreparation> prepare(ToolSession session) override;
    // The five tools over the run's data set, or none when the run's preparation did not succeed.
    QCoro::Task<QList<AgentTool>> tools(ToolSession session) override;
    std::optional<ToolPermissions> permissions() const override;
    std::optional<qint64> budget() const override { return kArticleToolBudget; }
    bool enabled() const override { return options_.enabled(); }

private:
    ArticleToolSetOptions options_;
    // The download host of the store last prepared; the tools may reach only it.
    QString host_;
};

struct PaperRows {
    QStringList notFound;
    OrderedJson rows = OrderedJson::array();
    QList<PaperRecord> papers;
    QSet<QString> cited;
};

// Reads the papers at once, charges the run's budget with the number found (ToolBudgetExceeded past
// it), and builds one row per found paper in the order asked.
QCoro::Task<PaperRows> lookupPaperRows(std::shared_ptr<PaperData> data, ToolSession session, QStringList ids,
                                       bool withDetails = false);

// The related categories of one, most papers in common first.
QList<std::pair<QString, qint64>> relatedCategories(const ReadJson& graph, const QString& category);

}  // namespace tarnwell
