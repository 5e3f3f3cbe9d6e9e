/*
 * Wraps OpenSSL for P-256 keys: generating and reading them, signing, and building certificate
 * requests and challenge certificates. An EcKey owns one EVP_PKEY, held as void* so that the
 * header needs no OpenSSL types, and its methods cast it back through Pkey. Jwk supplies the bytes
 * that Thumbprint hashes, and the signing methods use SHA-256. Fail turns OpenSSL's queued error
 * into a base::Error.
 */
#include "acme/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace acme {
namespace {

// Reports the oldest queued error and clears the rest, so a later failure does not pick up a stale
// one; with an empty queue the text is "unknown".
[[noreturn]] void Fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  throw base::Error("acme: " + what + ": " + buf);
}

EVP_PKEY* Pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The coordinate as 32 big-endian bytes.
std::string Coordinate(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) Fail("read public key");
  BnPtr owned(bn);
  std::string out(32, '\0');
  // Pads on the left: a coordinate that fits in 31 bytes still gives 32, starting with a zero
  // byte, as a JWK requires.
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32) != 32)
    Fail("encode coordinate");
  return out;
}

// The caller frees the result with GENERAL_NAMES_free. set0 hands each string to its name and push
// hands each name to the list, so nothing is freed here.
GENERAL_NAMES* DnsNames(const std::vector<std::string>& names) {
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  for (const auto& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  return gens;
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &n,
                 EVP_sha256(), nullptr) != 1) {
    Fail("sha256");
  }
  return out;
}

EcKey EcKey::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("generate key");
  return EcKey(key);
}

EcKey EcKey::FromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) Fail("read key");
  char group[64] = {0};
  size_t len = 0;
  // A key without a group name, such as RSA, fails the first test, and another curve fails the
  // second. OpenSSL calls P-256 prime256v1.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
          1 ||
      std::string_view(group) != "prime256v1") {
    // No EcKey owns the key yet, so it is freed before the throw.
    EVP_PKEY_free(key);
    throw base::Error("acme: key is not an ECDSA P-256 key");
  }
  return EcKey(key);
}

EcKey::EcKey(EcKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
EcKey& EcKey::operator=(EcKey&& o) noexcept {
  // Swapping leaves the old key to o, whose destructor frees it.
  std::swap(key_, o.key_);
  return *this;
}
// A moved-from key holds null, which EVP_PKEY_free ignores.
EcKey::~EcKey() { EVP_PKEY_free(Pkey(key_)); }

std::string EcKey::PrivatePem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), Pkey(key_), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail("write key");
  }
  return BioText(bio.get());
}

std::string EcKey::Jwk() const {
  std::string x = Base64Url(Coordinate(Pkey(key_), OSSL_PKEY_PARAM_EC_PUB_X));
  std::string y = Base64Url(Coordinate(Pkey(key_), OSSL_PKEY_PARAM_EC_PUB_Y));
  // Written by hand to fix the member order and leave out whitespace, since Thumbprint hashes
  // these exact bytes; Base64Url text needs no JSON escaping.
  return R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})";
}

std::string EcKey::Thumbprint() const { return Base64Url(Sha256(Jwk())); }

std::string EcKey::SignEs256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, Pkey(key_)) != 1) Fail("sign");
  size_t len = 0;
  // The first call only asks for the largest possible size. The second sets len to the bytes
  // written, which can be fewer, so the decoding below goes by len and not by der.size().
  if (EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    Fail("sign");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    Fail("sign");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) Fail("decode signature");
  std::string raw(64, '\0');
  // DER drops leading zero bytes and adds one when the top bit is set, so r and s vary in length
  // there; here each is padded to 32 bytes, r at offset 0 and s at 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

std::string EcKey::CsrDer(const std::vector<std::string>& names) const {
  ReqPtr req(X509_REQ_new());
  // Version numbers are stored less one: 0 is v1 here, and 2 is v3 in the challenge certificate.
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // names must not be empty: at(0) throws std::out_of_range.
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names.at(0).c_str()), -1, -1,
                             0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  GENERAL_NAMES* gens = DnsNames(names);
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, gens);
  GENERAL_NAMES_free(gens);
  sk_X509_EXTENSION_push(exts, san);
  // The request takes an encoded copy, so the list and the san in it are freed right after.
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_set_pubkey(req.get(), Pkey(key_));
  // Signing comes last because it covers the subject, extensions and public key set above.
  if (X509_REQ_sign(req.get(), Pkey(key_), EVP_sha256()) <= 0) Fail("sign request");
  int len = i2d_X509_REQ(req.get(), nullptr);
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

std::string EcKey::AlpnChallengeCertPem(const std::string& name,
                                        std::string_view keyAuthorization) const {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, for example 0xC3 to 0x43, so that the positive serial needs no extra
  // leading byte in DER.
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Starting an hour back tolerates a checker whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), Pkey(key_));

  GENERAL_NAMES* gens = DnsNames({name});
  X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(gens);

  // id-pe-acmeIdentifier: extnValue is the DER of an OCTET STRING that
  // holds the 32-byte digest.
  std::string digest = Sha256(keyAuthorization);
  // Tag 4 (OCTET STRING) and length 0x20 = 32 precede the digest, 34 bytes in all; the extension's
  // own octet string is then wrapped around them.
  std::string inner = std::string("\x04\x20", 2) + digest;
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()),
                        static_cast<int>(inner.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(oid);

  if (X509_sign(cert.get(), Pkey(key_), EVP_sha256()) <= 0) Fail("sign challenge certificate");
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return BioText(bio.get());
}

}  // namespace acme
