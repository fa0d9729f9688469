#pragma once
// The texts of the notice that says where prompts go, chosen by the endpoint's reach and whether
// the provider is a cloud service.

#include "app/core/endpoint_reach.h"

#include <QString>

#include <optional>

namespace tarnwell {

struct EndpointReachTexts {
    QString main;
    QString hint;
    QString summary;
    bool errorColours = false;  // public internet; amber otherwise
};

// None for a loopback endpoint: the notice shows nothing there.
std::optional<EndpointReachTexts> endpointReachTexts(EndpointReach reach, const QString& providerLabel, bool cloud,
                                                     const std::optional<QString>& subject = std::nullopt);

}  // namespace tarnwell
