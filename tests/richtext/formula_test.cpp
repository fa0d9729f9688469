#include "app/richtext/formula_text_object.h"
#include "app/richtext/formula_typesetter.h"
#include "app/richtext/mathjax_tex_renderer.h"
#include "app/richtext/rich_markdown_view.h"

#include <QClipboard>
#include <QScrollBar>
#include <QGuiApplication>
#include <QAbstractTextDocumentLayout>
#include <QMutex>
#include <QPainter>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

constexpr qreal kEm = 40;

// The MathJax engine loads once for the whole binary (it takes about half a second).
MathJaxTexRenderer& mathJax() {
    static MathJaxTexRenderer renderer;
    return renderer;
}

// The image alone, at its size from the viewBox.
QImage draw(const TexImage& image, qreal em = kEm) {
    const QSizeF size = placeFormula(image.viewBox, em, 0).imageRect.size();
    QImage canvas(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    QSvgRenderer(image.svg).render(&painter, QRectF(QPointF(0, 0), size));
    return canvas;
}

struct Ink {
    int pixels = 0;
    int solid = 0;
    int inColour = 0;  // solid pixels of the requested colour
    QRect bounds;
};

Ink inkOf(const QImage& image, const QColor& colour) {
    Ink ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 64) continue;
            ++ink.pixels;
            ink.bounds |= QRect(x, y, 1, 1);
            if (pixel.alpha() < 250) continue;
            ++ink.solid;
            if (std::abs(pixel.red() - colour.red()) < 40 && std::abs(pixel.green() - colour.green()) < 40 &&
                std::abs(pixel.blue() - colour.blue()) < 40)
                ++ink.inColour;
        }
    return ink;
}

struct FormulaCase {
    const char* latex;  // as a model writes it
    bool display;
};

// Formulas from the rich-text views' cases: matrices, tags and labels, numbered environments,
// line breaks, the dot accents, display and inline style.
const FormulaCase kFormulas[] = {
    {R"(\begin{array}{cc} a & b \\ c & d \end{array})", true},
    {R"(x = 1 \tag{3})", true},
    {R"(x \label{eq:1})", false},
    {R"(y \notag)", false},
    {R"(\begin{align*} a &= b \\ c &= d \end{align*})", true},
    {R"(\begin{equation} x \end{equation})", true},
    {R"(a \\ b)", true},
    {R"(\dddot{x})", false},
    {R"(\ddddot{x})", false},
    {R"(E=mc^2)", true},
    {R"(\frac{a}{b})", true},
    {R"(x^2)", false},
    {R"(5 and)", false},
    {R"(<)", true},
};

// Every formula is drawn: in the requested colour, sized from its box, its baseline inside the box,
// and nothing reaching the padded edge (accents such as the dots of \dddot included).
TEST(MathJaxTexRenderer, RendersTheFormulasOfTheViewsInTheirColour) {
    ASSERT_TRUE(mathJax().loaded());
    const QColor colour(200, 30, 30);
    for (const FormulaCase& formula : kFormulas) {
        SCOPED_TRACE(formula.latex);
        const std::optional<TexImage> image =
            mathJax().render(normalizeLatexForRenderer(QString::fromUtf8(formula.latex)), {formula.display, colour});
        ASSERT_TRUE(image.has_value());
        EXPECT_TRUE(image->svg.startsWith("<svg"));
        EXPECT_LT(image->viewBox.y(), 0) << "the baseline lies below the top";
        EXPECT_GT(image->viewBox.bottom(), 0) << "the padding reaches below the baseline";
        const QImage drawn = draw(*image);
        EXPECT_NEAR(drawn.width(), image->viewBox.width() * kEm / 1000, 1);
        EXPECT_NEAR(drawn.height(), image->viewBox.height() * kEm / 1000, 1);
        const Ink ink = inkOf(drawn, colour);
        ASSERT_GT(ink.solid, 10);
        EXPECT_EQ(ink.inColour, ink.solid) << "colour not applied";
        const int pad = int(kEm / 4) - 2;
        EXPECT_GE(ink.bounds.left(), pad);
        EXPECT_GE(ink.bounds.top(), pad);
        EXPECT_LE(ink.bounds.right(), drawn.width() - 1 - pad);
        EXPECT_LE(ink.bounds.bottom(), drawn.height() - 1 - pad);
    }
}

TEST(MathJaxTexRenderer, LineBreaksMatricesAndFractionsAreTallerThanOneLine) {
    const auto height = [](const char* latex) {
        const std::optional<TexImage> image =
            mathJax().render(normalizeLatexForRenderer(QString::fromUtf8(latex)), {true, Qt::black});
        return image ? image->viewBox.height() - 500 : 0;
    };
    const qreal line = height("a");
    ASSERT_GT(line, 0);
    EXPECT_GT(height(R"(a \\ b)"), 1.8 * line) << "two lines";
    EXPECT_GT(height(R"(\begin{array}{cc} a & b \\ c & d \end{array})"), 1.8 * line);
    EXPECT_GT(height(R"(\frac{a}{b})"), 1.5 * line);
}

// Bad TeX is rejected, never drawn in red: the view then shows the source text.
TEST(MathJaxTexRenderer, RejectsBadTex) {
    for (const char* latex : {R"(\frac{a)", R"(\undefinedcommand{x})", R"(\notagx)", R"(a}})", R"(x^)"}) {
        SCOPED_TRACE(latex);
        EXPECT_FALSE(mathJax().render(normalizeLatexForRenderer(QString::fromUtf8(latex)), {false, Qt::black}));
    }
    // The engine goes on after an error.
    EXPECT_TRUE(mathJax().render(QStringLiteral("x"), {false, Qt::black}));
}

// Drawn formulas against the images kept with the tests; anti-aliasing may differ a little.
TEST(MathJaxTexRenderer, MatchesTheGoldenImages) {
    const QString folder = QStringLiteral(TW_RICHTEXT_FIXTURES "/formulas/");
    const bool write = qEnvironmentVariableIsSet("TARNWELL_WRITE_GOLDENS");
    const std::pair<const char*, const char*> goldens[] = {
        {"fraction", R"(\frac{a+b}{\sqrt{c}})"},
        {"matrix", R"(\begin{array}{cc} a & b \\ c & d \end{array})"},
        {"dddot", R"(\dddot{x} = \sum_{i=1}^{n} x_i^2)"},
    };
    for (const auto& [name, latex] : goldens) {
        SCOPED_TRACE(name);
        const std::optional<TexImage> image =
            mathJax().render(normalizeLatexForRenderer(QString::fromUtf8(latex)), {true, Qt::black});
        ASSERT_TRUE(image);
        QImage drawn(draw(*image).size(), QImage::Format_RGB32);
        drawn.fill(Qt::white);
        QPainter(&drawn).drawImage(0, 0, draw(*image));
        drawn = drawn.convertToFormat(QImage::Format_Grayscale8);
        const QString path = folder + QLatin1String(name) + QStringLiteral(".png");
        if (write) {
            ASSERT_TRUE(drawn.save(path));
        }
        const QImage golden = QImage(path).convertToFormat(QImage::Format_Grayscale8);
        ASSERT_FALSE(golden.isNull()) << path.toStdString();
        ASSERT_LE(std::abs(golden.width() - drawn.width()), 1);
        ASSERT_LE(std::abs(golden.height() - drawn.height()), 1);
        int differing = 0;
        int inked = 0;
        for (int y = 0; y < std::min(golden.height(), drawn.height()); ++y)
            for (int x = 0; x < std::min(golden.width(), drawn.width()); ++x) {
                const int a = qGray(golden.pixel(x, y));
                if (a < 128) ++inked;
                if (std::abs(a - qGray(drawn.pixel(x, y))) > 96) ++differing;
            }
        EXPECT_GT(inked, 50);
        EXPECT_LT(differing, inked / 20) << "differs from the golden image";
    }
}

// A renderer that records what it was asked and where: a filled box over the ascent for every
// formula, none for formulas holding "bad".
class RecordingRenderer : public TexRenderer {
public:
    struct Call {
        QString latex;
        TexStyle style;
        QThread* thread;
    };
    static inline QMutex mutex;
    static inline QList<Call> calls;
    static inline QThread* madeOn = nullptr;

    RecordingRenderer() {
        QMutexLocker lock(&mutex);
        madeOn = QThread::currentThread();
    }
    std::optional<TexImage> render(const QString& latex, const TexStyle& style) override {
        QMutexLocker lock(&mutex);
        calls.append({latex, style, QThread::currentThread()});
        if (latex.contains(u"bad")) return std::nullopt;
        if (latex.contains(u"wide"))
            return TexImage{"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-250 -950 50000 1200\"/>",
                            QRectF(-250, -950, 50000, 1200)};
        if (latex.contains(u"tall"))
            return TexImage{"<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-250 -4950 1500 5200\"/>",
                            QRectF(-250, -4950, 1500, 5200)};
        // 2 em wide, the ink exactly from the baseline up to 0.7 em, padded by 0.25 em.
        const QByteArray svg =
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-250 -950 2500 1200\" width=\"2500\" height=\"1200\">"
            "<rect x=\"0\" y=\"-700\" width=\"2000\" height=\"700\" fill=\"" +
            style.colour.name().toLatin1() + "\"/></svg>";
        return TexImage{svg, QRectF(-250, -950, 2500, 1200)};
    }
};

// Lets the typesetter answer and the views write their documents again until the condition holds.
void settleUntil(QSignalSpy& ready, const std::function<bool()>& done) {
    qsizetype seen = 0;
    while (true) {
        QCoreApplication::processEvents();
        if (done()) return;
        if (ready.count() > seen) {
            seen = ready.count();
            continue;
        }
        if (!ready.wait(10000)) return;
    }
}

struct TypesetterFixture : ::testing::Test {
    // Cleared before the typesetter below is made: it makes its renderer on its worker at once.
    struct ClearedRecord {
        ClearedRecord() {
            QMutexLocker lock(&RecordingRenderer::mutex);
            RecordingRenderer::calls.clear();
            RecordingRenderer::madeOn = nullptr;
        }
    } cleared;
    QList<RecordingRenderer::Call> calls() {
        QMutexLocker lock(&RecordingRenderer::mutex);
        return RecordingRenderer::calls;
    }
    FormulaTypesetter typesetter{[] { return std::make_unique<RecordingRenderer>(); }};
    QSignalSpy ready{&typesetter, &FormulaTypesetter::formulaReady};

    FormulaTypesetter::Lookup waitFor(const QString& latex, const TexStyle& style) {
        FormulaTypesetter::Lookup found = typesetter.typeset(latex, style);
        while (found.state == FormulaTypesetter::State::waiting && ready.wait(5000))
            found = typesetter.typeset(latex, style);
        return found;
    }
};

TEST_F(TypesetterFixture, TypesetsOnItsWorkerAndKeepsResultsBySourceAndStyle) {
    const TexStyle red{false, Qt::red};
    EXPECT_EQ(typesetter.typeset("x", red).state, FormulaTypesetter::State::waiting);
    EXPECT_EQ(typesetter.typeset("x", red).state, FormulaTypesetter::State::waiting) << "asked twice, typeset once";
    const FormulaTypesetter::Lookup x = waitFor("x", red);
    ASSERT_EQ(x.state, FormulaTypesetter::State::typeset);
    ASSERT_TRUE(x.formula);
    EXPECT_EQ(x.formula->viewBox, QRectF(-250, -950, 2500, 1200));
    EXPECT_EQ(x.formula->image->thread(), QThread::currentThread()) << "drawn on the UI thread";

    EXPECT_EQ(waitFor("x", red).formula, x.formula) << "kept";
    EXPECT_EQ(waitFor("x", {true, Qt::red}).state, FormulaTypesetter::State::typeset);
    EXPECT_EQ(waitFor("x", {false, Qt::blue}).state, FormulaTypesetter::State::typeset);
    EXPECT_EQ(waitFor("bad", red).state, FormulaTypesetter::State::failed);
    EXPECT_EQ(waitFor("bad", red).state, FormulaTypesetter::State::failed) << "a failure is kept too";

    const QList<RecordingRenderer::Call> made = calls();
    ASSERT_EQ(made.size(), 4);
    EXPECT_EQ(made[1].style, TexStyle({true, Qt::red}));
    EXPECT_EQ(made[2].style, TexStyle({false, Qt::blue}));
    for (const RecordingRenderer::Call& call : made) EXPECT_NE(call.thread, QThread::currentThread());
    EXPECT_EQ(made[0].thread, RecordingRenderer::madeOn) << "one renderer, used on the thread that made it";
}

struct ViewFixture : TypesetterFixture {
    void SetUp() override { FormulaTypesetter::setShared(&typesetter); }
    void TearDown() override { FormulaTypesetter::setShared(nullptr); }

    // Waits until the document holds the formulas that arrive (written again after each arrival).
    void settle(const QTextDocument& document, int objects) { settleUntil(ready, [&] {
        return document.toRawText().count(QChar::ObjectReplacementCharacter) >= objects; }); }
};

// The view shows the source while a formula is typeset, then the formula as an inline object sized
// from its box; bad TeX stays its source text, delimiters included.
TEST_F(ViewFixture, MarkdownViewDrawsTypesetFormulasAndKeepsTheSourceOfBadOnes) {
    RichMarkdownView view;
    view.resize(500, 300);
    QFont font = view.font();
    font.setPixelSize(20);
    view.setFont(font);
    view.setMarkdown(QStringLiteral("H $x$ and $bad$\n\n$$\\frac{a}{b}$$"));
    EXPECT_EQ(view.document()->toPlainText(), QStringLiteral("H $x$ and $bad$\n$$\\frac{a}{b}$$"));
    settle(*view.document(), 2);
    EXPECT_EQ(view.document()->toRawText(), QStringLiteral("H \uFFFC and $bad$\u2029\uFFFC"));
    const QList<RecordingRenderer::Call> made = calls();
    ASSERT_EQ(made.size(), 3);
    EXPECT_FALSE(made[0].style.display);
    EXPECT_TRUE(made[2].style.display);
    EXPECT_EQ(made[0].style.colour, view.palette().color(QPalette::Text)) << "formulas take the text colour";

    const QTextBlock first = view.document()->begin();
    QTextCursor at(view.document());
    at.setPosition(first.position() + 3);
    const QTextCharFormat object = at.charFormat();
    ASSERT_EQ(object.objectType(), FormulaTextObject::kObjectType);
    const std::optional<FormulaPlacement> placement = FormulaTextObject::placementOf(object);
    ASSERT_TRUE(placement);
    EXPECT_NEAR(placement->imageRect.width(), 2500 * 20 / 1000.0, 0.5) << "2.5 em at 20 px";
    EXPECT_NEAR(placement->imageRect.height(), 1200 * 20 / 1000.0, 0.5);

    // Copied, a formula is its source again, whole or cut by the selection.
    view.selectAll();
    view.copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("H $x$ and $bad$\n$$\\frac{a}{b}$$"));
    QTextCursor part(view.document());
    part.setPosition(first.position() + 2);
    part.setPosition(first.position() + 6, QTextCursor::KeepAnchor);
    view.setTextCursor(part);
    view.copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("$x$ an"));
}

// The formula's baseline sits on the text's: the fake's ink ends exactly at its baseline, so its
// bottom edge lines up with the bottom of the letter H beside it.
TEST_F(ViewFixture, InlineFormulasSitOnTheTextBaseline) {
    RichMarkdownView view;
    view.resize(400, 200);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Text, QColor(0, 0, 255));
    view.setPalette(palette);
    for (int size : {13, 20, 31}) {
        SCOPED_TRACE(size);
        QFont font = view.font();
        font.setPixelSize(size);
        view.setFont(font);
        view.setMarkdown(QStringLiteral("H $x$"));
        settle(*view.document(), 1);
        ASSERT_EQ(view.document()->toRawText(), QStringLiteral("H \uFFFC"));
        QImage image(400, 200, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette.setColor(QPalette::Text, Qt::black);
        view.document()->documentLayout()->draw(&painter, context);
        painter.end();
        int letterBottom = -1;
        int formulaBottom = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.blue() > 200 && pixel.red() < 60) formulaBottom = y;
                else if (pixel.lightness() < 100) letterBottom = y;
            }
        ASSERT_GE(letterBottom, 0);
        ASSERT_GE(formulaBottom, 0);
        EXPECT_NEAR(formulaBottom, letterBottom, 1);
    }
}

// A heading stands apart from the line under it, and a formula in it is drawn at the heading's size,
// as much larger than one in the text as the heading's letters are, also once the text has grown
// after the answer was written.
TEST_F(ViewFixture, AHeadingKeepsAGapToItsFirstLineAndItsFormulasTakeItsSize) {
    for (const char* level : {"#", "##", "###"}) {
        SCOPED_TRACE(level);
        RichMarkdownView view;
        view.resize(500, 400);
        QFont font = view.font();
        font.setPixelSize(13);
        view.setFont(font);
        const QString mark = QString::fromLatin1(level);
        view.setMarkdown(mark + QStringLiteral(" Head\n\nBody\n\n") + mark + QStringLiteral(" Head $x$\n\nBody $x$"));
        settle(*view.document(), 2);
        // Larger text after the answer was written, as a text size change or a new parent's font gives.
        font.setPixelSize(20);
        view.setFont(font);
        QCoreApplication::processEvents();
        view.document()->setTextWidth(500);
        const QTextBlock heading = view.document()->begin();
        const QTextBlock body = heading.next();
        ASSERT_EQ(body.text(), QStringLiteral("Body"));
        const qreal gap = body.layout()->position().y() -
                          (heading.layout()->position().y() + heading.layout()->boundingRect().height());
        EXPECT_GE(gap, 0.3 * 20) << "the heading runs into its first line";

        const auto formulaWidthIn = [&](const QTextBlock& block) {
            QTextCursor at(view.document());
            at.setPosition(block.position() + block.text().indexOf(QChar::ObjectReplacementCharacter) + 1);
            const std::optional<FormulaPlacement> placement = FormulaTextObject::placementOf(at.charFormat());
            return placement ? placement->imageRect.width() : 0.0;
        };
        const qreal headingFormula = formulaWidthIn(body.next());
        const qreal bodyFormula = formulaWidthIn(body.next().next());
        EXPECT_NEAR(bodyFormula, 2500 * 20 / 1000.0, 1) << "2.5 em at 20 px";
        const qreal letters = heading.layout()->lineAt(0).height() / body.layout()->lineAt(0).height();
        EXPECT_NEAR(headingFormula / bodyFormula, letters, 0.1 * letters);
    }
}

// The view's height for a width counts the formulas' heights.
TEST_F(ViewFixture, ViewHeightIncludesTheFormulas) {
    RichMarkdownView view;
    QFont font = view.font();
    font.setPixelSize(20);
    view.setFont(font);
    view.setMarkdown(QStringLiteral("a\n\n$$tall$$\n\nb"));
    settle(*view.document(), 1);
    view.document()->setTextWidth(400);
    const int laidOut = int(std::ceil(view.document()->size().height()));
    EXPECT_GT(laidOut, 3 * 20 + 5 * 20) << "two lines and a formula five em tall";
    EXPECT_EQ(view.heightForWidth(400), laidOut);
}

// A display formula wider than the view scrolls sideways, in an answer and in a note preview, and the
// view is tall enough for the scroll bar.
TEST_F(ViewFixture, WideDisplayFormulasScrollSideways) {
    RichMarkdownView answer;
    answer.resize(300, 200);
    QFont font = answer.font();
    font.setPixelSize(20);
    answer.setFont(font);
    answer.setMarkdown(QStringLiteral("a\n\n$$wide$$"));
    settle(*answer.document(), 1);
    MarkdownPreview preview;
    preview.resize(300, 200);
    preview.setNoteHtml(QStringLiteral("<p>a</p>$$wide$$"));
    settleUntil(ready, [&] {
        const QList<RichTextView*> views = preview.blockViews();
        return views.size() == 2 && views[1]->document()->toRawText() == QStringLiteral("\uFFFC");
    });
    answer.resize(300, answer.heightForWidth(300));
    answer.show();
    preview.show();
    QCoreApplication::processEvents();
    for (RichTextView* view : {static_cast<RichTextView*>(&answer), preview.blockViews().value(1)}) {
        ASSERT_TRUE(view);
        SCOPED_TRACE(view == &answer ? "answer" : "note preview");
        QScrollBar* sideways = view->horizontalScrollBar();
        EXPECT_TRUE(sideways->isVisible());
        EXPECT_GE(sideways->maximum() + view->viewport()->width(), 50000 * QFontInfo(view->font()).pixelSize() / 1000 - 1)
            << "the whole formula can be reached";
        view->document()->setTextWidth(300);
        EXPECT_GE(view->heightForWidth(300), int(view->document()->size().height()) + sideways->sizeHint().height());
    }
}

// A formula that is blank once tags and labels are gone shows its source; the renderer is not asked.
TEST_F(ViewFixture, FormulasBlankForTheRendererShowTheirSource) {
    QTextDocument document;
    QTextCursor cursor(&document);
    FormulaWriter writer(&typesetter);
    writer.start(Qt::black);
    writer.write(cursor, {ContentSpanKind::displayMath, " \\tag{1} \\label{x}", "$$\\tag{1} \\label{x}$$"},
                 "$$\\tag{1} \\label{x}$$", {});
    EXPECT_EQ(document.toPlainText(), "$$\\tag{1} \\label{x}$$");
    EXPECT_FALSE(writer.waiting());
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls().isEmpty());
}

// The note preview draws its display blocks and its inline formulas too.
TEST_F(ViewFixture, NotePreviewDrawsInlineAndDisplayFormulas) {
    MarkdownPreview preview;
    preview.resize(400, 300);
    preview.setNoteHtml(QStringLiteral("<p>a $x$</p>$$y$$"));
    settleUntil(ready, [&] {
        const QList<RichTextView*> views = preview.blockViews();
        return views.size() == 2 && views[0]->document()->toRawText().contains(QChar::ObjectReplacementCharacter) &&
               views[1]->document()->toRawText() == QStringLiteral("\uFFFC");
    });
    const QList<RichTextView*> views = preview.blockViews();
    ASSERT_EQ(views.size(), 2);
    EXPECT_EQ(views[0]->document()->toRawText(), QStringLiteral("a \uFFFC"));
    EXPECT_EQ(views[1]->document()->toRawText(), QStringLiteral("\uFFFC"));
}

// The real engine behind the shared typesetter, as the program has it.
TEST(FormulaTypesetter, MathJaxOnItsWorkerShowsFormulasAndTheSourceOfBadTex) {
    FormulaTypesetter typesetter([] { return std::make_unique<MathJaxTexRenderer>(); });
    QSignalSpy ready(&typesetter, &FormulaTypesetter::formulaReady);
    FormulaTypesetter::setShared(&typesetter);
    RichMarkdownView view;
    FormulaTypesetter::setShared(nullptr);
    view.resize(400, 200);
    view.setMarkdown(QStringLiteral("a $x^2$ b $\\frac{a$ c"));
    const QString expected = QStringLiteral("a \uFFFC b $\\frac{a$ c");
    settleUntil(ready, [&] { return view.document()->toRawText() == expected && ready.count() == 2; });
    EXPECT_EQ(view.document()->toRawText(), expected);
}

}  // namespace
}  // namespace tarnwell
