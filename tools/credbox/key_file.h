// The private key of add-client, examined before the store sees it.
//
// The store reports every key problem as a key mismatch, naming the
// certificate. The tool reads the key itself first and says what is wrong:
// the file cannot be read (with the system's reason), is empty, holds no
// key, the password is wrong, or the key does not belong to the
// certificate. PEM (plain, encrypted PKCS#8, or with the traditional
// encryption header) and DER (plain, or encrypted PKCS#8) are read.
//
// The store reads a DER key without a password only, so an encrypted DER
// PKCS#8 key is handed to it as the same encrypted PKCS#8 structure in PEM,
// under the same password, in a memory file (memory_file.h): the key is
// never written out decrypted.
//
// Errors: ToolError(kExitInput) with the reason. Not thread-safe (OpenSSL's
// error queue of the calling thread is cleared).
#pragma once

#include <optional>
#include <string>

#include "tools/credbox/memory_file.h"

namespace ka::credbox::cli {

class KeyFile {
public:
  // `keyPath`/`keyName` as InputFile gives them; `certificatePath` the
  // certificate the key has to match (not examined when it cannot be read:
  // the store reports that).
  static KeyFile Examine(const std::string& keyPath, const std::string& keyName, const std::string& password,
                         const std::string& certificatePath);

  // The path to import: the key file itself, or the converted one.
  const std::string& Path() const { return converted_ ? converted_->Path() : path_; }

private:
  KeyFile() = default;

  std::string path_;
  std::optional<MemoryFile> converted_;
};

}  // namespace ka::credbox::cli
