#pragma once
// Structured log fields. Each renders as one "key=value" token and redacts by its kind: identifiers
// only when they look like identifiers, addresses as scheme, class and port, paths never, free text
// and error messages only as their length (in UTF-16 code units).

#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarnwell {

// True for 1 to 40 of A-Z a-z 0-9 _ . : @ / + - and nothing else.
bool looksLikeLogId(const QString& text);

struct IntLogField {
    IntLogField(QString key, qint64 value) : key(std::move(key)), value(value) {}
    QString render() const;
    QString key;
    qint64 value;
};

struct BoolLogField {
    BoolLogField(QString key, bool value) : key(std::move(key)), value(value) {}
    QString render() const;
    QString key;
    bool value;
};

// Takes any enumeration with a name() table.
struct EnumLogField {
    template <class Enum>
    requires std::is_enum_v<Enum> EnumLogField(QString key, Enum value) : key(std::move(key)), valueName(name(value)) {}
    QString render() const;
    QString key;
    QString valueName;
};

// The kind of an error (errorKindName), never its text.
struct TypeLogField {
    TypeLogField(QString key, std::exception_ptr value) : key(std::move(key)), value(std::move(value)) {}
    QString render() const;
    QString key;
    std::exception_ptr value;
};

// Whole milliseconds, truncated toward zero.
struct DurationLogField {
    template <class Rep, class Period>
    DurationLogField(QString key, std::chrono::duration<Rep, Period> value)
        : key(std::move(key)), value(std::chrono::duration_cast<std::chrono::milliseconds>(value)) {}
    QString render() const;
    QString key;
    std::chrono::milliseconds value;
};

struct IdLogField {
    IdLogField(QString key, QString value) : key(std::move(key)), value(std::move(value)) {}
    QString render() const;
    QString key;
    QString value;
};

struct LogIdListField {
    LogIdListField(QString key, QStringList values) : key(std::move(key)), values(std::move(values)) {}
    QString render() const;
    QString key;
    QStringList values;
};

struct CharCountLogField {
    CharCountLogField(QString key, QString value) : key(std::move(key)), value(std::move(value)) {}
    QString render() const;
    QString key;
    QString value;
};

// Scheme, address class and port; never the host.
struct LogUrlField {
    LogUrlField(QString key, QString value) : key(std::move(key)), value(std::move(value)) {}
    QString render() const;
    QString key;
    QString value;
};

// The path is taken for readability at the call site and dropped at once.
struct LogPathField {
    LogPathField(QString key, const QString& /*path*/) : key(std::move(key)) {}
    QString render() const;
    QString key;
};

// Kind, safe detail and the length of the withheld message.
struct ErrorLogField {
    ErrorLogField(QString key, std::exception_ptr error) : key(std::move(key)), error(std::move(error)) {}
    QString render() const;
    QString key;
    std::exception_ptr error;
};

struct TextLogField {
    TextLogField(QString key, QString value) : key(std::move(key)), value(std::move(value)) {}
    QString render() const;
    QString key;
    QString value;
};

using LogField =
    std::variant<IntLogField, BoolLogField, EnumLogField, TypeLogField, DurationLogField, IdLogField, LogIdListField,
                 CharCountLogField, LogUrlField, LogPathField, ErrorLogField, TextLogField>;
using LogFields = std::vector<LogField>;

QString renderLogField(const LogField& field);

}  // namespace tarnwell
