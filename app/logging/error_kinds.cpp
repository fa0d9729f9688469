#include "app/logging/error_kinds.h"

#include "app/logging/log_fields.h"

#include <cxxabi.h>

#include <filesystem>
#include <memory>
#include <typeinfo>

namespace tarnwell {

namespace {

// The demangled type name without its namespaces ("tarnwell::db::SqliteException" -> "SqliteException").
QString unqualifiedTypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    const QString full = QString::fromLatin1(status == 0 && demangled ? demangled.get() : type.name());
    const qsizetype templateStart = full.indexOf(QLatin1Char('<'));
    const qsizetype lastScope = full.lastIndexOf(QLatin1String("::"), templateStart < 0 ? -1 : templateStart);
    return lastScope < 0 ? full : full.mid(lastScope + 2);
}

std::optional<OsError> osErrorOf(const std::filesystem::filesystem_error& error) {
    if (!error.code()) return std::nullopt;
    return OsError{error.code().value(), QString::fromLocal8Bit(error.code().message())};
}

QString fileSystemKindName(const std::filesystem::filesystem_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return QStringLiteral("PathNotFoundException");
    if (error.code() == std::errc::permission_denied || error.code() == std::errc::operation_not_permitted)
        return QStringLiteral("PathAccessException");
    return QStringLiteral("FileSystemException");
}

}  // namespace

QString errorKindName(const std::exception& error) {
    // First match wins: subclasses are tested before their bases.
    if (dynamic_cast<const SocketException*>(&error)) return QStringLiteral("SocketException");
    if (dynamic_cast<const PathNotFoundException*>(&error)) return QStringLiteral("PathNotFoundException");
    if (dynamic_cast<const PathAccessException*>(&error)) return QStringLiteral("PathAccessException");
    if (dynamic_cast<const FileSystemException*>(&error)) return QStringLiteral("FileSystemException");
    if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) return fileSystemKindName(*fs);
    if (dynamic_cast<const TimeoutException*>(&error)) return QStringLiteral("TimeoutException");
    if (dynamic_cast<const FormatException*>(&error)) return QStringLiteral("FormatException");
    if (dynamic_cast<const MissingPluginException*>(&error)) return QStringLiteral("MissingPluginException");
    if (dynamic_cast<const PlatformException*>(&error)) return QStringLiteral("PlatformException");
    if (dynamic_cast<const std::out_of_range*>(&error)) return QStringLiteral("RangeError");
    if (dynamic_cast<const ArgumentError*>(&error) || dynamic_cast<const std::invalid_argument*>(&error))
        return QStringLiteral("ArgumentError");
    if (dynamic_cast<const StateError*>(&error)) return QStringLiteral("StateError");
    if (dynamic_cast<const std::bad_cast*>(&error)) return QStringLiteral("TypeError");
    return unqualifiedTypeName(typeid(error));
}

QString errorKindName(std::exception_ptr error) {
    if (!error) return QStringLiteral("Null");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorKindName(e);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? unqualifiedTypeName(*type) : QStringLiteral("unknown");
    }
}

QString errorDetail(const std::exception& error) {
    if (const auto* socket = dynamic_cast<const SocketException*>(&error)) return osErrorDetail(socket->osError());
    if (const auto* file = dynamic_cast<const FileSystemException*>(&error)) return osErrorDetail(file->osError());
    if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return osErrorDetail(osErrorOf(*fs));
    if (const auto* timeout = dynamic_cast<const TimeoutException*>(&error))
        return QStringLiteral("after=%1ms").arg(timeout->after().count());
    if (const auto* format = dynamic_cast<const FormatException*>(&error))
        return format->offset() >= 0 ? QStringLiteral("offset=%1").arg(format->offset()) : QString();
    if (const auto* sqlite = dynamic_cast<const SqliteException*>(&error))
        return QStringLiteral("code=%1 extended=%2").arg(sqlite->primaryResultCode()).arg(sqlite->resultCode());
    if (const auto* platform = dynamic_cast<const PlatformException*>(&error))
        return looksLikeLogId(platform->code()) ? QStringLiteral("code=") + platform->code() : QString();
    return {};
}

QString errorDetail(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorDetail(e);
    } catch (...) {
        return {};
    }
}

QString errorTextForm(std::exception_ptr error) {
    const QString message = errorText(error);
    if (message.isEmpty()) return errorKindName(error);
    return errorKindName(error) + QStringLiteral(": ") + message;
}

QString osErrorDetail(const std::optional<OsError>& osError) {
    if (!osError) return {};
    QString detail = QStringLiteral("os=%1").arg(osError->errorCode);
    const QString message = osError->message.trimmed();
    static const QString identifying = QStringLiteral("/\"'`");
    const bool safe = std::none_of(message.begin(), message.end(), [](QChar c) { return identifying.contains(c); });
    if (!message.isEmpty() && message.size() <= 80 && safe) detail += QLatin1Char(' ') + message;
    return detail;
}

QString errorText(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

}  // namespace tarnwell
