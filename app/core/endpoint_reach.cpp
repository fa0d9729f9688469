/*
 * Judges from the text of an address alone, without a name lookup, how far a request to it
 * travels. The host is first cut out of the URL and then sorted as loopback, private network or
 * public internet, by address range for literal addresses and by the form of the name otherwise.
 * The transport check builds on that result to decide where unencrypted http is acceptable.
 */
#include "app/core/endpoint_reach.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace tarnwell {

namespace {

// The host of a URL or of a bare "host[:port][/path]" text, in lower case, without brackets.
QString hostOf(const QString& urlOrHost) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QString rest = urlOrHost.trimmed();
    rest.remove(scheme);
    QString authority = rest.left(rest.indexOf(QRegularExpression(QStringLiteral("[/?#]"))));
    // With no "@" the search gives -1, so the cut starts at 0 and keeps everything.
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        // A missing closing bracket takes the rest of the text: a length of -1 means up to the
        // end.
        return authority.mid(1, close < 0 ? -1 : close - 1).toLower();
    }
    // A bare IPv6 address has several colons and no port.
    if (authority.count(QLatin1Char(':')) == 1) authority = authority.left(authority.indexOf(QLatin1Char(':')));
    return authority.toLower();
}

// Only the four-part decimal form counts as private; the value is read the way the resolver reads it
// ("010.0.0.1" is 8.0.0.1).
bool isPrivateIpv4(const QString& host, const QHostAddress& address) {
    static const QRegularExpression dottedDecimal(QStringLiteral("^(?:[0-9]{1,3}\\.){3}[0-9]{1,3}$"));
    if (!dottedDecimal.match(host).hasMatch()) return false;
    const quint32 ip = address.toIPv4Address();
    const quint32 a = ip >> 24, b = (ip >> 16) & 0xff;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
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
    if (host.isEmpty() || host == QLatin1String("localhost")) return EndpointReach::loopback;
    QHostAddress address;
    if (address.setAddress(host)) {
        if (address.isLoopback()) return EndpointReach::loopback;
        if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            const bool privateIpv6 = host.startsWith(QLatin1String("fc")) || host.startsWith(QLatin1String("fd")) ||
                                     host.startsWith(QLatin1String("fe80"));
            return privateIpv6 ? EndpointReach::privateNetwork : EndpointReach::publicInternet;
        }
        return isPrivateIpv4(host, address) ? EndpointReach::privateNetwork : EndpointReach::publicInternet;
    }
    // Text with several colons that did not parse as an address is counted as public; without this
    // line, lacking a dot, it would pass as a private name below.
    if (host.contains(QLatin1Char(':'))) return EndpointReach::publicInternet;
    // A name without a dot, such as "nas", can only be a local one, so it counts as private like
    // "printer.local".
    if (host.endsWith(QLatin1String(".local")) || !host.contains(QLatin1Char('.')))
        return EndpointReach::privateNetwork;
    return EndpointReach::publicInternet;
}

bool isLoopbackEndpoint(const QString& url) {
    const QString host = hostOf(url);
    if (host == QLatin1String("localhost")) return true;
    QHostAddress address;
    // Unlike the classification above, an empty host is not loopback here.
    return !host.isEmpty() && address.setAddress(host) && address.isLoopback();
}

bool isTransportAllowed(const QString& url) {
    const QUrl parsed(url.trimmed());
    const QString scheme = parsed.isValid() ? parsed.scheme().toLower() : QString();
    if (!scheme.isEmpty() && scheme != QLatin1String("http")) return true;
    return classifyEndpointReach(url) != EndpointReach::publicInternet;
}

QString withoutUserInfo(const QString& text) {
    static const QRegularExpression userInfo(QStringLiteral("\\b([A-Za-z][A-Za-z0-9+.-]*://)[^/?#@\\s]*@"));
    QString cleaned = text;
    cleaned.replace(userInfo, QStringLiteral("\\1"));
    return cleaned;
}

}  // namespace tarnwell
