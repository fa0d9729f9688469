#include "app/db/cipher_provider.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <new>

namespace tarnwell {

extern "C" {
SqlCipherProvider* sqlcipher_get_provider(void);
sqlite3_mutex* sqlcipher_mutex(int mutex);
void sqlcipher_activate(void);
}

namespace {

// SQLCipher's numbers for its HMAC digests and for the lock of its table.
constexpr int kHmacSha1 = 0;
constexpr int kHmacSha256 = 1;
constexpr int kHmacSha512 = 2;
constexpr int kProviderMutex = 0;

// One connection's contexts. A connection is used by one thread at a time, and so is this.
struct ConnectionCrypto {
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    int macAlgorithm = -1;
    // The key the context was last keyed with.
    unsigned char macKey[64];
    int macKeySize = -1;
    // Each page written takes a fresh IV and reserve from here.
    unsigned char random[4096];
    int randomUsed = sizeof(random);
};

const char* digestName(int algorithm) {
    switch (algorithm) {
        case kHmacSha1:
            return "sha1";
        case kHmacSha256:
            return "sha256";
        case kHmacSha512:
            return "sha512";
        default:
            return nullptr;
    }
}

int freeContext(void** context) {
    auto* crypto = static_cast<ConnectionCrypto*>(*context);
    if (!crypto) return SQLITE_OK;
    EVP_CIPHER_CTX_free(crypto->cipher);
    EVP_MAC_CTX_free(crypto->mac);
    OPENSSL_cleanse(crypto, sizeof(*crypto));
    delete crypto;
    *context = nullptr;
    return SQLITE_OK;
}

int initContext(void** context) {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    auto* crypto = new (std::nothrow) ConnectionCrypto;
    *context = crypto;
    if (!crypto) return SQLITE_NOMEM;
    crypto->cipher = EVP_CIPHER_CTX_new();
    crypto->mac = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    if (crypto->cipher && crypto->mac &&
        EVP_CipherInit_ex(crypto->cipher, EVP_aes_256_cbc(), nullptr, nullptr, nullptr, 1) &&
        EVP_CIPHER_CTX_set_padding(crypto->cipher, 0))
        return SQLITE_OK;
    freeContext(context);
    return SQLITE_ERROR;
}

int drawRandom(void* context, void* buffer, int length) {
    auto* crypto = static_cast<ConnectionCrypto*>(context);
    if (length < 0) return SQLITE_ERROR;
    if (length > int(sizeof(crypto->random)))
        return RAND_bytes(static_cast<unsigned char*>(buffer), length) == 1 ? SQLITE_OK : SQLITE_ERROR;
    if (crypto->randomUsed + length > int(sizeof(crypto->random))) {
        if (RAND_bytes(crypto->random, sizeof(crypto->random)) != 1) return SQLITE_ERROR;
        crypto->randomUsed = 0;
    }
    std::memcpy(buffer, crypto->random + crypto->randomUsed, size_t(length));
    crypto->randomUsed += length;
    return SQLITE_OK;
}

int pageCipher(void* context, int mode, unsigned char* key, int, unsigned char* iv, unsigned char* in, int inSize,
               unsigned char* out) {
    EVP_CIPHER_CTX* const cipher = static_cast<ConnectionCrypto*>(context)->cipher;
    int written = 0;
    int last = 0;
    // The key and IV are set again on the kept context; the algorithm and padding stay.
    if (!EVP_CipherInit_ex(cipher, nullptr, nullptr, key, iv, mode) ||
        !EVP_CipherUpdate(cipher, out, &written, in, inSize) || !EVP_CipherFinal_ex(cipher, out + written, &last))
        return SQLITE_ERROR;
    return SQLITE_OK;
}

int pageHmac(void* context, int algorithm, unsigned char* key, int keySize, unsigned char* in, int inSize,
             unsigned char* in2, int in2Size, unsigned char* out) {
    auto* crypto = static_cast<ConnectionCrypto*>(context);
    const char* digest = digestName(algorithm);
    if (!in || !digest) return SQLITE_ERROR;
    // The digest is named only when it changes: naming it looks it up again.
    OSSL_PARAM named[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                          OSSL_PARAM_construct_end()};
    const bool sameDigest = algorithm == crypto->macAlgorithm;
    // Every page of a connection is signed with one key; a context given no key keeps its own.
    const bool sameKey =
        sameDigest && key && keySize == crypto->macKeySize && std::memcmp(key, crypto->macKey, size_t(keySize)) == 0;
    crypto->macAlgorithm = -1;
    crypto->macKeySize = -1;
    if (!EVP_MAC_init(crypto->mac, sameKey ? nullptr : key, sameKey ? 0 : size_t(keySize),
                      sameDigest ? nullptr : named))
        return SQLITE_ERROR;
    crypto->macAlgorithm = algorithm;
    if (sameKey) {
        crypto->macKeySize = keySize;
    } else if (key && keySize >= 0 && keySize <= int(sizeof(crypto->macKey))) {
        std::memcpy(crypto->macKey, key, size_t(keySize));
        crypto->macKeySize = keySize;
    }
    size_t length = 0;
    if (!EVP_MAC_update(crypto->mac, in, size_t(inSize)) ||
        (in2 && !EVP_MAC_update(crypto->mac, in2, size_t(in2Size))) ||
        !EVP_MAC_final(crypto->mac, out, &length, EVP_MAC_CTX_get_mac_size(crypto->mac)))
        return SQLITE_ERROR;
    return SQLITE_OK;
}

void installCachingFunctions(SqlCipherProvider& provider) {
    sqlcipher_openssl_setup(&provider);
    provider.ctx_init = initContext;
    provider.ctx_free = freeContext;
    provider.random = drawRandom;
    provider.cipher = pageCipher;
    provider.hmac = pageHmac;
}

}  // namespace

void changeCipherProvider(const std::function<void(SqlCipherProvider&)>& change) {
    // SQLCipher frees its table and its locks when its last connection closes, and would put its
    // own functions back at the next; an activation that is never released keeps both.
    static const bool held = [] {
        // SQLCipher takes the engine's main lock and then asks for new locks, which needs the
        // engine set up beforehand.
        sqlite3_initialize();
        sqlcipher_activate();
        return true;
    }();
    (void)held;
    sqlite3_mutex* const main = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MAIN);
    sqlite3_mutex_enter(main);
    sqlite3_mutex_enter(sqlcipher_mutex(kProviderMutex));
    change(*sqlcipher_get_provider());
    sqlite3_mutex_leave(sqlcipher_mutex(kProviderMutex));
    sqlite3_mutex_leave(main);
}

void useCachingCipherProvider() {
    static std::once_flag installed;
    std::call_once(installed, [] { changeCipherProvider(installCachingFunctions); });
}

}  // namespace tarnwell
