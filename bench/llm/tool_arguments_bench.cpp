// Reading a tool call's arguments in their ordered form, an object of many keys as a model may
// write one, against the unordered read of the same text: the cost per key stays flat.

#include "app/core/json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace tarnwell {
namespace {

std::string objectOfKeys(int keys) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

void BM_ParseArgumentsOfManyKeys(benchmark::State& state) {
    const std::string text = objectOfKeys(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parseJson(text, 64));
    state.counters["seconds_per_key"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseArgumentsOfManyKeys)->ArgName("keys")->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_BareUnorderedReadOfTheSameText(benchmark::State& state) {
    const std::string text = objectOfKeys(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(readJson(text, {64, -1, {}}));
    state.counters["seconds_per_key"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareUnorderedReadOfTheSameText)->ArgName("keys")->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwell
