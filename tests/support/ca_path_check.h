// Whether the trusted directory works as an OpenSSL CA directory: for each
// listed CA, a leaf that it signed must verify with the directory as its
// only source of issuers, as `openssl verify -CApath <directory> leaf.pem`
// does (the same X509_LOOKUP_hash_dir, in this process, so that it also runs
// in a traced or emulated child).
//
// OpenSSL finds an issuer through "<hash>.0", "<hash>.1", ... and stops at
// the first missing number, so a CA whose link is missing, points at
// another file or sits behind a gap fails here. Older releases (3.0.19
// among them) also stop at the first name that does not resolve to a
// certificate: a dangling link, or a file that does not load. Later ones
// pass over such a name, so the check walks the names itself as well and
// holds the directory to the older rule, whichever OpenSSL it runs with.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <vector>

#include "store/kacredbox.h"
#include "store/openssl_handles.h"
#include "tests/support/test_certificates.h"

namespace ka::test {

// The CAs whose leaves a check knows how to make, each with its leaf.
class CaPathCheck {
public:
  explicit CaPathCheck(std::vector<const TestCertificate*> cas) {
    for (const TestCertificate* ca : cas)
      known_.push_back({ca, CertificateBuilder().CommonName("Leaf of a stored CA").IssuedBy(*ca).Serial(7).Build()});
  }

  // "" when every CA of the list verifies a leaf through `directory`, else
  // one line per CA that does not (or that the check does not know).
  std::string Failures(const std::string& directory, const tav::RefCountedPtr<credbox::ICertificateInfo>* first,
                       const tav::RefCountedPtr<credbox::ICertificateInfo>* last) const {
    std::string failures;
    for (auto it = first; it != last; ++it) {
      if ((*it)->GetType() != credbox::kCertificateTypeTrusted) continue;
      std::string path((*it)->GetCertificatePath().CStr());
      const Known* known = Find(path);
      if (known == nullptr)
        failures += path + ": not a CA of the check\n";
      else if (std::string error = Verify(directory, known->leaf.Get()); !error.empty())
        failures += path + ": " + error + "\n";
      else if (!ReachedBeforeFirstUnresolved(directory, known->ca->Get()))
        failures += path + ": behind a hash link that does not resolve to a certificate\n";
    }
    return failures;
  }

private:
  struct Known {
    const TestCertificate* ca;
    TestCertificate leaf;
  };

  const Known* Find(const std::string& path) const {
    credbox::ScopedX509 stored = ReadCertificate(path);
    if (!stored) return nullptr;
    for (const Known& known : known_)
      if (X509_cmp(stored.get(), known.ca->Get()) == 0) return &known;
    return nullptr;
  }

  // The first certificate of the file at `path`, through a link; null when
  // there is none.
  static credbox::ScopedX509 ReadCertificate(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!file) return credbox::ScopedX509();
    return credbox::ScopedX509(PEM_read_X509_AUX(file.get(), nullptr, nullptr, nullptr));
  }

  // Whether one of the names of `ca`'s hash before the first that does not
  // resolve to a certificate holds it, as the older lookups need.
  static bool ReachedBeforeFirstUnresolved(const std::string& directory, X509* ca) {
    unsigned long hash = X509_subject_name_hash(ca);
    for (unsigned counter = 0;; ++counter) {
      char name[32];
      std::snprintf(name, sizeof name, "/%08lx.%u", hash, counter);
      credbox::ScopedX509 held = ReadCertificate(directory + name);
      if (!held) return false;
      if (X509_cmp(held.get(), ca) == 0) return true;
    }
  }

  static std::string Verify(const std::string& directory, X509* leaf) {
    std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), &X509_STORE_free);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, directory.c_str(), X509_FILETYPE_PEM) != 1)
      return "the directory cannot be added";
    std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr) != 1) return "no verification context";
    if (X509_verify_cert(context.get()) == 1) return std::string();
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  }

  std::vector<Known> known_;
};

}  // namespace ka::test
