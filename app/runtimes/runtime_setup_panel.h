#pragma once
// The set-up of a local runtime as four step rows with its cancel, failure and cancel-note
// blocks; shown inline or in RuntimeSetupDialog.

#include "app/runtimes/runtime_provisioner.h"
#include "app/ui/framed_dialog.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarnwell {

class RuntimeSetupPanel : public QWidget {
    Q_OBJECT
public:
    RuntimeSetupPanel(std::shared_ptr<RuntimeProvisioner> provisioner, QString model, QString baseUrl,
                      std::function<void()> onClose, QWidget* parent = nullptr);

Q_SIGNALS:
    // After each rebuild from the provisioner's state.
    void refreshed(ProvisionPhase phase);

private:
    void refresh();

    std::shared_ptr<RuntimeProvisioner> provisioner_;
    QString model_;
    QString baseUrl_;
    std::function<void()> onClose_;
    QVBoxLayout* rows_ = nullptr;
    QWidget* footer_ = nullptr;
};

// Closes itself once the set-up is ready, or canceled with nothing to explain.
class RuntimeSetupDialog : public FramedDialog {
    Q_OBJECT
public:
    RuntimeSetupDialog(std::shared_ptr<RuntimeProvisioner> provisioner, QString model, QString baseUrl,
                       QWidget* parent = nullptr);

protected:
    // Whatever changes inside (a phase's block, details shown or hidden) the height follows the
    // wrapped texts at the dialog's width: a window keeps its size, and its layout would squeeze them.
    bool event(QEvent* event) override;
};

}  // namespace tarnwell
