#pragma once
// Runs an external tool once, without a shell, and logs how it went.

#include "app/core/errors.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace tarnwell {

struct ProcessResult {
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

class ProcessStartException : public Error {
public:
    ProcessStartException(const QString& message, QString executable)
        : Error(message), executable_(std::move(executable)) {}
    const QString& executable() const { return executable_; }

private:
    QString executable_;
};

// The tool's result; a non-zero exit code is returned, not thrown. Throws ProcessStartException
// when the tool cannot be started. Sets no time limit.
QCoro::Task<ProcessResult> runProcessLogged(QString executable, QStringList arguments);

}  // namespace tarnwell
