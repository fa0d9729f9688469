#pragma once
// Where this copy was installed from, and the command that updates it.

#include "app/update/install_source.h"

#include <QFrame>

namespace tarnwell {

// The command as selectable monospace text with a copy button.
class InstallCommandBlock : public QFrame {
    Q_OBJECT
public:
    explicit InstallCommandBlock(const QString& command, QWidget* parent = nullptr);

private:
    void copy();
    QString command_;
};

// "Installed from <name>", then who keeps the app up to date and, when there is one, the command.
class InstallSourceCard : public QFrame {
    Q_OBJECT
public:
    explicit InstallSourceCard(const InstallSource& source, QWidget* parent = nullptr);
};

}  // namespace tarnwell
