#include "store/certificate_party.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

namespace ka::credbox {

namespace {

// One attribute of `name` into `field`. The buffer is cleared first, so an
// attribute the name lacks (OpenSSL then writes nothing) gives "".
void ReadAttribute(const X509_NAME* name, int nid, tav::NarrowString& field) {
  char buffer[1024] = {};
  X509_NAME_get_text_by_NID(name, nid, buffer, sizeof buffer);
  field.Assign(buffer);
}

}  // namespace

int32_t tCertificateParty::SetFromName(const X509_NAME* name) {
  ReadAttribute(name, NID_commonName, commonName_);
  ReadAttribute(name, NID_countryName, country_);
  ReadAttribute(name, NID_stateOrProvinceName, stateOrProvince_);
  ReadAttribute(name, NID_localityName, locality_);
  ReadAttribute(name, NID_organizationName, organization_);
  ReadAttribute(name, NID_organizationalUnitName, organizationalUnit_);
  return 0;
}

}  // namespace ka::credbox
