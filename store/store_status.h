// The status values that the store's operations return: 0 for success,
// negative 32-bit values for failures. Callers compare against these
// numbers, so they never change.
#pragma once

#include <cstdint>

namespace ka::credbox {

inline constexpr int32_t kStatusOk = 0;
// A file or directory cannot be opened or read, a link or the password file
// cannot be created, a validity time cannot be converted, a stored file name
// has no identifier.
inline constexpr int32_t kStatusGeneralFailure = -375100;         // 0xFFFA46C4
// Copying a PEM source into the store failed.
inline constexpr int32_t kStatusCopyFailed = -375109;             // 0xFFFA46BB
// A certificate cannot be opened, parsed or written, its signature algorithm
// has no text, or a PEM key cannot be written.
inline constexpr int32_t kStatusBadCertificate = -225785;         // 0xFFFC8E07
// The certificate is of the wrong type for the operation.
inline constexpr int32_t kStatusWrongCertificateType = -225786;   // 0xFFFC8E06
// Key material missing or unreadable.
inline constexpr int32_t kStatusBadKey = -225787;                 // 0xFFFC8E05
// The private key does not match the certificate, or the key password
// does not open the key or cannot be stored (a NUL byte).
inline constexpr int32_t kStatusKeyMismatch = -225788;            // 0xFFFC8E04
// The import would exceed the disk budget.
inline constexpr int32_t kStatusOverBudget = -225791;             // 0xFFFC8E01
// No loaded certificate has the identifier.
inline constexpr int32_t kStatusNotFound = -225792;               // 0xFFFC8E00
// Writing a DER certificate as PEM failed.
inline constexpr int32_t kStatusPemWriteFailed = static_cast<int32_t>(0x80004005u);
// No SSL context for the key check.
inline constexpr int32_t kStatusNoSslContext = static_cast<int32_t>(0x8ABC7010u);

}  // namespace ka::credbox
