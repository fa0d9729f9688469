#pragma once
// What a tool offered to the agent is, the state the tools of one run share, and the dispatcher
// that turns one call of the model into one result. A tool never throws into the agent loop.

#include "app/core/cancel_token.h"
#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/llm/model_catalogue.h"
#include "app/settings/ai_settings.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace tarnwell {

struct ToolSuccess {
    OrderedJson payload = OrderedJson::object();
    QSet<QString> ids;
};

struct ToolError {
    QString message;
    std::optional<QString> hint;
};

using ToolResult = std::variant<ToolSuccess, ToolError>;

struct ToolPermissions {
    bool localFiles = false;
    bool egress = false;
    bool mapWrite = false;
    QSet<QString> allowedHosts;

    static ToolPermissions none() { return {}; }
};

class ToolBudgetExceeded : public Error {
public:
    ToolBudgetExceeded(QString source, qint64 budget);
    const QString& source() const { return source_; }
    qint64 budget() const { return budget_; }

private:
    QString source_;
    qint64 budget_;
};

class ToolCapabilityRefused : public Error {
public:
    explicit ToolCapabilityRefused(QString capability);
    const QString& capability() const { return capability_; }

private:
    QString capability_;
};

using ToolResultIds = QSet<QString>;
// The identifiers a run's tools returned, as its result hands them out: the copy shares the run's
// storage until either side changes (implicit sharing), so nothing written to it reaches the run.
inline ToolResultIds toolResultIdsView(const ToolResultIds& ids) { return ids; }

// The state the tools of one run share; per-call copies share everything but grants and source.
class ToolSession {
public:
    explicit ToolSession(CancelToken cancel = {}, std::any target = {});

    static ToolSession forCall(const ToolSession& session, ToolPermissions permissions,
                               std::optional<qint64> budget, QString source);

    const CancelToken& cancelToken() const { return cancel_; }
    const std::any& target() const { return *target_; }
    const ToolResultIds& resultIds() const { return *resultIds_; }
    void addResultIds(const QSet<QString>& ids) const { resultIds_->unite(ids); }
    const ToolPermissions& grants() const { return grants_; }
    const QHash<QString, qint64>& usage() const { return *usage_; }
    const std::optional<QString>& source() const { return source_; }
    std::optional<qint64> sourceBudget() const { return sourceBudget_; }

    // A value a tool set keeps for this run, keyed by the set; it lives as long as the run's session.
    void bind(const void* key, std::shared_ptr<void> value) const { bindings_->insert(key, std::move(value)); }
    std::shared_ptr<void> bound(const void* key) const { return bindings_->value(key); }

    // Throws ToolBudgetExceeded (usage unchanged) when the amount would pass the source's budget.
    void charge(qint64 amount) const;

private:
    CancelToken cancel_;
    std::shared_ptr<std::any> target_;
    std::shared_ptr<ToolResultIds> resultIds_;
    std::shared_ptr<QHash<QString, qint64>> usage_;
    std::shared_ptr<QHash<const void*, std::shared_ptr<void>>> bindings_;
    ToolPermissions grants_;
    std::optional<QString> source_;
    std::optional<qint64> sourceBudget_;
};

// Throws ToolCapabilityRefused(capability) unless allowed.
void requireToolCapability(bool allowed, const QString& capability);

struct AgentTool {
    QString name;
    QString description;
    OrderedJson inputSchema = OrderedJson::object();
    bool terminal = false;
    std::function<QCoro::Task<ToolResult>(OrderedJson arguments, ToolSession session)> handler;
};

struct ProjectReady {};
struct ProjectRefused {
    QString reason;
};
using ToolSetPreparation = std::variant<ProjectReady, ProjectRefused>;

class ToolSet {
public:
    virtual ~ToolSet() = default;
    virtual QString label() const = 0;
    virtual QCoro::Task<ToolSetPreparation> prepare(ToolSession session) = 0;
    virtual QCoro::Task<QList<AgentTool>> tools(ToolSession session) = 0;
    virtual std::optional<ToolPermissions> permissions() const { return std::nullopt; }
    // None for no limit.
    virtual std::optional<qint64> budget() const { return std::nullopt; }
    // Whether the set serves a model with this catalogue entry (null: a model the catalogue lacks).
    virtual bool supports(const CatalogueModel* entry) const {
        return entry != nullptr && entry->toolCalling == ToolCallingSupport::proven;
    }
    // The set's own switch.
    virtual bool enabled() const { return true; }
};

using CatalogueLookup = std::function<const CatalogueModel*(const QString& providerId, const QString& model)>;

// Whether the configured model may call the article tools: the set exists, its switch is on and it
// supports the model's catalogue entry.
bool articleToolsUsable(const ToolSet* articles, const AiSettings& settings,
                        const CatalogueLookup& lookup = catalogueEntryFor);

// The raw argument text of a call, or its argument map.
using ToolArguments = std::variant<QString, OrderedJson>;

class ToolDispatcher {
public:
    ToolDispatcher() = default;
    // Later sets win a name that two sets offer.
    void add(const AgentTool& tool, std::shared_ptr<ToolSet> set);

    const AgentTool* tool(const QString& name) const;
    QStringList names() const { return names_; }

    // Never throws for a refusal or a failing tool.
    QCoro::Task<ToolResult> dispatch(QString name, ToolArguments arguments, ToolSession session) const;

private:
    QStringList names_;
    QHash<QString, AgentTool> tools_;
    QHash<QString, std::shared_ptr<ToolSet>> sets_;
};

struct PreparedTools {
    QList<AgentTool> tools;
    // Source label to the reason its set is not offered, in set order.
    QList<std::pair<QString, QString>> unavailable;
    std::shared_ptr<ToolDispatcher> dispatcher = std::make_shared<ToolDispatcher>();
};

// Errors of a ready set's tools() reach the caller.
QCoro::Task<PreparedTools> prepareTools(QList<std::shared_ptr<ToolSet>> sets, ToolSession session,
                                        std::function<bool(const ToolSet&)> offered);

QString toolResultText(const ToolResult& result);
QString toolArgumentsText(const ToolArguments& arguments);

// A JSON object as text keys to values, or none; blank text is an empty object.
std::optional<OrderedJson> parseToolArguments(const QString& text);
// parseToolArguments with the key-quote repair for the given property names; a map is kept.
std::optional<OrderedJson> toolArgumentsFor(const ToolArguments& arguments, const QStringList& propertyNames);

// The checked and converted arguments, or the refusal for the model.
std::variant<OrderedJson, ToolError> validateToolArguments(const OrderedJson& arguments, const OrderedJson& schema);

}  // namespace tarnwell
