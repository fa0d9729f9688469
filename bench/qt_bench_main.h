#pragma once
// The body of a benchmark program's main: its Qt application object (drawing offscreen), then the
// benchmarks.

#include <benchmark/benchmark.h>

#include <QByteArray>

namespace tarnwell::bench {

template <class Application>
int runBenchmarks(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    Application app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace tarnwell::bench
