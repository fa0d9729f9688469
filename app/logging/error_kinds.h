#pragma once
// Names and short, non-identifying details of errors, for log fields and user texts.

#include "app/core/errors.h"

#include <QString>

#include <exception>
#include <optional>

namespace tarnwell {

// "SocketException", "PathNotFoundException", "TimeoutException", "PlatformException", "RangeError",
// ...; for other errors the unqualified name of their run-time type.
QString errorKindName(std::exception_ptr error);
QString errorKindName(const std::exception& error);

// Codes and numbers only ("os=2", "after=3000ms", "code=not_found", "offset=4", "code=19 extended=1811");
// empty when the kind has nothing safe to show.
QString errorDetail(std::exception_ptr error);
QString errorDetail(const std::exception& error);

// "os=" and the number, then the message when it is short and names no path or quoted text.
QString osErrorDetail(const std::optional<OsError>& osError);

// The error's full text, which logs never show (only its length).
QString errorText(std::exception_ptr error);

// The kind, then ": " and the full text when there is one, then a file-system error's reason in
// brackets: what "... failed: " notices show.
QString errorTextForm(std::exception_ptr error);

}  // namespace tarnwell
