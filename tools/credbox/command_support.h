// What the commands of credbox share: opening the store the command line
// selected, failing with a store status, and the store's disk budget.
//
// Errors: ToolError as tool_error.h describes; foundation exceptions of the
// library pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "tools/credbox/command_line.h"
#include "tools/credbox/refused_store.h"
#include "tools/credbox/store_library.h"

namespace ka::credbox::cli {

// The disk budget of the store's files, fixed in the library.
constexpr uint32_t kStoreBudgetBytes = 512000;

// The repository, after checking that the library took the directory that
// --store selected and that the trusted and client directories exist.
Repository OpenStore(const Options& options);

// The same, or null with `refusal` filled when the library refuses the
// store for an entry the tool can name (refused_store.h); OpenStore throws
// ToolError(kExitException) with that entry's files and the way out then.
Repository OpenStoreOrRefusal(const Options& options, std::optional<StoreRefusal>& refusal);

// With --store, throws ToolError(kExitStoreUnavailable) unless the library's
// trusted directory lies below the directory the tool selected.
void VerifyStoreSelection(ICertificateRepository& repository, const Options& options);

[[noreturn]] void FailWithStatus(int32_t status, const std::string& context);

// Why files cannot be written to `directory`, such as "Read-only file
// system" or "No space left on device", found by writing `bytes` bytes to an
// unnamed file there; empty when that works.
std::string WriteProblem(const std::string& directory, uint64_t bytes);

// The size of a file, 0 when it cannot be examined.
uint64_t FileSize(const std::string& path);

// Imports a client certificate (`certificate` the bytes to store, PEM blocks
// or DER, `parsed` its first certificate) with the key at `keyPath` and its
// password; prints the new identifier (or gathers it for --json) and
// returns it. Throws ToolError with the store's status when it fails.
tav::Guid ImportClient(ICertificateRepository& repository, const std::string& certificate, X509* parsed,
                       const std::string& keyPath, uint64_t keyBytes, const std::string& password, bool json);

// The identifiers of the loaded certificates (of `type` only, when given)
// whose file has the SHA-256 fingerprint `fingerprint`; takes the store lock.
std::vector<std::string> StoredWithFingerprint(ICertificateRepository& repository, const std::string& fingerprint,
                                               const CertificateType* type = nullptr);

// The commands, each in the file named after it.
int AddCa(const Options& options);
int AddClient(const Options& options);
int Verify(const Options& options);
int Export(const Options& options);
int Check(const Options& options);

}  // namespace ka::credbox::cli
