#include "app/core/endpoint_reach.h"

#include <QRegularExpression>
#include <QStringList>

#include <array>
#include <optional>

namespace tarnwell {

namespace {

// The host of a URL or of a bare "host[:port][/path]" text, in lower case, without brackets.
QString hostOf(const QString& urlOrHost) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QString rest = urlOrHost.trimmed();
    rest.remove(scheme);
    QString authority = rest.left(rest.indexOf(QRegularExpression(QStringLiteral("[/?#]"))));
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        return authority.mid(1, close < 0 ? -1 : close - 1).toLower();
    }
    // A bare IPv6 address has several colons and no port.
    if (authority.count(QLatin1Char(':')) == 1) authority = authority.left(authority.indexOf(QLatin1Char(':')));
    return authority.toLower();
}

std::optional<std::array<int, 4>> ipv4Octets(const QString& host) {
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    std::array<int, 4> octets{};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const int value = parts[i].toInt(&ok);
        if (!ok || parts[i].isEmpty() || parts[i].size() > 3 || value < 0 || value > 255) return std::nullopt;
        octets[i] = value;
    }
    return octets;
}

bool isPrivateIpv4(const std::array<int, 4>& o) {
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 169 && o[1] == 254);
}

}  // namespace

QString name(EndpointReach reach) {
    switch (reach) {
        case EndpointReach::loopback:
            return QStringLiteral("loopback");
        case EndpointReach::privateNetwork:
            return QStringLiteral("privateNetwork");
        case EndpointReach::publicInternet:
            return QStringLiteral("publicInternet");
    }
    return {};
}

EndpointReach classifyEndpointReach(const QString& urlOrHost) {
    const QString host = hostOf(urlOrHost);
    if (host.isEmpty() || host == QLatin1String("localhost") || host == QLatin1String("::1") ||
        host.startsWith(QLatin1String("127.")))
        return EndpointReach::loopback;
    if (host.contains(QLatin1Char(':'))) {
        const bool privateIpv6 = host.startsWith(QLatin1String("fc")) || host.startsWith(QLatin1String("fd")) ||
                                 host.startsWith(QLatin1String("fe80"));
        return privateIpv6 ? EndpointReach::privateNetwork : EndpointReach::publicInternet;
    }
    if (const auto octets = ipv4Octets(host))
        return isPrivateIpv4(*octets) ? EndpointReach::privateNetwork : EndpointReach::publicInternet;
    if (host.endsWith(QLatin1String(".local")) || !host.contains(QLatin1Char('.')))
        return EndpointReach::privateNetwork;
    return EndpointReach::publicInternet;
}

}  // namespace tarnwell
