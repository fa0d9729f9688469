#include "app/richtext/formula_typesetter.h"
#include "app/richtext/mathjax_tex_renderer.h"
#include "app/richtext/rich_markdown_view.h"
#include "bench/qt_bench_main.h"

#include <QApplication>
#include <QChar>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace tarnwell {
namespace {

const char* const kFormulas[] = {
    R"(\begin{array}{cc} a & b \\ c & d \end{array})",
    R"(x = 1 \tag{3})",
    R"(\begin{align*} a &= b \\ c &= d \end{align*})",
    R"(\begin{equation} x \end{equation})",
    R"(a \\ b)",
    R"(\dddot{x})",
    R"(E=mc^2)",
    R"(\frac{a}{b})",
    R"(x^2)",
    R"(\sum_{i=1}^{n} \frac{1}{i^2} = \frac{\pi^2}{6})",
    R"(\int_0^\infty e^{-x^2}\,dx = \frac{\sqrt{\pi}}{2})",
};

// One engine for the program, loaded before the first measurement. Never destroyed: its thread
// outlives the benchmarks.
FormulaTypesetter& typesetter() {
    static FormulaTypesetter* shared = [] {
        auto* made = new FormulaTypesetter([] { return std::make_unique<MathJaxTexRenderer>(); });
        QEventLoop loop;
        QObject::connect(made, &FormulaTypesetter::formulaReady, &loop, &QEventLoop::quit);
        made->typeset(QStringLiteral("x"), {});
        loop.exec();
        FormulaTypesetter::setShared(made);
        return made;
    }();
    return *shared;
}

// Runs the event loop until done, ticking on every pass; gives the longest gap between ticks.
double longestStallMs(const std::function<bool()>& done) {
    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 longest = 0;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
        if (done()) loop.quit();
    });
    tick.start();
    loop.exec();
    return double(longest) / 1e6;
}

// Every formula inline in a paragraph and again as a display block.
QString answerWithEveryFormula() {
    QString markdown;
    for (const char* formula : kFormulas)
        markdown += QStringLiteral("Text with $") + QString::fromUtf8(formula).simplified() +
                    QStringLiteral("$ inline.\n\n$$\n") + QString::fromUtf8(formula) + QStringLiteral("\n$$\n\n");
    return markdown;
}

bool showsEveryFormula(const RichMarkdownView& view) {
    return view.document()->toRawText().count(QChar::ObjectReplacementCharacter) >= 2 * qsizetype(std::size(kFormulas));
}

// A colour of its own per run, so the cache never answers.
QColor freshColour() {
    static QRgb next = 1;
    return QColor::fromRgb(next++);
}

void BM_TypesetFormulaOnWorker(benchmark::State& state) {
    FormulaTypesetter& worker = typesetter();
    const QString latex = normalizeLatexForRenderer(QString::fromUtf8(kFormulas[state.range(0)]));
    double stall = 0;
    for (auto _ : state) {
        const TexStyle style{true, freshColour()};
        QElapsedTimer clock;
        clock.start();
        worker.typeset(latex, style);
        stall = std::max(stall, longestStallMs(
                                    [&] { return worker.typeset(latex, style).state != FormulaTypesetter::State::waiting; }));
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.SetLabel(kFormulas[state.range(0)]);
    state.counters["ui_stall_ms"] = stall;
}
BENCHMARK(BM_TypesetFormulaOnWorker)->DenseRange(0, std::size(kFormulas) - 1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A Markdown answer holding every formula, from setting the text to the last formula drawn; the
// view writes its document again as the formulas arrive.
void BM_MarkdownViewWithFormulas(benchmark::State& state) {
    typesetter();
    const QString markdown = answerWithEveryFormula();
    RichMarkdownView view;
    view.resize(600, 800);
    double stall = 0;
    for (auto _ : state) {
        QPalette palette = view.palette();
        palette.setColor(QPalette::Text, freshColour());
        view.setPalette(palette);
        QElapsedTimer clock;
        clock.start();
        view.setMarkdown(markdown);
        stall = std::max(stall, longestStallMs([&] { return showsEveryFormula(view); }));
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["ui_stall_ms"] = stall;
}
BENCHMARK(BM_MarkdownViewWithFormulas)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Writing that answer's document again with every formula typeset already: the UI-thread work the
// view does each time formulas arrive.
void BM_MarkdownViewRewrite(benchmark::State& state) {
    typesetter();
    const QString markdown = answerWithEveryFormula();
    RichMarkdownView view;
    view.resize(600, 800);
    view.setMarkdown(markdown);
    longestStallMs([&] { return showsEveryFormula(view); });
    for (auto _ : state) {
        view.refresh();
        benchmark::DoNotOptimize(view.document()->size());
    }
}
BENCHMARK(BM_MarkdownViewRewrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) { return tarnwell::bench::runBenchmarks<QApplication>(argc, argv); }
