/*
 * Cuts reasoning blocks out of a model reply with three patterns applied in a fixed order.
 */
#include "app/llm/reasoning_text.h"

#include <QRegularExpression>

namespace tarnwell {

QString stripReasoning(const QString& text) {
    constexpr auto options =
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;
    static const QRegularExpression closedBlock(QStringLiteral("<think>.*?</think>"), options);
    static const QRegularExpression openBlock(QStringLiteral("<think>.*\\z"), options);
    static const QRegularExpression lostOpening(QStringLiteral("^.*?</think>"), options);
    QString stripped = text;
    // Closed blocks go first: in "<think>a</think>b" the open-block pattern would match through to
    // the end and take the answer too.
    stripped.remove(closedBlock);
    stripped.remove(openBlock);
    stripped.remove(lostOpening);
    return stripped.trimmed();
}

}  // namespace tarnwell
