#pragma once

// A throwaway TLS identity for serving the fake site over HTTPS: a P-256 key
// and a self-signed certificate for 127.0.0.1 and localhost, made fresh on
// each start. The certificate doubles as the only authority a client needs
// to trust the site.

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace fakes {

struct TlsIdentity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string certPEM;  // the certificate alone, for the clients' trust file
};

base::Result<TlsIdentity> MakeTlsIdentity();

}  // namespace fakes
