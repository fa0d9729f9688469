#pragma once
// Read-only rich text filled by our own writers: selectable, as tall as its content (scrolling sideways
// only for an object wider than the view), links opened only for http, https and mailto, and no
// resource (image, style sheet, remote or file) ever loaded.

#include <QTextBrowser>

#include <functional>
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
    // Changes the document in place (a writer that rewrites only what changed); the filler stays for
    // later fills. With a line limit the filler runs instead.
    void editContent(const Filler& edit);
    // Lines beyond the limit are cut and the last kept line ends with "…".
    void setMaxLines(std::optional<int> maxLines);
    // Without one, links open in an external application.
    void setLinkHandler(LinkHandler handler) { linkHandler_ = std::move(handler); }

    QVariant loadResource(int type, const QUrl& name) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    void refill();

    // Wraps the document at the width and returns its height there (a sideways scroll bar included).
    int layOutAt(int width);
    void wrapToViewport();

    Filler filler_;
    std::optional<int> maxLines_;
    LinkHandler linkHandler_;
    int filledWidth_ = -1;
    // Heights measured for the present content and font, newest last.
    struct MeasuredHeight {
        int width;
        int height;
    };
    mutable QList<MeasuredHeight> measured_;
    mutable QFont measuredFont_;
    bool rewrapQueued_ = false;
};

}  // namespace tarnwell
