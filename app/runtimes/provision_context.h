#pragma once
// One set-up run of a local runtime: its cancel, what it must undo when it ends early, and the
// notes it leaves for the user.

#include "app/core/cancel_token.h"
#include "app/core/time_limit.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

struct Leftover {
    QString label;
    // Fails (for example with Canceled) when there was nothing to undo.
    std::function<QCoro::Task<>()> cleanup;
};

struct ProvisionContext {
    CancelToken cancel;
    QList<Leftover> leftovers;
    QStringList notes;
    bool cleaned = false;
};

// Throws Canceled(what) once the run's cancel has come.
void throwIfCanceled(const ProvisionContext& context, const QString& what);

// A timer that also runs out when the token is canceled, so a bounded wait ends early on cancel.
Timer orCanceled(Timer timer, CancelToken token);

// Undoes the leftovers once per context, newest first; the labels of those undone.
QCoro::Task<QStringList> runLeftoverCleanups(ProvisionContext& context);

// "Canceled. …": what was removed, then the run's notes.
QString cancelSummary(const QStringList& removed, const QStringList& notes);

}  // namespace tarnwell
