#pragma once
// The five provider presets and the small helpers that classify provider ids and addresses.

#include <QList>
#include <QString>
#include <QStringList>

namespace tarnwell {

struct ProviderPreset {
    QString id;
    QString label;
    QString defaultBaseUrl;
    bool requiresKey = false;
    QString iconName;    // the picture beside the label
    QString pricingUrl;  // the provider's API price list; empty when there is none
};

inline constexpr char kOllamaProviderId[] = "ollama";
inline constexpr char kLmStudioProviderId[] = "lmstudio";
inline constexpr char kAnthropicProviderId[] = "anthropic";
inline constexpr char kOpenAiProviderId[] = "openai";
inline constexpr char kCustomProviderId[] = "custom";

// In their fixed order: ollama, lmstudio, anthropic, openai, custom.
const QList<ProviderPreset>& providerPresets();
// The preset with that id, else the custom preset.
const ProviderPreset& providerPresetById(const QString& id);
// The first preset whose non-empty default base URL equals the trimmed URL (case-insensitive),
// else the custom preset.
const ProviderPreset& providerPresetForUrl(const QString& url);

// The providers the Settings screen offers, in order: ollama, lmstudio, anthropic, openai.
bool isOfferedProvider(const QString& id);
bool isLocalProvider(const QString& id);
bool isCloudProvider(const QString& id);
// Models reach LM Studio through its command-line tool on this computer, so only a loopback LM Studio
// can fetch one; any other runtime can.
bool canDownloadOnRuntimeHost(const QString& runtimeId, const QString& baseUrl);
// Why a model cannot be downloaded into LM Studio at that address; host: the base URL's host, or
// the base URL when it names none.
QString remoteHostDownloadMessage(const QString& baseUrl, const QString& model);
// The runtime first, then the other local runtimes in preset order.
QStringList localRuntimesToAsk(const QString& runtimeId);

// Trimmed, without trailing slashes and without a final "/v1" (case-insensitive).
QString serverRootUrl(const QString& url);
// Whether two base URLs name the same server (their server roots, lower-cased, are equal).
bool sameServer(const QString& a, const QString& b);

}  // namespace tarnwell
