#pragma once
// How the library's map menu and the editor's node menu open the share dialog, which lives above
// both; the shell fills it in.

#include <QPointer>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QWidget;

namespace tarnwell {

template <class T>
class Provider;

// nodeIds empty and branchTitle absent for the whole map. Completes when the dialog has closed.
using OpenShareDialog = std::function<QCoro::Task<>(QPointer<QWidget> context, QString mapId, QString mapTitle,
                                                    QStringList nodeIds, std::optional<QString> branchTitle)>;

struct ShareDialogOpener {
    // Unset until the share screens are wired; the entries then do nothing.
    OpenShareDialog open;
};

extern const Provider<ShareDialogOpener> shareDialogOpenerProvider;

}  // namespace tarnwell
