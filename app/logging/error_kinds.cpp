/*
 * Names errors and reduces them to short details for the log, or to full text for notices.
 * kindOf() walks one ordered table, and both errorKindName() and errorDetail() use the row it
 * finds, so name and detail cannot disagree. An error that no row matches is tried as
 * SqliteException; after that its name comes from the run-time type and its detail is empty. The
 * exception_ptr overloads rethrow to get at the object, then hand a std::exception to the
 * reference overloads. errorText() returns the unfiltered message, while the detail functions let
 * through only numbers and checked text.
 */
#include "app/logging/error_kinds.h"

#include "app/core/http/http_client.h"
#include "app/core/json.h"
#include "app/logging/log_fields.h"

#include <cxxabi.h>

#include <filesystem>
#include <memory>
#include <typeinfo>

namespace tarnwell {

namespace {

// The demangled type name without its namespaces ("tarnwell::db::SqliteException" -> "SqliteException").
QString unqualifiedTypeName(const std::type_info& type) {
    // The demangler hands back a malloc'ed buffer, hence std::free as the deleter. If it fails,
    // the mangled name is used as it is.
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    const QString full = QString::fromLatin1(status == 0 && demangled ? demangled.get() : type.name());
    const qsizetype templateStart = full.indexOf(QLatin1Char('<'));
    // Only scopes before the first template bracket count: "a::B<c::D>" becomes "B<c::D>", not
    // "D>". Without a bracket, -1 makes the search start at the end of the name.
    const qsizetype lastScope = full.lastIndexOf(QLatin1String("::"), templateStart < 0 ? -1 : templateStart);
    return lastScope < 0 ? full : full.mid(lastScope + 2);
}

// A zero code means that no system error is attached, so it gives nullopt instead of a meaningless
// "os=0".
std::optional<OsError> osErrorOf(const std::filesystem::filesystem_error& error) {
    if (!error.code()) return std::nullopt;
    return OsError{error.code().value(), QString::fromLocal8Bit(error.code().message())};
}

template <class E>
bool is(const std::exception& error) {
    return dynamic_cast<const E*>(&error) != nullptr;
}

const std::filesystem::filesystem_error* fileSystemError(const std::exception& error) {
    return dynamic_cast<const std::filesystem::filesystem_error*>(&error);
}

// The comparison with std::errc goes through the portable error condition, so a system-category
// ENOENT matches too.
bool isPathNotFound(const std::exception& error) {
    const auto* fs = fileSystemError(error);
    return is<PathNotFoundException>(error) || (fs && fs->code() == std::errc::no_such_file_or_directory);
}

bool isPathAccess(const std::exception& error) {
    const auto* fs = fileSystemError(error);
    return is<PathAccessException>(error) ||
           (fs && (fs->code() == std::errc::permission_denied || fs->code() == std::errc::operation_not_permitted));
}

// Picks up the filesystem_error codes which the two narrower path rows leave over, such as a full
// disk.
bool isFileSystem(const std::exception& error) { return is<FileSystemException>(error) || fileSystemError(error); }

// nlohmann's out_of_range derives from that library's own exception class, not from
// std::out_of_range, so each needs its own test. The same holds for type_error and std::bad_cast
// in isType().
bool isRange(const std::exception& error) {
    return is<std::out_of_range>(error) || is<nlohmann::json::out_of_range>(error);
}

bool isArgument(const std::exception& error) { return is<ArgumentError>(error) || is<std::invalid_argument>(error); }

bool isType(const std::exception& error) { return is<std::bad_cast>(error) || is<nlohmann::json::type_error>(error); }

// Fills the detail column of rows with nothing to show, so errorDetail() can call the pointer
// without a null check.
QString noDetail(const std::exception&) { return {}; }

// A response with status 0 counts as having no status, which leaves the "type=" part alone.
QString httpDetail(const std::exception& error) {
    const auto& failure = static_cast<const HttpFailure&>(error);
    QString detail = QStringLiteral("type=") + name(failure.kind());
    if (failure.response() && failure.response()->statusCode != 0)
        detail += QStringLiteral(" status=%1").arg(failure.response()->statusCode);
    return detail;
}

// The cast is unchecked and relies on the row's matches function having proved the type. E may be
// a base of the matched type: the HandshakeException row reads osError() through TlsException.
template <class E>
QString osDetail(const std::exception& error) {
    return osErrorDetail(static_cast<const E&>(error).osError());
}

// The path rows match two unrelated class families. The standard one has to be ruled out first,
// because the static_cast in osDetail() is valid only for FileSystemException and its subclasses.
QString fileDetail(const std::exception& error) {
    if (const auto* fs = fileSystemError(error)) return osErrorDetail(osErrorOf(*fs));
    return osDetail<FileSystemException>(error);
}

// Presence is tested, not the value, so an error code of 0 still prints "code=0".
QString processDetail(const std::exception& error) {
    const auto& code = static_cast<const ProcessException&>(error).errorCode();
    return code ? QStringLiteral("code=%1").arg(*code) : QString();
}

// The count is printed unconverted, so after() has to be in milliseconds for the unit to be right.
QString timeoutDetail(const std::exception& error) {
    return QStringLiteral("after=%1ms").arg(static_cast<const TimeoutException&>(error).after().count());
}

// A negative offset stands for an unknown position; 0 is a real one and is shown.
QString formatDetail(const std::exception& error) {
    const qsizetype offset = static_cast<const FormatException&>(error).offset();
    return offset >= 0 ? QStringLiteral("offset=%1").arg(offset) : QString();
}

// The code is free-form text from elsewhere, so it is shown only in identifier form: "not_found"
// passes, while a code with spaces gives an empty detail.
QString platformDetail(const std::exception& error) {
    const QString& code = static_cast<const PlatformException&>(error).code();
    return looksLikeLogId(code) ? QStringLiteral("code=") + code : QString();
}

// A new row must pair matches with a detail function whose cast is valid for every error that
// matches accepts.
struct ErrorKind {
    const char* name;
    bool (*matches)(const std::exception&);
    QString (*detail)(const std::exception&);
};

// The first row that matches names the error and gives its detail: subclasses come before their bases.
constexpr ErrorKind kErrorKinds[] = {
    {"HttpClientException", is<HttpFailure>, httpDetail},
    {"SocketException", is<SocketException>, osDetail<SocketException>},
    {"HandshakeException", is<HandshakeException>, osDetail<TlsException>},
    {"TlsException", is<TlsException>, osDetail<TlsException>},
    {"HttpException", is<HttpException>, noDetail},
    {"PathNotFoundException", isPathNotFound, fileDetail},
    {"PathAccessException", isPathAccess, fileDetail},
    {"FileSystemException", isFileSystem, fileDetail},
    {"ProcessException", is<ProcessException>, processDetail},
    {"TimeoutException", is<TimeoutException>, timeoutDetail},
    {"FormatException", is<FormatException>, formatDetail},
    {"MissingPluginException", is<MissingPluginException>, noDetail},
    {"PlatformException", is<PlatformException>, platformDetail},
    {"RangeError", isRange, noDetail},
    {"ArgumentError", isArgument, noDetail},
    {"StateError", is<StateError>, noDetail},
    {"UnimplementedError", is<UnimplementedError>, noDetail},
    {"UnsupportedError", is<UnsupportedError>, noDetail},
    {"TypeError", isType, noDetail},
};

// Returns a pointer into the static table, or null when no row fits.
const ErrorKind* kindOf(const std::exception& error) {
    for (const ErrorKind& kind : kErrorKinds)
        if (kind.matches(error)) return &kind;
    return nullptr;
}

}  // namespace

QString errorKindName(const std::exception& error) {
    if (const ErrorKind* kind = kindOf(error)) return QString::fromLatin1(kind->name);
    // One kind whether or not the engine's error names its file.
    if (dynamic_cast<const SqliteException*>(&error)) return QStringLiteral("SqliteException");
    return unqualifiedTypeName(typeid(error));
}

QString errorKindName(std::exception_ptr error) {
    if (!error) return QStringLiteral("Null");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorKindName(e);
    } catch (...) {
        // Something that is no std::exception has no object to inspect here, but the runtime still
        // knows its type inside the handler: a thrown 42 is named "int".
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? unqualifiedTypeName(*type) : QStringLiteral("unknown");
    }
}

QString errorDetail(const std::exception& error) {
    if (const ErrorKind* kind = kindOf(error)) return kind->detail(error);
    // SQLite keeps the primary code in the low byte of the extended one: 1811 is 7 * 256 + 19,
    // shown as "code=19 extended=1811".
    if (const auto* sqlite = dynamic_cast<const SqliteException*>(&error))
        return QStringLiteral("code=%1 extended=%2").arg(sqlite->primaryResultCode()).arg(sqlite->resultCode());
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

// A null error has no message and gives just "Null".
QString errorTextForm(std::exception_ptr error) {
    const QString message = errorText(error);
    QString form = message.isEmpty() ? errorKindName(error) : errorKindName(error) + QStringLiteral(": ") + message;
    // The system's reason ("Permission denied"), which the message leaves out.
    try {
        // Rethrown a second time only to reach osError(); errors other than FileSystemException
        // end in the empty handler and keep the form built so far.
        if (error) std::rethrow_exception(error);
    } catch (const FileSystemException& e) {
        // The reason is added only if the message lacks it, so "Permission denied" is not shown
        // twice.
        const QString reason = e.osError() ? e.osError()->message.trimmed() : QString();
        if (!reason.isEmpty() && !message.contains(reason)) form += QStringLiteral(" (") + reason + QLatin1Char(')');
    } catch (...) {
    }
    return form;
}

QString osErrorDetail(const std::optional<OsError>& osError) {
    if (!osError) return {};
    QString detail = QStringLiteral("os=%1").arg(osError->errorCode);
    const QString message = osError->message.trimmed();
    static const QString identifying = QStringLiteral("/\"'`");
    // A slash or quote hints at a path or a quoted name. Such a message, or one over 80
    // characters, is dropped and the number stays: error 13 gives "os=13 Permission denied" or
    // just "os=13".
    const bool safe = std::none_of(message.begin(), message.end(), [](QChar c) { return identifying.contains(c); });
    if (!message.isEmpty() && message.size() <= 80 && safe) detail += QLatin1Char(' ') + message;
    return detail;
}

// Handlers are tried in order, so an Error gives its own message() before what() is considered.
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
