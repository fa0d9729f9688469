/*
 * Shrinks the dialog margins when little height remains; 500 px minus 320 gives 4.
 */
#include "app/editor/node_edit_dialogs.h"

namespace tarnwell {

QMargins editorDialogInsets(QSize window, int bottomInset) {
    const int vertical = window.height() - bottomInset < 200 ? 4 : 24;
    return {40, vertical, 40, vertical};
}

}  // namespace tarnwell
