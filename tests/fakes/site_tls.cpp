/*
 * Builds an EC key and a certificate signed with that same key, then copies the certificate out as
 * PEM text. The steps share one OpenSSL error queue, which is read and emptied when a step fails.
 * An early return frees whatever the identity already holds. Signing follows every field and
 * extension, since the signature covers them.
 */
#include "fakes/site_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace fakes {
namespace {

// Reports the oldest queued error and drops the rest, so that they cannot surface in a later
// message.
base::Error sslError(const char* what) {
  char reason[256] = "unknown reason";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return base::Error(std::string("TLS identity: ") + what + ": " + reason);
}

// Subject and issuer are both `cert`, as it signs itself. X509_add_ext stores a copy, so `ext` is
// freed either way.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

}  // namespace

base::Result<TlsIdentity> MakeTlsIdentity() {
  TlsIdentity id;
  id.key.reset(EVP_EC_gen("P-256"));
  if (!id.key) return base::Fail(sslError("key"));
  id.cert.reset(X509_new());
  X509* cert = id.cert.get();
  if (!cert) return base::Fail(sslError("certificate"));

  // A random serial, so that a client never meets two different
  // certificates from the same issuer with one serial across restarts.
  ASN1_INTEGER* serial = X509_get_serialNumber(cert);
  BIGNUM* random = BN_new();
  const bool serialSet = random && BN_rand(random, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                         BN_to_ASN1_INTEGER(random, serial) != nullptr;
  // The serial holds its own copy by now, and BN_free accepts null.
  BN_free(random);
  if (!serialSet) return base::Fail(sslError("serial"));

  // Points into the certificate, so it is not freed here. Version 2 encodes X.509 v3, which
  // extensions require; validity starts an hour back, tolerating a client clock that runs slow.
  X509_NAME* name = X509_get_subject_name(cert);
  const bool ok =
      X509_set_version(cert, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
      X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("fake community site"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, id.key.get()) == 1 &&
      addExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
      addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
      addExtension(cert, NID_ext_key_usage, "serverAuth") &&
      addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
      X509_sign(cert, id.key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Fail(sslError("certificate"));

  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return base::Fail(sslError("PEM"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The BIO owns `data`, so the text is copied before `out` goes.
  id.certPEM.assign(data, static_cast<size_t>(size));
  return id;
}

}  // namespace fakes
