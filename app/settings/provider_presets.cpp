/*
 * Holds the fixed table of provider presets and answers questions about provider ids and server
 * addresses from it. The lookups hand out references into that table and fall back to its last
 * entry, while the local and cloud tests compare ids directly. The address helpers work on text
 * alone and contact no server.
 */
#include "app/settings/provider_presets.h"

#include "app/core/endpoint_reach.h"

#include <QUrl>

namespace tarnwell {

// The table is built on first use and lives until the program ends, so references to its entries
// stay valid. The custom preset must stay last, because both lookups return the last entry when
// nothing matches.
const QList<ProviderPreset>& providerPresets() {
    static const QList<ProviderPreset> presets{
        {QString::fromLatin1(kOllamaProviderId), QStringLiteral("Ollama"), QStringLiteral("http://localhost:11434/v1"),
         false, QStringLiteral("memory"), QString()},
        {QString::fromLatin1(kLmStudioProviderId), QStringLiteral("LM Studio"),
         QStringLiteral("http://localhost:1234/v1"), false, QStringLiteral("science"), QString()},
        {QString::fromLatin1(kAnthropicProviderId), QStringLiteral("Claude (Anthropic)"),
         QStringLiteral("https://api.anthropic.com/v1"), true, QStringLiteral("auto_awesome"),
         QStringLiteral("https://www.anthropic.com/pricing#api")},
        {QString::fromLatin1(kOpenAiProviderId), QStringLiteral("OpenAI"), QStringLiteral("https://api.openai.com/v1"),
         true, QStringLiteral("cloud"), QStringLiteral("https://openai.com/api/pricing/")},
        {QString::fromLatin1(kCustomProviderId), QStringLiteral("Custom"), QString(), false, QStringLiteral("tune"), QString()},
    };
    return presets;
}

const ProviderPreset& providerPresetById(const QString& id) {
    for (const ProviderPreset& preset : providerPresets())
        if (preset.id == id) return preset;
    return providerPresets().last();
}

const ProviderPreset& providerPresetForUrl(const QString& url) {
    // Only outer spaces and letter case are evened out. The Ollama address with an extra slash at
    // its end therefore gives the custom preset.
    const QString wanted = url.trimmed().toLower();
    for (const ProviderPreset& preset : providerPresets())
        if (!preset.defaultBaseUrl.isEmpty() && preset.defaultBaseUrl.toLower() == wanted) return preset;
    return providerPresets().last();
}

bool isLocalProvider(const QString& id) {
    return id == QLatin1String(kOllamaProviderId) || id == QLatin1String(kLmStudioProviderId);
}

bool isCloudProvider(const QString& id) {
    return id == QLatin1String(kAnthropicProviderId) || id == QLatin1String(kOpenAiProviderId);
}

// The given id comes first even when it is not a local runtime: "lmstudio" gives lmstudio, ollama,
// and "custom" gives custom, ollama, lmstudio.
QStringList localRuntimesToAsk(const QString& runtimeId) {
    QStringList runtimes{runtimeId};
    for (const ProviderPreset& preset : providerPresets())
        if (isLocalProvider(preset.id) && preset.id != runtimeId) runtimes << preset.id;
    return runtimes;
}

bool canDownloadOnRuntimeHost(const QString& runtimeId, const QString& baseUrl) {
    return runtimeId != QLatin1String(kLmStudioProviderId) || isLoopbackEndpoint(baseUrl);
}

QString remoteHostDownloadMessage(const QString& baseUrl, const QString& model) {
    // An address typed without "//" has no host part for QUrl, so the message then shows the whole
    // text.
    const QString host = QUrl(baseUrl.trimmed()).host();
    return QStringLiteral("Cannot download models on a remote LM Studio host. Download \"") + model +
           QStringLiteral("\" in LM Studio on ") + (host.isEmpty() ? baseUrl : host) +
           QStringLiteral(", then press Save again.");
}

// The custom id is in neither group and so is not offered.
bool isOfferedProvider(const QString& id) { return isLocalProvider(id) || isCloudProvider(id); }

QString serverRootUrl(const QString& url) {
    // Slashes go first, so that an address ending in "/v1/" ends in "/v1" when the next step tests
    // for it.
    QString root = url.trimmed();
    while (root.endsWith(QLatin1Char('/'))) root.chop(1);
    if (root.endsWith(QStringLiteral("/v1"), Qt::CaseInsensitive)) root.chop(3);
    return root;
}

// Compares text only, so "localhost" and a numeric loopback address count as different servers.
bool sameServer(const QString& a, const QString& b) { return serverRootUrl(a).toLower() == serverRootUrl(b).toLower(); }

}  // namespace tarnwell
