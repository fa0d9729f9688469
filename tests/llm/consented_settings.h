#pragma once
// Settings of a provider the user has given a key and consent for, at a test server's address.

#include "app/settings/ai_settings.h"

namespace tarnwell::test {

inline AiSettings consentedSettings(const char* provider, const QString& baseUrl, const char* apiKey = "k") {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromLatin1(provider);
    settings.baseUrl = baseUrl;
    settings.model = QStringLiteral("m");
    settings.apiKey = QString::fromLatin1(apiKey);
    settings.cloudConsent = {settings.providerId};
    settings.loaded = true;
    return settings;
}

}  // namespace tarnwell::test
