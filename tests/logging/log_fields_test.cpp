/*
 * Pins down the exact text that log fields and thrown errors turn into, and above all what is
 * withheld from it. Errors travel as exception_ptr, so one table can hold unrelated types. From
 * such a pointer errorKindName gives a stable name, errorDetail gives codes and numbers, and an
 * ErrorLogField prints both with only the length of the message. errorTextForm is the exception:
 * it keeps the message itself. Most tests are tables of input and expected text, so a new field or
 * error kind usually means one more row.
 */
#include "app/logging/log_fields.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"

#include "app/core/endpoint_reach.h"
#include "app/core/errors.h"
#include "app/core/http/http_client.h"
#include "app/core/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

namespace tarnwell {

namespace test_errors {
// An error kind the logger knows nothing about: shown by its own type name.
class DriftDetected : public std::runtime_error {
public:
    DriftDetected() : std::runtime_error("drift") {}
};
}  // namespace test_errors

namespace {

using namespace std::chrono_literals;

// Wraps an error without throwing it. The stored type is the static type of the argument, so pass
// the concrete error: one passed through a reference to its base class would be sliced and get the
// base's name.
template <class E>
std::exception_ptr errorOf(E error) {
    return std::make_exception_ptr(std::move(error));
}

HttpResponse withStatus(int status) {
    HttpResponse response;
    response.statusCode = status;
    return response;
}

// What a misuse of a JSON value throws.
std::exception_ptr jsonError(void (*misuse)()) {
    // The JSON library raises its own exception types, so the misuse has to really run. The
    // returned pointer keeps the exception alive after the handler ends, and it is null if nothing
    // was thrown.
    try {
        misuse();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// URL rows keep the scheme in lower case, the reach of the host and a numeric port. User info,
// path and query vanish, and the malformed port "80x" is dropped. An unbracketed IPv6 address such
// as fd00::1234 is taken whole, so its last group is not read as a port. A blank URL has its own
// marker.
TEST(LogFields, RenderEachKindWithItsRedaction) {
    // Forty characters is the longest id that is printed; one more gives <id:invalid>. A space, a
    // trailing newline or an empty id gives the same marker, while the punctuation found in model
    // names passes. In an id list each entry is judged by itself, so one bad id does not hide the
    // others.
    const QString fortyChars(40, QLatin1Char('a'));
    const struct {
        // Durations are cut toward zero to whole milliseconds: 1999 us gives 1ms, -1500 us gives
        // -1ms and 2.9 ms gives 2ms. Character counts are UTF-16 units, as QString counts them, so
        // an emoji outside the basic plane counts as 2.
        LogField field;
        // Where text is withheld, only its length shows: "slow" leaves 4c and "HTTP status 429"
        // leaves 15c. A thrown int has no message and so reports 0c. TypeLogField goes further and
        // prints the type name alone.
        QString rendered;
    } cases[] = {
        {IntLogField(QStringLiteral("count"), -3), QStringLiteral("count=-3")},
        {IntLogField(QStringLiteral("bytes"), 5'000'000'000), QStringLiteral("bytes=5000000000")},
        {BoolLogField(QStringLiteral("ok"), true), QStringLiteral("ok=true")},
        {BoolLogField(QStringLiteral("ok"), false), QStringLiteral("ok=false")},
        {EnumLogField(QStringLiteral("level"), LogLevel::warn), QStringLiteral("level=warn")},
        {EnumLogField(QStringLiteral("reach"), EndpointReach::privateNetwork), QStringLiteral("reach=privateNetwork")},
        {TypeLogField(QStringLiteral("type"), errorOf(StateError(QStringLiteral("secret")))),
         QStringLiteral("type=StateError")},
        {DurationLogField(QStringLiteral("took"), 1999us), QStringLiteral("took=1ms")},
        {DurationLogField(QStringLiteral("took"), -1500us), QStringLiteral("took=-1ms")},
        {DurationLogField(QStringLiteral("took"), 2s), QStringLiteral("took=2000ms")},
        {DurationLogField(QStringLiteral("took"), std::chrono::duration<double, std::milli>(2.9)),
         QStringLiteral("took=2ms")},
        {IdLogField(QStringLiteral("map"), QStringLiteral("map-12")), QStringLiteral("map=map-12")},
        {IdLogField(QStringLiteral("model"), QStringLiteral("llama3.1:8b@q4/x+y_z")),
         QStringLiteral("model=llama3.1:8b@q4/x+y_z")},
        {IdLogField(QStringLiteral("map"), QStringLiteral("my map")), QStringLiteral("map=<id:invalid>")},
        {IdLogField(QStringLiteral("map"), fortyChars), QStringLiteral("map=") + fortyChars},
        {IdLogField(QStringLiteral("map"), fortyChars + QLatin1Char('a')), QStringLiteral("map=<id:invalid>")},
        {IdLogField(QStringLiteral("map"), QStringLiteral("abc\n")), QStringLiteral("map=<id:invalid>")},
        {IdLogField(QStringLiteral("map"), QString()), QStringLiteral("map=<id:invalid>")},
        {LogIdListField(QStringLiteral("ids"), {}), QStringLiteral("ids=<none>")},
        {LogIdListField(QStringLiteral("ids"), {QStringLiteral("a"), QStringLiteral("b c")}),
         QStringLiteral("ids=a,<id:invalid>")},
        {CharCountLogField(QStringLiteral("reply"), QStringLiteral("h\u00e9llo")), QStringLiteral("reply=5c")},
        {CharCountLogField(QStringLiteral("reply"), QString::fromUtf8("\xF0\x9F\x98\x80")), QStringLiteral("reply=2c")},
        {LogUrlField(QStringLiteral("at"), QStringLiteral("  ")), QStringLiteral("at=<url:empty>")},
        {LogUrlField(QStringLiteral("at"), QStringLiteral("http://192.168.1.5:11434/v1")),
         QStringLiteral("at=http://<privateNetwork>:11434")},
        {LogUrlField(QStringLiteral("at"), QStringLiteral("https://api.example.com/v1")),
         QStringLiteral("at=https://<publicInternet>")},
        {LogUrlField(QStringLiteral("at"), QStringLiteral("HTTP://[::1]:8080/x")),
         QStringLiteral("at=http://<loopback>:8080")},
        {LogUrlField(QStringLiteral("at"), QStringLiteral("http://[fe80::1]/v1")),
         QStringLiteral("at=http://<privateNetwork>")},
        {LogUrlField(QStringLiteral("at"), QStringLiteral("fd00::1234")), QStringLiteral("at=<privateNetwork>")},
        // A bare host:port has no scheme: the host never shows up as one.
        {LogUrlField(QStringLiteral("at"), QStringLiteral("buildbox:8080")),
         QStringLiteral("at=<privateNetwork>:8080")},
        {LogUrlField(QStringLiteral("at"), QStringLiteral("http://u:pw@example.org:443?q=1")),
         QStringLiteral("at=http://<publicInternet>:443")},
        {LogUrlField(QStringLiteral("at"), QStringLiteral("http://example.org:80x/")),
         QStringLiteral("at=http://<publicInternet>")},
        {LogPathField(QStringLiteral("file"), QStringLiteral("/home/demo/secret.db")), QStringLiteral("file=<path>")},
        {TextLogField(QStringLiteral("title"), QStringLiteral("My plans")), QStringLiteral("title=<text:8c>")},
        {ErrorLogField(QStringLiteral("err"), errorOf(TimeoutException(QStringLiteral("slow"), 3000ms))),
         QStringLiteral("err=TimeoutException after=3000ms (<message withheld: 4c>)")},
        {ErrorLogField(QStringLiteral("err"), errorOf(UserFacingError(QStringLiteral("Nope")))),
         QStringLiteral("err=UserFacingError (<message withheld: 4c>)")},
        {ErrorLogField(QStringLiteral("err"), errorOf(42)), QStringLiteral("err=int (<message withheld: 0c>)")},
        {ErrorLogField(QStringLiteral("err"),
                       errorOf(HttpFailure(HttpFailureKind::badResponse, QStringLiteral("HTTP status 429"),
                                           withStatus(429)))),
         QStringLiteral("err=HttpClientException type=badResponse status=429 (<message withheld: 15c>)")},
    };
    for (const auto& c : cases) EXPECT_EQ(renderLogField(c.field), c.rendered);
}

// The error number is printed in both cases, the system's text only if it looks generic.
// "Connection refused" passes, but "refused at /run/sock" contains a path, so just os=61 remains.
// The exception's own message, which names a host in the first case, is withheld either way.
TEST(LogFields, SocketErrorShowsItsOsErrorUnlessTheTextCouldIdentify) {
    const SocketException refused(QStringLiteral("Connection refused, host: studio"),
                                  OsError{61, QStringLiteral("Connection refused")});
    // The expected length is computed from the message, so the sample text can change without a
    // recount.
    EXPECT_EQ(renderLogField(ErrorLogField(QStringLiteral("err"), errorOf(refused))),
              QStringLiteral("err=SocketException os=61 Connection refused (<message withheld: %1c>)")
                  .arg(refused.message().size()));

    const SocketException withPath(QStringLiteral("x"), OsError{61, QStringLiteral("refused at /run/sock")});
    EXPECT_EQ(renderLogField(ErrorLogField(QStringLiteral("err"), errorOf(withPath))),
              QStringLiteral("err=SocketException os=61 (<message withheld: 1c>)"));
}

// Order matters because the types overlap: filesystem_error, for one, is also a system_error and a
// runtime_error. A check for a base class placed ahead of its subclass would swallow the more
// exact name.
TEST(ErrorKinds, NameTheKindsFirstMatchFirst) {
    const struct {
        // An exception_ptr can hold anything that can be thrown, down to the bare QString in the
        // last row, which is named by its type.
        std::exception_ptr error;
        // Standard errors are mapped onto the app's names. A filesystem_error is split by its
        // code: a missing file, a denied permission, and the general kind for the rest, such as an
        // I/O error. For JSON, reading a number as a string is a TypeError and a bad array index a
        // RangeError. Types without a mapping show their own class name without the namespace, as
        // DriftDetected and runtime_error do.
        const char* kind;
    } cases[] = {
        {errorOf(HttpFailure(HttpFailureKind::badResponse, QStringLiteral("x"), withStatus(500))),
         "HttpClientException"},
        {errorOf(SocketException(QStringLiteral("x"))), "SocketException"},
        {errorOf(HandshakeException(QStringLiteral("x"))), "HandshakeException"},
        {errorOf(TlsException(QStringLiteral("x"))), "TlsException"},
        {errorOf(HttpException(QStringLiteral("x"))), "HttpException"},
        {errorOf(PathNotFoundException(QStringLiteral("x"), QStringLiteral("/p"))), "PathNotFoundException"},
        {errorOf(PathAccessException(QStringLiteral("x"), QStringLiteral("/p"))), "PathAccessException"},
        {errorOf(FileSystemException(QStringLiteral("x"), QStringLiteral("/p"))), "FileSystemException"},
        {errorOf(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory))),
         "PathNotFoundException"},
        {errorOf(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::permission_denied))),
         "PathAccessException"},
        {errorOf(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::io_error))),
         "FileSystemException"},
        {errorOf(ProcessException(QStringLiteral("x"), 3)), "ProcessException"},
        {errorOf(TimeoutException(QStringLiteral("x"), 1ms)), "TimeoutException"},
        {errorOf(FormatException(QStringLiteral("x"))), "FormatException"},
        {errorOf(MissingPluginException(QStringLiteral("x"))), "MissingPluginException"},
        {errorOf(PlatformException(QStringLiteral("c"), QStringLiteral("x"))), "PlatformException"},
        {errorOf(std::out_of_range("x")), "RangeError"},
        {errorOf(ArgumentError(QStringLiteral("x"))), "ArgumentError"},
        {errorOf(std::invalid_argument("x")), "ArgumentError"},
        {errorOf(StateError(QStringLiteral("x"))), "StateError"},
        {errorOf(UnimplementedError(QStringLiteral("x"))), "UnimplementedError"},
        {errorOf(UnsupportedError(QStringLiteral("x"))), "UnsupportedError"},
        {errorOf(std::bad_cast()), "TypeError"},
        {jsonError([] { OrderedJson(1).get<std::string>(); }), "TypeError"},
        {jsonError([] { OrderedJson::array().at(2); }), "RangeError"},
        {errorOf(Canceled()), "Canceled"},
        {errorOf(test_errors::DriftDetected()), "DriftDetected"},
        {errorOf(std::runtime_error("x")), "runtime_error"},
        {errorOf(QStringLiteral("thrown text")), "QString"},
    };
    // The expected kind is streamed in because the rows share this line, and a failure would
    // otherwise not say which one broke.
    for (const auto& c : cases) EXPECT_EQ(errorKindName(c.error), QString::fromLatin1(c.kind)) << c.kind;
}

// Details go into the log next to the kind, so free text is let through only under conditions. A
// platform code with a space in it is dropped entirely, while an OS error falls back to its
// number.
TEST(ErrorKinds, DetailsCarryOnlyCodesAndNumbers) {
    // At 81 characters the system's text is too long to be shown, and the row using it expects
    // only the number.
    const QString longText(81, QLatin1Char('x'));
    const struct {
        // OS text is trimmed before use, so " No such file " prints without its outer spaces. A
        // single quote, a double quote, a backtick or a slash in it removes the text, since quoted
        // parts and paths may carry names.
        std::exception_ptr error;
        // Empty means the error has nothing to add, as with a format error without an offset or a
        // process error without an exit code. For SQLite both codes appear: 1811 is 7 * 256 + 19,
        // so the primary code is 19, and 778 is 3 * 256 + 10, so it is 10.
        QString detail;
    } cases[] = {
        {errorOf(TimeoutException(QStringLiteral("x"), 2500ms)), QStringLiteral("after=2500ms")},
        {errorOf(FormatException(QStringLiteral("x"), 4)), QStringLiteral("offset=4")},
        {errorOf(FormatException(QStringLiteral("x"))), QString()},
        {errorOf(PlatformException(QStringLiteral("not_found"), QStringLiteral("x"))),
         QStringLiteral("code=not_found")},
        {errorOf(PlatformException(QStringLiteral("bad code"), QStringLiteral("x"))), QString()},
        {errorOf(FileSystemException(QStringLiteral("x"), {}, OsError{2, QStringLiteral(" No such file ")})),
         QStringLiteral("os=2 No such file")},
        {errorOf(FileSystemException(QStringLiteral("x"), {}, OsError{5, longText})), QStringLiteral("os=5")},
        {errorOf(FileSystemException(QStringLiteral("x"), {}, OsError{5, QStringLiteral("it's")})),
         QStringLiteral("os=5")},
        {errorOf(FileSystemException(QStringLiteral("x"), {}, OsError{5, QStringLiteral("a \"b\"")})),
         QStringLiteral("os=5")},
        {errorOf(FileSystemException(QStringLiteral("x"), {}, OsError{5, QStringLiteral("`b`")})),
         QStringLiteral("os=5")},
        {errorOf(FileSystemException(QStringLiteral("x"), {}, OsError{5, QString()})), QStringLiteral("os=5")},
        {errorOf(FileSystemException(QStringLiteral("x"), {})), QString()},
        {errorOf(StateError(QStringLiteral("x"))), QString()},
        {errorOf(HttpFailure(HttpFailureKind::badResponse, QStringLiteral("x"), withStatus(503))),
         QStringLiteral("type=badResponse status=503")},
        {errorOf(HttpFailure(HttpFailureKind::connectionTimeout, QStringLiteral("x"))),
         QStringLiteral("type=connectionTimeout")},
        {errorOf(ProcessException(QStringLiteral("x"), 127)), QStringLiteral("code=127")},
        {errorOf(ProcessException(QStringLiteral("x"))), QString()},
        {errorOf(HandshakeException(QStringLiteral("x"), OsError{104, QStringLiteral("Connection reset")})),
         QStringLiteral("os=104 Connection reset")},
        {errorOf(TlsException(QStringLiteral("x"), OsError{5, QStringLiteral("/etc/ssl")})), QStringLiteral("os=5")},
        // SQLITE_CONSTRAINT_TRIGGER and SQLITE_IOERR_WRITE: the primary code is the low byte.
        {errorOf(SqliteException(1811, QStringLiteral("x"))), QStringLiteral("code=19 extended=1811")},
        {errorOf(SqliteException(778, QStringLiteral("x"))), QStringLiteral("code=10 extended=778")},
    };
    // Qt treats a null and an empty QString as equal, so rows with QString() accept either.
    for (const auto& c : cases) EXPECT_EQ(errorDetail(c.error), c.detail);
}

// Unlike the log fields, this form shows the message, followed by the system's reason in
// parentheses. The path held by the error is not part of it.
TEST(ErrorKinds, TheTextFormGivesAFileSystemErrorsReason) {
    const struct {
        std::exception_ptr error;
        // The reason is added only where it says something new. "No space left on device" is both
        // message and reason in one row and appears once. With an empty message the colon goes
        // too, leaving the kind and the reason.
        const char* form;
    } cases[] = {
        {errorOf(PathAccessException(QStringLiteral("Cannot open the file for writing"), QStringLiteral("/p/a.mm"),
                                     OsError{13, QStringLiteral("Permission denied")})),
         "PathAccessException: Cannot open the file for writing (Permission denied)"},
        {errorOf(FileSystemException(QStringLiteral("disk full"), QStringLiteral("/p/a.mm"))),
         "FileSystemException: disk full"},
        {errorOf(FileSystemException(QStringLiteral("No space left on device"), QStringLiteral("/p"),
                                     OsError{28, QStringLiteral("No space left on device")})),
         "FileSystemException: No space left on device"},
        {errorOf(FileSystemException(QString(), QStringLiteral("/p"), OsError{5, QStringLiteral("Input/output error")})),
         "FileSystemException (Input/output error)"},
        {errorOf(StateError(QStringLiteral("closed"))), "StateError: closed"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorTextForm(c.error), QString::fromUtf8(c.form));
}

// Starts from raw errno values, so it covers the step from a failed system call to the exception
// type. EACCES and EPERM both count as denied access, and EIO stands for the codes without a kind
// of their own.
TEST(ErrorKinds, FileSystemErrorsFollowTheErrorNumber) {
    const struct {
        int errorCode;
        const char* kind;
    } cases[] = {{ENOENT, "PathNotFoundException"},
                 {EACCES, "PathAccessException"},
                 {EPERM, "PathAccessException"},
                 {EIO, "FileSystemException"}};
    for (const auto& c : cases) {
        try {
            // The function throws by itself, so the result can be examined only in the handler,
            // where current_exception() refers to it.
            throwFileSystemError(QStringLiteral("x"), QStringLiteral("/p"), c.errorCode);
        } catch (...) {
            EXPECT_EQ(errorKindName(std::current_exception()), QString::fromLatin1(c.kind));
            // Only the first word, such as "os=2", is compared. What may follow is the system's
            // wording for the error, which differs between platforms.
            EXPECT_EQ(errorDetail(std::current_exception()).section(QLatin1Char(' '), 0, 0),
                      QStringLiteral("os=%1").arg(c.errorCode));
        }
    }
}

}  // namespace
}  // namespace tarnwell
