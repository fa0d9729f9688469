#include "app/db/sql_value.h"

namespace tarnwell {

QString sqlLiteral(const SqlValue& value) {
    struct Visitor {
        QString operator()(std::monostate) const { return QStringLiteral("NULL"); }
        QString operator()(qint64 number) const { return QString::number(number); }
        QString operator()(double number) const { return QString::number(number, 'g', 17); }
        QString operator()(const QString& text) const {
            QString escaped = text;
            escaped.replace(u'\'', QStringLiteral("''"));
            return u'\'' + escaped + u'\'';
        }
        QString operator()(const QByteArray& bytes) const {
            return QStringLiteral("X'") + QString::fromLatin1(bytes.toHex()) + u'\'';
        }
    };
    return std::visit(Visitor{}, value);
}

QString describe(const SqlValue& value) {
    struct Visitor {
        QString operator()(std::monostate) const { return QStringLiteral("null"); }
        QString operator()(qint64 number) const { return QString::number(number); }
        QString operator()(double number) const { return QString::number(number, 'g', 17); }
        QString operator()(const QString& text) const { return text; }
        QString operator()(const QByteArray& bytes) const {
            return QStringLiteral("[%1 bytes]").arg(bytes.size());
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace tarnwell
