/*
 * Checks a request before it goes out and masks private text in its chat messages. guardRequest
 * refuses by throwing, so a caller that gets past it may continue; redactForCloud is a separate
 * step that returns the messages to send. The prompt limit and the redaction apply only when the
 * settings reach the public internet.
 */
#include "app/llm/request_guards.h"

#include "app/core/endpoint_reach.h"
#include "app/llm/llm_errors.h"
#include "app/llm/model_catalogue.h"
#include "app/llm/token_estimate.h"
#include "app/settings/ai_settings.h"
#include "app/settings/provider_presets.h"

namespace tarnwell {

namespace {

RedactionRule rule(const char* pattern, const char* replacement,
                   QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption) {
    // Without Unicode properties \w and \d are ASCII only, so words of other scripts are kept.
    return RedactionRule{QRegularExpression(QString::fromUtf8(pattern), options), QString::fromUtf8(replacement)};
}

}  // namespace

const QList<RedactionRule>& redactionRules() {
    static const QList<RedactionRule> rules{
        rule(R"(\b[a-zA-Z][a-zA-Z0-9+.\-]*://[^\s:/@]+:[^\s:/@]+@[^\s]+)", "<URL_CRED>"),
        rule(R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)", "<EMAIL>"),
        rule(R"(\b(?:bearer\s+|(?:api[_\-]?key|token|secret|password|passwd|pwd)\s*[=:]\s*)[A-Za-z0-9._\-]{12,})",
             "<SECRET>", QRegularExpression::CaseInsensitiveOption),
        rule(R"(\b(?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}\b)", "<MAC>"),
        rule(R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)", "<GUID>"),
        rule(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "<IP>"),
        rule(R"(\b(?:[0-9A-Fa-f]{1,4}:){2,7}[0-9A-Fa-f]{0,4}\b)", "<IPV6>"),
        rule(R"((?:[A-Za-z]:\\|\\\\)[^\s"<>|]+)", "<PATH>"),
        rule(R"((?:/[\w.\-]+){2,}/?)", "<PATH>"),
        rule(R"(\b[A-Za-z0-9+/]{32,}={0,2}\b)", "<SECRET>"),
    };
    return rules;
}

void requireTransportAllowed(const QString& url) {
    if (!isTransportAllowed(url)) throw CleartextRefused(url);
}

void checkCloudPromptLimit(AiFeature feature, const WireMessages& messages, const AiSettings& settings) {
    if (!settings.reachesPublicInternet() || settings.cloudPromptLimit <= 0) return;
    // The output budget counts towards the limit, so a chat request has 2048 tokens reserved for
    // its reply. An estimate equal to the limit still passes.
    const qint64 estimate = estimateRequestTokens(messages, budgetProfileFor(settings).outputBudget(feature));
    if (estimate > settings.cloudPromptLimit)
        throw CloudPromptLimitExceeded(estimate, settings.cloudPromptLimit,
                                       providerPresetById(settings.providerId).label);
}

void guardRequest(AiFeature feature, const WireMessages& messages, const AiSettings& settings) {
    requireTransportAllowed(settings.baseUrl);
    checkCloudPromptLimit(feature, messages, settings);
}

QString redactText(const QString& text) {
    QString redacted = text;
    for (const RedactionRule& each : redactionRules()) redacted.replace(each.pattern, each.replacement);
    return redacted;
}

// Builds a new list and leaves the caller's messages unchanged. Messages of other types, and chat
// messages without text, are passed on as the same shared objects.
WireMessages redactForCloud(const WireMessages& messages, const AiSettings& settings) {
    if (!settings.redactBeforeCloud || !settings.reachesPublicInternet()) return messages;
    WireMessages redacted;
    redacted.reserve(messages.size());
    for (const auto& message : messages) {
        const auto* chat = dynamic_cast<const ChatMessage*>(message.get());
        if (!chat || chat->text.isEmpty()) {
            redacted << message;
            continue;
        }
        // Only the text is replaced; the copy keeps the message's other fields.
        ChatMessage copy = *chat;
        copy.text = redactText(chat->text);
        redacted << wire(std::move(copy));
    }
    return redacted;
}

}  // namespace tarnwell
