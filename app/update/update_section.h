#pragma once
// The update block of the About tab: install source, "Check for updates", the last check, the
// skipped version, the automatic check and "What's New".

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace tarnwell {

class ProviderScope;

class UpdateSection : public QWidget {
    Q_OBJECT
public:
    explicit UpdateSection(ProviderScope& scope, QWidget* parent = nullptr);

private:
    QCoro::Task<> loadSource();
    QCoro::Task<> loadLastCheck();
    QCoro::Task<> loadAutoCheck();
    QCoro::Task<> loadNotes();
    QCoro::Task<> resetSkipped();
    QCoro::Task<> storeAutoCheck(bool enabled);

    QPointer<ProviderScope> scope_;
    QVBoxLayout* sourceSlot_;
    QLabel* lastCheck_;
    QWidget* autoCheckRow_;
    QVBoxLayout* autoCheckSlot_;
    QVBoxLayout* notesSlot_;
};

}  // namespace tarnwell
