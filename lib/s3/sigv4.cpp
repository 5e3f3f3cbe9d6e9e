#include "s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/error.h"
#include "base/text.h"
#include "crypto/digest.h"

namespace s3 {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len) == nullptr) {
    throw base::Error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string AmzDate(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Header values are trimmed and inner runs of blanks become one.
std::string TrimValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lower-cased, trimmed, sorted headers including host.
Pairs CanonicalHeaders(const SignRequest& req, const Pairs& extra) {
  Pairs h;
  h.reserve(req.headers.size() + extra.size() + 1);
  h.emplace_back("host", TrimValue(req.host));
  for (const auto& [k, v] : req.headers) h.emplace_back(base::AsciiLower(k), TrimValue(v));
  for (const auto& [k, v] : extra) h.emplace_back(base::AsciiLower(k), TrimValue(v));
  std::stable_sort(h.begin(), h.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Repeated names are joined with commas.
  Pairs merged;
  for (auto& [k, v] : h) {
    if (!merged.empty() && merged.back().first == k) {
      merged.back().second += "," + v;
    } else {
      merged.emplace_back(std::move(k), std::move(v));
    }
  }
  return merged;
}

std::string SignedHeaderList(const Pairs& headers) {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!out.empty()) out.push_back(';');
    out += k;
  }
  return out;
}

std::string CanonicalQuery(const Pairs& query) {
  Pairs enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpper[c >> 4]);
      out.push_back(kUpper[c & 15]);
    }
  }
  return out;
}

Signer::Signer(Credentials credentials, std::string region, std::string service)
    : credentials_(std::move(credentials)),
      region_(std::move(region)),
      service_(std::move(service)) {}

std::string Signer::scope(std::string_view date) const {
  std::string s(date);
  s += '/';
  s += region_;
  s += '/';
  s += service_;
  s += "/aws4_request";
  return s;
}

std::string Signer::CanonicalRequest(const SignRequest& req, const Pairs& headers,
                                     std::string_view signedHeaders) {
  std::string c;
  c.reserve(256);
  c += req.method;
  c += '\n';
  c += req.path.empty() ? "/" : req.path;
  c += '\n';
  c += CanonicalQuery(req.query);
  c += '\n';
  for (const auto& [k, v] : headers) {
    c += k;
    c += ':';
    c += v;
    c += '\n';
  }
  c += '\n';
  c += signedHeaders;
  c += '\n';
  c += req.payloadHash;
  return c;
}

std::string Signer::signature(std::string_view canonicalRequest, std::string_view amzDate) const {
  std::string_view date = amzDate.substr(0, 8);
  std::string toSign = "AWS4-HMAC-SHA256\n";
  toSign += amzDate;
  toSign += '\n';
  toSign += scope(date);
  toSign += '\n';
  toSign += crypto::Sha256Hex(canonicalRequest);
  std::string key = Hmac("AWS4" + credentials_.secretKey, date);
  key = Hmac(key, region_);
  key = Hmac(key, service_);
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, toSign);
  return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

Pairs Signer::SignHeaders(const SignRequest& req, std::chrono::system_clock::time_point now) const {
  std::string amzDate = AmzDate(now);
  Pairs added{{"x-amz-content-sha256", req.payloadHash}, {"x-amz-date", amzDate}};
  Pairs headers = CanonicalHeaders(req, added);
  std::string signedHeaders = SignedHeaderList(headers);
  std::string sig = signature(CanonicalRequest(req, headers, signedHeaders), amzDate);
  std::string auth = "AWS4-HMAC-SHA256 Credential=" + credentials_.accessKey + "/" +
                     scope(std::string_view(amzDate).substr(0, 8)) +
                     ", SignedHeaders=" + signedHeaders + ", Signature=" + sig;
  added.emplace_back("Authorization", std::move(auth));
  return added;
}

std::string Signer::PresignQuery(const SignRequest& req, std::chrono::seconds validity,
                                 std::chrono::system_clock::time_point now) const {
  if (validity < std::chrono::seconds(1) || validity > kMaxPresignValidity) {
    throw base::Error("presigned URL validity must be between 1 second and 7 days, got " +
                      std::to_string(validity.count()) + "s");
  }
  std::string amzDate = AmzDate(now);
  SignRequest r = req;
  r.headers.clear();
  r.payloadHash = std::string(kUnsignedPayload);
  r.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  r.query.emplace_back("X-Amz-Credential", credentials_.accessKey + "/" +
                                               scope(std::string_view(amzDate).substr(0, 8)));
  r.query.emplace_back("X-Amz-Date", amzDate);
  r.query.emplace_back("X-Amz-Expires", std::to_string(validity.count()));
  r.query.emplace_back("X-Amz-SignedHeaders", "host");
  Pairs headers = CanonicalHeaders(r, {});
  std::string sig = signature(CanonicalRequest(r, headers, "host"), amzDate);
  std::string q = CanonicalQuery(r.query);
  q += "&X-Amz-Signature=";
  q += sig;
  return q;
}

}  // namespace s3
