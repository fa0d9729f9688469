#pragma once
// How far away an endpoint is, judged from its address alone (no lookup).

#include <QString>

namespace tarnwell {

enum class EndpointReach { loopback, privateNetwork, publicInternet };

QString name(EndpointReach reach);

// Takes a URL ("http://10.0.0.5:11434/v1") or a bare host ("localhost", "[::1]:8080").
// loopback: empty host, "localhost", "::1", 127.x; privateNetwork: "*.local", a name without a dot,
// fc00::/7 and fe80:: IPv6, 10/8, 172.16/12, 192.168/16 and 169.254/16; else publicInternet.
EndpointReach classifyEndpointReach(const QString& urlOrHost);

}  // namespace tarnwell
