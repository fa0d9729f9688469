#pragma once
// The tokens that the model replies of this run of the program reported, for the cost section.

#include "app/core/providers.h"

#include <QString>

namespace tarnwell {

struct UsageTotals {
    qint64 tokensIn = 0;
    qint64 tokensOut = 0;
    qint64 replies = 0;
};

// Held for the whole run: a change of provider or model keeps what was counted.
class UsageTotalsNotifier : public Notifier<UsageTotals> {
    Q_OBJECT
public:
    // One reply's usage; the client reports each reply once, however many usage events it carried.
    void add(qint64 inputTokens, qint64 outputTokens);
};

extern const Provider<UsageTotalsNotifier> usageTotalsProvider;

// "This session: … The provider bills these." or, before any reply, the line that says so.
QString usageLineText(const UsageTotals& totals);

}  // namespace tarnwell
