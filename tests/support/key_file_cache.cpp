/*
 * Keeps private keys as unencrypted PEM files in one folder of the build, and does nothing when
 * KeyFolder finds no folder. A writer fills a file of its own and renames it to the final name, so
 * two racing processes leave one whole key, the last one renamed.
 */
#include "tests/support/key_file_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tav/osdep/scoped_handles.h"

namespace ka::test {

using tav::osdep::ScopedFile;

namespace {

// The folder of the key files, made on first use; empty without one.
std::string KeyFolder() {
  const char* build = std::getenv("KA_TEST_BINARY_DIR");
  if (build == nullptr || *build == '\0') return std::string();
  std::string folder = std::string(build) + "/test-keys";
  // EEXIST is the normal case once some process has made the folder.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::string();
  return folder;
}

}  // namespace

EVP_PKEY* LoadKeyFile(const std::string& name) {
  const std::string folder = KeyFolder();
  if (folder.empty()) return nullptr;
  ScopedFile file(std::fopen((folder + "/" + name + ".pem").c_str(), "rbe"));
  if (!file) return nullptr;
  return PEM_read_PrivateKey(file.Get(), nullptr, nullptr, nullptr);
}

void StoreKeyFile(const std::string& name, EVP_PKEY* key) {
  const std::string folder = KeyFolder();
  if (folder.empty()) return;
  const std::string path = folder + "/" + name + ".pem";
  // The process id keeps two processes from writing to the same temporary file.
  const std::string temporary = path + "." + std::to_string(::getpid());
  ScopedFile file(std::fopen(temporary.c_str(), "wbe"));
  if (!file) return;
  const bool written = PEM_write_PrivateKey(file.Get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The close comes before the rename, since buffered data may fail to be written only then.
  if (file.Reset() != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0)
    std::remove(temporary.c_str());
}

}  // namespace ka::test
