// Internal to the engine: the OpenSSL side of certificates and TLS contexts.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "http/engine/tls.h"

namespace http::engine {

struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // intermediates, without the leaf
  EVP_PKEY* key = nullptr;
  ~Impl();
};

// Configures a server SSL_CTX from the options: protocol versions, curves,
// ciphers, ALPN and the certificate source. The options object must outlive
// the context (callbacks keep a pointer to it). Throws base::Error.
void ConfigureServerContext(SSL_CTX* ctx, const TlsOptions& options,
                            std::shared_ptr<const Certificate> fixed);

}  // namespace http::engine
