/*
 * Writes the SQL text that declares a column, with definition() joining the quoted name, the type
 * from sqlType(), nullability, default and the text from constraintText(), in that order.
 */
#include "app/db/column.h"

namespace tarnwell {

QString sqlType(ValueKind kind) {
    switch (kind) {
        case ValueKind::text:
            return QStringLiteral("TEXT");
        case ValueKind::real:
            return QStringLiteral("REAL");
        case ValueKind::bytes:
            return QStringLiteral("BLOB");
        case ValueKind::integer:
        case ValueKind::flag:
        case ValueKind::time:
            break;
    }
    return QStringLiteral("INTEGER");
}

QString ColumnDefinition::constraintText() const {
    QStringList parts;
    // The flag check comes before any declared constraint. A NOT NULL flag column named done,
    // without a default, becomes "done" INTEGER NOT NULL CHECK ("done" IN (0, 1)). In a nullable
    // one NULL still passes, as a CHECK fails only on false.
    if (kind == ValueKind::flag) parts << QStringLiteral("CHECK (\"%1\" IN (0, 1))").arg(name);
    if (!extra.constraint.isEmpty()) parts << extra.constraint;
    return parts.join(u' ');
}

QString ColumnDefinition::definition() const {
    QString text = u'"' + name + QStringLiteral("\" ") + sqlType(kind) +
                   (nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
    if (defaultValue) text += QStringLiteral(" DEFAULT ") + sqlLiteral(*defaultValue);
    if (const QString constraint = constraintText(); !constraint.isEmpty()) text += u' ' + constraint;
    return text;
}

}  // namespace tarnwell
