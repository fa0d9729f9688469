// Readers of outside text on inputs far larger or deeper than the tests': each must take time
// linear in its size (the complexity fit of each family says so).
#include "app/core/map_file_characters.h"
#include "app/io/html_text.h"
#include "app/io/xml_document.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>

namespace tarnwell {
namespace {

// N is the repeat count of the caller, not the length of the text. A linear fit allows this, since
// a fixed number of characters per repeat changes only the slope.
void runTextOfHtml(benchmark::State& state, const QString& html) {
    qsizetype leftOut = 0;
    for (auto _ : state) benchmark::DoNotOptimize(textOfHtml(html, leftOut));
    state.SetComplexityN(state.range(0));
}

// A style block that is never closed hides the rest, found by one search.
void BM_HtmlUnclosedStyle(benchmark::State& state) {
    runTextOfHtml(state, QStringLiteral("<html><head><style>") + QString(state.range(0), u'x'));
}

// Each level adds 11 characters, 5 to open and 6 to close, and n is also the depth, so a reader
// that recursed per element would need stack for n levels.
void BM_HtmlNestedDivs(benchmark::State& state) {
    const qsizetype n = state.range(0);
    runTextOfHtml(state, QStringLiteral("<html>") + QStringLiteral("<div>").repeated(n) + u'x' +
                             QStringLiteral("</div>").repeated(n) + QStringLiteral("</html>"));
}

// Five characters of input per reference stand for one character of text.
void BM_HtmlTitleOfAmpersands(benchmark::State& state) {
    runTextOfHtml(state, QStringLiteral("<html>") + QStringLiteral("&amp;").repeated(state.range(0)));
}

void BM_LeaveOutForbiddenCharacters(benchmark::State& state) {
    const QString text = QStringLiteral("ab\u0001").repeated(state.range(0));
    for (auto _ : state) {
        // Qt shares the buffer until one side is written to, so an edit of the copy leaves the
        // text whole for the next iteration, and the detaching is timed with it.
        QString copy = text;
        benchmark::DoNotOptimize(leaveOutForbiddenCharacters(copy));
    }
    state.SetComplexityN(state.range(0));
}

// Each repeat is five bytes holding two characters that XML 1.0 forbids: one as a reference, one
// as a raw byte.
void BM_XmlOfForbiddenReferences(benchmark::State& state) {
    const QByteArray bytes = "<map>" + QByteArray("&#0;\x01").repeated(state.range(0)) + "</map>";
    for (auto _ : state) benchmark::DoNotOptimize(parseXmlUtf8(bytes).leftOutCharacters());
    state.SetComplexityN(state.range(0));
}

// The pre-pass of an XMind content.json before its parse.
void BM_JsonOfManyEscapes(benchmark::State& state) {
    // Each repeat is 14 characters of JSON: an escaped NUL, an escaped backslash and an escaped é.
    // Three backslashes stand in a row before the last u, so only a scan that pairs them finds
    // where that escape begins.
    const std::string json =
        "[{\"rootTopic\":{\"title\":\"" + QByteArray("\\u0000\\\\\\u00e9").repeated(state.range(0)).toStdString() + "\"}}]";
    for (auto _ : state) {
        const TextCuts cuts = forbiddenCharacterCuts(json, EscapedAs::json);
        benchmark::DoNotOptimize(cutOutsideJsonValues(json, cuts));
        benchmark::DoNotOptimize(withoutCuts(json, cuts));
    }
    state.SetComplexityN(state.range(0));
}

constexpr int64_t kFrom = 1 << 14;
constexpr int64_t kTo = 1 << 21;

BENCHMARK(BM_HtmlUnclosedStyle)->RangeMultiplier(8)->Range(kFrom, kTo * 4)->Complexity(benchmark::oN);
// Depths run from 1,024 to 131,072.
BENCHMARK(BM_HtmlNestedDivs)->RangeMultiplier(8)->Range(kFrom / 16, kTo / 16)->Complexity(benchmark::oN);
BENCHMARK(BM_HtmlTitleOfAmpersands)->RangeMultiplier(8)->Range(kFrom, kTo)->Complexity(benchmark::oN);
BENCHMARK(BM_LeaveOutForbiddenCharacters)->RangeMultiplier(8)->Range(kFrom, kTo)->Complexity(benchmark::oN);
BENCHMARK(BM_XmlOfForbiddenReferences)->RangeMultiplier(8)->Range(kFrom, kTo / 2)->Complexity(benchmark::oN);
// The largest input is 2,097,152 repeats of 14 bytes, about 28 MiB.
BENCHMARK(BM_JsonOfManyEscapes)->RangeMultiplier(8)->Range(kFrom, kTo)->Complexity(benchmark::oN);

}  // namespace
}  // namespace tarnwell

BENCHMARK_MAIN();
