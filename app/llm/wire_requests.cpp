/*
 * Turns provider settings and a list of messages into the URL parts, headers, limits and JSON body
 * of a model request. The provider id selects the dialect, and each dialect has its own body
 * builder. A builder starts from the extra fields configured for the feature, then writes its own
 * fields over them and adds limits and tools. OpenAI-compatible and Ollama bodies encode messages
 * one by one, while Anthropic's go through anthropicConversation, which regroups them to fit that
 * API's rules on roles.
 */
#include "app/llm/wire_requests.h"

#include "app/llm/model_catalogue.h"
#include "app/llm/token_estimate.h"
#include "app/settings/ai_settings.h"
#include "app/settings/provider_presets.h"

#include <QRegularExpression>
#include <QUrl>

namespace tarnwell {

namespace {

OrderedJson wireMessages(const WireMessages& messages, WireDialect dialect) {
    OrderedJson list = OrderedJson::array();
    for (const auto& message : messages) list.push_back(message->toWire(dialect));
    return list;
}

// Brings both forms of content to a block array so that they can be joined: a string becomes one
// text block, an array is returned as it is.
OrderedJson anthropicBlocks(const OrderedJson& content) {
    if (content.is_string()) return OrderedJson::array({{{"type", "text"}, {"text", content}}});
    return content;
}

}  // namespace

WireDialect wireDialectFor(const AiSettings& settings) {
    if (settings.providerId == QLatin1String(kOllamaProviderId)) return WireDialect::ollamaNative;
    if (settings.providerId == QLatin1String(kAnthropicProviderId)) return WireDialect::anthropicMessages;
    return WireDialect::openAiChat;
}

QString stripTrailingSlashes(const QString& url) {
    static const QRegularExpression trailing(QStringLiteral("/+$"));
    return url.trimmed().remove(trailing);
}

bool baseUrlHasV1(const QString& url) {
    const QString stripped = stripTrailingSlashes(url);
    // Only the path is examined, so a "/v1" in a query does not count. A path "/V1/" matches after
    // stripping and lowercasing; "/v1beta" does not. Text that doesn't parse as a URL is searched
    // whole.
    const QUrl parsed(stripped);
    const QString path = (parsed.isValid() ? parsed.path() : stripped).toLower();
    return path.endsWith(QLatin1String("/v1")) || path.contains(QLatin1String("/v1/"));
}

// Keeps the version segment from appearing twice when the base URL already has it.
QString chatCompletionsPath(const QString& baseUrl) {
    return baseUrlHasV1(baseUrl) ? QStringLiteral("/chat/completions") : QStringLiteral("/v1/chat/completions");
}

QString modelListPath(const QString& baseUrl) {
    return baseUrlHasV1(baseUrl) ? QStringLiteral("/models") : QStringLiteral("/v1/models");
}

// Unlike the paths above, no "/v1" is added, so the base URL must already contain it.
QString anthropicMessagesUrl(const QString& baseUrl) { return stripTrailingSlashes(baseUrl) + QStringLiteral("/messages"); }

QString ollamaChatUrl(const QString& baseUrl) { return serverRootUrl(baseUrl) + QStringLiteral("/api/chat"); }

HttpHeaders requestHeaders(const AiSettings& settings) {
    HttpHeaders headers{{"Content-Type", "application/json"}};
    // A blank key sends no key header at all, which lets servers without authentication be used.
    // Anthropic reads the key from x-api-key, the others as a bearer token.
    const QString key = settings.apiKey.trimmed();
    if (settings.providerId == QLatin1String(kAnthropicProviderId)) {
        headers.append(std::make_pair(QByteArray("anthropic-version"), QByteArray("2023-06-01")));
        if (!key.isEmpty()) headers.append(std::make_pair(QByteArray("x-api-key"), key.toUtf8()));
        const QString workspace = settings.workspaceId.trimmed();
        if (!workspace.isEmpty()) headers.append(std::make_pair(QByteArray("anthropic-workspace-id"), workspace.toUtf8()));
    } else if (!key.isEmpty()) {
        headers.append(std::make_pair(QByteArray("Authorization"), QByteArray("Bearer " + key.toUtf8())));
    }
    return headers;
}

HttpClient createProviderHttpClient(const AiSettings& settings) {
    HttpClientOptions options;
    options.baseUrl = stripTrailingSlashes(settings.baseUrl);
    options.connectTimeout = std::chrono::seconds(5);
    options.sendTimeout = std::chrono::seconds(30);
    options.receiveTimeout = receiveTimeoutFor(settings);
    options.headers = requestHeaders(settings);
    // The headers can carry the API key; staying within the origin keeps a redirect from taking it
    // to another host.
    options.sameOriginRedirects = true;
    return HttpClient(std::move(options));
}

std::optional<int> localOutputCap(const AiSettings& settings, AiFeature feature) {
    if (!isLocalProvider(settings.providerId) || !isLongFeature(feature)) return std::nullopt;
    // A budget of 2000 gives a cap of 4000. Without a value the body builders add no limit of
    // their own.
    return 2 * budgetProfileFor(settings).outputBudget(feature);
}

std::optional<double> localTemperature(const AiSettings& settings, AiFeature feature) {
    if (!isLocalProvider(settings.providerId) || feature != AiFeature::searchTerms) return std::nullopt;
    return 0.0;
}

// The ceiling is the given cap, else the catalogue's limit for the model, else 8192. A long
// feature gets the whole ceiling. A short one gets its budget, raised to at least 4096 but held to
// the ceiling: a budget of 1000 gives 4096 under a ceiling of 8192, and 2000 under a cap of 2000.
int anthropicMaxTokens(const AiSettings& settings, AiFeature feature, std::optional<int> cap) {
    int ceiling = 8192;
    if (cap)
        ceiling = *cap;
    else if (const CatalogueModel* entry = catalogueEntryFor(settings.providerId, settings.model))
        ceiling = entry->maxOutputTokens;
    const int wish = std::max(isLongFeature(feature) ? ceiling : budgetProfileFor(settings).outputBudget(feature), 4096);
    return std::min(wish, ceiling);
}

int ollamaContextWindow(std::optional<int> window, const WireMessages& messages, const AiSettings& settings,
                        AiFeature feature) {
    if (window) return *window;
    // The output budget is counted in because Ollama's context window holds both the prompt and
    // the reply.
    const qint64 estimate = estimateRequestTokens(messages, budgetProfileFor(settings).outputBudget(feature));
    // Rounds up to whole blocks of 4096, at least one: an estimate of 4096 gives 4096, and 5000
    // gives two blocks, 8192.
    const qint64 blocks = std::max<qint64>(1, (estimate + 4095) / 4096);
    return int(blocks * 4096);
}

std::optional<OrderedJson> toolChoiceFor(WireDialect dialect) {
    switch (dialect) {
        case WireDialect::openAiChat: return OrderedJson("auto");
        case WireDialect::ollamaNative: return std::nullopt;
        case WireDialect::anthropicMessages: return OrderedJson{{"type", "auto"}};
    }
    return std::nullopt;
}

OrderedJson openAiChatBody(AiFeature feature, const WireMessages& messages, const AiSettings& settings, bool stream,
                           const std::optional<OrderedJson>& tools) {
    OrderedJson body = extraBodyFor(settings, feature);
    // Written after the extras, so these fields win over an extra of the same name. An extra
    // max_tokens or temperature stays when no local value applies below.
    body["model"] = toUtf8(settings.model);
    body["stream"] = stream;
    body["messages"] = wireMessages(messages, WireDialect::openAiChat);
    if (const auto cap = localOutputCap(settings, feature)) body["max_tokens"] = *cap;
    if (const auto temperature = localTemperature(settings, feature)) body["temperature"] = *temperature;
    // An empty tool list counts as none, as the API refuses tool_choice without tools.
    if (tools && !tools->empty()) {
        body["tools"] = *tools;
        body["tool_choice"] = *toolChoiceFor(WireDialect::openAiChat);
    }
    return body;
}

OrderedJson anthropicBody(AiFeature feature, std::optional<int> cap, const WireMessages& messages,
                          const AiSettings& settings, bool stream, const std::optional<OrderedJson>& tools) {
    OrderedJson body = extraBodyFor(settings, feature);
    AnthropicConversation conversation = anthropicConversation(messages);
    body["model"] = toUtf8(settings.model);
    // Always set, because the Anthropic API requires max_tokens in each request.
    body["max_tokens"] = anthropicMaxTokens(settings, feature, cap);
    body["stream"] = stream;
    if (!conversation.system.isEmpty()) body["system"] = toUtf8(conversation.system);
    body["messages"] = std::move(conversation.messages);
    if (tools) {
        body["tools"] = *tools;
        body["tool_choice"] = *toolChoiceFor(WireDialect::anthropicMessages);
    }
    return body;
}

OrderedJson ollamaBody(AiFeature feature, const WireMessages& messages, std::optional<int> window,
                       const AiSettings& settings, bool stream, const std::optional<OrderedJson>& tools) {
    OrderedJson body = OrderedJson::object();
    // Kept in a named variable because items() only refers to the object; looping over a temporary
    // would leave it dangling.
    const OrderedJson extras = extraBodyFor(settings, feature);
    for (const auto& [key, value] : extras.items()) {
        // Ollama switches thinking with a boolean, so "none" becomes false and any other effort,
        // such as "low", becomes true.
        if (key == "reasoning_effort")
            body["think"] = value != "none";
        else
            body[key] = value;
    }
    body["model"] = toUtf8(settings.model);
    body["stream"] = stream;
    body["messages"] = wireMessages(messages, WireDialect::ollamaNative);
    OrderedJson options = OrderedJson::object();
    options["num_ctx"] = ollamaContextWindow(window, messages, settings, feature);
    if (const auto cap = localOutputCap(settings, feature)) options["num_predict"] = *cap;
    if (const auto temperature = localTemperature(settings, feature)) options["temperature"] = *temperature;
    // Assigned whole, so an options object among the extras is replaced, not merged.
    body["options"] = std::move(options);
    if (tools && !tools->empty()) body["tools"] = *tools;
    return body;
}

// Chat messages are joined as text; all other kinds are encoded by toWire and joined as blocks. A
// system message between two user messages doesn't separate them: they still become one.
AnthropicConversation anthropicConversation(const WireMessages& messages) {
    AnthropicConversation result;
    QStringList systemParts;
    OrderedJson& list = result.messages;
    for (const auto& message : messages) {
        if (const auto* chat = dynamic_cast<const ChatMessage*>(message.get())) {
            const QString text = chat->text.trimmed();
            // Blank messages are dropped before the role is looked at, since the API rejects empty
            // text. They therefore never separate two messages of the same role.
            if (text.isEmpty()) continue;
            if (chat->role == MessageRole::system) {
                systemParts << text;
                continue;
            }
            const std::string role = toUtf8(name(chat->role));
            if (!list.empty() && list.back()["role"] == role) {
                OrderedJson& content = list.back()["content"];
                // Content is a string while only chat text has gone in, so "A" then "B" becomes
                // "A", a blank line, "B". After a tool call or result it is an array, and the text
                // is added as a block.
                if (content.is_string())
                    content = content.get<std::string>() + "\n\n" + toUtf8(text);
                else
                    content.push_back({{"type", "text"}, {"text", toUtf8(text)}});
            } else if (list.empty() && role != "user") {
                continue;  // the conversation starts with the user
            } else {
                list.push_back({{"role", role}, {"content", toUtf8(text)}});
            }
            continue;
        }
        OrderedJson encoded = message->toWire(WireDialect::anthropicMessages);
        if (!list.empty() && list.back()["role"] == encoded["role"]) {
            // Either side may be a string or an array, so both become blocks first. Two tool
            // results in a row thus end up in one user message, as the API expects for calls made
            // in one turn.
            OrderedJson merged = anthropicBlocks(list.back()["content"]);
            for (const auto& block : anthropicBlocks(encoded["content"])) merged.push_back(block);
            list.back()["content"] = std::move(merged);
        } else {
            list.push_back(std::move(encoded));
        }
    }
    // With no system messages this is empty, and anthropicBody then omits the field.
    result.system = systemParts.join(QStringLiteral("\n\n"));
    return result;
}

}  // namespace tarnwell
