/*
 * Measures requests for the budgets from text length alone, with no tokenizer.
 */
#include "app/llm/token_estimate.h"

namespace tarnwell {

// Adding 2 rounds up: 4 units give 2, empty text 0.
qint64 estimateTokens(const QString& text) { return (qint64(text.size()) + 2) / 3; }

qint64 estimateRequestTokens(const WireMessages& messages, qint64 extraTokens) {
    qint64 total = extraTokens;
    for (const auto& message : messages) total += estimateTokens(message->plainText());
    return total;
}

}  // namespace tarnwell
