#pragma once
// The two texts every AI screen shows for a failure: a short user text that says what to do next,
// and the technical details. Pure: nothing is logged or changed.

#include "app/core/http/http_client.h"

#include <QString>

#include <chrono>
#include <exception>
#include <optional>

namespace tarnwell {

struct FailureTexts {
    QString details;  // may be empty
    QString text;

    bool operator==(const FailureTexts&) const = default;
};

// address: the base URL that was called, as entered; providerId: the provider of the settings in force.
FailureTexts describeAiError(std::exception_ptr error, const QString& address, const QString& providerId = {});
// A bare failure message, classified by the phrases it holds; serviceLabel names the service or runtime.
FailureTexts describeFailureText(const QString& message, const QString& address, const QString& serviceLabel);

// "<runtime> answers at <address>, but its model list could not be read, so <unknownWhat> is
// unknown.": wherever a runtime answers without a list to read; each screen adds what to do next.
QString unreadableModelListText(const QString& runtimeLabel, const QString& address, const QString& unknownWhat);

QString cleanFailureMessage(const QString& message);
QString contextOverflowText(const QString& message);
QString overloadPhraseText(const QString& message);

}  // namespace tarnwell
