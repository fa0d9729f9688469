/*
 * Offers the article data to a language model as five tools. ArticleToolSet::prepare() opens the
 * data and binds it to the session, and tools() later wraps that data, the prefetch callback and
 * the host in a context shared by the tools. A call first passes the egress check in
 * articleTool(), then runs its handler, which mostly finds ids and has lookupPaperRows() turn them
 * into JSON rows. Handlers let corpus failures escape, and the wrapper turns them into one common
 * answer.
 */
#include "app/papers/article_tools.h"

#include "app/logging/logger.h"
#include "app/papers/paper_grounding.h"
#include "app/papers/paper_search.h"

#include <algorithm>
#include <vector>

namespace tarnwell {

namespace {

using ToolHandler = std::function<QCoro::Task<ToolResult>(OrderedJson arguments, ToolSession session)>;

// What the tools of one run share.
struct ToolContext {
    std::shared_ptr<PaperData> data;
    // Called by papersResult() without a test for being empty, so it has to hold a function.
    std::function<void(QSet<QString>, std::shared_ptr<PaperData>)> enqueuePrefetch;
    QString host;
};

const OrderedJson& categoryProperty() {
    static const OrderedJson property{{"type", "string"}, {"description", "An arXiv category code, e.g. cs.LG."}};
    return property;
}

const OrderedJson& limitProperty() {
    static const OrderedJson property{{"type", "integer"}, {"minimum", 1}, {"maximum", 10}};
    return property;
}

std::optional<QString> textArgument(const OrderedJson& arguments, const char* key) {
    return jsonText(jsonMember(arguments, key));
}

// Gives 5 when the call names no integer limit.
qint64 limitArgument(const OrderedJson& arguments) {
    return jsonInteger(jsonMember(arguments, "limit")).value_or(5);
}

// Cut in code points, so a pair of surrogates is never split.
QString cutText(const QString& text, qsizetype limit) {
    // A text of exactly limit code points is returned whole. A longer one keeps limit code points
    // and gains an ellipsis, so the result is one code point longer than the limit.
    const QList<uint> points = text.toUcs4();
    if (points.size() <= limit) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), limit) + QChar(0x2026);
}

// An absent value becomes JSON null, so the key stays in the row and the gap is visible to the
// model.
OrderedJson optionalJsonText(const std::optional<QString>& text) {
    return text ? OrderedJson(toUtf8(*text)) : OrderedJson(nullptr);
}

ToolError categoryError(const QString& category) {
    return {QStringLiteral("There is no arXiv category \"") + category + QStringLiteral("\"."),
            QStringLiteral("Use an arXiv category code such as cs.LG or math.PR, or leave it out.")};
}

// A graph without a node list gives false, unlike an unreadable graph, which knownCategory()
// reports as none.
bool categoryExists(const ReadJson& graph, const QString& category) {
    const ReadJson* nodes = jsonList(jsonMember(graph, "nodes"));
    if (!nodes) return false;
    return std::any_of(nodes->begin(), nodes->end(),
                       [&](const ReadJson& node) { return jsonText(jsonMember(node, "code")) == category; });
}

// None when categories.json could not be read: the check is skipped rather than calling every
// category unknown.
QCoro::Task<std::optional<bool>> knownCategory(std::shared_ptr<PaperData> data, QString category) {
    JsonValue graph;
    try {
        auto reading = data->categoryGraph();
        graph = co_await std::move(reading);
    } catch (const CorpusException& error) {
        // Disabled and cancelled are passed on and end the whole tool call. The other kinds leave
        // graph empty, which skips the check.
        if (error.kind() == CorpusFailure::disabled || error.kind() == CorpusFailure::cancelled) throw;
    }
    if (!graph) co_return std::nullopt;
    co_return categoryExists(*graph, category);
}

// The papers index maps a category to the file that lists its recent papers. A category without an
// entry gives an empty list, which ends as an empty result and not as an error. Ids are taken in
// file order up to the limit.
QCoro::Task<QStringList> recentPaperIds(std::shared_ptr<PaperData> data, QString category, qint64 limit) {
    const auto file = jsonText(jsonMember(jsonMember(data->papersIndex(), "recent"), toUtf8(category)));
    QStringList ids;
    if (!file) co_return ids;
    auto reading = data->readDataFile(QStringLiteral("papers"), *file);
    const JsonValue recent = co_await std::move(reading);
    if (const ReadJson* list = jsonList(jsonMember(*recent, "ids")))
        for (const ReadJson& entry : *list) {
            if (ids.size() >= limit) break;
            ids << (entry.is_string() ? *jsonText(&entry) : fromUtf8(compactJson(entry)));
        }
    co_return ids;
}

QStringList hitIds(const QList<PaperSearchHit>& hits) {
    QStringList ids;
    for (const PaperSearchHit& hit : hits) ids << hit.id;
    return ids;
}

// The shared ending of the search and newest-papers tools. Ids that were not found are left out
// here, so the result can hold fewer papers than the search gave hits.
ToolSuccess papersResult(const ToolContext& context, PaperRows rows) {
    if (!rows.papers.isEmpty()) context.enqueuePrefetch(primaryCategories(rows.papers), context.data);
    return {OrderedJson{{"papers", std::move(rows.rows)}}, std::move(rows.cited)};
}

// Works in two stages: the search yields ids, then the lookup loads the papers in the order of the
// hits. The category is checked first, so a mistyped code gets a helpful error instead of an empty
// result.
QCoro::Task<ToolResult> searchTool(std::shared_ptr<const ToolContext> context, OrderedJson arguments,
                                   ToolSession session) {
    const QString query = textArgument(arguments, "query").value_or(QString());
    const auto category = textArgument(arguments, "category");
    if (category) {
        auto checking = knownCategory(context->data, *category);
        const std::optional<bool> known = co_await std::move(checking);
        // known has three states. The comparison holds only for a category that was looked up and
        // not found; none compares unequal to false, so an unreadable graph lets the search go on.
        if (known == false) co_return categoryError(*category);
    }
    PaperSearchOptions options;
    options.category = category;
    options.sinceYear = jsonInteger(jsonMember(arguments, "since_year"));
    auto searching = searchPapers(context->data, query, int(limitArgument(arguments)), options);
    const QList<PaperSearchHit> hits = co_await std::move(searching);
    auto reading = lookupPaperRows(context->data, session, hitIds(hits));
    PaperRows rows = co_await std::move(reading);
    co_return papersResult(*context, std::move(rows));
}

// Asks for details, so the rows carry authors and abstract too. Ids beyond the fifth are not
// looked up and do not appear under not_found, which lists only ids that were tried.
QCoro::Task<ToolResult> getPapersTool(std::shared_ptr<const ToolContext> context, OrderedJson arguments,
                                      ToolSession session) {
    QStringList ids;
    if (const OrderedJson* list = jsonList(jsonMember(arguments, "ids")))
        for (const OrderedJson& entry : *list) {
            if (ids.size() >= 5) break;
            // An entry of another JSON type is kept as its compact text, so it is still looked up
            // and, when unknown, reported under not_found.
            ids << (entry.is_string() ? *jsonText(&entry) : fromUtf8(compactJson(entry)));
        }
    auto reading = lookupPaperRows(context->data, session, ids, true);
    PaperRows rows = co_await std::move(reading);
    OrderedJson notFound = OrderedJson::array();
    for (const QString& id : std::as_const(rows.notFound)) notFound.push_back(toUtf8(id));
    co_return ToolSuccess{OrderedJson{{"papers", std::move(rows.rows)}, {"not_found", std::move(notFound)}},
                          std::move(rows.cited)};
}

// Without a query the category's list of recent papers is used. With one, it is a search from the
// current year on, narrowed to the category if that is given.
QCoro::Task<ToolResult> whatsNewTool(std::shared_ptr<const ToolContext> context, OrderedJson arguments,
                                     ToolSession session) {
    const auto category = textArgument(arguments, "category");
    const auto query = textArgument(arguments, "query");
    if (!category && !query)
        co_return ToolError{QStringLiteral("Give a category, a query, or both."),
                            QStringLiteral("For example {\"category\": \"cs.LG\"}.")};
    if (category) {
        auto checking = knownCategory(context->data, *category);
        const std::optional<bool> known = co_await std::move(checking);
        if (known == false) co_return categoryError(*category);
    }
    const qint64 limit = limitArgument(arguments);
    QStringList ids;
    // category holds a value in this branch, because a call with neither argument has already been
    // turned away.
    if (!query) {
        auto listing = recentPaperIds(context->data, *category, limit);
        ids = co_await std::move(listing);
    } else {
        PaperSearchOptions options;
        options.category = category;
        // The year comes from the search index and not from the clock, so "this year" follows the
        // data that is being searched.
        options.sinceYear = jsonInteger(jsonMember(context->data->searchIndex(), "current_year"));
        auto searching = searchPapers(context->data, *query, int(limit), options);
        const QList<PaperSearchHit> hits = co_await std::move(searching);
        ids = hitIds(hits);
    }
    auto reading = lookupPaperRows(context->data, session, ids);
    PaperRows rows = co_await std::move(reading);
    co_return papersResult(*context, std::move(rows));
}

// Reads only the category graph. No paper is looked up, so nothing is charged to the session here,
// and the cited values are category codes.
QCoro::Task<ToolResult> relatedFieldsTool(std::shared_ptr<const ToolContext> context, OrderedJson arguments,
                                          ToolSession) {
    const QString category = textArgument(arguments, "category").value_or(QString());
    // Unreadable here is the generic article-data error, not an unknown category.
    auto reading = context->data->categoryGraph();
    const JsonValue graph = co_await std::move(reading);
    if (!categoryExists(*graph, category)) co_return categoryError(category);
    QList<std::pair<QString, qint64>> related = relatedCategories(*graph, category);
    // mid() takes a length of -1 as "to the end", so a limit of -1 would return the whole list;
    // the lower bound of 0 makes the list empty instead.
    related = related.mid(0, std::max<qint64>(0, limitArgument(arguments)));
    OrderedJson list = OrderedJson::array();
    QSet<QString> cited;
    for (const auto& [code, papers] : std::as_const(related)) {
        list.push_back(OrderedJson{{"category", toUtf8(code)}, {"papers_in_common", papers}});
        cited.insert(code);
    }
    co_return ToolSuccess{OrderedJson{{"category", toUtf8(category)}, {"related", std::move(list)}}, std::move(cited)};
}

// Extends the ordinary row of one paper with its claims. An unscored paper is still a success,
// with scored set to false and a note, so it can't be mistaken for a paper without new claims.
QCoro::Task<ToolResult> noveltyTool(std::shared_ptr<const ToolContext> context, OrderedJson arguments,
                                    ToolSession session) {
    const QString id = textArgument(arguments, "paper_id").value_or(QString());
    auto reading = lookupPaperRows(context->data, session, {id});
    PaperRows rows = co_await std::move(reading);
    if (rows.papers.isEmpty())
        co_return ToolError{QStringLiteral("There is no paper ") + id + QStringLiteral(" in the data."),
                            QStringLiteral("Use an id from arxiv_search_papers.")};
    // lookupPaperRows() adds one row for each paper found, so a non-empty papers list means that
    // row 0 exists and belongs to papers.first().
    OrderedJson row = rows.rows.at(0);
    const std::optional<ClaimsRecord>& claims = rows.papers.first().claims;
    if (!claims) {
        row["scored"] = false;
        row["note"] = "PaperGrove has not scored this paper's claims; only a few topics are scored so far.";
    } else {
        OrderedJson newClaims = OrderedJson::array();
        for (const NewClaim& claim : claims->newClaims)
            newClaims.push_back(OrderedJson{{"claim", toUtf8(claim.claim)}, {"sentence", toUtf8(claim.sentence)}});
        row["scored"] = true;
        row["new_claims"] = std::move(newClaims);
        row["claims"] = claims->claims;
        row["prior_papers"] = claims->priorPapers;
        row["novelty"] = claims->novelty ? OrderedJson(*claims->novelty) : OrderedJson(nullptr);
    }
    co_return ToolSuccess{std::move(row), std::move(rows.cited)};
}

// The tool with the egress check before and the article-data failures turned into an answer.
AgentTool articleTool(const char* name, const char* description, OrderedJson properties, OrderedJson required,
                      std::shared_ptr<const ToolContext> context,
                      QCoro::Task<ToolResult> (*handler)(std::shared_ptr<const ToolContext>, OrderedJson, ToolSession)) {
    AgentTool tool;
    tool.name = QString::fromLatin1(name);
    tool.description = QString::fromUtf8(description);
    tool.inputSchema = OrderedJson{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
    tool.handler = [name = tool.name, shared = context, run = handler](OrderedJson arguments,
                                                                       ToolSession session) -> QCoro::Task<ToolResult> {
        // Copies in the frame: the closure need not outlive the first suspension.
        const QString toolName = name;
        const std::shared_ptr<const ToolContext> context = shared;
        const auto handler = run;
        const ToolPermissions& grants = session.grants();
        // Runs before the handler and outside the try below, so a refusal raised here is not
        // turned into the article-data answer. Three conditions must hold: egress is granted, a
        // host is known, and that host is among the allowed ones.
        requireToolCapability(grants.egress && !context->host.isEmpty() && grants.allowedHosts.contains(context->host),
                              QStringLiteral("egress"));
        std::optional<CorpusFailure> failed;
        // The handler is awaited inside the try because its failure surfaces at co_await.
        // Exceptions other than CorpusException go on to the caller.
        try {
            auto running = handler(context, std::move(arguments), session);
            ToolResult result = co_await std::move(running);
            co_return result;
        } catch (const CorpusException& error) {
            failed = error.kind();
        }
        // Reached only after a CorpusException, so failed holds a value. The kind goes to the log,
        // while the model gets the same answer for every kind.
        logWarn(QStringLiteral("[tool] article data unavailable"),
                {IdLogField(QStringLiteral("name"), toolName), EnumLogField(QStringLiteral("kind"), *failed)});
        co_return ToolError{QStringLiteral("The article data could not be read just now."),
                            QStringLiteral("Answer without it, or try a different question later.")};
    };
    return tool;
}

// The schema keys are the strings the handlers read; renaming one side alone makes the argument
// look absent. arxiv_whats_new requires nothing in its schema, since it needs at least one of two
// arguments and checks that itself.
QList<AgentTool> articleTools(std::shared_ptr<const ToolContext> context) {
    const OrderedJson category = categoryProperty();
    const OrderedJson limit = limitProperty();
    return {
        articleTool("arxiv_search_papers",
                    "arXiv: search every paper's title and abstract. Returns id, title, date, categories, topic and "
                    "link for each.",
                    OrderedJson{{"query", {{"type", "string"}, {"description", "Words to search for."}}},
                                {"category", category},
                                {"since_year", {{"type", "integer"}, {"minimum", 1991}, {"maximum", 2100}}},
                                {"limit", limit}},
                    OrderedJson::array({"query"}), context, searchTool),
        articleTool("arxiv_get_papers", "arXiv: the full records of up to 5 papers by id — authors and abstract as well.",
                    OrderedJson{{"ids",
                                 {{"type", "array"},
                                  {"items", {{"type", "string"}}},
                                  {"description", "arXiv ids, e.g. 1706.03762."}}}},
                    OrderedJson::array({"ids"}), context, getPapersTool),
        articleTool("arxiv_whats_new", "arXiv: the newest papers in a category, or this year's papers matching a query.",
                    OrderedJson{{"category", category},
                                {"query", {{"type", "string"}, {"description", "Words to search this year's papers for."}}},
                                {"limit", limit}},
                    OrderedJson::array(), context, whatsNewTool),
        articleTool("arxiv_related_fields", "arXiv: the categories most often shared with one, by papers in common.",
                    OrderedJson{{"category", category}, {"limit", limit}}, OrderedJson::array({"category"}), context,
                    relatedFieldsTool),
        articleTool("arxiv_novelty_claims",
                    "arXiv: what a paper claims that no earlier paper of its topic had, where PaperGrove scored it.",
                    OrderedJson{{"paper_id", {{"type", "string"}, {"description", "An arXiv id, e.g. 2409.12345."}}}},
                    OrderedJson::array({"paper_id"}), context, noveltyTool),
    };
}

}  // namespace

// Has to succeed before tools() can offer anything. Corpus failures become short reason codes for
// the caller; other exceptions pass through.
QCoro::Task<ToolSetPreparation> ArticleToolSet::prepare(ToolSession session) {
    // Keeps the set alive while the coroutine is suspended, since its members are used afterwards.
    // The set must therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    if (!options_.enabled()) co_return ProjectRefused{QStringLiteral("disabled")};
    std::optional<CorpusFailure> failed;
    try {
        auto waiting = options_.store();
        const std::shared_ptr<CorpusStore> store = co_await std::move(waiting);
        // With no download host there is nothing to open; the turn goes on as with the switch off.
        if (!store->downloadBase()) co_return ProjectRefused{QStringLiteral("disabled")};
        // permissions() grants this host and tools() hands it to the check made before each call,
        // so both rest on the value stored here.
        host_ = store->downloadBase()->host();
        auto opening = openPaperData(store);
        std::shared_ptr<PaperData> data = co_await std::move(opening);
        // The set's own address is the key. tools() looks the data up under the same key and casts
        // it to PaperData without a check, so the type bound here and that cast must change
        // together.
        session.bind(this, std::move(data));
        co_return ProjectReady{};
    } catch (const CorpusException& error) {
        failed = error.kind();
    }
    // failed is set whenever control gets here, as the other paths have returned or thrown. An
    // HTTP failure is reported as offline too, and a cancelled one falls under the default.
    switch (*failed) {
    case CorpusFailure::disabled: co_return ProjectRefused{QStringLiteral("disabled")};
    case CorpusFailure::offline:
    case CorpusFailure::http: co_return ProjectRefused{QStringLiteral("offline")};
    case CorpusFailure::tooNew: co_return ProjectRefused{QStringLiteral("too_new")};
    default: co_return ProjectRefused{QStringLiteral("failed")};
    }
}

// With nothing bound to the session, as after a refused prepare(), the list is empty and the run
// simply has no article tools.
QCoro::Task<QList<AgentTool>> ArticleToolSet::tools(ToolSession session) {
    auto data = std::static_pointer_cast<PaperData>(session.bound(this));
    if (!data) co_return QList<AgentTool>{};
    auto context = std::make_shared<ToolContext>(ToolContext{std::move(data), options_.enqueuePrefetch, host_});
    co_return articleTools(std::move(context));
}

// Until prepare() has stored a host, this grants egress without naming one, and the check in
// articleTool() refuses a call with an empty host.
std::optional<ToolPermissions> ArticleToolSet::permissions() const {
    ToolPermissions grants;
    grants.egress = true;
    if (!host_.isEmpty()) grants.allowedHosts = {host_};
    return grants;
}

// Reads each paper and its topic, then builds rows for the papers found, in the order of ids. An
// id given twice gives two rows. Unknown ids go to notFound and are no error here; the callers
// decide what a missing paper means.
QCoro::Task<PaperRows> lookupPaperRows(std::shared_ptr<PaperData> data, ToolSession session, QStringList ids,
                                       bool withDetails) {
    // QCoro tasks start when they are created, so this loop sets the reads going and the next one
    // collects their results. Both vectors follow the order of ids, so index i means the same
    // paper in each.
    std::vector<QCoro::Task<std::optional<PaperRecord>>> readingPapers;
    std::vector<QCoro::Task<std::optional<QString>>> readingTopics;
    for (const QString& id : std::as_const(ids)) {
        readingPapers.push_back(data->getPaper(id));
        readingTopics.push_back(data->topicOf(id));
    }
    QList<std::optional<PaperRecord>> papers;
    QList<std::optional<QString>> topics;
    for (size_t i = 0; i < readingPapers.size(); ++i) {
        std::optional<PaperRecord> paper = co_await std::move(readingPapers[i]);
        std::optional<QString> topic = co_await std::move(readingTopics[i]);
        papers << std::move(paper);
        topics << std::move(topic);
    }
    // Charges only for papers found: four ids with one unknown charge 3. It comes before the rows
    // are built, so an exception from charge() would leave no rows to hand out.
    session.charge(std::count_if(papers.begin(), papers.end(), [](const auto& paper) { return paper.has_value(); }));
    PaperRows rows;
    for (qsizetype i = 0; i < ids.size(); ++i) {
        if (!papers[i]) {
            rows.notFound << ids[i];
            continue;
        }
        const PaperRecord& paper = *papers[i];
        const QString url = arxivAbstractUrl(paper.id);
        rows.papers << paper;
        rows.cited << paper.id << paper.title << url;
        OrderedJson categories = OrderedJson::array();
        for (const QString& code : paper.categories) categories.push_back(toUtf8(code));
        OrderedJson row{{"id", toUtf8(paper.id)},
                        {"title", toUtf8(paper.title)},
                        {"date", optionalJsonText(paper.created)},
                        {"categories", std::move(categories)},
                        {"topic", optionalJsonText(topics[i])},
                        {"url", toUtf8(url)}};
        // The cuts, at 200 and 1200 code points, bound the size of a detailed row. An absent
        // author list or abstract becomes null.
        if (withDetails) {
            row["authors"] = optionalJsonText(paper.authors ? std::optional(cutText(*paper.authors, 200)) : std::nullopt);
            row["abstract"] =
                optionalJsonText(paper.abstract ? std::optional(cutText(*paper.abstract, 1200)) : std::nullopt);
        }
        rows.rows.push_back(std::move(row));
    }
    co_return rows;
}

// Edges count in both directions: the category may stand at either end, and the other end is the
// related one. For math.PR, an edge from cs.LG with 40 papers and one to stat.ML with 90 give
// stat.ML 90, then cs.LG 40. An edge without an integer paper count, or without a readable other
// end, is skipped.
QList<std::pair<QString, qint64>> relatedCategories(const ReadJson& graph, const QString& category) {
    QList<std::pair<QString, qint64>> related;
    if (const ReadJson* edges = jsonList(jsonMember(graph, "edges")))
        for (const ReadJson& edge : *edges) {
            const auto papers = jsonInteger(jsonMember(edge, "papers"));
            if (!papers) continue;
            const auto source = jsonText(jsonMember(edge, "source"));
            const auto target = jsonText(jsonMember(edge, "target"));
            if (source == category && target) {
                related.append({*target, *papers});
            } else if (target == category && source) {
                related.append({*source, *papers});
            }
        }
    // The sort is stable, so categories with equal counts keep the order of their edges, and a cut
    // at the limit keeps the same ones each time.
    std::stable_sort(related.begin(), related.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return related;
}

}  // namespace tarnwell
