#pragma once
// A card that shows a longer text as Markdown, clipped to a size and scrolling vertically.

#include <QFrame>

namespace tarnwell {

class RichMarkdownView;

struct PopupTextCardParts {
    QString text;
    QString fallbackText;
    double fontSize = 13;
    int maxWidth = 360;
    int maxHeight = 280;
    double scale = 1.0;
};

class PopupTextCard : public QFrame {
    Q_OBJECT
public:
    explicit PopupTextCard(const PopupTextCardParts& parts, QWidget* parent = nullptr);
    // The text shown: the text, or the fallback when the text is empty.
    QString shownMarkdown() const { return shown_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString shown_;
    RichMarkdownView* view_;
};

}  // namespace tarnwell
