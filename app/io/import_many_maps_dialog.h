#pragma once
// Asks before the many maps of one file (an XMind file of many sheets) are added.

#include "app/ui/app_dialog.h"

#include <qcoro/qcorotask.h>

#include <QPointer>

namespace tarnwell {

class ImportManyMapsDialog : public AppDialog {
    Q_OBJECT
public:
    ImportManyMapsDialog(const QString& fileName, qsizetype mapCount, QWidget* parent = nullptr);
};

// True when the user chose to add the maps; false when the file is left out, the dialog is
// dismissed or its screen goes away.
QCoro::Task<bool> askToAddManyMaps(QPointer<QWidget> context, QString fileName, qsizetype mapCount);

}  // namespace tarnwell
