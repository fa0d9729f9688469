#pragma once
// How far away an endpoint is, judged from its address alone (no lookup).

#include <QString>

namespace tarnwell {

enum class EndpointReach { loopback, privateNetwork, publicInternet };

QString name(EndpointReach reach);

// Takes a URL ("http://10.0.0.5:11434/v1") or a bare host ("localhost", "[::1]:8080").
// loopback: empty host, "localhost", or an address literal of 127.0.0.0/8 or ::1 in any form the
// system resolver accepts; privateNetwork: "*.local", a name without a dot that is no address,
// fc00::/7 and fe80:: IPv6, dotted-decimal 10/8, 172.16/12, 192.168/16 and 169.254/16; else
// publicInternet.
EndpointReach classifyEndpointReach(const QString& urlOrHost);

// True only when the URL's host is "localhost", an address of 127.0.0.0/8 or ::1; a host-less text,
// another host naming them in its path or name, or any other address is false.
bool isLoopbackEndpoint(const QString& url);

// Plain HTTP only to this computer and the local network; any other scheme anywhere.
bool isTransportAllowed(const QString& url);

// The text with the "user:password@" part of every URL in it removed, for texts a user sees or copies.
QString withoutUserInfo(const QString& text);

}  // namespace tarnwell
