#pragma once
// The token estimate behind every budget of the AI features.

#include "app/llm/wire_message.h"

namespace tarnwell {

// UTF-16 code units divided by 3, rounded up.
qint64 estimateTokens(const QString& text);
// The extra tokens plus the estimate of each message's text.
qint64 estimateRequestTokens(const WireMessages& messages, qint64 extraTokens);

}  // namespace tarnwell
