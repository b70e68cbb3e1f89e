// Throwaway certificates for TLS tests, made in memory: a CA, leaves it signs, self-signed leaves.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmoran::upstream::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const noexcept { X509_free(c); }
};

// A key and its certificate.
struct Identity {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
};

namespace detail {

// X509_add_ext stores a copy, appended because of the -1, so the extension made here is still ours
// to free.
inline void add_ext(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
    throw std::runtime_error("test certificate extension: " + value);
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed. `san` e.g. "DNS:localhost,IP:127.0.0.1"; empty for none.
inline Identity make_identity(std::string_view common_name, const Identity* issuer, bool ca,
                              std::string_view san) {
  // Atomic, so certificates made on several threads still get distinct serials: 1, 2, 3 and so on
  // across the process.
  static std::atomic<long> serial{1};
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509* cert = id.cert.get();
  if (!id.key || cert == nullptr) throw std::runtime_error("test certificate: out of memory");
  // The field counts from zero: 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Validity runs from a minute ago to an hour ahead, so a small clock difference does not make a
  // new certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, id.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(std::string(common_name).c_str()), -1, -1, 0);
  // Self-signed takes the issuer name from its own subject, so the subject must be filled in
  // first.
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert, cert, nullptr, nullptr, 0);
  // The hash is taken over the public key set above; a leaf's authority identifier is then copied
  // from the same extension in its issuer.
  add_ext(cert, ctx, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_ext(cert, ctx, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(cert, ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, ctx, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, ctx, NID_ext_key_usage, "serverAuth");
  }
  if (!san.empty()) add_ext(cert, ctx, NID_subject_alt_name, std::string(san));
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : id.key.get();
  // Signing comes last because the signature covers every field and extension above.
  if (X509_sign(cert, signer, EVP_sha256()) == 0) throw std::runtime_error("test certificate sign");
  return id;
}

}  // namespace detail

inline Identity make_ca(std::string_view common_name) {
  return detail::make_identity(common_name, nullptr, true, {});
}

// A server certificate for the names in `san`, signed by `ca`.
inline Identity make_leaf(const Identity& ca, std::string_view san) {
  return detail::make_identity("test server", &ca, false, san);
}

// A server certificate for the names in `san` that vouches for itself.
inline Identity make_self_signed(std::string_view san) {
  return detail::make_identity("test server", nullptr, false, san);
}

inline std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the bytes are copied out before it is freed.
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// Writes `cert` as PEM to `path` and returns the path.
inline std::string write_pem(X509* cert, const std::string& path) {
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << to_pem(cert);
  return path;
}

}  // namespace velmoran::upstream::testing
