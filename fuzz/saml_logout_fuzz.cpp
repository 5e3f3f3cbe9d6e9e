// A logout request of the identity provider at the single logout endpoint,
// which anyone can reach: the input is the request document, sent in both
// bindings (posted base64, and deflated in a GET's query), read by Lasso
// and answered.
#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>

#include "base/error.h"
#include "base/query.h"
#include "crypto/base64.h"
#include "http/recorder.h"
#include "http/request.h"
#include "piece_body.h"
#include "saml_target.h"
#include "server/saml/saml.h"

namespace {

// The document deflated without a header, as the HTTP-Redirect binding
// sends it.
std::string Deflated(std::string_view doc) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, doc.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(doc.data()));
  z.avail_in = static_cast<uInt>(doc.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// Each input goes both ways: posted, and deflated in the query of a GET.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::SamlTarget s;
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  for (bool get : {false, true}) {
    std::string form = "SAMLRequest=";
    base::AppendQueryEscaped(form, crypto::Base64Std(get ? Deflated(doc) : std::string(doc)));
    fuzz::TextBody reader(form);
    http::Request req;
    req.Method = get ? "GET" : "POST";
    req.Path = "/api/saml/slo";
    if (get) {
      req.RawQuery = form;
    } else {
      req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
      req.Body = &reader;
    }
    http::Recorder w;
    try {
      vyro::saml::ServeHTTP(s.ctx, s.sp, req, w);
    } catch (const base::Error&) {
    }
  }
  return 0;
}
