/*
 * Adds up the token usage of model replies through a notifier and words the sums as one line for
 * display.
 */
#include "app/llm/usage_totals.h"

namespace tarnwell {

void UsageTotalsNotifier::add(qint64 inputTokens, qint64 outputTokens) {
    // All three counts change on a copy handed over in one setState, so no state shows a reply
    // without its tokens.
    UsageTotals next = state();
    next.tokensIn += inputTokens;
    next.tokensOut += outputTokens;
    ++next.replies;
    setState(next);
}

const Provider<UsageTotalsNotifier> usageTotalsProvider(QStringLiteral("usageTotalsProvider"), [](ProviderRef&) {
    return std::make_shared<UsageTotalsNotifier>();
});

QString usageLineText(const UsageTotals& totals) {
    // The reply count decides, not the tokens.
    if (totals.replies == 0) return QStringLiteral("No requests sent to this provider yet this session.");
    return QStringLiteral("This session: ") + QString::number(totals.tokensIn) + QStringLiteral(" tokens in, ") +
           QString::number(totals.tokensOut) + QStringLiteral(" out, over ") + QString::number(totals.replies) +
           (totals.replies == 1 ? QStringLiteral(" reply") : QStringLiteral(" replies")) +
           QStringLiteral(". The provider bills these.");
}

}  // namespace tarnwell
