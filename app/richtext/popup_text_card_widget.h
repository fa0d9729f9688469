#pragma once
// A card that shows a longer text as Markdown, clipped to a size and scrolling vertically.

#include <QFrame>
#include <QMargins>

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
    // The height that shows the whole text at the card's present width, at most the maximum height.
    int fittedHeight() const;

Q_SIGNALS:
    // The text's height changed (a formula typeset after the card was placed): its owner fits the
    // card again.
    void fittedHeightChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // A text taller than the card scrolls; its lines then wrap beside the scroll bar, not under it.
    void fitScrolling();

    QString shown_;
    int maxHeight_;
    QMargins padding_;
    RichMarkdownView* view_;
};

}  // namespace tarnwell
