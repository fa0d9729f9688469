// The libFuzzer entry of one target, the function TW_FUZZ_FUNCTION chosen at build time.

#include "fuzz/fuzz_targets.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Workers answer on the main thread's event loop.
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        tarnwell::fuzz::TW_FUZZ_FUNCTION(QByteArrayView(data, static_cast<qsizetype>(size)));
    } catch (const std::exception& error) {
        // Named before the abort, so the finding says what escaped.
        std::fprintf(stderr, "fuzz finding: %s: %s\n", typeid(error).name(), error.what());
        std::abort();
    }
    return 0;
}
