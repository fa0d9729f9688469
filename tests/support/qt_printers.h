/*
 * GoogleTest finds these printers by argument-dependent lookup, so they must stay in the global
 * namespace, where the Qt types live.
 */
#pragma once
// Readable GoogleTest failure output for Qt values.

#include <QString>
#include <QStringList>
#include <QByteArray>

#include <ostream>

inline void PrintTo(const QString& value, std::ostream* os) { *os << '"' << value.toStdString() << '"'; }
inline void PrintTo(const QByteArray& value, std::ostream* os) { *os << '"' << value.toStdString() << '"'; }
inline void PrintTo(const QStringList& value, std::ostream* os) {
    *os << '[';
    // An empty list prints as [].
    for (qsizetype i = 0; i < value.size(); ++i) *os << (i ? ", " : "") << '"' << value[i].toStdString() << '"';
    *os << ']';
}
