#pragma once
// Dialogs that a click beside them dismisses. The window system blocks clicks on a modal dialog's
// parent window without telling anyone, so such a dialog is not modal to it: a transparent
// backdrop over the parent's window takes every click there and rejects the dialog instead.

#include "app/ui/panel_size.h"

class QDialog;
class QWidget;

namespace tarnwell {

// Gives the dialog the largest size its limits allow and places it: over the whole window when
// expanded, else centred on it.
void placeDialogOnWindow(QDialog* dialog, QWidget* window, const PanelConstraints& limits, bool expanded);

// Shows the dialog over its parent's window; until it closes, that window takes no input and a
// click on it rejects the dialog (as Escape does).
void openDismissibleDialog(QDialog* dialog);

}  // namespace tarnwell
