/*
 * Puts typeset formulas into a QTextDocument as inline objects. FormulaWriter::write asks the
 * typesetter for a formula and inserts either one object character whose format carries the
 * result, or the source text. The layout later hands that format to intrinsicSize and drawObject,
 * which both go through placeFormula, so the space reserved and the image drawn agree. A fill
 * begins with start(); a formula still pending sets waiting_, which lets the next formulaReady
 * schedule a refill.
 */
#include "app/richtext/formula_text_object.h"

#include "app/gui/copied_text_property.h"

#include <QAbstractTextDocumentLayout>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

namespace tarnwell {

namespace {

std::shared_ptr<const TypesetFormula> formulaOf(const QTextFormat& format) {
    return format.property(FormulaTextObject::kFormulaProperty).value<std::shared_ptr<const TypesetFormula>>();
}

}  // namespace

FormulaPlacement placeFormula(const QRectF& viewBox, qreal emPixels, qreal xHeight) {
    const qreal scale = emPixels / 1000.0;
    const qreal ascent = -viewBox.y() * scale;
    const qreal descent = (viewBox.height() + viewBox.y()) * scale;
    // Qt gives the object (height + xHeight / 2) / 2 above the baseline.
    const qreal excess = descent - ascent + xHeight / 2;
    // Setting Qt's height above the baseline equal to top + ascent yields excess: positive pads
    // above, negative below. With a view box from y = -700 and 900 high, an em of 20 and an
    // x-height of 10, ascent is 14, descent 4 and excess -5. So 5 pixels go below, the object is
    // 23 high, and Qt puts (23 + 5) / 2 = 14 above the baseline, exactly the ascent.
    const qreal top = std::max<qreal>(0, excess);
    const qreal bottom = std::max<qreal>(0, -excess);
    const QSizeF image(viewBox.width() * scale, ascent + descent);
    return {QSizeF(image.width(), top + image.height() + bottom), QRectF(QPointF(0, top), image)};
}

std::optional<FormulaPlacement> FormulaTextObject::placementOf(const QTextFormat& format) {
    const std::shared_ptr<const TypesetFormula> formula = formulaOf(format);
    if (!formula) return std::nullopt;
    const QFont font = format.toCharFormat().font();
    return placeFormula(formula->viewBox, QFontInfo(font).pixelSize(), QFontMetricsF(font).xHeight());
}

QSizeF FormulaTextObject::intrinsicSize(QTextDocument*, int, const QTextFormat& format) {
    const std::optional<FormulaPlacement> placement = placementOf(format);
    return placement ? placement->objectSize : QSizeF();
}

void FormulaTextObject::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int,
                                   const QTextFormat& format) {
    const std::shared_ptr<const TypesetFormula> formula = formulaOf(format);
    const std::optional<FormulaPlacement> placement = placementOf(format);
    if (!formula || !placement) return;
    formula->image->render(painter, placement->imageRect.translated(rect.topLeft()));
}

void FormulaWriter::refillWhenTypeset(QObject* context, std::function<void()> refill) {
    if (!typesetter_) return;
    QObject::connect(typesetter_.data(), &FormulaTypesetter::formulaReady, context, [this, context, refill = std::move(refill)] {
        // The signal names no formula, so it may be for one another view asked for. Clearing the
        // flag first makes further signals before the refill do nothing; if the refill meets a
        // formula still pending, write() sets it again.
        if (!waiting_) return;
        waiting_ = false;
        QTimer::singleShot(0, context, refill);
    });
}

void FormulaWriter::start(const QColor& defaultColour) {
    defaultColour_ = defaultColour;
    waiting_ = false;
}

void FormulaWriter::write(QTextCursor& cursor, const ContentSpan& span, const QString& fallback,
                          const QTextCharFormat& format) {
    const QString latex = normalizeLatexForRenderer(span.latex);
    if (typesetter_ && !latex.isEmpty()) {
        const QColor colour = format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color()
                                                                                : defaultColour_;
        const FormulaTypesetter::Lookup found =
            typesetter_->typeset(latex, TexStyle{span.kind == ContentSpanKind::displayMath, colour});
        if (found.formula) {
            QTextDocument* document = cursor.document();
            QAbstractTextDocumentLayout* layout = document->documentLayout();
            // One handler per layout is enough, since the formula travels in the format; the
            // document owns the handler as its parent.
            if (!layout->handlerForObject(FormulaTextObject::kObjectType))
                layout->registerHandler(FormulaTextObject::kObjectType, new FormulaTextObject(document));
            QTextCharFormat object = format;
            // The layout centres the object with the metrics of the format's own font.
            object.setFont(format.font().resolve(document->defaultFont()), QTextCharFormat::FontPropertiesAll);
            object.setObjectType(FormulaTextObject::kObjectType);
            object.setVerticalAlignment(QTextCharFormat::AlignMiddle);
            object.setProperty(FormulaTextObject::kFormulaProperty, QVariant::fromValue(found.formula));
            object.setProperty(kCopiedTextProperty, fallback);
            cursor.insertText(QString(QChar::ObjectReplacementCharacter), object);
            return;
        }
        // A failed formula leaves the flag alone: no later signal would improve its text.
        if (found.state == FormulaTypesetter::State::waiting) waiting_ = true;
    }
    cursor.insertText(fallback, format);
}

}  // namespace tarnwell
