// Test keys kept as PEM files, shared by the test processes of one build.
//
// Every test suite runs in a process of its own, and generating RSA keys is
// slow (seconds each under qemu and valgrind). The first process that needs a
// key writes it to $KA_TEST_BINARY_DIR/test-keys/<name>.pem; the others read
// it. Without KA_TEST_BINARY_DIR (a test program started by hand) nothing is
// kept.
#pragma once

#include <openssl/evp.h>
#include <string>

namespace ka::test {

// The key stored under `name`, or null when there is none (or no folder).
// The caller owns the result.
EVP_PKEY* LoadKeyFile(const std::string& name);

// Stores `key` under `name`, atomically (a reader sees all of it or nothing).
// A failure to store is no error: the key is then generated again next time.
void StoreKeyFile(const std::string& name, EVP_PKEY* key);

}  // namespace ka::test
