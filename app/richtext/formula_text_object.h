#pragma once
// Typeset formulas inside text documents: inline objects of the text layout drawn from their SVG,
// with the formula's baseline on the line's baseline. A formula that is not typeset (yet) is
// written as its source text in the surrounding format.

#include "app/richtext/formula_typesetter.h"
#include "app/richtext/math_text.h"

#include <QPointer>
#include <QTextCharFormat>
#include <QTextObjectInterface>

class QTextCursor;

namespace tarnwell {

// Qt lays an inline object out centred half an x-height above the baseline; the image is padded
// above or below inside the object so that its own baseline lands on the text's.
struct FormulaPlacement {
    QSizeF objectSize;
    QRectF imageRect;  // inside the object
};
FormulaPlacement placeFormula(const QRectF& viewBox, qreal emPixels, qreal xHeight);

class FormulaTextObject : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    static constexpr int kObjectType = QTextFormat::UserObject + 1;
    static constexpr int kFormulaProperty = QTextFormat::UserProperty + 1;

    using QObject::QObject;
    QSizeF intrinsicSize(QTextDocument* document, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int position,
                    const QTextFormat& format) override;
    // The placement of the formula of an object format in its document.
    static std::optional<FormulaPlacement> placementOf(const QTextFormat& format);
};

// Writes formulas into documents for one view. Colour: the format's foreground, else the default.
class FormulaWriter {
public:
    explicit FormulaWriter(FormulaTypesetter* typesetter) : typesetter_(typesetter) {}
    // Runs the refill (once for formulas arriving together) when a formula this writer left as text
    // is typeset or failed; stops with the context object.
    void refillWhenTypeset(QObject* context, std::function<void()> refill);
    // Before every fill of the view's document.
    void start(const QColor& defaultColour);
    // The typeset formula, else the fallback text (the source as the caller lays it out).
    void write(QTextCursor& cursor, const ContentSpan& span, const QString& fallback, const QTextCharFormat& format);
    // A formula written as text since start() is still being typeset.
    bool waiting() const { return waiting_; }

private:
    QPointer<FormulaTypesetter> typesetter_;  // the window that owns it may go first
    QColor defaultColour_;
    bool waiting_ = false;
};

}  // namespace tarnwell

Q_DECLARE_METATYPE(std::shared_ptr<const tarnwell::TypesetFormula>)
