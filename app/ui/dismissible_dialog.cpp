/*
 * Shows a dialog above a transparent widget that covers the parent's window and swallows its mouse
 * input, which shuts the window off without modality. openOverBackdrop makes this backdrop and
 * ties its life to the dialog's. From then on the backdrop filters the events of both dialog and
 * window, to follow the one's visibility and the other's size and activation. The two open
 * functions differ in whether a click on the backdrop rejects the dialog or brings it forward.
 */
#include "app/ui/dismissible_dialog.h"

#include <QDialog>
#include <QEvent>
#include <QMouseEvent>
#include <QPointer>

namespace tarnwell {

namespace {

class DialogBackdrop : public QWidget {
public:
    DialogBackdrop(QDialog* dialog, QWidget* window, bool clickDismisses)
        : QWidget(window), dialog_(dialog), clickDismisses_(clickDismisses) {
        setObjectName(QStringLiteral("dialog_backdrop"));
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(window->rect());
        window->installEventFilter(this);
        // Shown only while the dialog is: a dialog that steps aside for a page leaves that page
        // to the user's clicks.
        dialog->installEventFilter(this);
        raise();
        show();
    }

protected:
    // Returns false on both paths, so the dialog and the window still handle the events watched
    // here.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == dialog_) {
            if (event->type() == QEvent::Hide) hide();
            if (event->type() == QEvent::Show) {
                show();
                raise();
            }
            return false;
        }
        // What gets this far comes from the window; without following its resize, the area it
        // gains would take clicks again.
        if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        // The window may be brought forward without a click (the window switcher): hand the
        // keyboard back to the dialog.
        if (event->type() == QEvent::WindowActivate && dialog_ && dialog_->isVisible()) {
            dialog_->raise();
            dialog_->activateWindow();
        }
        return false;
    }
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        if (!dialog_) return;
        if (clickDismisses_) {
            dialog_->reject();
        } else {
            dialog_->raise();
            dialog_->activateWindow();
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }

private:
    // The backdrop is deleted by deleteLater and may briefly outlive the dialog; this is null
    // then.
    QPointer<QDialog> dialog_;
    bool clickDismisses_;
};

void openOverBackdrop(QDialog* dialog, bool clickDismisses) {
    if (QWidget* parent = dialog->parentWidget()) {
        auto* backdrop = new DialogBackdrop(dialog, parent->window(), clickDismisses);
        // Both signals may arrive for one dialog; a second deleteLater on the same object does no
        // harm.
        QObject::connect(dialog, &QDialog::finished, backdrop, &QObject::deleteLater);
        QObject::connect(dialog, &QObject::destroyed, backdrop, &QObject::deleteLater);
        dialog->setWindowModality(Qt::NonModal);
    } else {
        // Nothing to lie over: a dialog of no window keeps the whole program waiting.
        dialog->setWindowModality(Qt::ApplicationModal);
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace

// The size is set before the move, because centring reads the dialog's own rect: a 400 × 300
// dialog on a 1000 × 700 window lands 300 px from its left and 200 px from its top.
void placeDialogOnWindow(QDialog* dialog, QWidget* window, const PanelConstraints& limits, bool expanded) {
    dialog->setMinimumSize(limits.minimum);
    dialog->setMaximumSize(limits.maximum);
    dialog->resize(limits.maximum);
    if (expanded)
        dialog->move(window->mapToGlobal(QPoint(0, 0)));
    else
        dialog->move(window->mapToGlobal(window->rect().center()) - dialog->rect().center());
}

void openDismissibleDialog(QDialog* dialog) { openOverBackdrop(dialog, true); }

void openBlockingDialog(QDialog* dialog) { openOverBackdrop(dialog, false); }

}  // namespace tarnwell
