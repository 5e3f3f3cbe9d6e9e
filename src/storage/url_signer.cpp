/*
 * Signs blob URLs with an HMAC and later checks them from the URL alone, with no record of those
 * issued. URLFromKey and KeyFromURL both get the signature from sign, which builds its message
 * with EncodeSorted and FormEscape, so a change to the order or escaping there makes URLs already
 * handed out fail. The signature covers obj, expiry, method and a contentType if present, but not
 * the base's path or its other parameters.
 */
#include "storage/url_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/base64.h"
#include "crypto/digest.h"
#include "base/error.h"
#include "base/query.h"

namespace vyro::storage {

namespace {

constexpr std::string_view kRefused = "retrieving blob key from URL: key cannot be retrieved";

using Params = std::vector<std::pair<std::string, std::string>>;

// Form encoding with the names in ascending order (stable for repeated
// names, as their values keep their order).
std::string EncodeSorted(Params p) {
  std::stable_sort(p.begin(), p.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : p) {
    if (!out.empty()) out.push_back('&');
    out += FormEscape(k);
    out.push_back('=');
    out += FormEscape(v);
  }
  return out;
}

}  // namespace

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because std::isalnum is undefined for negative values other than EOF and the shift
    // below must give an index from 0 to 15: '/' is 0x2F and becomes %2F.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

UrlSigner::UrlSigner(boost::urls::url base, std::string key)
    : base_(std::move(base)), key_(std::move(key)) {}

std::string UrlSigner::sign(std::string_view obj, std::string_view expiry, std::string_view method,
                            const std::string* contentType) const {
  Params p{
      {"obj", std::string(obj)}, {"expiry", std::string(expiry)}, {"method", std::string(method)}};
  // Null leaves the name out, while an empty string still adds "contentType=" to the message, so
  // the two sign differently.
  if (contentType != nullptr) p.emplace_back("contentType", *contentType);
  std::string msg = EncodeSorted(std::move(p));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len) == nullptr) {
    throw base::Error("signing blob URL: HMAC-SHA256 failed");
  }
  return crypto::Base64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string UrlSigner::URLFromKey(std::string_view key, std::string_view method,
                                  std::chrono::seconds validity,
                                  std::chrono::system_clock::time_point now) const {
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + validity;
  std::string expiryText = std::to_string(expiry.count());
  Params p;
  for (const auto& [name, values] : base::ParseQuery(base_.encoded_query())) {
    // The base's own values of these names are dropped: KeyFromURL takes the first value of a
    // name, and a contentType would enter its signature though none is signed here.
    if (name == "obj" || name == "expiry" || name == "method" || name == "signature" ||
        name == "contentType") {
      continue;
    }
    for (const auto& v : values) p.emplace_back(name, v);
  }
  p.emplace_back("obj", std::string(key));
  p.emplace_back("expiry", expiryText);
  p.emplace_back("method", std::string(method));
  p.emplace_back("signature", sign(key, expiryText, method, nullptr));
  boost::urls::url u = base_;
  u.set_encoded_query(EncodeSorted(std::move(p)));
  return std::string(u.buffer());
}

std::string UrlSigner::KeyFromURL(boost::urls::url_view url, std::string_view method,
                                  std::chrono::system_clock::time_point now) const {
  base::UrlValues q = base::ParseQuery(url.encoded_query());
  auto first = [&q](std::string_view name) -> const std::string* {
    auto it = q.find(name);
    return it == q.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  auto firstOrEmpty = [&first](std::string_view name) {
    const std::string* v = first(name);
    return v == nullptr ? std::string() : *v;
  };
  std::string obj = firstOrEmpty("obj"), e = firstOrEmpty("expiry"), meth = firstOrEmpty("method");
  const std::string got = firstOrEmpty("signature");
  int64_t expirySec = 0;
  // The whole text must be a number: "17x" stops at the x and is refused, as is a value beyond
  // int64_t.
  auto [ptr, ec] = std::from_chars(e.data(), e.data() + e.size(), expirySec);
  if (e.empty() || ec != std::errc() || ptr != e.data() + e.size())
    throw base::Error(std::string(kRefused));
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both sides are whole seconds, so an expiry of 1700000060 still passes at 1700000060.999 and
  // fails at 1700000061.
  if (expirySec < nowSec) throw base::Error(std::string(kRefused));
  // Signs the expiry text as received, not the parsed number, so another spelling, such as one
  // with a leading zero, does not match.
  std::string want = sign(obj, e, meth, first("contentType"));
  if (!crypto::EqualConstantTime(got, want)) {
    throw base::Error(std::string(kRefused));
  }
  // The signature covers the method named in the URL; this ties it to the request, so a URL signed
  // for GET is refused for PUT.
  if (meth != method) throw base::Error(std::string(kRefused));
  return obj;
}

}  // namespace vyro::storage
