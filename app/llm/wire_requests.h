#pragma once
// Everything about a model request that does not depend on sending it: the dialect of a provider,
// endpoint paths, headers, the HTTP client's options and the JSON body in each dialect.

#include "app/core/http/http_client.h"
#include "app/core/json.h"
#include "app/llm/llm_types.h"
#include "app/llm/wire_message.h"

#include <optional>

namespace tarnwell {

struct AiSettings;

// "ollama": ollamaNative; "anthropic": anthropicMessages; any other provider: openAiChat.
WireDialect wireDialectFor(const AiSettings& settings);

// Trimmed, every final "/" removed.
QString stripTrailingSlashes(const QString& url);
// Whether the base URL's path ends with "/v1" or holds "/v1/" (case-insensitive).
bool baseUrlHasV1(const QString& url);

QString chatCompletionsPath(const QString& baseUrl);
QString modelListPath(const QString& baseUrl);
QString anthropicMessagesUrl(const QString& baseUrl);
QString ollamaChatUrl(const QString& baseUrl);

// The most of a success status's body taken in: a model list, and a reply that is not streamed.
inline constexpr qsizetype kModelListBodyLimit = 8 * 1024 * 1024;
inline constexpr qsizetype kCompletionBodyLimit = 4 * 1024 * 1024;

HttpHeaders requestHeaders(const AiSettings& settings);
// Base URL stripped, connect 5 s, send 30 s, receive receiveTimeoutFor, the request headers, redirects
// within the origin only.
HttpClient createProviderHttpClient(const AiSettings& settings);

// Twice the profile's budget for a local provider and a long feature.
std::optional<int> localOutputCap(const AiSettings& settings, AiFeature feature);
// 0.0 for a local provider asking for search terms.
std::optional<double> localTemperature(const AiSettings& settings, AiFeature feature);
int anthropicMaxTokens(const AiSettings& settings, AiFeature feature, std::optional<int> cap);
int ollamaContextWindow(std::optional<int> window, const WireMessages& messages, const AiSettings& settings,
                        AiFeature feature);
std::optional<OrderedJson> toolChoiceFor(WireDialect dialect);

OrderedJson openAiChatBody(AiFeature feature, const WireMessages& messages, const AiSettings& settings, bool stream,
                           const std::optional<OrderedJson>& tools);
OrderedJson anthropicBody(AiFeature feature, std::optional<int> cap, const WireMessages& messages,
                          const AiSettings& settings, bool stream, const std::optional<OrderedJson>& tools);
OrderedJson ollamaBody(AiFeature feature, const WireMessages& messages, std::optional<int> window,
                       const AiSettings& settings, bool stream, const std::optional<OrderedJson>& tools);

struct AnthropicConversation {
    OrderedJson messages = OrderedJson::array();
    QString system;
};
// System messages lifted out, consecutive messages of one role merged, leading assistant text dropped.
AnthropicConversation anthropicConversation(const WireMessages& messages);

}  // namespace tarnwell
