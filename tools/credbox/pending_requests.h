// Pending requests: keys made on the controller that wait for their
// certificate (credbox request, enroll, renew).
//
// They live in `pending/` beside the store's `client/` directory, in the
// store's root-only tree and with its modes: 0700 directories, 0600 files.
// A request is the directory `req-<16 hex digits>/` holding `key.pem` (the
// key as encrypted PKCS#8, key_request.h), `password` (its random password,
// the form the store keeps beside a client's key) and `request.pem` (the
// PKCS#10 request, to send it again).
//
// Writes follow the store's rules: each file is created exclusively, written
// and flushed inside the hidden `.req-<hex>.partial/`, which is flushed and
// then renamed to its name, and the directory `pending/` is flushed after
// it. Removal renames the request to the hidden `.req-<hex>.removed/`,
// flushes `pending/`, and only then deletes the files. So a request appears
// and vanishes whole:
//   - a kill leaves at worst a hidden directory, which the next use of the
//     pending requests (any Open) deletes: no secret stays without a name
//     that lists it;
//   - a power cut leaves the request as it was before the operation or
//     after it;
//   - once Create or Remove returned, the change is on disk.
// An import from a request (add-client --request) removes the request only
// after the store acknowledged the client, so that every moment has the
// pending key or the stored client, or both for a moment.
//
// A renewal leaves a mark `renewal-<old client id>` (the request's
// identifier and the issued certificate) before it imports the new client,
// and deletes it once the old client is gone and --exec ran; a renewal cut
// short in between is finished from its mark by the next renew.
//
// Concurrency: one PendingRequests holds an exclusive flock on `pending/`
// for its lifetime. Take it before the store's lock, never while holding it.
//
// Errors: ToolError(kExitStoreUnavailable) naming the path and the system's
// reason; Find throws ToolError(kExitInput) for an identifier that names no
// pending request and ToolError(kExitUsage) for text that cannot be one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tav/osdep/scoped_handles.h"

namespace ka::credbox::cli {

struct PendingRequest {
  std::string id;          // "req-" and 16 lower-case hex digits
  std::string keyPem;      // encrypted PKCS#8
  std::string password;    // of keyPem
  std::string requestPem;  // PKCS#10
  int64_t created = 0;     // seconds since 1970, from the directory
  ~PendingRequest();       // wipes the password and the key
  PendingRequest() = default;
  PendingRequest(PendingRequest&&) = default;
  PendingRequest& operator=(PendingRequest&&) = default;
};

// Whether `text` has the form of a pending request's identifier.
bool IsPendingRequestId(const std::string& text);

// What a renewal under way needs to be finished: it renews `oldId` into the
// pending request `requestId`, whose issued certificate is `certificatePem`.
struct RenewalMark {
  std::string oldId;
  std::string requestId;
  std::string certificatePem;
};

class PendingRequests {
public:
  // The pending requests beside `clientDirectory`, made (0700) when missing;
  // locks them and deletes the leftovers of killed runs.
  static PendingRequests Open(const std::string& clientDirectory);

  const std::string& Directory() const { return directory_; }

  // Stores a new request; returns its identifier.
  std::string Create(const std::string& keyPem, const std::string& password, const std::string& requestPem);
  // Every request, by identifier, without its key and password.
  std::vector<PendingRequest> List() const;
  // One request with its key and password.
  PendingRequest Find(const std::string& id) const;
  bool Exists(const std::string& id) const;
  void Remove(const std::string& id);

  // Renewal marks: written whole (flushed, renamed into place), read, deleted.
  void MarkRenewal(const RenewalMark& mark);
  std::vector<RenewalMark> Renewals() const;
  void ClearRenewal(const std::string& oldId);

private:
  PendingRequests(std::string directory, tav::osdep::ScopedFd fd) : directory_(std::move(directory)), fd_(std::move(fd)) {}
  std::vector<std::string> Names() const;  // of the directory's entries
  void RemoveLeftovers();
  PendingRequest Read(const std::string& id, bool secrets) const;

  std::string directory_;  // with a trailing '/'
  tav::osdep::ScopedFd fd_;
};

}  // namespace ka::credbox::cli
