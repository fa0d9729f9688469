#include "app/runtimes/runtime_services.h"

#include "app/core/endpoint_reach.h"

#include "app/core/http/http_client.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/settings/provider_presets.h"

namespace tarnwell {

namespace {

using namespace std::chrono_literals;

HttpClient ollamaClient(const QString& baseUrl, std::chrono::milliseconds receive,
                        std::chrono::milliseconds send = HttpClientOptions().sendTimeout) {
    HttpClientOptions options;
    options.baseUrl = serverRootUrl(baseUrl);
    options.receiveTimeout = receive;
    options.sendTimeout = send;
    options.headers = {{"Content-Type", "application/json"}};
    return HttpClient(options);
}

// For the log: an HTTP failure by kind and message, anything else by its text.
QString failureReason(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpFailure& failure) {
        return name(failure.kind()) + QStringLiteral(": ") + failure.message();
    } catch (...) {
        return errorDetail(error);
    }
}

QString entryName(const OrderedJson& entry) {
    for (const char* key : {"name", "model"}) {
        const auto found = entry.find(key);
        if (found != entry.end()) return found->is_string() ? fromUtf8(found->get<std::string>()) : QString();
    }
    return {};
}

}  // namespace

bool replyReportsDone(const OrderedJson& body) {
    if (body.is_object()) {
        const auto done = body.find("done");
        return done != body.end() && done->is_boolean() && done->get<bool>();
    }
    if (!body.is_string()) return false;
    try {
        const OrderedJson decoded = parseJson(body.get<std::string>(), 64);
        return decoded.is_object() && replyReportsDone(decoded);
    } catch (...) {
        return false;
    }
}

bool replyReportsDone(const QByteArray& body) {
    try {
        return replyReportsDone(parseJson(body.toStdString(), 64));
    } catch (...) {
        return false;
    }
}

QCoro::Task<bool> OllamaRuntimeClient::evictModel(QString baseUrl, QString model) {
    if (model.trimmed().isEmpty()) co_return false;
    if (!isTransportAllowed(baseUrl)) {
        logWarn(QStringLiteral("[ollama] refusing a cleartext unload"), {LogUrlField(QStringLiteral("at"), baseUrl)});
        co_return false;
    }
    OrderedJson body = OrderedJson::object();
    body["model"] = toUtf8(model);
    body["prompt"] = "";
    body["keep_alive"] = 0;
    body["stream"] = false;
    try {
        HttpClient client = ollamaClient(baseUrl, 15s, 5s);
        auto send = client.send("POST", QStringLiteral("/api/generate"), QByteArray::fromStdString(compactJson(body)));
        const HttpResponse response = co_await std::move(send);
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
        co_return QStringList();
    }
    try {
        HttpClient client = ollamaClient(baseUrl, 5s);
        auto get = client.get(QStringLiteral("/api/ps"));
        const HttpResponse response = co_await std::move(get);
        const OrderedJson reply = parseJson(response.body.toStdString(), 64);
        QStringList names;
        const auto models = reply.is_object() ? reply.find("models") : reply.end();
        if (models == reply.end() || !models->is_array()) co_return names;
        for (const OrderedJson& entry : *models) {
            if (!entry.is_object()) continue;
            const QString name = entryName(entry);
            if (!name.isEmpty()) names << name;
        }
        co_return names;
    } catch (...) {
        logDebug(QStringLiteral("[ollama] /api/ps failed"), {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        co_return QStringList();
    }
}

QCoro::Task<bool> LmStudioServices::evictModel(QString, QString model) {
    if (model.trimmed().isEmpty()) co_return false;
    logWarn(QStringLiteral("[lmstudio] not evicted by any route"), {IdLogField(QStringLiteral("model"), model)});
    co_return false;
}

QCoro::Task<QStringList> LmStudioServices::loadedModels(QString) { co_return QStringList(); }

std::shared_ptr<RuntimeDownloadService> runtimeServicesFor(const QString& runtimeId) {
    if (runtimeId == QLatin1String("lmstudio")) return std::make_shared<LmStudioServices>();
    return std::make_shared<OllamaRuntimeClient>();
}

}  // namespace tarnwell
