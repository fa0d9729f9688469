/*
 * Finds papers that bear on a chat turn and renders them as a text block with a matching source
 * list. A lookup runs as three shared tasks: open the paper data, choose weighted search terms,
 * then search, read and render. The early path starts such a lookup and keeps it under a key made
 * from its input; the later call with the same key takes it over instead of starting again. That
 * later call also applies the time limit and turns failures into return values, so its caller must
 * tell a missing result from a result without a block.
 */
#include "app/papers/paper_grounding.h"

#include "app/logging/logger.h"
#include "app/papers/paper_search.h"

namespace tarnwell {

namespace {

// Stands for a lookup that failed or ran out of time. It differs from std::nullopt, which means
// that there was nothing to add or that the article data is off.
GroundingResult emptyBlock() { return GroundingResult{std::nullopt, {}}; }

// Joins only the parts that exist, so no stray separator appears. Year 2021, categories cs.LG and
// stat.ML and topic Pruning give "2021, cs.LG stat.ML; topic: Pruning"; with the topic alone it is
// "topic: Pruning", and with none of them the text is empty and callers drop the brackets.
QString metaOf(const PaperExcerpt& excerpt) {
    QStringList first;
    if (excerpt.year) first << *excerpt.year;
    if (!excerpt.categories.isEmpty()) first << excerpt.categories.join(u' ');
    QStringList parts;
    if (const QString joined = first.join(QStringLiteral(", ")); !joined.isEmpty()) parts << joined;
    if (excerpt.topic) parts << QStringLiteral("topic: ") + *excerpt.topic;
    return parts.join(QStringLiteral("; "));
}

QString quoted(const QString& text) { return u'"' + text + u'"'; }

// Needs at least one excerpt, because the sample citation takes the id of the first one.
// papersBlock checks this before it chooses this form.
QString numberedBlock(const QList<PaperExcerpt>& excerpts) {
    QStringList lines{QStringLiteral("## Papers you may use (arXiv)"),
                      QStringLiteral("Below are papers found for this node. Some may not be about the question.")};
    QStringList ids;
    for (qsizetype i = 0; i < excerpts.size(); ++i) {
        const PaperExcerpt& excerpt = excerpts[i];
        const QString meta = metaOf(excerpt);
        // arg() fills in the number before the id and title are appended, so a percent sign
        // followed by a digit in a title is not taken for a placeholder.
        lines << QStringLiteral("[%1] arXiv:").arg(i + 1) + excerpt.id + QStringLiteral(" - ") + quoted(excerpt.title) +
                     (meta.isEmpty() ? QString() : QStringLiteral(" (") + meta + u')');
        if (!excerpt.text.isEmpty()) lines << QStringLiteral("    What it reports: ") + excerpt.text;
        ids << excerpt.id;
    }
    // The sample citation uses a real id from the list, so a model that copies the example still
    // cites a listed paper. The last rule repeats all the ids as the closed set to choose from.
    lines << QStringLiteral("How to use these papers:")
          << QStringLiteral("1. Choose only the papers whose report is about the question. Ignore the rest.")
          << QStringLiteral("2. For each paper you chose, write one sentence that says what that paper reports, and "
                            "end that sentence with its id, like (arXiv:") +
                 excerpts.first().id + QStringLiteral(").")
          << QStringLiteral("3. Write everything else from the node context, with no citation.")
          << QStringLiteral("The only ids you may write after \"arXiv:\" are: ") + ids.join(QStringLiteral(", ")) +
                 QStringLiteral(". Never cite a node id or anything else.");
    return lines.join(u'\n');
}

// Also works for an empty list: the heading and the closing rule then stand without papers between
// them.
QString plainBlock(const QList<PaperExcerpt>& excerpts) {
    QStringList lines{QStringLiteral("## Related papers (PaperGrove)"),
                      QStringLiteral(
                          "Papers from arXiv found for this topic. Where one bears on what you write, use what its "
                          "abstract reports (a method, a finding, a result) and cite it right there as (arXiv:ID). "
                          "Cite a paper for what it did or found, not for the background its abstract opens with. "
                          "Cite only these papers; leave out one that does not fit.")};
    for (const PaperExcerpt& excerpt : excerpts) {
        const QString meta = metaOf(excerpt);
        lines << QStringLiteral("- ") + quoted(excerpt.title) +
                     (meta.isEmpty() ? QString() : QStringLiteral(" (") + meta + u')') + QStringLiteral(" arXiv:") +
                     excerpt.id + (excerpt.text.isEmpty() ? QString() : QStringLiteral("\n  ") + excerpt.text);
    }
    lines << QStringLiteral("Each point you take from these papers ends with its (arXiv:ID).");
    return lines.join(u'\n');
}

}  // namespace

QString arxivAbstractUrl(const QString& id) { return QStringLiteral("https://arxiv.org/abs/") + id; }

QString papersBlock(const ModelProfile& profile, const QList<PaperExcerpt>& excerpts) {
    // An empty list goes to the plain form even for this profile, since the numbered form reads
    // the first excerpt.
    if (profile.name == QLatin1String("Gemma3nModelProfile") && !excerpts.isEmpty()) return numberedBlock(excerpts);
    return plainBlock(excerpts);
}

// Builds the key by which lookup finds what earlyLookup started, so both must pass the same
// queries in the same order with the same weights and question. Control characters separate the
// fields, as they are unlikely in typed text, and the question part starts with its own mark so
// that it doesn't read as a query.
QString lookupKey(const QList<GroundingQuery>& queries, const std::optional<QuestionPair>& question) {
    QStringList parts;
    for (const GroundingQuery& query : queries) {
        // Seventeen significant digits keep different doubles apart in the key. This format writes
        // 1.0 as "1", which the next line turns into "1.0"; 0.5 stays "0.5".
        QString weight = QString::number(query.weight, 'g', 17);
        if (!weight.contains(u'.') && !weight.contains(u'e')) weight += QStringLiteral(".0");
        parts << weight + QChar(0x0001) + query.text;
    }
    if (question)
        parts << QChar(0x0003) + question->question + QChar(0x0001) + question->previous.value_or(QString());
    return parts.join(QChar(0x0002));
}

// Reuses the opened data while it is younger than 600 s: at 599 s the same object comes back, at
// 600 s a new one is opened. If opening fails, the exception reaches the caller and the stored
// data and its time stay unchanged.
QCoro::Task<std::shared_ptr<PaperData>> PaperLookupService::paperData() {
    // Holds the service until the coroutine ends; without it the members used after a co_await
    // could be gone if the last outside owner let go meanwhile.
    auto self = shared_from_this();
    if (opened_ && options_.clock->now() - openedAt_ < kPaperDataReuse) {
        // A copy: returning the member itself would move it out of the holder.
        std::shared_ptr<PaperData> reused = opened_;
        co_return reused;
    }
    auto openingData = openPaperData(options_.store);
    std::shared_ptr<PaperData> data = co_await std::move(openingData);
    opened_ = data;
    // Read after the await, so the reuse period counts from when the data was ready, not from when
    // opening began.
    openedAt_ = options_.clock->now();
    co_return data;
}

// Returns without waiting for the tasks. Terms wait for the data because they need its languages,
// and the result waits for both, so a failure to open the data passes through all three.
PaperLookup PaperLookupService::startPaperLookup(QList<GroundingQuery> queries, std::optional<QuestionPair> question) {
    auto self = shared_from_this();
    PaperLookup lookup;
    lookup.paperData = SharedTask<std::shared_ptr<PaperData>>(paperData());
    // The lambda captures nothing and takes its state as parameters. Parameters are copied into
    // the coroutine frame, while captures would live in the temporary lambda object and be gone
    // after the first suspension.
    lookup.terms = SharedTask<QList<GroundingQuery>>(
        [](std::shared_ptr<PaperLookupService> service, SharedTask<std::shared_ptr<PaperData>> opening,
           std::shared_ptr<PaperLookup::Times> times, QList<GroundingQuery> queries,
           std::optional<QuestionPair> question) -> QCoro::Task<QList<GroundingQuery>> {
            auto dataOpened = opening.wait();
            const std::shared_ptr<PaperData> data = co_await std::move(dataOpened);
            // The times sit behind a shared pointer, so a lookup call that holds a copy of the
            // PaperLookup sees what is written here.
            times->opened = service->options_.clock->now();
            auto selectingTerms = service->selectTerms(queries, question, corpusLanguages(*data));
            QList<GroundingQuery> chosen = co_await std::move(selectingTerms);
            times->termsChosen = service->options_.clock->now();
            co_return chosen;
        }(self, lookup.paperData, lookup.times, queries, question));
    lookup.result = SharedTask<std::optional<GroundingResult>>(
        [](std::shared_ptr<PaperLookupService> service, SharedTask<std::shared_ptr<PaperData>> opening,
           SharedTask<QList<GroundingQuery>> choosing) -> QCoro::Task<std::optional<GroundingResult>> {
            auto choiceMade = choosing.wait();
            QList<GroundingQuery> terms = co_await std::move(choiceMade);
            auto dataReady = opening.wait();
            std::shared_ptr<PaperData> data = co_await std::move(dataReady);
            auto buildingBlock = service->buildBlock(std::move(data), std::move(terms));
            co_return co_await std::move(buildingBlock);
        }(self, lookup.paperData, lookup.terms));
    return lookup;
}

QCoro::Task<QList<GroundingQuery>> PaperLookupService::selectTerms(QList<GroundingQuery> queries,
                                                                   std::optional<QuestionPair> question,
                                                                   QStringList languages) {
    auto self = shared_from_this();
    SearchTermsRequest request;
    for (const GroundingQuery& query : queries) request.pathNodes << query.text;
    request.languages = languages;
    if (question) {
        request.question = question->question;
        request.previousQuestion = question->previous;
    }
    // Stays empty when no search function is set, when it fails and when it returns nothing; all
    // three lead to the fallback below.
    std::optional<QList<SearchTerm>> terms;
    try {
        if (options_.searchTerms) {
            auto searchingTerms = options_.searchTerms(request);
            terms = co_await std::move(searchingTerms);
        }
    } catch (...) {
        logWarn(QStringLiteral("[grounding] search terms failed"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        terms.reset();
    }
    QList<GroundingQuery> chosen;
    if (terms) {
        // A primary term weighs 1.0 and any other 0.5. Terms without a subject word are dropped,
        // and if that leaves none, the fallback runs as if the model had given no answer.
        for (const SearchTerm& term : *terms)
            if (hasSubjectWord(term.text)) chosen.append({term.text, term.primary ? 1.0 : 0.5});
        if (!chosen.isEmpty()) {
            logDebug(QStringLiteral("[grounding] terms"),
                     {IdLogField(QStringLiteral("from"), QStringLiteral("model")), IntLogField(QStringLiteral("n"), chosen.size())});
            co_return chosen;
        }
    }
    logDebug(QStringLiteral("[grounding] terms"), {IdLogField(QStringLiteral("from"), QStringLiteral("path"))});
    // The fallback keeps the weights the queries came with. The list may still be empty if no
    // query holds a subject word.
    for (const GroundingQuery& query : queries)
        if (hasSubjectWord(query.text)) chosen.append(query);
    co_return chosen;
}

// Narrows in steps: up to 20 search hits, at most two kept, then as many of those as fit the size
// limit. Returns std::nullopt when any step leaves nothing.
QCoro::Task<std::optional<GroundingResult>> PaperLookupService::buildBlock(std::shared_ptr<PaperData> data,
                                                                           QList<GroundingQuery> terms) {
    auto self = shared_from_this();
    auto [query, weights] = combineSearchTerms(terms);
    PaperSearchOptions search;
    search.weights = std::move(weights);
    search.maxTerms = 6;
    auto searchingPapers = searchPapers(data, query, 20, std::move(search));
    const QList<PaperSearchHit> hits = co_await std::move(searchingPapers);
    QList<PaperSearchHit> kept;
    // Takes the first two hits, in search order, that reach half coverage. Coverages of 0.9, 0.4,
    // 0.5 and 0.8 keep the first and third; the fourth comes too late.
    for (const PaperSearchHit& hit : hits)
        if (hit.coverage >= 0.5 && kept.size() < 2) kept << hit;
    if (kept.size() < hits.size())
        logDebug(QStringLiteral("[grounding] some candidates fell below the coverage floor"),
                 {IntLogField(QStringLiteral("kept"), kept.size()), IntLogField(QStringLiteral("candidates"), hits.size())});
    if (kept.isEmpty()) co_return std::nullopt;

    QStringList ids;
    for (const PaperSearchHit& hit : kept) ids << hit.id;
    auto reading = readPaperHits(data, ids);
    // May hold fewer papers than ids, since ids without a record are left out. The two lists
    // filled below stay in step, and the source list at the end relies on that.
    const QList<PaperHit> found = co_await std::move(reading);
    QList<PaperExcerpt> excerpts;
    QList<PaperRecord> records;
    for (const PaperHit& hit : found) {
        excerpts << excerptOf(hit.paper, hit.topic);
        records << hit.paper;
    }
    // Asked for before rendering, so the categories are queued even when no block fits in the end.
    if (!records.isEmpty()) options_.enqueuePrefetch(primaryCategories(records), data);

    std::optional<QString> block;
    qsizetype papers = 0;
    // Renders growing prefixes and keeps the last one within the limit, so a paper is never cut in
    // the middle. If one paper takes 6000 characters and two take 11000, the block holds one; if
    // the first alone is over 10000, there is no block.
    for (qsizetype n = 1; n <= excerpts.size(); ++n) {
        QString text = options_.renderBlock(excerpts.mid(0, n));
        if (text.size() > kGroundingBlockChars) break;
        block = std::move(text);
        papers = n;
    }
    if (!block) co_return std::nullopt;
    logDebug(QStringLiteral("[grounding] block built"),
             {CharCountLogField(QStringLiteral("text"), *block), IntLogField(QStringLiteral("papers"), papers)});
    GroundingResult result{block, {}};
    // Lists just the papers that made it into the block, so the sources shown match what the model
    // was given.
    for (qsizetype i = 0; i < papers; ++i)
        result.papers.append({records[i].id, records[i].title, arxivAbstractUrl(records[i].id)});
    co_return result;
}

QCoro::Task<std::optional<GroundingResult>> PaperLookupService::lookup(QList<GroundingQuery> queries,
                                                                       std::optional<QuestionPair> question) {
    auto self = shared_from_this();
    if (!worthGrounding(queries, question)) co_return std::nullopt;
    const auto start = options_.clock->now();
    const QString key = lookupKey(queries, question);
    std::optional<PaperLookup> taken;
    for (qsizetype i = 0; i < inFlight_.size(); ++i)
        if (inFlight_[i].first == key) {
            // Taking the entry out means a stored lookup serves one call; a later call with the
            // same key starts afresh unless another early lookup has stored it again.
            taken = inFlight_.takeAt(i).second;
            break;
        }
    const PaperLookup lookup = taken ? *taken : startPaperLookup(queries, question);
    bool missed = false;
    std::optional<GroundingResult> result;
    try {
        const auto watchStart = options_.clock->now();
        // The first use of the deadline covers opening alone. An empty optional from the time
        // limit means that time ran out.
        auto opening = withinTimeLimit(lookup.paperData.wait(), options_.timer,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kGroundingDeadline));
        const auto opened = co_await std::move(opening);
        if (!opened) {
            missed = true;
        } else {
            auto termsReady = lookup.terms.wait();
            co_await std::move(termsReady);
            // The stopwatch stood still from the data's arrival to the terms' (the model's time).
            const auto now = options_.clock->now();
            // Clamping to the start of the watch leaves out work an early lookup did before this
            // call. If the data arrives after 1 s and the terms after 6 s, the time spent is 1 s
            // and 3 s remain for building; if both were there beforehand, only the time since the
            // watch began counts.
            const auto openedAt = std::max(watchStart, lookup.times->opened.value_or(now));
            const auto resumedAt = std::max(openedAt, lookup.times->termsChosen.value_or(now));
            const auto spent = (openedAt - watchStart) + (now - resumedAt);
            // Never below zero, so a used-up budget becomes a limit of 0 ms rather than a negative
            // one.
            const auto remaining = std::max(std::chrono::milliseconds(0),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(kGroundingDeadline - spent));
            auto resultInTime = withinTimeLimit(lookup.result.wait(), options_.timer, remaining);
            auto built = co_await std::move(resultInTime);
            // Two optionals are nested here: the outer one is empty on timeout, the inner one when
            // the lookup finished but found no paper good enough. Only the first counts as missed.
            if (!built) missed = true;
            else result = std::move(*built);
        }
    } catch (const CorpusException& error) {
        logWarn(QStringLiteral("[grounding] without article data"), {EnumLogField(QStringLiteral("reason"), error.kind())});
        // Data that is switched off or a cancelled read is not reported as a failure, so the
        // caller gets no result instead of the empty block.
        if (error.kind() == CorpusFailure::disabled || error.kind() == CorpusFailure::cancelled) co_return std::nullopt;
        co_return emptyBlock();
    } catch (...) {
        logWarn(QStringLiteral("[grounding] without article data"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return emptyBlock();
    }
    if (missed) {
        // The lookup runs on; its shared result keeps any late failure to itself.
        logWarn(QStringLiteral("[grounding] deadline missed"),
                {DurationLogField(QStringLiteral("deadline"), kGroundingDeadline)});
        co_return emptyBlock();
    }
    logDebug(QStringLiteral("[grounding] added"),
             {IntLogField(QStringLiteral("papers"), result ? result->papers.size() : 0),
              IntLogField(QStringLiteral("chars"), result && result->block ? result->block->size() : 0),
              DurationLogField(QStringLiteral("ms"), options_.clock->now() - start)});
    co_return result;
}

// Starts a lookup ahead of the turn and stores it for lookup to take over. It waits for the result
// only to log a failure, and the stored entry stays whether the work succeeds or not.
QCoro::Task<> PaperLookupService::earlyLookup(QList<GroundingQuery> queries, std::optional<QuestionPair> question) {
    auto self = shared_from_this();
    if (!worthGrounding(queries, question)) co_return;
    // Makes room before anything is appended, so the list never holds more than eight lookups.
    if (inFlight_.size() >= 8) inFlight_.removeFirst();
    const QString key = lookupKey(queries, question);
    std::optional<PaperLookup> lookup;
    for (const auto& [storedKey, stored] : std::as_const(inFlight_))
        if (storedKey == key) lookup = stored;
    if (!lookup) {
        lookup = startPaperLookup(queries, question);
        // Stored before the first co_await, so a lookup call that arrives while the work is still
        // running finds it and joins in.
        inFlight_.append({key, *lookup});
    }
    try {
        auto resultReady = lookup->result.wait();
        co_await std::move(resultReady);
    } catch (...) {
        logDebug(QStringLiteral("[grounding] early lookup failed"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

}  // namespace tarnwell
