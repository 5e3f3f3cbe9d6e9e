/*
 * Loads PEM certificates and keys, and sets up an OpenSSL server context that presents them. The
 * context gets either one fixed certificate or a callback that picks one per connection from the
 * server name and protocols in the client hello. ALPN is settled in a separate callback. Both
 * callbacks receive a raw pointer to the caller's TlsOptions, so that object must stay alive and
 * in place as long as the context or its connections are in use. Setup failures surface as
 * base::Error, while failures inside the hello callback become TLS alerts.
 */
#include "http/engine/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/text.h"
#include "http/engine/tls_internal.h"

namespace http::engine {
namespace {

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  // ERR_get_error took the oldest queued entry. The rest are dropped so that they can't be blamed
  // on a later, unrelated call on this thread.
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error("open " + path + ": no such file or not readable");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Null or unparsable times yield the epoch, so a bad expiry date reads as long past.
// ASN1_TIME_to_tm gives UTC, hence timegm rather than mktime, which would apply the local zone.
std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* options = static_cast<const TlsOptions*>(arg);
  // The server's preference decides among what the client offers.
  for (const auto& proto : options->Protocols) {
    // The offer is a run of length-prefixed names. For bytes 2 'h' '2' 8 'http/1.1', i goes 0, 3,
    // 12 and the loop ends at inlen 12. A length running past the end stops the scan.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == proto.size() && std::equal(proto.begin(), proto.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // With no common protocol the handshake goes on without ALPN instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

ClientHello ReadHello(SSL* ssl) {
  ClientHello hello;
  const unsigned char* p = nullptr;
  size_t len = 0;
  // Five header bytes plus at least one name byte must be present before the fixed offsets below
  // are read. For "a.io", len is 9, listLen 7 and nameLen 4, so both bounds checks hold exactly.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len > 5) {
    // list length (2), name type (1), name length (2), name
    size_t listLen = (size_t{p[0]} << 8) | p[1];
    if (listLen + 2 <= len && p[2] == TLSEXT_NAMETYPE_host_name) {
      size_t nameLen = (size_t{p[3]} << 8) | p[4];
      if (5 + nameLen <= len)
        hello.ServerName.assign(reinterpret_cast<const char*>(p + 5), nameLen);
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) == 1 &&
      len >= 2) {
    size_t listLen = (size_t{p[0]} << 8) | p[1];
    // Clamps the walk to the bytes really received, whatever the list length claims.
    size_t end = std::min(len, listLen + 2);
    for (size_t i = 2; i < end;) {
      size_t l = p[i];
      if (i + 1 + l > end) break;
      hello.Protocols.emplace_back(reinterpret_cast<const char*>(p + i + 1), l);
      i += 1 + l;
    }
  }
  // DNS names compare without regard to case, so GetCertificate can look up lowercase keys
  // directly.
  hello.ServerName = base::AsciiLower(hello.ServerName);
  return hello;
}

int OnClientHello(SSL* ssl, int* alert, void* arg) {
  const auto* options = static_cast<const TlsOptions*>(arg);
  std::shared_ptr<const Certificate> cert;
  // GetCertificate is caller code, and an exception must not unwind through OpenSSL's C frames. A
  // throw is therefore treated like a null result and refuses the connection.
  try {
    cert = options->GetCertificate(ReadHello(ssl));
  } catch (...) {
    cert = nullptr;
  }
  if (cert == nullptr) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const auto& impl = cert->impl();
  // The SSL takes its own references, so cert may be released on return. The final 1 lets this
  // replace a certificate already set.
  if (SSL_use_cert_and_key(ssl, impl.leaf, impl.key, impl.chain, 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

// Also runs when FromPem throws halfway; the free functions accept null for members not yet
// filled.
Certificate::Impl::~Impl() {
  X509_free(leaf);
  sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
}

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

std::shared_ptr<const Certificate> Certificate::FromPem(std::string_view chainPem,
                                                        std::string_view keyPem) {
  auto impl = std::make_unique<Impl>();
  impl->chain = sk_X509_new_null();
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())), BIO_free);
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The first certificate in the PEM data is the leaf, and later ones keep their order as the
      // chain sent with it.
      if (impl->leaf == nullptr) {
        impl->leaf = x;
      } else {
        sk_X509_push(impl->chain, x);
      }
    }
    // The loop ends on a failed read, which at end of data leaves a "no start line" error queued.
    // Left there, it would be reported by OpenSslError if the key failed to load.
    ERR_clear_error();
  }
  if (impl->leaf == nullptr) throw base::Error("tls: no certificate in the PEM data");
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
    impl->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  }
  if (impl->key == nullptr) throw base::Error("tls: no private key: " + OpenSslError());
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    throw base::Error("tls: private key does not match certificate");
  }
  return std::make_shared<const Certificate>(std::move(impl));
}

std::shared_ptr<const Certificate> Certificate::FromFiles(const std::string& certFile,
                                                          const std::string& keyFile) {
  return FromPem(ReadFile(certFile), ReadFile(keyFile));
}

std::chrono::system_clock::time_point Certificate::NotBefore() const {
  return ToTimePoint(X509_get0_notBefore(impl_->leaf));
}

std::chrono::system_clock::time_point Certificate::NotAfter() const {
  return ToTimePoint(X509_get0_notAfter(impl_->leaf));
}

// Reads only DNS entries of the subject alternative name extension; the subject's common name is
// not consulted. Without that extension the result is empty.
std::vector<std::string> Certificate::DnsNames() const {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(impl_->leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const auto* s = n->d.dNSName;
    // ASN.1 strings carry their own length, so it is passed explicitly instead of relying on a
    // terminator.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool HasAesHardware() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & bit_AES) != 0;
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

// Order is preference: AES-GCM leads where the CPU accelerates it, ChaCha20 where AES would run in
// software. Both orders hold the same suites. They govern TLS 1.2 only, as OpenSSL configures TLS
// 1.3 suites separately.
std::string StrictCipherList(bool aesHardware) {
  static constexpr const char* kAes =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
  static constexpr const char* kChaCha =
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  if (aesHardware) return std::string(kAes) + ":" + kChaCha;
  return std::string(kChaCha) + ":" + kAes;
}

// A fixed certificate wins over options.GetCertificate, and having neither is an error. A throw
// can leave ctx partly configured.
void ConfigureServerContext(SSL_CTX* ctx, const TlsOptions& options,
                            std::shared_ptr<const Certificate> fixed) {
  // Must run straight after the failing call, since it takes its detail from OpenSSL's error
  // queue.
  auto fail = [](const std::string& what) {
    throw base::Error("tls: " + what + ": " + OpenSslError());
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) fail("minimum version");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (options.Strict) {
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) fail("curves");
    if (SSL_CTX_set_cipher_list(ctx, StrictCipherList(HasAesHardware()).c_str()) != 1) {
      fail("cipher suites");
    }
    // Without this option the client's order would decide and the ordering of the cipher list
    // would have no effect.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  // The const_cast only satisfies the void* parameter; the callbacks cast back to const.
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, const_cast<TlsOptions*>(&options));
  if (fixed != nullptr) {
    const auto& impl = fixed->impl();
    if (SSL_CTX_use_cert_and_key(ctx, impl.leaf, impl.key, impl.chain, 1) != 1) {
      fail("certificate");
    }
  } else if (options.GetCertificate) {
    SSL_CTX_set_client_hello_cb(ctx, OnClientHello, const_cast<TlsOptions*>(&options));
  } else {
    throw base::Error("tls: no certificate configured");
  }
}

}  // namespace http::engine
