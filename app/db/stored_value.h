#pragma once
// The stored form of each field type (binding for every table): times as whole seconds since the
// epoch read back as local time, flags as 1/0 read back as "anything but 0 is true".

#include "app/core/timestamp.h"
#include "app/db/db_errors.h"
#include "app/db/sql_value.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnwell {

// A slot of a partial row: absent, or present with a value (which may be none for a nullable column).
template <class T>
class Value {
public:
    Value() = default;
    template <class U>
        requires std::constructible_from<T, U&&>
    Value(U&& value) : value_(T(std::forward<U>(value))) {}

    static Value absent() { return Value(); }
    bool present() const { return value_.has_value(); }
    // Only for a present slot.
    const T& value() const { return *value_; }

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::optional<T> value_;
};

// The value a field is stored as, without a copy where it is stored as it is.
inline const QString& storedForm(const QString& value) { return value; }
inline qint64 storedForm(qint64 value) { return value; }
inline double storedForm(double value) { return value; }
inline qint64 storedForm(bool value) { return value ? 1 : 0; }
inline qint64 storedForm(const Timestamp& value) { return value.secondsSinceEpoch(); }
inline const QByteArray& storedForm(const QByteArray& value) { return value; }

template <class T>
SqlValue toStored(const T& value) {
    return storedForm(value);
}
template <class T>
SqlValue toStored(const std::optional<T>& value) {
    return value ? toStored(*value) : SqlValue();
}

// Reading converts whatever the engine holds to the column's kind. A REAL outside the 64-bit
// integer range (or NaN) read as an integer, and a time outside the microsecond range, fail the
// read with RowMappingException.
QString storedText(const SqlValue& value);
qint64 storedInteger(const SqlValue& value);
double storedReal(const SqlValue& value);
bool storedFlag(const SqlValue& value);
Timestamp storedTime(const SqlValue& value);
QByteArray storedBytes(const SqlValue& value);

template <class T>
struct StoredReader;
template <>
struct StoredReader<QString> {
    static QString read(const SqlValue& value) { return storedText(value); }
};
template <>
struct StoredReader<qint64> {
    static qint64 read(const SqlValue& value) { return storedInteger(value); }
};
template <>
struct StoredReader<double> {
    static double read(const SqlValue& value) { return storedReal(value); }
};
template <>
struct StoredReader<bool> {
    static bool read(const SqlValue& value) { return storedFlag(value); }
};
template <>
struct StoredReader<Timestamp> {
    static Timestamp read(const SqlValue& value) { return storedTime(value); }
};
template <>
struct StoredReader<QByteArray> {
    static QByteArray read(const SqlValue& value) { return storedBytes(value); }
};

// Text forms inside the text forms of rows (diagnostics only).
inline QString valueText(const QString& value) { return value; }
inline QString valueText(qint64 value) { return QString::number(value); }
inline QString valueText(double value) { return QString::number(value, 'g', 17); }
inline QString valueText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
inline QString valueText(const Timestamp& value) { return value.toIso8601(); }
QString valueText(const QByteArray& value);
template <class T>
QString valueText(const std::optional<T>& value) {
    return value ? valueText(*value) : QStringLiteral("null");
}

// JSON values of the row's JSON map: times as integer milliseconds, bytes as the list of byte values.
inline nlohmann::ordered_json jsonValue(const QString& value) { return value.toStdString(); }
inline nlohmann::ordered_json jsonValue(qint64 value) { return value; }
inline nlohmann::ordered_json jsonValue(double value) { return value; }
inline nlohmann::ordered_json jsonValue(bool value) { return value; }
inline nlohmann::ordered_json jsonValue(const Timestamp& value) { return value.millisecondsSinceEpoch(); }
nlohmann::ordered_json jsonValue(const QByteArray& value);
template <class T>
nlohmann::ordered_json jsonValue(const std::optional<T>& value) {
    return value ? jsonValue(*value) : nlohmann::ordered_json();
}

}  // namespace tarnwell
