// One Argon2id derivation at the key header's parameters (32 MiB, 3 passes, 4 lanes): through
// deriveMasterKey, and as the bare libargon2 call over the same secret input. The ratio of the two
// is the cost of our wrapper (UTF-8 conversion, key-file digest, wiping).

#include "app/core/crypto.h"
#include "app/security/key_derivation.h"

#include <argon2.h>
#include <benchmark/benchmark.h>

namespace {

using namespace tarnwell;

const QByteArray kSalt("0123456789abcdef");
const QString kPassphrase = QStringLiteral("correct horse battery staple");
const QByteArray kKeyFile(4096, 'k');

void BM_DeriveMasterKey(benchmark::State& state) {
    for (auto _ : state) {
        QByteArray key =
            deriveMasterKey(kPassphrase, kKeyFile, kHeaderMemoryKiB, kHeaderIterations, kHeaderParallelism, kSalt);
        benchmark::DoNotOptimize(key.data());
    }
}

void BM_BareArgon2id(benchmark::State& state) {
    const QByteArray secret = kPassphrase.toUtf8() + crypto::sha256(kKeyFile);
    unsigned char out[32];
    for (auto _ : state) {
        const int rc = argon2id_hash_raw(kHeaderIterations, kHeaderMemoryKiB, kHeaderParallelism, secret.constData(),
                                         size_t(secret.size()), kSalt.constData(), size_t(kSalt.size()), out, 32);
        if (rc != ARGON2_OK) state.SkipWithError("argon2 failed");
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_DeriveMasterKey)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
