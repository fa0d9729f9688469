#pragma once
// The crypto functions SQLCipher encrypts and authenticates every page with. Its own OpenSSL
// functions look the algorithms up, make a context and draw random bytes for each page; the ones
// installed here keep a context per connection and draw random bytes in blocks, and produce the
// same bytes.

#include <sqlite3.h>

#include <functional>

namespace tarnwell {

// SQLCipher's table of crypto functions, laid out as SQLCipher 4.5 declares it (its headers are
// not installed with the amalgamation).
struct SqlCipherProvider {
    int (*activate)(void* ctx);
    int (*deactivate)(void* ctx);
    const char* (*get_provider_name)(void* ctx);
    int (*add_random)(void* ctx, void* buffer, int length);
    int (*random)(void* ctx, void* buffer, int length);
    int (*hmac)(void* ctx, int algorithm, unsigned char* hmac_key, int key_sz, unsigned char* in, int in_sz,
                unsigned char* in2, int in2_sz, unsigned char* out);
    int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int pass_sz, unsigned char* salt, int salt_sz,
               int workfactor, int key_sz, unsigned char* key);
    int (*cipher)(void* ctx, int mode, unsigned char* key, int key_sz, unsigned char* iv, unsigned char* in, int in_sz,
                  unsigned char* out);
    const char* (*get_cipher)(void* ctx);
    int (*get_key_sz)(void* ctx);
    int (*get_iv_sz)(void* ctx);
    int (*get_block_sz)(void* ctx);
    int (*get_hmac_sz)(void* ctx, int algorithm);
    int (*ctx_init)(void** ctx);
    int (*ctx_free)(void** ctx);
    int (*fips_status)(void* ctx);
    const char* (*get_provider_version)(void* ctx);
};

extern "C" {
// Fills the table with SQLCipher's own OpenSSL functions.
int sqlcipher_openssl_setup(SqlCipherProvider* provider);
}

// Connections keyed from now on use the caching functions. Once per process; it holds one
// activation of SQLCipher for good, so the table is never reset to SQLCipher's own.
void useCachingCipherProvider();

// Runs `change` on the table that connections keyed from now on copy, while no connection copies
// it. Connections keyed before keep the functions they were keyed with.
void changeCipherProvider(const std::function<void(SqlCipherProvider&)>& change);

}  // namespace tarnwell
