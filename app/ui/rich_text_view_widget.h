#pragma once
// Read-only rich text filled by our own writers: selectable, as tall as its content (scrolling sideways
// only for an object wider than the view), links opened only for http, https and mailto, and no
// resource (image, style sheet, remote or file) ever loaded.

#include <QTextBrowser>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

class RichTextView : public QTextBrowser {
    Q_OBJECT
public:
    using LinkHandler = std::function<void(const QString& target)>;
    using Filler = std::function<void(QTextDocument& document)>;

    explicit RichTextView(QWidget* parent = nullptr);

    // The filler writes the whole document; it runs again when the width changes the line limit's cut.
    void setContent(Filler filler);
    // Runs the filler again, for content it reads that has changed.
    void refresh() { refill(); }
    // Shows a document the filler's writer filled elsewhere (on another thread, handed to this one)
    // as if the filler had written it here; the filler stays for later fills. With a line limit the
    // filler runs instead.
    void showFilled(std::unique_ptr<QTextDocument> filled, Filler filler);
    // Changes the document in place (a writer that rewrites only what changed); the filler stays for
    // later fills. With a line limit the filler runs instead.
    void editContent(const Filler& edit);
    // Lines beyond the limit are cut and the last kept line ends with "…".
    void setMaxLines(std::optional<int> maxLines);
    // Lays the document out at the width the view is about to be shown at, for an owner that knows
    // it before the view is placed; the view's own width is followed once it has one.
    void wrapAt(int width);
    // Without one, links open in an external application.
    void setLinkHandler(LinkHandler handler) { linkHandler_ = std::move(handler); }

    // The plain text a copy of the selection puts on the clipboard.
    QString copiedText() const;

    QVariant loadResource(int type, const QUrl& name) override;
    // At the width the document is laid out at: no layout at another width just to answer.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    // Layouts ask for the width they are about to give: the document is laid out there and stays so.
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // A new font (a text size change, a parent's font) writes the content again: formulas are sized
    // from the font they were written in.
    void changeEvent(QEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    void refill();
    // After a fill: the width it was filled at, and the wrap width the view lays it out at.
    void wrapFilled();

    // Wraps the document at the width and returns its height there (a sideways scroll bar included).
    int layOutAt(int width);

    Filler filler_;
    std::optional<int> maxLines_;
    LinkHandler linkHandler_;
    int filledWidth_ = -1;
    // The width the document is laid out at; none until the view is given one, so content written
    // before it is placed is laid out once, at its real width.
    std::optional<int> wrapWidth_;
    bool rewrapQueued_ = false;
};

}  // namespace tarnwell
