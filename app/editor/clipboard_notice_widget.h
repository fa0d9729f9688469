#pragma once
// The strip that says what the map clipboard holds, with "Cancel" to empty it. It hides itself while
// the clipboard is empty.

#include <QFrame>

#include <memory>

class QLabel;

namespace tarnwell {

class MapClipboardNotifier;

class ClipboardNotice : public QFrame {
    Q_OBJECT
public:
    ClipboardNotice(std::shared_ptr<MapClipboardNotifier> clipboard, bool inEditor, QWidget* parent = nullptr);

    // The whole message, before it is shortened to fit.
    QString message() const { return message_; }

protected:
    // The message is shortened again whenever its label's width changes.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void elide();

    std::shared_ptr<MapClipboardNotifier> clipboard_;
    bool inEditor_;
    QString message_;
    QLabel* icon_;
    QLabel* text_;
};

}  // namespace tarnwell
