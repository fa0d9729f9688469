/*
 * Formats the one-line text of the typed failures as they are constructed and keeps the values
 * behind it, so a handler can show the message or read the numbers. The base class Error is
 * initialised before the members, so each text is built from the parameters before they are moved
 * into place. The toString methods give two plain value types a readable form in the same one-line
 * style.
 */
#include "app/llm/llm_errors.h"

#include "app/core/endpoint_reach.h"

namespace tarnwell {

namespace {

// An unset value prints as null and a set 0 as 0, so the two stay distinct.
QString orNull(const std::optional<int>& value) {
    return value ? QString::number(*value) : QStringLiteral("null");
}

}  // namespace

// The message carries what withoutUserInfo returns, while address() gives the string as it was
// passed.
CleartextRefused::CleartextRefused(QString address)
    : Error(QStringLiteral("Refusing to send data over unencrypted HTTP to a public host (") + withoutUserInfo(address) +
            QStringLiteral("). Use https:// for public servers, or a local-network address for Ollama.")),
      address_(std::move(address)) {}

// The placeholders are filled in the order tokens, label, limit, which differs from the order of
// the parameters.
CloudPromptLimitExceeded::CloudPromptLimitExceeded(qint64 estimatedTokens, qint64 limit, QString providerLabel)
    : Error(QStringLiteral("About %1 tokens would be sent to %2, more than the %3-token limit.")
                .arg(estimatedTokens)
                .arg(providerLabel)
                .arg(limit)),
      estimatedTokens_(estimatedTokens),
      limit_(limit),
      providerLabel_(std::move(providerLabel)) {}

EmptyReply::EmptyReply(bool reasoningOnly)
    : Error(reasoningOnly ? QStringLiteral("The model streamed only reasoning and no answer text.")
                          : QStringLiteral("The model closed the stream without producing any text.")),
      reasoningOnly_(reasoningOnly) {}

ReplyCutOff::ReplyCutOff(QString cause)
    : Error(cause.isEmpty() ? QStringLiteral("The reply ended before its end marker.")
                            : QStringLiteral("The reply broke off before its end marker: ") + cause),
      cause_(std::move(cause)) {}

QString ReplyCutOff::userText() {
    return QStringLiteral("The reply was cut off: the connection closed before the model finished it. Ask again.");
}

// duration_cast drops the remainder: 150000 ms reads as 2 min, and a wait under 60000 ms as 0 min.
// waited() keeps the exact value.
ReplyStalled::ReplyStalled(std::chrono::milliseconds waited, bool stillGenerating)
    : Error(QStringLiteral("No completed reply after %1 min (%2).")
                .arg(std::chrono::duration_cast<std::chrono::minutes>(waited).count())
                .arg(stillGenerating ? QStringLiteral("still generating") : QStringLiteral("nothing received"))),
      waited_(waited),
      stillGenerating_(stillGenerating) {}

// Each count but 1 takes an s: 2 attempts and a last reply of 1 character give "after 2 attempts
// (last reply 1 character)". timeSpent is kept but is not part of the text.
EditsUnparseable::EditsUnparseable(int attempts, std::chrono::milliseconds timeSpent, qsizetype lastReplyLength)
    : Error(QStringLiteral("No parseable mapEdits after %1 attempt%2 (last reply %3 character%4).")
                .arg(attempts)
                .arg(attempts == 1 ? QString() : QStringLiteral("s"))
                .arg(lastReplyLength)
                .arg(lastReplyLength == 1 ? QString() : QStringLiteral("s"))),
      attempts_(attempts),
      timeSpent_(timeSpent),
      lastReplyLength_(lastReplyLength) {}

PromptTooLong::PromptTooLong(qint64 needed, qint64 available)
    : Error(QStringLiteral("The prompt needs about %1 tokens, more than the %2 available.").arg(needed).arg(available)),
      needed_(needed),
      available_(available) {}

QString ContextLimit::toString() const {
    return QStringLiteral("ContextLimit(proven: ") + orNull(proven) + QStringLiteral(", ceiling: ") + orNull(ceiling) +
           QStringLiteral(", affordable: ") + orNull(affordable) + QLatin1Char(')');
}

QString EndpointAddress::toString() const {
    return QStringLiteral("EndpointAddress(") + first + QStringLiteral(", ") + second + QStringLiteral(", ") + third +
           QLatin1Char(')');
}

}  // namespace tarnwell
