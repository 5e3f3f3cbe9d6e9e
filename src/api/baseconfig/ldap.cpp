/*
 * Opens directory connections for the login settings and prepares the certificates they use. PEM
 * text goes through OpenSSL and is kept as re-encoded PEM, so the settings hold plain strings
 * rather than library objects. Dial checks the URL, creates an OpenLDAP handle, sets its options,
 * builds the TLS context and then connects, with StartTLS last if configured. That order matters
 * because the TLS context is built from the options set before it. Failures on the way are thrown
 * as base::Error, and the new handle is released as the exception leaves Dial.
 */
#include "api/baseconfig/ldap.h"

#include <ldap.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::baseconfig {
namespace {

using base::Sprintf;

// Used for both the network timeout and the timeout of the library's synchronous calls.
constexpr int kConnectTimeoutSeconds = 10;

// The client's network error (result code 200) around a cause.
base::Error NetworkError(std::string_view cause) {
  return base::Error(Sprintf("LDAP Result Code 200 %q: %s", "Network Error", std::string(cause)));
}

// The library's text of a result code, with the diagnostic message when
// the handle has one.
std::string ResultText(LDAP* ld, int rc) {
  // Code 49, for example, gives: LDAP Result Code 49 "Invalid credentials". Diagnostic text
  // follows after a colon if the handle holds some.
  std::string text =
      Sprintf("LDAP Result Code %d %q", int64_t(rc), std::string(ldap_err2string(rc)));
  char* diag = nullptr;
  if (ld != nullptr &&
      ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
      diag != nullptr) {
    if (*diag != '\0') text += Sprintf(": %s", std::string(diag));
    // The option call hands out an allocated string, which has to be released even when it is
    // empty.
    ldap_memfree(diag);
  }
  return text;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Encodes the parsed certificate anew, so text around the original block is not carried over.
std::string ToPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  // The data pointer belongs to the BIO, so the bytes are copied before it is freed on return.
  // NameText and TimeText rely on the same order.
  return std::string(data, size_t(n));
}

std::string NameText(const X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size_t(n));
}

std::string TimeText(const ASN1_TIME* t) {
  BioPtr out(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(out.get(), t);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size_t(n));
}

// The pool written to a private temporary file for the client library,
// removed again when this goes.
class CAFile {
 public:
  // The path is stored in the member first because mkstemp replaces the six X characters in place.
  // The destructor does not run when a constructor throws, which is why a failed write removes the
  // file explicitly.
  explicit CAFile(const CertPool& pool) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/vyro-ldap-ca-XXXXXX";
    const int fd = mkstemp(path_.data());
    if (fd < 0) throw base::Error("Unable to write the LDAP CA pool");
    std::string all;
    for (const std::string& pem : pool.PEMs()) all += pem;
    const bool ok = write(fd, all.data(), all.size()) == ssize_t(all.size());
    close(fd);
    if (!ok) {
      unlink(path_.c_str());
      throw base::Error("Unable to write the LDAP CA pool");
    }
  }
  ~CAFile() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<const CertPool> CertPool::FromPEM(std::string_view text) {
  BioPtr in(BIO_new_mem_buf(text.data(), int(text.size())));
  auto pool = std::make_shared<CertPool>();
  // Like a PEM reader that skips what is no certificate: read every block.
  while (true) {
    // Blocks of other types are passed over by this call, and a null result ends the loop. A text
    // that yields no certificate gives nullptr rather than an empty pool.
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    pool->pems_.push_back(ToPEM(cert.get()));
  }
  if (pool->pems_.empty()) return nullptr;
  return pool;
}

// First checks the markers by hand, since the PEM reader alone would accept further blocks after
// the first. A second BEGIN marker, a missing END marker or anything but white space after the
// block gives nullptr.
std::shared_ptr<const Certificate> Certificate::FromSinglePEM(std::string_view text) {
  const size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos ||
      text.find("-----BEGIN ", begin + 1) != std::string_view::npos) {
    return nullptr;
  }
  const size_t end = text.find("-----END ", begin);
  if (end == std::string_view::npos) return nullptr;
  // The END marker is nine characters long with its blank, so the search starts behind it and
  // finds the dashes that close the line. Five more characters lead past those.
  const size_t close = text.find("-----", end + 9);
  if (close == std::string_view::npos) return nullptr;
  for (char c : text.substr(close + 5)) {
    if (!std::isspace(static_cast<unsigned char>(c))) return nullptr;
  }
  BioPtr in(BIO_new_mem_buf(text.data(), int(text.size())));
  // The marker checks do not look at the block's type. A lone private key gets this far and is
  // turned down here.
  X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return nullptr;
  auto out = std::make_shared<Certificate>();
  out->PEM = ToPEM(cert.get());
  out->Text = "Subject: " + NameText(X509_get_subject_name(cert.get())) +
              "\nIssuer: " + NameText(X509_get_issuer_name(cert.get())) +
              "\nNot before: " + TimeText(X509_get0_notBefore(cert.get())) +
              "\nNot after: " + TimeText(X509_get0_notAfter(cert.get()));
  return out;
}

void LDAPConn::Close() {
  if (handle_ == nullptr) return;
  // Unbinding also frees the handle. Clearing the pointer afterwards keeps the destructor from
  // freeing it again after an explicit Close.
  ldap_unbind_ext_s(static_cast<LDAP*>(handle_), nullptr, nullptr);
  handle_ = nullptr;
}

// Returns a connected handle on which no bind has been made. The debug callback may be empty, and
// each call to it is guarded.
std::unique_ptr<LDAPConn> BaseConfigLDAPConnection::Dial(
    const std::function<void(std::string_view line)>& debug) const {
  if (debug) {
    debug(Sprintf("dialing %s - tls insecure: %t - start tls: %t", URL, InsecureSkipVerify,
                  StartTLS));
    if (ClientCACertPool && ClientCert) debug(Sprintf("client ca %s", ClientCert->Text));
  }
  auto parsed = boost::urls::parse_uri(URL);
  if (!parsed) throw NetworkError(parsed.error().message());
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Without the brackets of an IPv6 literal.
  std::string host = parsed->host_type() == boost::urls::host_type::ipv6
                         ? parsed->host_ipv6_address().to_string()
                         : std::string(parsed->host_address());
  std::string port(parsed->port());
  // A scheme other than these two leaves the port empty, which does no harm because it is rejected
  // right after.
  if (port.empty()) {
    if (scheme == "ldap") port = "389";
    if (scheme == "ldaps") port = "636";
  }
  if (scheme != "ldap" && scheme != "ldaps") {
    throw NetworkError(Sprintf("Unknown scheme '%s'", scheme));
  }
  // An IPv6 host gets its brackets back so that its colons are not read as the port separator:
  // "::1" with port 389 becomes "[::1]:389".
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;

  LDAP* raw = nullptr;
  const std::string uri = scheme + "://" + address;
  // Only creates the handle; no connection is opened yet, which leaves room to set the options
  // first.
  int rc = ldap_initialize(&raw, uri.c_str());
  if (rc != LDAP_SUCCESS) throw NetworkError(ResultText(nullptr, rc));
  // From here on conn owns the handle and raw is merely borrowed, so every later throw unbinds it.
  // The error text is still built from raw before that happens.
  auto conn = std::make_unique<LDAPConn>(raw);

  const int version = LDAP_VERSION3;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  struct timeval timeout {
    kConnectTimeoutSeconds, 0
  };
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(raw, LDAP_OPT_TIMEOUT, &timeout);
  const int require = InsecureSkipVerify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_HARD;
  ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  // Declared at function level so that the file exists while the TLS context is built and until
  // the handshake is over. It is removed when Dial returns or throws.
  std::unique_ptr<CAFile> caFile;
  if (ClientCACertPool) {
    caFile = std::make_unique<CAFile>(*ClientCACertPool);
    ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTFILE, caFile->Path().c_str());
    // No directory of further roots: the pool alone is trusted.
    ldap_set_option(raw, LDAP_OPT_X_TLS_CACERTDIR, nullptr);
  }
  const int isServer = 0;
  // Builds a client-side context (0 means not a server) from the TLS options set so far. Options
  // set after this call would not be part of it.
  rc = ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &isServer);
  if (rc != LDAP_OPT_SUCCESS) throw NetworkError(ResultText(raw, rc));

  // Connects now instead of with the first operation, so that an unreachable server is reported by
  // Dial.
  rc = ldap_connect(raw);
  if (rc != LDAP_SUCCESS) throw NetworkError(ResultText(raw, rc));

  if (StartTLS) {
    // An ldaps connection is encrypted from the start, so asking for StartTLS on top is reported
    // as an error.
    if (scheme == "ldaps") {
      throw base::Wrap(NetworkError("ldap: already encrypted"),
                       Sprintf("Unable to start TLS on connection %q", URL));
    }
    rc = ldap_start_tls_s(raw, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      throw base::Wrap(base::Error(ResultText(raw, rc)),
                       Sprintf("Unable to start TLS on connection %q", URL));
    }
    if (debug) debug(Sprintf("ldap started tls on %q", URL));
  }
  if (debug) debug(Sprintf("ldap connected to %q", URL));
  return conn;
}

}  // namespace vyro::baseconfig
