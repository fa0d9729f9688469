/*
 * Turns the enums of a request into text equal to their enumerator names, with an empty string for
 * a value outside them, and sorts features into long and short ones.
 */
#include "app/llm/llm_types.h"

namespace tarnwell {

QString name(AiFeature feature) {
    switch (feature) {
        case AiFeature::nodeExtend: return QStringLiteral("nodeExtend");
        case AiFeature::mapExtend: return QStringLiteral("mapExtend");
        case AiFeature::research: return QStringLiteral("research");
        case AiFeature::agent: return QStringLiteral("agent");
        case AiFeature::chat: return QStringLiteral("chat");
        case AiFeature::searchTerms: return QStringLiteral("searchTerms");
    }
    return {};
}

// Defined by exclusion, so a feature added to the enum counts as long until it is listed here.
bool isLongFeature(AiFeature feature) { return feature != AiFeature::chat && feature != AiFeature::searchTerms; }

QString name(WireDialect dialect) {
    switch (dialect) {
        case WireDialect::openAiChat: return QStringLiteral("openAiChat");
        case WireDialect::ollamaNative: return QStringLiteral("ollamaNative");
        case WireDialect::anthropicMessages: return QStringLiteral("anthropicMessages");
    }
    return {};
}

}  // namespace tarnwell
