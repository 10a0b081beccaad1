// tCertificateParty: the six common name attributes of one distinguished
// name, the subject or the issuer of a certificate.
//
// A party is created empty, filled once by SetFromName while its certificate
// loads, and only read afterwards; it lives as long as a reference to it,
// also beyond its certificate. Not safe for concurrent filling; the getters
// only read. Nothing here fails except by std::bad_alloc and the string
// class's exceptions.
#pragma once

#include "store/kacredbox.h"

namespace ka::credbox {

class KA_EXPORT tCertificateParty
    : public tav::RefCountedImplementation<ICertificateParty, tav::RefCountedThreadSafePolicy> {
public:
  tCertificateParty() = default;

  // Each attribute is the first occurrence of its kind in `name`, its stored
  // bytes as OpenSSL copies them (no character-set conversion), cut to 1023
  // bytes and at a NUL byte; an absent attribute (or a null name) gives the
  // empty string. Always 0.
  int32_t SetFromName(const X509_NAME* name) override;

  tav::NarrowString GetCommonName() const override { return commonName_; }
  tav::NarrowString GetCountry() const override { return country_; }
  tav::NarrowString GetStateOrProvince() const override { return stateOrProvince_; }
  tav::NarrowString GetLocality() const override { return locality_; }
  tav::NarrowString GetOrganization() const override { return organization_; }
  tav::NarrowString GetOrganizationalUnit() const override { return organizationalUnit_; }

  void* GetInterfaceLibrary() override { return nullptr; }

protected:
  ~tCertificateParty() override = default;

private:
  tav::NarrowString commonName_;
  tav::NarrowString country_;
  tav::NarrowString stateOrProvince_;
  tav::NarrowString locality_;
  tav::NarrowString organization_;
  tav::NarrowString organizationalUnit_;
};

}  // namespace ka::credbox
