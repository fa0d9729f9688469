/*
 * Turns a dialog's finished or destroyed signal, whichever comes first, into the result of a
 * coroutine, through a DialogWatch that the coroutine itself owns.
 */
#include "app/ui/awaited_dialog.h"

#include "app/ui/dismissible_dialog.h"

#include <QDialog>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace tarnwell {

QCoro::Task<std::optional<int>> awaitDialog(QDialog* dialog, bool dismissible) {
    const auto watch = std::make_unique<DialogWatch>();
    DialogWatch* w = watch.get();
    QObject::connect(dialog, &QDialog::finished, w, [w](int code) { w->close(code); });
    QObject::connect(dialog, &QObject::destroyed, w, [w] { w->close(std::nullopt); });
    auto closed = qCoro(w, &DialogWatch::closed);
    if (dismissible)
        openDismissibleDialog(dialog);
    else
        openBlockingDialog(dialog);
    co_await std::move(closed);
    // Copied out before the watch dies with the coroutine; nullopt means the dialog was destroyed
    // without finishing.
    co_return std::optional<int>(w->result);
}

}  // namespace tarnwell
