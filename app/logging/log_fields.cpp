/*
 * Renders each kind of log field as "key=value", with the redaction that belongs to its kind.
 * renderLogField() dispatches on the variant to the matching render(), and those methods build
 * their text through token(). Values that fail a check are replaced by a fixed marker, not
 * shortened or escaped, so none of their content reaches the line. Error fields take their name
 * and detail from the error kind functions.
 */
#include "app/logging/log_fields.h"

#include "app/core/endpoint_reach.h"
#include "app/logging/error_kinds.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

QString token(const QString& key, const QString& value) { return key + QLatin1Char('=') + value; }

// The rejected value is not echoed, as it may be free text passed by mistake.
QString idOrInvalid(const QString& value) { return looksLikeLogId(value) ? value : QStringLiteral("<id:invalid>"); }

// "http://" when the text itself starts with a scheme and "://"; a bare "host:port" has no scheme,
// so its host is never mistaken for one.
QString schemePart(const QString& url) {
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const auto match = scheme.match(url);
    return match.hasMatch() ? match.captured(1).toLower() + QStringLiteral("://") : QString();
}

// Works on the authority alone: "user@host:8080/x" is cut to "host:8080" and gives ":8080". An
// empty result means no port was recognised.
QString portPart(const QString& url) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    static const QRegularExpression authorityEnd(QStringLiteral("[/?#]"));
    QString rest = url;
    rest.remove(scheme);
    // When nothing ends the authority, indexOf() gives -1 and left(-1) keeps the whole string.
    QString authority = rest.left(rest.indexOf(authorityEnd));
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    // A bare IPv6 address ends in a group that is no port.
    const qsizetype hostEnd = authority.startsWith(QLatin1Char('[')) ? authority.indexOf(QLatin1Char(']')) : 0;
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    // In "[a::b]" the last colon lies before the closing bracket, so it is no port separator; in
    // "[a::b]:80" it lies after it.
    if (colon < 1 || colon < hostEnd || (hostEnd == 0 && authority.count(QLatin1Char(':')) > 1)) return {};
    const QString port = authority.mid(colon + 1);
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,9}")));
    return digits.match(port).hasMatch() ? QLatin1Char(':') + port : QString();
}

}  // namespace

// The pattern is anchored at both ends, so one foreign character, a 41st character or an empty
// text makes it false.
bool looksLikeLogId(const QString& text) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.:@/+-]{1,40}")));
    return pattern.match(text).hasMatch();
}

QString IntLogField::render() const { return token(key, QString::number(value)); }

QString BoolLogField::render() const { return token(key, value ? QStringLiteral("true") : QStringLiteral("false")); }

QString EnumLogField::render() const { return token(key, valueName); }

QString TypeLogField::render() const { return token(key, errorKindName(value)); }

QString DurationLogField::render() const { return token(key, QString::number(value.count()) + QStringLiteral("ms")); }

QString IdLogField::render() const { return token(key, idOrInvalid(value)); }

// Each value is checked by itself, so one bad entry does not hide the others. A comma is not
// allowed in an identifier, which keeps the joined list unambiguous.
QString LogIdListField::render() const {
    if (values.isEmpty()) return token(key, QStringLiteral("<none>"));
    QStringList shown;
    shown.reserve(values.size());
    for (const QString& value : values) shown.append(idOrInvalid(value));
    return token(key, shown.join(QLatin1Char(',')));
}

QString CharCountLogField::render() const { return token(key, QString::number(value.size()) + QLatin1Char('c')); }

// Only the scheme, the reach class and the port are assembled; user name, host, path and query are
// left out.
QString LogUrlField::render() const {
    const QString url = value.trimmed();
    if (url.isEmpty()) return token(key, QStringLiteral("<url:empty>"));
    const QString reach = name(classifyEndpointReach(url));
    return token(key, schemePart(url) + QLatin1Char('<') + reach + QLatin1Char('>') + portPart(url));
}

QString LogPathField::render() const { return token(key, QStringLiteral("<path>")); }

// Gives for example "err=SocketException os=111 Connection refused (<message withheld: 40c>)".
// Without a detail, the bracket follows the kind directly.
QString ErrorLogField::render() const {
    QString rendered = token(key, errorKindName(error));
    if (const QString detail = errorDetail(error); !detail.isEmpty()) rendered += QLatin1Char(' ') + detail;
    return rendered + QStringLiteral(" (<message withheld: %1c>)").arg(errorText(error).size());
}

QString TextLogField::render() const { return token(key, QStringLiteral("<text:%1c>").arg(value.size())); }

// Each alternative of the variant needs a render() const, or this visit does not compile.
QString renderLogField(const LogField& field) {
    return std::visit([](const auto& kind) { return kind.render(); }, field);
}

}  // namespace tarnwell
