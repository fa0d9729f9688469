#pragma once
// Awaiting a dialog's answer in a flow whose screen may go away meanwhile.

#include <QObject>

#include <qcoro/qcorotask.h>

#include <optional>

class QDialog;

namespace tarnwell {

// Outlives the dialog, so that the awaiting flow resumes from the event loop, never from inside
// the dialog's destructor, where the widgets around it are half torn down.
class DialogWatch : public QObject {
    Q_OBJECT
public:
    // The first call wins: a dialog that finishes and is then destroyed keeps its result.
    void close(std::optional<int> code) {
        if (done_) return;
        done_ = true;
        result = code;
        Q_EMIT closed();
    }
    std::optional<int> result;

Q_SIGNALS:
    void closed();

private:
    bool done_ = false;
};

// Opens the dialog over its window (which takes no input meanwhile, or where a click dismisses
// it) and completes with its result code once it closes; with none when it is destroyed first, as
// when its window goes. The caller still owns the dialog.
QCoro::Task<std::optional<int>> awaitDialog(QDialog* dialog, bool dismissible = false);

}  // namespace tarnwell
