#pragma once
// The question before the source code of a project goes to a model that is not on this computer.

#include "app/core/endpoint_reach.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

namespace tarnwell {

class ProviderScope;

class SendCodeConfirmDialog : public AppDialog {
    Q_OBJECT
public:
    // Accepted only by "Continue".
    SendCodeConfirmDialog(EndpointReach reach, const QString& providerLabel, QWidget* parent = nullptr);
};

// True at once for a model on this computer; otherwise true only when the user chose "Continue"
// while the context still exists.
QCoro::Task<bool> confirmRemoteAiUse(QPointer<QWidget> context, ProviderScope& scope);

}  // namespace tarnwell
