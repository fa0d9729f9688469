/*
 * Wires the article data into the provider scope: opens the CorpusStore and builds the lookup
 * service, prefetcher, tool set, search function and usage figure around it. Opening is
 * asynchronous, so the store is passed on as a CorpusStoreFuture, and whatever needs it waits on
 * that same opening. Closures that are kept hold the scope through a QPointer and the settings
 * notifier through a weak_ptr, and check them before use. paperServicesOf bundles the entry points
 * for a chat turn; the grounding tasks behind it check the switch first, then the download host,
 * then wait for the service.
 */
#include "app/papers/paper_providers.h"

#include "app/core/async.h"
#include "app/llm/article_data_settings.h"
#include "app/logging/logger.h"
#include "app/papers/paper_research.h"
#include "app/papers/search_terms.h"
#include "app/runtimes/llm_client_provider.h"
#include "app/settings/ai_settings_provider.h"
#include "app/storage/data_directory.h"
#include "app/settings/optional_preference.h"

#include <QObject>
#include <QPointer>

namespace tarnwell {

namespace {

// Reads the data directory and the base preference, opens the store with the current cap, then
// connects it to the settings. The coroutine holds settings strongly until it returns; what stays
// behind afterwards holds them weakly.
QCoro::Task<std::shared_ptr<CorpusStore>> openCorpusStore(std::shared_ptr<ArticleDataSettingsNotifier> settings,
                                                           QPointer<ProviderScope> scope) {
    auto directoryReading = dataDirectory();
    const QString directory = co_await std::move(directoryReading);
    auto baseReading = optionalPreference(QString::fromLatin1(kArticleDataBasePreferenceKey));
    const QString base = co_await std::move(baseReading);
    CorpusStoreOptions options;
    options.folder = directory + QStringLiteral("/corpus");
    options.http = std::make_shared<HttpClient>(HttpClientOptions{.baseUrl = {},
                                                                  .connectTimeout = std::chrono::seconds(8),
                                                                  .receiveTimeout = std::chrono::seconds(20),
                                                                  .headers = {{"User-Agent", "tarnwell"}},
                                                                  .sameOriginRedirects = true});
    options.downloadBase = articleDataDownloadBase(base);
    // The closures below go into the store's options, so a strong reference in them would tie the
    // notifier's life to the store's.
    std::weak_ptr<ArticleDataSettingsNotifier> weak = settings;
    // Reads the state anew at each call, so the switch works without reopening the store. Once the
    // notifier is gone the answer is false, the same as switched off.
    options.enabled = [weak] {
        const auto held = weak.lock();
        return held && held->state().enabled;
    };
    options.everUsed = [weak] {
        const auto held = weak.lock();
        return held && held->state().everUsed;
    };
    // A state that already has everUsed set is left alone. held is a local of the coroutine, so
    // the notifier stays alive until markEverUsed has finished.
    options.markUsed = [weak]() -> QCoro::Task<> {
        const auto held = weak.lock();
        if (held && !held->state().everUsed) {
            auto marking = held->markEverUsed();
            co_await std::move(marking);
        }
    };
    options.capBytes = settings->state().capBytes;
    std::shared_ptr<CorpusStore> store = CorpusStore::open(std::move(options));
    // The store lives for the run; the switches reach it without rebuilding it.
    std::weak_ptr<CorpusStore> weakStore = store;
    // The notifier is both sender and context, so the connection ends with it. Capturing settings
    // itself here would let the notifier's own connection keep it alive.
    QObject::connect(settings.get(), &NotifierBase::changed, settings.get(), [weak, weakStore, scope] {
        const auto held = weak.lock();
        const auto target = weakStore.lock();
        if (!held || !target) return;
        if (!held->state().enabled) target->turnOff();
        // The signal also comes for changes that leave the cap alone, such as the off switch.
        // Without this comparison each of them would set the cap again and drop the usage figure.
        if (held->state().capBytes != target->capBytes()) {
            target->setCap(held->state().capBytes);
            // Eviction under the new cap changed what the folder holds.
            if (scope) scope->invalidate(articleDataUsageProvider);
        }
    });
    // The connection reacts to later changes, so the cap is compared once here in case it no
    // longer matches the one the store was opened with.
    if (settings->state().capBytes != store->capBytes()) store->setCap(settings->state().capBytes);
    co_return store;
}

// Waits for the store, then builds the service from callbacks that look up their providers when
// called. The prefetcher, the settings and the model client are therefore not read while the
// service is being built.
QCoro::Task<std::shared_ptr<PaperLookupService>> buildLookupService(QPointer<ProviderScope> scope,
                                                                    CorpusStoreFuture opening) {
    auto opened = opening.wait();
    std::shared_ptr<CorpusStore> store = co_await std::move(opened);
    // The scope may have been destroyed during the wait above. Throwing hands the error to whoever
    // waits on the PaperLookupFuture; lookupGrounding and the early tasks catch it there.
    if (!scope) throw Error(QStringLiteral("the application scope is gone"));
    PaperLookupOptions options;
    options.store = store;
    // The settings are read for each block, so the budget follows a change of settings made after
    // the service was built. Without a scope the default AiSettings decide.
    options.renderBlock = [scope](const QList<PaperExcerpt>& excerpts) {
        const AiSettings settings = scope ? scope->read(aiSettingsProvider)->state() : AiSettings{};
        return papersBlock(budgetProfileFor(settings), excerpts);
    };
    options.enqueuePrefetch = [scope](QSet<QString> categories, std::shared_ptr<PaperData> data) {
        if (scope) scope->read(topicPrefetcherProvider)->enqueue(std::move(categories), std::move(data));
    };
    // Gives none when the scope is gone or the model sends no reply. The scope is used before the
    // wait and not after it, so one check is enough.
    options.searchTerms = [scope](SearchTermsRequest request) -> QCoro::Task<std::optional<QList<SearchTerm>>> {
        if (!scope) co_return std::nullopt;
        const AiSettings settings = scope->read(aiSettingsProvider)->state();
        auto asking = requestSearchTerms(scope->read(llmClientProvider), settings, buildSearchTermsPrompt(request));
        const std::optional<QString> reply = co_await std::move(asking);
        if (!reply) co_return std::nullopt;
        co_return parseSearchTerms(*reply);
    };
    co_return std::make_shared<PaperLookupService>(std::move(options));
}

// The tool set and client are read as the run starts, so a run follows the settings then in force.
QCoro::Task<std::optional<PaperToolAnswer>> researchIn(QPointer<ProviderScope> scope, PaperToolRequest request) {
    if (!scope) co_return std::nullopt;
    // The context owns the tool set and the client through shared pointers, so the run does not
    // need the scope after this line.
    PaperResearchContext context{scope->read(articleToolSetProvider), scope->read(llmClientProvider), nullptr};
    auto running = runPaperResearch(std::move(context), std::move(request));
    co_return co_await std::move(running);
}

// Without a download host there is nothing to reach: the grounding paths then try no request and
// leave no failure behind.
QCoro::Task<bool> articleDataReachable(ProviderScope& scope) {
    // The scope is a plain reference and is not touched after the wait below; the copied future is
    // what the coroutine keeps. A failed opening is thrown to the caller.
    const CorpusStoreFuture opening = *scope.read(corpusStoreProvider);
    auto waiting = opening.wait();
    const std::shared_ptr<CorpusStore> store = co_await std::move(waiting);
    co_return store->downloadBase().has_value();
}

}  // namespace

// Creating the value starts the opening. The task is wrapped in a shared future so that the
// providers and functions below can each wait on the one store.
const Provider<CorpusStoreFuture> corpusStoreProvider(QStringLiteral("corpusStoreProvider"), [](ProviderRef& ref) {
    return std::make_shared<CorpusStoreFuture>(
        openCorpusStore(ref.read(articleDataSettingsProvider), QPointer<ProviderScope>(&ref.scope())));
});

// The store's future is passed on unawaited, so this provider returns at once and the waiting
// happens inside buildLookupService.
const Provider<PaperLookupFuture> paperLookupServiceProvider(
    QStringLiteral("paperLookupServiceProvider"), [](ProviderRef& ref) {
        return std::make_shared<PaperLookupFuture>(
            buildLookupService(QPointer<ProviderScope>(&ref.scope()), *ref.read(corpusStoreProvider)));
    });

const Provider<TopicPrefetcher> topicPrefetcherProvider(
    QStringLiteral("topicPrefetcherProvider"), [](ProviderRef& ref) {
        TopicPrefetcherOptions options;
        std::weak_ptr<ArticleDataSettingsNotifier> settings = ref.read(articleDataSettingsProvider);
        // With the notifier gone, the prefetcher is told that article data is disabled rather than
        // given default settings.
        options.settings = [settings] {
            const auto held = settings.lock();
            return held ? held->state() : ArticleDataSettings{.enabled = false};
        };
        options.topics = ref.read(topicFollowProvider);
        const CorpusStoreFuture opening = *ref.read(corpusStoreProvider);
        // The prefetcher gets a way to wait for the store, not the store itself, so it can be
        // built before the opening has finished.
        options.store = [opening]() { return opening.wait(); };
        auto prefetcher = std::make_shared<TopicPrefetcher>(std::move(options));
        std::weak_ptr<TopicPrefetcher> weak = prefetcher;
        // The scope keeps this callback, so it holds the prefetcher weakly: a strong reference
        // would keep it alive for as long as the callback exists.
        ref.onDispose([weak] {
            if (const auto held = weak.lock()) held->dispose();
        });
        return prefetcher;
    });

const Provider<ArticleToolSet> articleToolSetProvider(QStringLiteral("articleToolSetProvider"), [](ProviderRef& ref) {
    ArticleToolSetOptions options;
    std::weak_ptr<ArticleDataSettingsNotifier> settings = ref.read(articleDataSettingsProvider);
    // Evaluated at each call, so the tool set follows the switch without being rebuilt.
    options.enabled = [settings] {
        const auto held = settings.lock();
        return held && held->state().enabled;
    };
    const CorpusStoreFuture opening = *ref.read(corpusStoreProvider);
    options.store = [opening]() { return opening.wait(); };
    QPointer<ProviderScope> scope(&ref.scope());
    // The prefetcher is looked up when something is enqueued, so building the tool set does not
    // create one.
    options.enqueuePrefetch = [scope](QSet<QString> categories, std::shared_ptr<PaperData> data) {
        if (scope) scope->read(topicPrefetcherProvider)->enqueue(std::move(categories), std::move(data));
    };
    return std::make_shared<ArticleToolSet>(std::move(options));
});

const Provider<ArticleDataUsageFuture> articleDataUsageProvider(
    QStringLiteral("articleDataUsageProvider"), [](ProviderRef& ref) {
        const CorpusStoreFuture opening = *ref.read(corpusStoreProvider);
        // The future is a parameter, not a capture, because the lambda is a temporary that is gone
        // after this statement. A coroutine's parameters are copied into its frame, while captures
        // would dangle once it resumes from the wait.
        return std::make_shared<ArticleDataUsageFuture>([](CorpusStoreFuture opening) -> QCoro::Task<qint64> {
            auto waiting = opening.wait();
            const std::shared_ptr<CorpusStore> store = co_await std::move(waiting);
            co_return store->usageBytes();
        }(opening));
    });

const Provider<PaperSearchFunction> paperSearchProvider(QStringLiteral("paperSearchProvider"), [](ProviderRef& ref) {
    QPointer<ProviderScope> scope(&ref.scope());
    const CorpusStoreFuture opening = *ref.read(corpusStoreProvider);
    FindPapersContext context;
    context.store = [opening]() { return opening.wait(); };
    context.enqueuePrefetch = [scope](QSet<QString> categories, std::shared_ptr<PaperData> data) {
        if (scope) scope->read(topicPrefetcherProvider)->enqueue(std::move(categories), std::move(data));
    };
    // Drops the usage figure so that the next read of its provider asks the store for the bytes
    // again.
    context.usageChanged = [scope] {
        if (scope) scope->invalidate(articleDataUsageProvider);
    };
    return std::make_shared<PaperSearchFunction>(
        [context](QString query, std::optional<QHash<QString, double>> weights) {
            return findPapers(context, std::move(query), std::move(weights));
        });
});

// The function holds just the guarded scope pointer. A copy of it, such as the one in
// PaperServices, may outlive the scope and then answers none.
const Provider<PaperResearchRunner> paperResearchRunner(QStringLiteral("paperResearchRunner"), [](ProviderRef& ref) {
    QPointer<ProviderScope> scope(&ref.scope());
    return std::make_shared<PaperResearchRunner>(
        [scope](PaperToolRequest request) { return researchIn(scope, std::move(request)); });
});

// Reading the provider opens the store if nothing has done so yet. A failure to open or to delete
// reaches the caller, and the usage figure is then left as it was.
QCoro::Task<> deleteArticleData(QPointer<ProviderScope> scope) {
    if (!scope) co_return;
    const CorpusStoreFuture opening = *scope->read(corpusStoreProvider);
    auto waiting = opening.wait();
    const std::shared_ptr<CorpusStore> store = co_await std::move(waiting);
    auto deleting = store->deleteAll();
    co_await std::move(deleting);
    // Checked a second time because the scope may have gone during the two waits; the deletion
    // itself needs only the store held here.
    if (scope) scope->invalidate(articleDataUsageProvider);
}

QCoro::Task<> openArticleDataFolder(QPointer<ProviderScope> scope, UrlOpener opener) {
    if (!scope) co_return;
    const CorpusStoreFuture opening = *scope->read(corpusStoreProvider);
    auto waiting = opening.wait();
    const std::shared_ptr<CorpusStore> store = co_await std::move(waiting);
    opener.open(QUrl::fromLocalFile(store->folder()));
}

QCoro::Task<std::optional<GroundingResult>> lookupGrounding(ProviderScope& scope, QList<GroundingQuery> queries,
                                                            std::optional<QuestionPair> question) {
    if (!scope.read(articleDataSettingsProvider)->state().enabled) co_return std::nullopt;
    // Read before the first wait, since scope is a plain reference and nothing guards it once the
    // coroutine has been suspended.
    const PaperLookupFuture building = *scope.read(paperLookupServiceProvider);
    try {
        auto reaching = articleDataReachable(scope);
        // Having no download host is a normal state, so it ends with none and no log entry, unlike
        // the failures caught below.
        if (!co_await std::move(reaching)) co_return std::nullopt;
        auto built = building.wait();
        const std::shared_ptr<PaperLookupService> service = co_await std::move(built);
        auto lookingUp = service->lookup(std::move(queries), std::move(question));
        co_return co_await std::move(lookingUp);
    } catch (...) {
        // Failures of the opening, the building and the lookup all end here as none, so the chat
        // turn goes on without grounding.
        logWarn(QStringLiteral("[grounding] without article data"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
    co_return std::nullopt;
}

// Takes the same steps as lookupGrounding but hands no result back, and logs a failure at debug
// level.
QCoro::Task<> startEarlyLookup(ProviderScope& scope, QList<GroundingQuery> queries, std::optional<QuestionPair> question) {
    if (!scope.read(articleDataSettingsProvider)->state().enabled) co_return;
    const PaperLookupFuture building = *scope.read(paperLookupServiceProvider);
    try {
        auto reaching = articleDataReachable(scope);
        if (!co_await std::move(reaching)) co_return;
        auto built = building.wait();
        const std::shared_ptr<PaperLookupService> service = co_await std::move(built);
        auto lookingUpEarly = service->earlyLookup(std::move(queries), std::move(question));
        co_await std::move(lookingUpEarly);
    } catch (...) {
        logDebug(QStringLiteral("[grounding] early lookup not started"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

QCoro::Task<> startEarlyPin(ProviderScope& scope, AiSettings settings) {
    if (!scope.read(articleDataSettingsProvider)->state().enabled) co_return;
    // When the model can use the paper tools, the grounding's data set is not opened ahead.
    if (articleToolsUsable(scope.read(articleToolSetProvider).get(), settings)) co_return;
    const PaperLookupFuture building = *scope.read(paperLookupServiceProvider);
    // Declared outside the first try because the second one uses it. The two blocks tell a service
    // that could not be had from a data set that failed to open.
    std::shared_ptr<PaperLookupService> service;
    try {
        auto reaching = articleDataReachable(scope);
        if (!co_await std::move(reaching)) co_return;
        auto waitTask = building.wait();
        service = co_await std::move(waitTask);
    } catch (...) {
        logDebug(QStringLiteral("[grounding] early pin not started"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        // Leaving here is required: service is still null after a failure above.
        co_return;
    }
    try {
        // The opened data is dropped; the point of the call is that the service has opened it
        // once.
        auto opening = service->paperData();
        co_await std::move(opening);
    } catch (...) {
        logDebug(QStringLiteral("[grounding] early pin failed"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

// The closures may be kept longer than the scope. They then report the tools as not usable, start
// nothing and find no grounding.
PaperServices paperServicesOf(ProviderScope& scope) {
    PaperServices services;
    QPointer<ProviderScope> alive(&scope);
    services.articleToolsUsable = [alive](const AiSettings& settings) {
        return alive && articleToolsUsable(alive->read(articleToolSetProvider).get(), settings);
    };
    services.startEarlyGroundingPin = [alive](const AiSettings& settings) {
        // startEarlyPin takes the settings by value, so the detached task does not depend on the
        // caller's object after this call returns.
        if (alive) detach(startEarlyPin(*alive, settings));
    };
    services.runArticleToolChat = *scope.read(paperResearchRunner);
    services.lookUpGrounding = [alive](QList<GroundingQuery> queries,
                                       std::optional<QuestionPair> question) -> QCoro::Task<std::optional<GroundingResult>> {
        if (!alive) co_return std::nullopt;
        auto lookingUpGrounding = lookupGrounding(*alive, std::move(queries), std::move(question));
        co_return co_await std::move(lookingUpGrounding);
    };
    // Captures a copy of the usability check, because services is a local that is returned by
    // value and a reference to it would dangle.
    services.startEarlyPaperLookup = [alive, toolsUsable = services.articleToolsUsable](
                                         const AiSettings& settings, QList<GroundingQuery> queries, QuestionPair question) {
        // The paper tools look papers up themselves; a lookup made now would go unused.
        if (!alive || toolsUsable(settings)) return;
        detach(startEarlyLookup(*alive, std::move(queries), std::move(question)));
    };
    return services;
}

}  // namespace tarnwell
