#pragma once
// The standard dialog: optional header (icon, title, close), padded content, and the actions
// under a divider.

#include "app/ui/framed_dialog.h"
#include "app/ui/plain_label.h"

#include <QDialog>
#include <QMargins>
#include <QStyle>

class QLabel;
class QPushButton;

namespace tarnwell {

// A filled button in the theme's error colours (confirmations of destructive actions).
inline constexpr char kErrorButtonStyle[] =
    "QPushButton { background: #B3261E; color: white; border-radius: 20px; padding: 0 20px; }"
    "QPushButton:disabled { background: #D8A5A1; }";

// The actions in a row aligned to the end under a separator line; buttons at least 64 x 40.
class DialogActions : public QWidget {
    Q_OBJECT
public:
    explicit DialogActions(const QList<QWidget*>& actions, QWidget* parent = nullptr);
};

// A flat text button for a dialog's actions, keyed by its object name.
QPushButton* textButton(const QString& label, const QString& key);
// The dialog's main action: the default button, keyed by its object name.
QPushButton* filledButton(const QString& label, const QString& key);

// The safe answer of a question that deletes or overwrites ("Cancel", "Keep"): a flat text button
// that is the default, so that Return never answers the other way.
QPushButton* safeAnswerButton(const QString& label, const QString& key);
// The answer of such a question that deletes or overwrites: in the error colours, never the default.
QPushButton* destructiveButton(const QString& label, const QString& key);


struct AppDialogParts {
    QIcon icon;
    QWidget* title = nullptr;
    QWidget* content = nullptr;
    QList<QWidget*> actions;
    bool scrollable = false;
    QMargins insetPadding{40, 24, 40, 24};
    bool closable = false;
};

class AppDialog : public FramedDialog {
    Q_OBJECT
public:
    explicit AppDialog(AppDialogParts parts, QWidget* parent = nullptr);
};

}  // namespace tarnwell
