#pragma once
// What may leave the computer: the transport guard, the cloud prompt limit and the redaction of
// chat messages, run in that order before a request is logged or sent.

#include "app/llm/llm_types.h"
#include "app/llm/wire_message.h"

#include <QRegularExpression>

namespace tarnwell {

struct AiSettings;

struct RedactionRule {
    QRegularExpression pattern;
    QString replacement;
};

// The ten rules in the order they apply, built once.
const QList<RedactionRule>& redactionRules();

// Throws CleartextRefused (carrying the URL as given) for plain HTTP to a public host.
void requireTransportAllowed(const QString& url);
// Throws CloudPromptLimitExceeded, for requests that reach the public internet, when the messages and the feature's output budget are estimated
// above the user's limit (0 or less: no limit).
void checkCloudPromptLimit(AiFeature feature, const WireMessages& messages, const AiSettings& settings);
// The transport guard, then the prompt limit.
void guardRequest(AiFeature feature, const WireMessages& messages, const AiSettings& settings);
// Chat message texts with every rule applied, when the user asked for it and the request reaches
// the public internet; other messages as they are.
WireMessages redactForCloud(const WireMessages& messages, const AiSettings& settings);
QString redactText(const QString& text);

}  // namespace tarnwell
