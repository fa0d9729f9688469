#pragma once
// Dialogs over a window without being modal to it. The window system blocks clicks on a modal
// dialog's parent window without telling anyone, and Qt drops the window's close request while a
// modal dialog is open, so these dialogs are not modal: a transparent backdrop over the parent's
// window takes every click there instead, and rejects the dialog where a click beside it dismisses.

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

// Shows the dialog over its parent's window, which takes no input until it closes; a click there
// only brings the dialog forward. Unlike a modal dialog it leaves the window's close button working.
void openBlockingDialog(QDialog* dialog);

}  // namespace tarnwell
