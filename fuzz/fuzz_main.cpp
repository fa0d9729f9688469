// The libFuzzer entry of one target, chosen at build time by TW_FUZZ_TARGET.

#include "fuzz/fuzz_targets.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace {
const tarnwell::fuzz::FuzzTarget* target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Workers answer on the main thread's event loop.
    static QCoreApplication application(*argc, *argv);
    target = tarnwell::fuzz::fuzzTarget(TW_FUZZ_TARGET);
    if (!target) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        target->run(QByteArrayView(data, static_cast<qsizetype>(size)));
    } catch (const std::exception& error) {
        // Named before the abort, so the finding says what escaped.
        std::fprintf(stderr, "fuzz finding: %s: %s\n", typeid(error).name(), error.what());
        std::abort();
    }
    return 0;
}
