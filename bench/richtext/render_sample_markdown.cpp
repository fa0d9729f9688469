// Shows a model-style Markdown answer with inline and display formulas, a bad formula and an arXiv
// citation in the Markdown view, typeset by MathJax on its worker, and saves the view as a PNG, for
// looking at sizes, baselines and colours together. Usage: render_sample_markdown [output.png]

#include "app/richtext/formula_typesetter.h"
#include "app/richtext/mathjax_tex_renderer.h"
#include "app/richtext/rich_markdown_view.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace {

const char kAnswer[] = R"md(## Energy and motion

Einstein's relation $E=mc^2$ sits in the line, and so does \(\frac{a}{b}\) beside **bold** text.
A double-dollar formula $$\sum_{i=1}^{n} x_i^2$$ inside a line is drawn in display style.

$$
\begin{array}{cc} a & b \\ c & d \end{array}
$$

\[\begin{align*} a &= b \\ c &= d \end{align*}\]

1. Jerk is $\dddot{x}$ and snap is $\ddddot{x}$.
2. An unknown command stays as written: $\foo{x}$, and so does $\frac{a$.

$$\int_0^\infty e^{-x^2}\,dx = \frac{\sqrt{\pi}}{2} \tag{3}$$

> Costs $5 and $6 are a formula by the rule for single dollars. See arXiv:2101.00001v2.
)md";

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    using namespace tarnwell;
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("markdown-formulas.png");
    FormulaTypesetter typesetter([] { return std::make_unique<MathJaxTexRenderer>(); });
    FormulaTypesetter::setShared(&typesetter);
    RichMarkdownView view;
    QFont font = view.font();
    font.setPixelSize(16);
    view.setFont(font);
    view.setAutoFillBackground(true);
    view.resize(640, 720);
    view.setMarkdown(QString::fromUtf8(kAnswer));
    view.show();
    // Until no formula has arrived for a while after the first: every formula is then typeset or failed.
    QEventLoop loop;
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(1500);
    QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&typesetter, &FormulaTypesetter::formulaReady, &quiet, qOverload<>(&QTimer::start));
    loop.exec();
    view.resize(640, view.heightForWidth(640) + 16);
    QCoreApplication::processEvents();
    const bool saved = view.grab().save(output);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(output));
    FormulaTypesetter::setShared(nullptr);
    return saved ? 0 : 1;
}
