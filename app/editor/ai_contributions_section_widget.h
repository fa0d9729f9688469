#pragma once
// The AI contributions of one node inside its properties panel: a header, then one row per
// contribution (kind badge, "model  ·  age", a preview of at most four lines), newest first.

#include "app/db/map_database.h"

#include <QWidget>

#include <memory>

class QVBoxLayout;

namespace tarnwell {

class Clock;

class AiContributionsSection : public QWidget {
    Q_OBJECT
public:
    AiContributionsSection(QList<DbAiContribution> rows, std::shared_ptr<const Clock> clock, QWidget* parent = nullptr);
    void setRows(QList<DbAiContribution> rows);

private:
    std::shared_ptr<const Clock> clock_;
    QWidget* rows_;
};

}  // namespace tarnwell
