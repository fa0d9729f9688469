/*
 * Answers the app's questions to two local runtimes, Ollama and LM Studio, through the shared
 * RuntimeDownloadService interface. Ollama is reached over its HTTP API with a client built for
 * each call; LM Studio is read through its HTTP model listings, while loading, unloading and
 * downloading go through its socket or command line helpers. The small JSON helpers at the top
 * turn loosely shaped replies into optionals, so a missing field differs from a wrong one only
 * where a caller needs that. Queries turn failures into an empty, false or unknown result, whereas
 * an Ollama download throws when its transport fails. runtimeServicesFor picks the implementation.
 */
#include "app/runtimes/runtime_services.h"

#include "app/core/endpoint_reach.h"

#include "app/core/errors.h"
#include "app/core/http/http_client.h"
#include "app/core/worker.h"
#include "app/llm/llm_client.h"
#include "app/llm/model_catalogue.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/runtimes/lms_partials.h"
#include "app/settings/provider_presets.h"

namespace tarnwell {

namespace {

using namespace std::chrono_literals;

// The most of a runtime's answer taken in: lists of models and facts of one are far smaller.
constexpr qsizetype kRuntimeAnswerLimit = 4 * 1024 * 1024;

HttpRequestOptions runtimeRequest() {
    HttpRequestOptions request;
    request.bodyLimit = kRuntimeAnswerLimit;
    return request;
}

// The caller chooses how long to wait for an answer: 3 seconds for a reachability probe, 15 for an
// unload, 2 hours for a pull. Left out, the send limit is the HTTP client's own default.
HttpClient ollamaClient(const QString& baseUrl, std::chrono::milliseconds receive,
                        std::chrono::milliseconds send = HttpClientOptions().sendTimeout) {
    HttpClientOptions options;
    options.baseUrl = serverRootUrl(baseUrl);
    options.receiveTimeout = receive;
    options.sendTimeout = send;
    options.headers = {{"Content-Type", "application/json"}};
    options.sameOriginRedirects = true;
    return HttpClient(options);
}

// For the log: an HTTP failure by kind and message, anything else by its text.
QString failureReason(std::exception_ptr error) {
    // Rethrowing is how an exception_ptr is sorted by type, so the catch clauses here do the work
    // of a switch.
    try {
        std::rethrow_exception(error);
    } catch (const HttpFailure& failure) {
        return name(failure.kind()) + QStringLiteral(": ") + failure.message();
    } catch (...) {
        return errorDetail(error);
    }
}

std::optional<qint64> integerAt(const OrderedJson& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? std::nullopt : wholeNumber(*found);
}

// The JSON object a GET answers with; throws when the reply is no object.
QCoro::Task<OrderedJson> getObject(HttpClient& client, QString pathOrUrl) {
    // The client is held by reference across the await, so the caller has to keep it alive until
    // the task is done; the callers here do so with a local in their own frame.
    auto get = client.get(pathOrUrl, runtimeRequest());
    const HttpResponse response = co_await std::move(get);
    OrderedJson reply = parseJson(response.body.toStdString(), 64);
    // Throwing a FormatException lets readInventory tell a server that answered with something
    // else from one that did not answer.
    if (!reply.is_object()) throw FormatException(QStringLiteral("The runtime's reply is not a JSON object"));
    co_return reply;
}

// The object elements of the reply's "models" list; none when it has no such list.
QList<OrderedJson> modelEntries(const OrderedJson& reply) {
    // The entries are copied out of the reply. An absent list and an empty one look the same here,
    // so code that must tell them apart asks modelListIn itself, as lookInOllamaTags does.
    QList<OrderedJson> entries;
    const OrderedJson* models = modelListIn(reply, "models", {"name", "model"});
    if (!models) return entries;
    for (const OrderedJson& entry : *models)
        if (entry.is_object()) entries << entry;
    return entries;
}

// Without a slash lastIndexOf gives -1, and -1 + 1 = 0 keeps the whole text; "qwen/qwen3-8b" gives
// "qwen3-8b".
QString lastSegment(const QString& text) { return text.mid(text.lastIndexOf(QLatin1Char('/')) + 1); }

// Empty both for an empty id and for one that is missing or not a text; hasTextId tells these
// apart.
QString idOf(const OrderedJson& entry) {
    const auto id = entry.find("id");
    return id != entry.end() && id->is_string() ? fromUtf8(id->get<std::string>()) : QString();
}

bool hasTextId(const OrderedJson& entry) {
    const auto id = entry.find("id");
    return id != entry.end() && id->is_string();
}

// A missing state reads as empty, so it never equals "loaded". Code that wants to accept entries
// without a state has to test for the key itself.
QString stateOf(const OrderedJson& entry) {
    const auto state = entry.find("state");
    return state != entry.end() && state->is_string() ? fromUtf8(state->get<std::string>()) : QString();
}

// The entry whose id, lower-cased, is the model or ends in the model's last segment.
bool matchesModel(const OrderedJson& entry, const QString& model) {
    const QString m = model.toLower();
    const QString id = idOf(entry).toLower();
    // The publisher part is ignored: a model "Acme/Qwen3-8B" becomes "acme/qwen3-8b" and fits the
    // id "qwen3-8b" by its last segment. The id test keeps an entry without an id from fitting an
    // empty model name.
    return hasTextId(entry) && (id == m || lastSegment(id) == lastSegment(m));
}

ModelPresence presenceIn(const std::optional<QList<OrderedJson>>& entries, const QString& model) {
    // No list is not an empty list: the first gives unknown, the second missing. The provisioner
    // stops on unknown but goes on to a needed download on missing.
    if (!entries) return ModelPresence::unknown;
    for (const OrderedJson& entry : *entries)
        if (matchesModel(entry, model)) return ModelPresence::present;
    return ModelPresence::missing;
}

QString entryName(const OrderedJson& entry) {
    for (const char* key : {"name", "model"}) {
        const auto found = entry.find(key);
        // The first key that exists decides, even when its value is no text: a numeric "name"
        // gives an empty result although "model" might hold a usable one.
        if (found != entry.end()) return found->is_string() ? fromUtf8(found->get<std::string>()) : QString();
    }
    return {};
}

}  // namespace

bool replyReportsDone(const OrderedJson& body) {
    if (body.is_object()) {
        const auto done = body.find("done");
        // Only the JSON value true counts; a text "true" or the number 1 does not.
        return done != body.end() && done->is_boolean() && done->get<bool>();
    }
    if (!body.is_string()) return false;
    try {
        const OrderedJson decoded = parseJson(body.get<std::string>(), 64);
        // Accepts a reply that was encoded twice, where the body is a JSON text that itself holds
        // {"done":true}. The decoded value has to be an object, so the unwrapping stops after one
        // level.
        return decoded.is_object() && replyReportsDone(decoded);
    } catch (...) {
        return false;
    }
}

// For raw bytes: a body that does not parse counts as not done, so callers need no handler of
// their own.
bool replyReportsDone(const QByteArray& body) {
    try {
        return replyReportsDone(parseJson(body.toStdString(), 64));
    } catch (...) {
        return false;
    }
}

QCoro::Task<bool> OllamaRuntimeClient::evictModel(QString baseUrl, QString model) {
    // A blank name cannot stand for a model, so no request is sent.
    if (model.trimmed().isEmpty()) co_return false;
    if (!isTransportAllowed(baseUrl)) {
        logWarn(QStringLiteral("[ollama] refusing a cleartext unload"), {LogUrlField(QStringLiteral("at"), baseUrl)});
        co_return false;
    }
    OrderedJson body = OrderedJson::object();
    body["model"] = toUtf8(model);
    body["prompt"] = "";
    // In Ollama's API a generate request with an empty prompt and a keep_alive of 0 unloads the
    // model instead of producing text. With streaming off, the answer is a single object that can
    // be tested for done.
    body["keep_alive"] = 0;
    body["stream"] = false;
    try {
        HttpClient client = ollamaClient(baseUrl, 15s, 5s);
        auto send = client.send("POST", QStringLiteral("/api/generate"), QByteArray::fromStdString(compactJson(body)),
                                runtimeRequest());
        const HttpResponse response = co_await std::move(send);
        // A reply alone is no proof of an unload; true is returned only when the body says done.
        if (replyReportsDone(response.body)) co_return true;
        logWarn(QStringLiteral("[ollama] eviction was not acknowledged (reply did not report done)"),
                {IdLogField(QStringLiteral("model"), model)});
        co_return false;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logWarn(QStringLiteral("[ollama] eviction failed"),
                {IdLogField(QStringLiteral("model"), model), ErrorLogField(QStringLiteral("err"), error),
                 TextLogField(QStringLiteral("why"), failureReason(error))});
        co_return false;
    }
}

QCoro::Task<QStringList> OllamaRuntimeClient::loadedModels(QString baseUrl) {
    if (!isTransportAllowed(baseUrl)) {
        logWarn(QStringLiteral("[ollama] refusing a cleartext /api/ps"), {LogUrlField(QStringLiteral("at"), baseUrl)});
        // A refusal, a failed request and a runtime with nothing loaded give the same empty list,
        // so callers cannot read it as proof that memory is free.
        co_return QStringList();
    }
    try {
        HttpClient client = ollamaClient(baseUrl, 5s);
        auto reading = getObject(client, QStringLiteral("/api/ps"));
        const OrderedJson reply = co_await std::move(reading);
        QStringList names;
        for (const OrderedJson& entry : modelEntries(reply)) {
            const QString name = entryName(entry);
            if (!name.isEmpty()) names << name;
        }
        co_return names;
    } catch (...) {
        logDebug(QStringLiteral("[ollama] /api/ps failed"), {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return QStringList();
    }
}

QCoro::Task<bool> OllamaRuntimeClient::isReachable(QString baseUrl) {
    if (!isTransportAllowed(baseUrl)) {
        logWarn(QStringLiteral("[ollama] refused: cleartext to a public host"), {LogUrlField(QStringLiteral("at"), baseUrl)});
        co_return false;
    }
    try {
        HttpClient client = ollamaClient(baseUrl, 3s);
        auto get = client.get(QStringLiteral("/api/tags"), runtimeRequest());
        // The body is not looked at. Getting any successful reply within the limit is enough for
        // reachable.
        co_await std::move(get);
        co_return true;
    } catch (const HttpFailure& failure) {
        // An error status is an answer: something serves there, even if its list is unreadable.
        if (failure.response()) co_return true;
        logDebug(QStringLiteral("[ollama] runtime unreachable"),
                 {LogUrlField(QStringLiteral("at"), baseUrl), ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return false;
    } catch (...) {
        logDebug(QStringLiteral("[ollama] runtime unreachable"),
                 {LogUrlField(QStringLiteral("at"), baseUrl), ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return false;
    }
}

// Turns one line of the pull stream into an event, or nothing when the line cannot be read, which
// download takes as a line to skip. For example, status "pulling", total 100 and completed 40 give
// bytesDone 40, bytesTotal 100 and done false.
std::optional<DownloadProgress> ollamaPullEvent(const QByteArray& line, const QString& model) {
    try {
        const OrderedJson object = parseJson(line.toStdString(), 16);
        if (!object.is_object()) throw FormatException(QStringLiteral("The pull line is not a JSON object"));
        // Absent and null fields are normal and give nullopt, but a field of the wrong type
        // throws, which discards the whole line rather than passing on half of it.
        const auto textAt = [&object](const char* key) -> std::optional<QString> {
            const auto found = object.find(key);
            if (found == object.end() || found->is_null()) return std::nullopt;
            if (!found->is_string()) throw FormatException(QStringLiteral("A pull field is not a text"));
            return fromUtf8(found->get<std::string>());
        };
        const auto numberAt = [&object](const char* key) -> std::optional<qint64> {
            const auto found = object.find(key);
            if (found == object.end() || found->is_null()) return std::nullopt;
            if (!found->is_number()) throw FormatException(QStringLiteral("A pull field is not a number"));
            return integerAt(object, key);
        };
        DownloadProgress event;
        event.statusText = textAt("status").value_or(QString());
        // Looked at before the numbers, so an error gets through even when the other fields of its
        // line would not parse.
        if (const auto error = textAt("error")) {
            logError(QStringLiteral("[ollama] pull reported an error"), nullptr, {},
                     {IdLogField(QStringLiteral("model"), model), TextLogField(QStringLiteral("said"), *error)});
            event.error = error;
            return event;
        }
        event.bytesDone = numberAt("completed");
        event.bytesTotal = numberAt("total");
        event.digest = textAt("digest");
        // Needs exactly "success"; reaching the full byte count does not finish a pull.
        event.done = event.statusText == QLatin1String("success");
        return event;
    } catch (...) {
        logDebug(QStringLiteral("[ollama] unparseable pull line"), {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        return std::nullopt;
    }
}

// Feeds the sink one event per readable line. A normal return does not prove success: it also
// follows a reported error and a stream that ends early, so the caller must look at the events for
// done or error. Transport failures are thrown instead.
QCoro::Task<> OllamaRuntimeClient::download(QString baseUrl, QString runtimeTag, CancelToken cancel, DownloadEventSink sink) {
    const QString url = serverRootUrl(baseUrl) + QStringLiteral("/api/pull");
    OrderedJson body = OrderedJson::object();
    body["name"] = toUtf8(runtimeTag);
    body["stream"] = true;
    // Applies to the silence between two chunks, not to the whole pull, so a slow but steady
    // download is not cut off by it.
    constexpr std::chrono::hours kReceive{2};
    HttpClient client = ollamaClient(baseUrl, kReceive, 30s);
    std::unique_ptr<HttpBodyStream> stream;
    try {
        auto opening = client.openStream("POST", url, QByteArray::fromStdString(compactJson(body)),
                                         HttpRequestOptions{&cancel, kReceive});
        stream = co_await std::move(opening);
    } catch (const HttpFailure& failure) {
        logError(QStringLiteral("[ollama] pull failed"), std::current_exception(), {},
                 {IdLogField(QStringLiteral("model"), runtimeTag), LogUrlField(QStringLiteral("at"), url)});
        // Thrown again with the address in the message, keeping the kind and the response so that
        // callers can still sort failures by them.
        throw HttpFailure(failure.kind(),
                          QStringLiteral("POST ") + url + QStringLiteral(" failed: ") + failure.message(),
                          failure.response());
    }
    // An error status can also arrive as an opened stream. The first chunk of its body is then
    // read to become part of the message.
    if (stream->response().statusCode >= 400) {
        auto reading = stream->next(kReceive);
        const auto chunk = co_await std::move(reading);
        throw HttpFailure(HttpFailureKind::badResponse,
                          QStringLiteral("POST ") + url + QStringLiteral(" failed: status ") +
                              QString::number(stream->response().statusCode) + QStringLiteral(" ") +
                              QString::fromUtf8(chunk.bytes).trimmed(),
                          stream->response());
    }
    // Lines are cut at the newline byte, which never occurs inside a UTF-8 sequence; a last line
    // without its newline is dropped.
    QByteArray buffer;
    while (true) {
        auto reading = stream->next(kReceive);
        const HttpBodyStream::Chunk chunk = co_await std::move(reading);
        // End of stream without a success line: whatever is left in the buffer is given up and no
        // done event is sent.
        if (chunk.status == HttpBodyStream::Status::end) co_return;
        if (chunk.status == HttpBodyStream::Status::timedOut)
            throw HttpFailure(HttpFailureKind::receiveTimeout, QStringLiteral("POST ") + url + QStringLiteral(" sent nothing for 2 hours"));
        buffer += chunk.bytes;
        // Chunks need not end at line ends. If one brings a full line and half of the next, the
        // full line is handled now and the half stays in the buffer until its newline comes.
        const qsizetype lastBreak = buffer.lastIndexOf('\n');
        if (lastBreak < 0) continue;
        const QByteArray whole = buffer.left(lastBreak + 1);
        buffer.remove(0, lastBreak + 1);
        for (const QByteArray& raw : whole.split('\n')) {
            const QByteArray line = raw.trimmed();
            // The text ends in a newline, so split leaves an empty last piece, which is skipped
            // here along with blank lines.
            if (line.isEmpty()) continue;
            const std::optional<DownloadProgress> event = ollamaPullEvent(line, runtimeTag);
            if (!event) continue;
            // Passed on before the tests below, so the event that ends the pull reaches the sink
            // too.
            sink(*event);
            // The error has already been delivered as an event, so returning normally avoids
            // reporting it a second time.
            if (event->error) co_return;
            if (event->done) {
                logDebug(QStringLiteral("[ollama] pull finished"), {IdLogField(QStringLiteral("model"), runtimeTag)});
                co_return;
            }
        }
    }
}

QCoro::Task<ModelLookup> RuntimeDownloadService::lookUpModel(QString baseUrl, QString model) {
    auto asking = isInstalled(baseUrl, model);
    const ModelPresence presence = co_await std::move(asking);
    // A known presence can only come from a runtime that answered, so the extra probe is needed
    // just for unknown. Both runtimes here override this with a version that learns the two facts
    // from one reading.
    if (presence != ModelPresence::unknown) co_return ModelLookup{true, presence};
    auto probing = isReachable(baseUrl);
    co_return ModelLookup{co_await std::move(probing), presence};
}

namespace {

// Reads the exception being handled, so it has to be called from within a catch handler.
void logTagsLookFailed(const QString& model) {
    logDebug(QStringLiteral("[ollama] /api/tags failed while looking for a model"),
             {IdLogField(QStringLiteral("tag"), model), ErrorLogField(QStringLiteral("err"), std::current_exception())});
}

QCoro::Task<ModelLookup> lookInOllamaTags(QString baseUrl, QString model) {
    ModelLookup lookup;
    try {
        HttpClient client = ollamaClient(baseUrl, 10s);
        auto get = client.get(QStringLiteral("/api/tags"));
        const HttpResponse response = co_await std::move(get);
        // Set as soon as the reply is in and before it is parsed, so a body that turns out
        // unreadable still counts as an answer.
        lookup.answered = true;
        const OrderedJson reply = parseJson(response.body.toStdString(), 64);
        // A reply without a list must not pass for a list without the model, so it leaves through
        // the handler below before presence is set to missing.
        if (!modelListIn(reply, "models", {"name", "model"}))
            throw FormatException(QStringLiteral("The runtime's reply has no model list"));
        lookup.presence = ModelPresence::missing;
        // Names are compared exactly, tag included: "qwen3" does not find "qwen3:8b".
        for (const OrderedJson& entry : modelEntries(reply))
            if (entryName(entry) == model) lookup.presence = ModelPresence::present;
    } catch (const HttpFailure& failure) {
        // An error status is an answer: something serves there, even if its list is unreadable.
        lookup.answered = failure.response().has_value();
        logTagsLookFailed(model);
    } catch (...) {
        logTagsLookFailed(model);
    }
    co_return lookup;
}

}  // namespace

QCoro::Task<ModelPresence> OllamaRuntimeClient::isInstalled(QString baseUrl, QString model) {
    auto looking = lookInOllamaTags(std::move(baseUrl), std::move(model));
    co_return (co_await std::move(looking)).presence;
}

QCoro::Task<ModelLookup> OllamaRuntimeClient::lookUpModel(QString baseUrl, QString model) {
    if (!isTransportAllowed(baseUrl)) {
        logWarn(QStringLiteral("[ollama] refused: cleartext to a public host"), {LogUrlField(QStringLiteral("at"), baseUrl)});
        co_return ModelLookup{};
    }
    auto looking = lookInOllamaTags(std::move(baseUrl), std::move(model));
    co_return co_await std::move(looking);
}

QCoro::Task<QMap<QString, qint64>> OllamaRuntimeClient::installedNames(QString baseUrl) {
    QMap<QString, qint64> sizes;
    try {
        HttpClient client = ollamaClient(baseUrl, 10s);
        auto reading = getObject(client, QStringLiteral("/api/tags"));
        const OrderedJson reply = co_await std::move(reading);
        for (const OrderedJson& entry : modelEntries(reply)) {
            const QString name = entryName(entry);
            const std::optional<qint64> size = integerAt(entry, "size");
            // Entries without a whole-number size are left out, so absence from this map does not
            // mean that a model is not installed.
            if (!name.isEmpty() && size) sizes.insert(name, *size);
        }
    } catch (...) {
        logDebug(QStringLiteral("[ollama] /api/tags failed reading sizes"),
                 {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        // Callers get either the complete reading or an empty map, not a part of it.
        sizes.clear();
    }
    co_return sizes;
}

QCoro::Task<std::optional<OllamaPsEntry>> OllamaRuntimeClient::psEntry(QString baseUrl, QString tag) {
    if (!isTransportAllowed(baseUrl)) co_return std::nullopt;
    try {
        HttpClient client = ollamaClient(baseUrl, 5s);
        auto reading = getObject(client, QStringLiteral("/api/ps"));
        const OrderedJson reply = co_await std::move(reading);
        for (const OrderedJson& entry : modelEntries(reply)) {
            // The tag has to match exactly. A model that is not loaded and a request that failed
            // both end in nullopt.
            if (entryName(entry) != tag) continue;
            // The values are matched to the struct's fields by position, so their order here has
            // to follow its declaration. Each may be empty on its own when the reply lacks it.
            co_return OllamaPsEntry{integerAt(entry, "context_length"), integerAt(entry, "size"),
                                    integerAt(entry, "size_vram")};
        }
        co_return std::nullopt;
    } catch (...) {
        logDebug(QStringLiteral("[ollama] /api/ps failed for a model"),
                 {IdLogField(QStringLiteral("tag"), tag), ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return std::nullopt;
    }
}

// Works out from the model's facts how many bytes of key and value cache one token of context
// takes, or nothing when a needed fact is missing.
QCoro::Task<std::optional<qint64>> OllamaRuntimeClient::kvBytesPerToken(QString baseUrl, QString tag) {
    if (!isTransportAllowed(baseUrl)) co_return std::nullopt;
    try {
        OrderedJson body = OrderedJson::object();
        body["model"] = toUtf8(tag);
        HttpClient client = ollamaClient(baseUrl, 10s);
        auto send = client.send("POST", QStringLiteral("/api/show"), QByteArray::fromStdString(compactJson(body)),
                                runtimeRequest());
        const HttpResponse response = co_await std::move(send);
        const OrderedJson reply = parseJson(response.body.toStdString(), 64);
        // A reply that is no object is sent to the same end() as a missing key, so the one test
        // below covers both.
        const auto info = reply.is_object() ? reply.find("model_info") : reply.end();
        if (info == reply.end() || !info->is_object())
            throw FormatException(QStringLiteral("The reply has no model_info object"));
        // Keys carry the architecture's name as a prefix ("qwen2.block_count").
        auto fact = [&info](const std::string& name) -> std::optional<qint64> {
            // The dot makes the match fall on a whole name: "block_count" fits "qwen2.block_count"
            // but would not fit "qwen2.subblock_count". Keys that go on after the name, such as
            // "attention.head_count_kv" for "attention.head_count", do not fit either.
            const std::string suffix = "." + name;
            for (auto it = info->begin(); it != info->end(); ++it) {
                const std::string& key = it.key();
                const bool named = key == name || (key.size() > suffix.size() &&
                                                   key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0);
                // A matching key with a value that is no number, such as a list, is passed over
                // and the search goes on.
                if (named && it->is_number()) return wholeNumber(*it);
            }
            return std::nullopt;
        };
        const std::optional<qint64> blocks = fact("block_count");
        const std::optional<qint64> kvHeads = fact("attention.head_count_kv");
        if (!blocks || !kvHeads) co_return std::nullopt;
        // The stated key length is preferred; the quotient below is only a substitute for models
        // that do not give one.
        std::optional<qint64> headDim = fact("attention.key_length");
        if (!headDim) {
            const std::optional<qint64> embedding = fact("embedding_length");
            const std::optional<qint64> heads = fact("attention.head_count");
            // The test for zero heads guards the division that follows.
            if (!embedding || !heads || *heads == 0) co_return std::nullopt;
            headDim = *embedding / *heads;
        }
        // With 32 blocks, 8 key-value heads, an embedding length of 4096 and 32 heads, headDim is
        // 4096 / 32 = 128 and the result is 32 * 2 * 8 * 128 * 2 = 131072 bytes.
        co_return *blocks * 2 * *kvHeads * *headDim * 2;
    } catch (...) {
        logDebug(QStringLiteral("[ollama] /api/show failed for a model"),
                 {IdLogField(QStringLiteral("tag"), tag), ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return std::nullopt;
    }
}

// Brings the two spellings of a name to one form for comparing: "Qwen/Qwen3:8B" and "qwen3-8b"
// both give "qwen3-8b". The result is a key only and is not sent to the runtime.
QString loadedNameKey(const QString& text) {
    return lastSegment(text.toLower()).replace(QLatin1Char(':'), QLatin1Char('-'));
}

// The later members are built from parts_, because the parameter has been moved from by then.
// Members are initialised in the order they are declared, so parts_ has to stay declared ahead of
// them.
LmStudioServices::LmStudioServices(LmStudioServiceParts parts)
    : parts_(std::move(parts)),
      cli_(parts_.options),
      downloader_(ProcessRunner(), locateLmsCli, parts_.options),
      socketUnloader_(parts_.socket),
      socketClient_(parts_.socket) {}

QCoro::Task<> LmStudioServices::download(QString baseUrl, QString runtimeTag, CancelToken cancel, DownloadEventSink sink) {
    // The downloader works on this computer, so an address elsewhere is refused. The refusal goes
    // to the sink as an error event, not as an exception.
    if (!isLoopbackEndpoint(baseUrl)) {
        DownloadProgress refused;
        refused.error = remoteHostDownloadMessage(baseUrl, runtimeTag);
        sink(refused);
        co_return;
    }
    const CatalogueModel* entry = catalogueEntryFor(QString::fromLatin1(kLmStudioProviderId), runtimeTag);
    // A catalogued model is fetched under the catalogue's tag; a name the catalogue does not know,
    // or lists without a tag, is used as given.
    const QString name = entry && !entry->runtimeTag.isEmpty() ? entry->runtimeTag : runtimeTag;
    auto downloading = downloader_.download(name, std::move(cancel), std::move(sink));
    co_await std::move(downloading);
}

// Partial files are deleted from the local disk, which only makes sense when the runtime is on
// this computer.
bool canDiscardPartial(const QString& baseUrl) { return isLoopbackEndpoint(baseUrl); }

QCoro::Task<QList<ActiveDownload>> LmStudioServices::activeDownloads(QString baseUrl) {
    if (!isLoopbackEndpoint(baseUrl)) co_return QList<ActiveDownload>();
    try {
        // The scan runs on a worker so that it does not hold up the calling thread. If it fails,
        // the result is the same empty list as when nothing is downloading.
        auto scanning = runOnWorker(parts_.scan);
        co_return co_await std::move(scanning);
    } catch (...) {
        logError(QStringLiteral("[lmstudio] scanning for active downloads failed"), std::current_exception());
        co_return QList<ActiveDownload>();
    }
}

QCoro::Task<PartialCleanup> LmStudioServices::discardPartial(QString baseUrl, QString model) {
    PartialCleanup nothing;
    nothing.perModel = true;
    if (!isLoopbackEndpoint(baseUrl)) co_return nothing;
    const CatalogueModel* entry = catalogueEntryFor(QString::fromLatin1(kLmStudioProviderId), model);
    // The same name choice as in download, so the clean-up looks for files under the name they
    // were fetched by.
    const QString name = entry && !entry->runtimeTag.isEmpty() ? entry->runtimeTag : model;
    // The name is captured by value, since the function runs on another thread.
    auto discarding = runOnWorker([name] { return discardPartialFiles(name); });
    co_return co_await std::move(discarding);
}

QCoro::Task<std::optional<QList<OrderedJson>>> LmStudioServices::inventory(QString baseUrl,
                                                                           std::chrono::milliseconds receive) {
    auto reading = readInventory(std::move(baseUrl), receive);
    co_return (co_await std::move(reading)).entries;
}

// Tries two shapes of the model listing in turn and returns the first usable one. answered is kept
// apart from entries, because a server can respond without giving a list that can be read.
QCoro::Task<LmStudioServices::InventoryReading> LmStudioServices::readInventory(QString baseUrl,
                                                                                std::chrono::milliseconds receive) {
    const QString urls[] = {serverRootUrl(baseUrl) + QStringLiteral("/api/v0/models"),
                            baseUrl.trimmed() + QStringLiteral("/models")};
    InventoryReading reading;
    for (const QString& url : urls) {
        try {
            // No base address is set, as both entries of urls are complete addresses.
            HttpClientOptions options;
            options.receiveTimeout = receive;
            options.sameOriginRedirects = true;
            HttpClient client(options);
            auto getting = getObject(client, url);
            const OrderedJson reply = co_await std::move(getting);
            reading.answered = true;
            const OrderedJson* data = modelListIn(reply, "data", {"id"});
            // The server answered, but not with this shape, so the next address is tried.
            if (!data) continue;
            QList<OrderedJson> entries;
            bool allObjects = true;
            for (const OrderedJson& entry : *data) {
                allObjects = allObjects && entry.is_object();
                entries << entry;
            }
            // One element that is no object disqualifies the whole list, which spares the readers
            // of entries a type test for each element.
            if (allObjects) {
                reading.entries = std::move(entries);
                co_return reading;
            }
        } catch (const HttpFailure& failure) {
            // Joined with the earlier value, so a refused second address does not undo an answer
            // from the first.
            reading.answered = reading.answered || failure.response().has_value();
        } catch (const FormatException&) {
            // The body came, but is no JSON object.
            reading.answered = true;
        } catch (...) {
            // The next shape of the listing is tried.
        }
    }
    logDebug(QStringLiteral("[lmstudio] no model inventory from either endpoint shape"),
             {IntLogField(QStringLiteral("failures"), 2)});
    co_return reading;
}

// For callers that should not be held up. Two addresses with 4 seconds each could take about 8, so
// the whole reading is bounded to 4 as well.
QCoro::Task<std::optional<QList<OrderedJson>>> LmStudioServices::quickInventory(QString baseUrl) {
    auto bounded = withinTimeLimit(inventory(baseUrl, 4s), parts_.socket.timer, 4s);
    const std::optional<std::optional<QList<OrderedJson>>> entries = co_await std::move(bounded);
    // The outer optional is empty on a time-out, the inner one when no inventory was found;
    // callers see nullopt for both.
    if (!entries) co_return std::nullopt;
    co_return *entries;
}

QCoro::Task<bool> LmStudioServices::isReachable(QString baseUrl) {
    if (!isTransportAllowed(baseUrl)) {
        logWarn(QStringLiteral("[lmstudio] refused: cleartext to a public host"), {LogUrlField(QStringLiteral("at"), baseUrl)});
        co_return false;
    }
    auto listing = readInventory(baseUrl, 3s);
    // Uses answered and not the entries, so a server whose listing cannot be read still counts as
    // reachable.
    co_return (co_await std::move(listing)).answered;
}

QCoro::Task<ModelPresence> LmStudioServices::isInstalled(QString baseUrl, QString model) {
    auto listing = inventory(baseUrl);
    co_return presenceIn(co_await std::move(listing), model);
}

QCoro::Task<ModelLookup> LmStudioServices::lookUpModel(QString baseUrl, QString model) {
    if (!isTransportAllowed(baseUrl)) {
        logWarn(QStringLiteral("[lmstudio] refused: cleartext to a public host"), {LogUrlField(QStringLiteral("at"), baseUrl)});
        co_return ModelLookup{};
    }
    auto listing = readInventory(baseUrl, 10s);
    const InventoryReading reading = co_await std::move(listing);
    // Both facts come from one reading, so they cannot contradict each other the way two separate
    // requests could.
    co_return ModelLookup{reading.answered, presenceIn(reading.entries, model)};
}

// No sizes are offered for this runtime, so the empty map says nothing about what is installed.
QCoro::Task<QMap<QString, qint64>> LmStudioServices::installedNames(QString) { co_return QMap<QString, qint64>(); }

QCoro::Task<QStringList> LmStudioServices::loadedModels(QString baseUrl) {
    auto listing = quickInventory(baseUrl);
    const auto entries = co_await std::move(listing);
    QStringList names;
    if (!entries) co_return names;
    // Stricter than loadedNameFor: an entry without a state is not counted as loaded here.
    for (const OrderedJson& entry : *entries)
        if (hasTextId(entry) && stateOf(entry) == QLatin1String("loaded")) names << idOf(entry);
    co_return names;
}

// Finds the id under which the runtime lists a loaded model, which can differ from the name the
// app uses. The id is returned as listed, with its original case, because unloading needs that
// spelling.
QCoro::Task<std::optional<QString>> LmStudioServices::loadedNameFor(QString baseUrl, QString model) {
    auto listing = quickInventory(baseUrl);
    const auto entries = co_await std::move(listing);
    if (!entries) co_return std::nullopt;
    const QString key = loadedNameKey(model);
    for (const OrderedJson& entry : *entries) {
        if (!hasTextId(entry)) continue;
        // A listing without states cannot say what is loaded, so such an entry is accepted on its
        // name alone. An entry that has a state must say "loaded".
        const bool stateFits = !entry.contains("state") || stateOf(entry) == QLatin1String("loaded");
        if (stateFits && loadedNameKey(idOf(entry)) == key) co_return idOf(entry);
    }
    co_return std::nullopt;
}

QCoro::Task<LmStudioWindow> LmStudioServices::windowInfo(QString baseUrl, QString model) {
    auto listing = inventory(baseUrl);
    const auto entries = co_await std::move(listing);
    if (!entries) co_return LmStudioWindow();
    for (const OrderedJson& entry : *entries) {
        if (!matchesModel(entry, model)) continue;
        LmStudioWindow window;
        // The window in use is only taken from a loaded model, whereas the maximum is reported
        // either way. The first entry that fits the model is the one used.
        if (stateOf(entry) == QLatin1String("loaded")) window.loaded = integerAt(entry, "loaded_context_length");
        window.max = integerAt(entry, "max_context_length");
        co_return window;
    }
    co_return LmStudioWindow();
}

QCoro::Task<bool> LmStudioServices::loadModel(QString baseUrl, QString model, int contextLength) {
    logDebug(QStringLiteral("[lmstudio] loading"),
             {IdLogField(QStringLiteral("model"), model), IntLogField(QStringLiteral("ctx"), contextLength)});
    const CatalogueModel* entry = catalogueEntryFor(QStringLiteral("lmstudio"), model);
    // Catalogued models bring their own time limit for loading; others get 240 seconds.
    const std::chrono::milliseconds budget = entry ? std::chrono::milliseconds(entry->loadTimeout) : 240s;
    auto loading = socketClient_.loadWithContextLength(baseUrl, model, contextLength, budget);
    co_return co_await std::move(loading);
}

// Unloads by up to two routes: the command line when the runtime is on this computer and not
// limited to the socket, then the socket. The loaded name is looked up first because both routes
// need it.
QCoro::Task<bool> LmStudioServices::evictModel(QString baseUrl, QString model) {
    if (model.trimmed().isEmpty()) co_return false;
    const bool cliRoute = isLoopbackEndpoint(baseUrl);
    auto lookup = loadedNameFor(baseUrl, model);
    const std::optional<QString> loadedAs = co_await std::move(lookup);
    // An empty lookup may also mean that the listing failed, so the unload is still tried under
    // the name given.
    const QString name = loadedAs.value_or(model);
    if (loadedAs && *loadedAs != model)
        logDebug(QStringLiteral("[lmstudio] model is loaded under a different name"),
                 {IdLogField(QStringLiteral("tag"), model), IdLogField(QStringLiteral("loadedAs"), *loadedAs)});
    if (!loadedAs)
        logWarn(QStringLiteral("[lmstudio] nothing loaded matches; evicting under that name"),
                {IdLogField(QStringLiteral("model"), model)});
    if (cliRoute && !parts_.options.socketOnly) {
        auto unloading = cli_.unload(name);
        // A command line unload that does not succeed falls through to the socket instead of
        // ending the attempt.
        if (co_await std::move(unloading)) {
            logDebug(QStringLiteral("[lmstudio] evicted via the CLI"), {IdLogField(QStringLiteral("model"), name)});
            co_return true;
        }
    }
    auto overSocket = socketUnloader_.unload(baseUrl, name);
    const bool evicted = co_await std::move(overSocket);
    if (evicted)
        logDebug(QStringLiteral("[lmstudio] evicted over the socket API"), {IdLogField(QStringLiteral("model"), name)});
    else
        logWarn(QStringLiteral("[lmstudio] not evicted by any route"), {IdLogField(QStringLiteral("model"), name)});
    co_return evicted;
}

// An id other than "lmstudio", even an unknown one, gets the Ollama client; the options matter to
// LM Studio only.
std::shared_ptr<RuntimeDownloadService> runtimeServicesFor(const QString& runtimeId, RuntimeCommandOptions options) {
    if (runtimeId == QLatin1String("lmstudio")) return std::make_shared<LmStudioServices>(LmStudioServiceParts{options});
    return std::make_shared<OllamaRuntimeClient>();
}

// Has the one-argument form that LocalRuntimeParts needs for its default, and leaves the options
// at their own defaults.
std::shared_ptr<RuntimeDownloadService> defaultRuntimeServices(const QString& runtimeId) {
    return runtimeServicesFor(runtimeId);
}

}  // namespace tarnwell
