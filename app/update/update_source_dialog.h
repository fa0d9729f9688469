#pragma once
// The feed address: which one is checked, and the per-install override.

#include "app/ui/app_dialog.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

class QLineEdit;

namespace tarnwell {

class UpdateSourceDialog : public AppDialog {
    Q_OBJECT
public:
    UpdateSourceDialog(const QString& overrideUrl, const QString& effectiveUrl, QWidget* parent = nullptr);
    QString enteredUrl() const;
};

// Shows the dialog and saves what Save returned; an empty text removes the override.
QCoro::Task<> editUpdateSource(QPointer<QWidget> view, QString builtInFeedUrl);

}  // namespace tarnwell
