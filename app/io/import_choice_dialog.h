#pragma once
// Asks, map by map, which copy to keep when an import meets maps that are already here.

#include "app/io/import_flow.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

class QWidget;

namespace tarnwell {

class ImportChoiceDialog : public AppDialog {
    Q_OBJECT
public:
    explicit ImportChoiceDialog(QList<ImportArrival> arrivals, QWidget* parent = nullptr);

    // The ids of the maps whose file copy is to be used.
    const QSet<QString>& chosen() const { return chosen_; }

private:
    void setChoice(const QString& mapId, bool useFile);

    QSet<QString> chosen_;
    QWidget* loss_;
};

// The chosen ids, or none when the dialog is cancelled, dismissed or its screen goes away.
QCoro::Task<std::optional<QSet<QString>>> showImportChoiceDialog(QPointer<QWidget> context,
                                                                 QList<ImportArrival> arrivals);

// The date in the locale's abbreviated month-day-year form, ", " and the 24-hour "HH:mm", in local
// time.
QString importChoiceTime(const Timestamp& time, const QLocale& locale);

}  // namespace tarnwell
