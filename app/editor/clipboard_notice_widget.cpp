/*
 * Mirrors the state of the shared clipboard in a one-line strip. A change signal leads to
 * refresh(), which hides the strip or sets its icon, message and tooltip, and then to elide(),
 * which cuts the message to the label's width. Cancel only clears the clipboard; hiding the strip
 * is left to refresh().
 */
#include "app/editor/clipboard_notice_widget.h"

#include "app/editor/map_clipboard.h"
#include "app/ui/themed_icon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace tarnwell {

ClipboardNotice::ClipboardNotice(std::shared_ptr<MapClipboardNotifier> clipboard, bool inEditor, QWidget* parent)
    : QFrame(parent), clipboard_(std::move(clipboard)), inEditor_(inEditor) {
    setObjectName(QStringLiteral("clipboard_notice"));
    setStyleSheet(QStringLiteral("#clipboard_notice { background: palette(alternate-base); border-radius: 12px; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 4, 4);
    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("clipboard_notice_icon"));
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("clipboard_notice_text"));
    text_->setMinimumWidth(0);
    // With the Ignored policy the text's length has no say in the layout, so a long message cannot
    // widen the strip, and setting the shortened text does not change the width it was cut for.
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    text_->installEventFilter(this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("clipboard_notice_cancel"));
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, this, [this] { clipboard_->clear(); });
    row->addWidget(icon_);
    row->addWidget(text_, 1);
    row->addWidget(cancel);
    connect(clipboard_.get(), &MapClipboardNotifier::changed, this, &ClipboardNotice::refresh);
    // The signal reports later changes only, so the state at construction is read here.
    refresh();
}

void ClipboardNotice::refresh() {
    const auto& entry = clipboard_->state();
    setVisible(entry.has_value());
    if (!entry) return;
    setIconPixmap(icon_, entry->mode == ClipboardMode::cut ? QStringLiteral("content_cut") : QStringLiteral("content_copy"),
                  16);
    message_ = clipboardNoticeText(*entry, inEditor_);
    text_->setToolTip(message_);
    elide();
}

bool ClipboardNotice::eventFilter(QObject* watched, QEvent* event) {
    // Cuts from message_, not from the text shown, so a wider label gets the lost words back.
    if (watched == text_ && event->type() == QEvent::Resize) elide();
    return QFrame::eventFilter(watched, event);
}

void ClipboardNotice::elide() {
    text_->setText(text_->fontMetrics().elidedText(message_, Qt::ElideRight, std::max(0, text_->width())));
}

}  // namespace tarnwell
