/*
 * Speaks ACME by signing JSON requests with the account key and reading the answers into plain
 * structs. Requests other than the directory and nonce fetches go through Post, which loads the
 * directory on first use, takes a nonce and wraps the payload in a JWS. An answer with an
 * unexpected status becomes a base::Error through Problem. State carried between calls is the
 * directory's URLs, the next nonce and the account URL in kid_, which Register or SetAccountUrl
 * has to set before the order calls.
 */
#include "acme/client.h"

#include <boost/json.hpp>

#include "json/json.h"

namespace acme {
namespace {

namespace bjson = boost::json;

// A missing key and a value that is not a string both give an empty string, so callers test for
// emptiness.
std::string Str(const bjson::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

bjson::object ParseObject(const std::string& text, const std::string& what) {
  bjson::value v;
  try {
    v = json::ParseStrict(text);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "acme: " + what + ": unreadable answer");
  }
  if (!v.is_object()) throw base::Error("acme: " + what + ": answer is not an object");
  return std::move(v.as_object());
}

// The authority's problem document (RFC 7807) as an error.
[[noreturn]] void Problem(const std::string& what, const http::client::Response& r) {
  std::string detail;
  try {
    auto o = ParseObject(r.Body, what);
    detail = Str(o, "type") + ": " + Str(o, "detail");
  } catch (const std::exception&) {
    // A body that is not a JSON object, such as a proxy's HTML page, is quoted instead, cut to 200
    // bytes.
    detail = r.Body.substr(0, 200);
  }
  throw base::Error("acme: " + what + ": status " + std::to_string(r.Status) + ": " + detail);
}

Order ToOrder(const bjson::object& o, std::string url) {
  Order out;
  out.Url = std::move(url);
  out.Status = Str(o, "status");
  out.Finalize = Str(o, "finalize");
  out.Certificate = Str(o, "certificate");
  if (auto it = o.find("authorizations"); it != o.end() && it->value().is_array()) {
    for (const auto& a : it->value().as_array()) {
      if (a.is_string()) out.Authorizations.emplace_back(a.as_string());
    }
  }
  return out;
}

}  // namespace

// Keeps a reference to accountKey, so the key must outlive the client.
Client::Client(std::string directoryUrl, http::client::Options http, const EcKey& accountKey)
    : directoryUrl_(std::move(directoryUrl)), http_(std::move(http)), key_(accountKey) {}

void Client::LoadDirectory() {
  if (!newNonce_.empty()) return;
  http::client::Request req;
  req.Url = directoryUrl_;
  auto r = http_.Do(req);
  if (r.Status != 200) Problem("directory", r);
  auto o = ParseObject(r.Body, "directory");
  newNonce_ = Str(o, "newNonce");
  newAccount_ = Str(o, "newAccount");
  newOrder_ = Str(o, "newOrder");
  if (newNonce_.empty() || newAccount_.empty() || newOrder_.empty()) {
    throw base::Error("acme: directory " + directoryUrl_ +
                      " lacks newNonce, newAccount or newOrder");
  }
}

std::string Client::Nonce() {
  // A nonce is good for one request, so the stored one is handed out and cleared in the same step.
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  LoadDirectory();
  http::client::Request req;
  req.Method = "HEAD";
  req.Url = newNonce_;
  auto r = http_.Do(req);
  std::string n(r.Get("Replay-Nonce"));
  if (n.empty()) throw base::Error("acme: no Replay-Nonce from " + newNonce_);
  return n;
}

http::client::Response Client::Post(const std::string& url, const std::string& payload,
                                    bool useJwk) {
  LoadDirectory();
  for (int attempt = 0;; ++attempt) {
    bjson::object header;
    header["alg"] = "ES256";
    // The nonce is part of the signed header, so each attempt rebuilds and signs the whole
    // message.
    header["nonce"] = Nonce();
    header["url"] = url;
    // A new-account request must carry the public key itself; once kid_ is known, the other
    // requests name the account by it.
    if (useJwk || kid_.empty()) {
      header["jwk"] = json::ParseStrict(key_.Jwk());
    } else {
      header["kid"] = kid_;
    }
    std::string protectedB64 = Base64Url(json::Write(header));
    std::string payloadB64 = Base64Url(payload);
    std::string sig = Base64Url(key_.SignEs256(protectedB64 + "." + payloadB64));
    bjson::object body;
    body["protected"] = protectedB64;
    body["payload"] = payloadB64;
    body["signature"] = sig;

    http::client::Request req;
    req.Method = "POST";
    req.Url = url;
    req.Headers = {{"Content-Type", "application/jose+json"}};
    req.Body = json::Write(body);
    auto r = http_.Do(req);
    // Error answers can carry a fresh nonce too; storing it before the badNonce test lets the
    // retry use it without a HEAD request.
    if (auto n = r.Get("Replay-Nonce"); !n.empty()) nonce_ = std::string(n);
    // Attempts 0, 1 and 2 may be repeated, so at most four POSTs go out; the fourth answer is
    // returned whatever it says.
    if (r.Status == 400 && attempt < 3 &&
        r.Body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) {
      continue;
    }
    return r;
  }
}

std::string Client::Register(const std::string& email) {
  LoadDirectory();
  bjson::object payload;
  payload["termsOfServiceAgreed"] = true;
  if (!email.empty()) payload["contact"] = bjson::array{bjson::string("mailto:" + email)};
  auto r = Post(newAccount_, json::Write(payload), true);
  // An account that already exists for the key answers 200, a new one 201; both name its URL in
  // Location.
  if (r.Status != 200 && r.Status != 201) Problem("new account", r);
  kid_ = std::string(r.Get("Location"));
  if (kid_.empty()) throw base::Error("acme: new account: no Location");
  return kid_;
}

Order Client::NewOrder(const std::vector<std::string>& domains) {
  bjson::array ids;
  for (const auto& d : domains) ids.push_back(bjson::object{{"type", "dns"}, {"value", d}});
  bjson::object payload;
  payload["identifiers"] = std::move(ids);
  // newOrder_ may still be empty here: Post takes it by reference, and its LoadDirectory call
  // fills it before the URL is read.
  auto r = Post(newOrder_, json::Write(payload));
  if (r.Status != 201 && r.Status != 200) Problem("new order", r);
  return ToOrder(ParseObject(r.Body, "new order"), std::string(r.Get("Location")));
}

Order Client::GetOrder(const std::string& url) {
  auto r = Post(url, "");
  if (r.Status != 200) Problem("order", r);
  return ToOrder(ParseObject(r.Body, "order"), url);
}

Authorization Client::GetAuthorization(const std::string& url) {
  auto r = Post(url, "");
  if (r.Status != 200) Problem("authorization", r);
  auto o = ParseObject(r.Body, "authorization");
  Authorization a;
  a.Status = Str(o, "status");
  if (auto it = o.find("identifier"); it != o.end() && it->value().is_object()) {
    a.Domain = Str(it->value().as_object(), "value");
  }
  if (auto it = o.find("challenges"); it != o.end() && it->value().is_array()) {
    for (const auto& c : it->value().as_array()) {
      if (!c.is_object()) continue;
      const auto& co = c.as_object();
      a.Challenges.push_back(
          {Str(co, "type"), Str(co, "url"), Str(co, "token"), Str(co, "status")});
    }
  }
  return a;
}

void Client::Accept(const Challenge& challenge) {
  // The empty object, unlike the empty payload of a read, is what asks the authority to start
  // validation.
  auto r = Post(challenge.Url, "{}");
  if (r.Status != 200) Problem("challenge", r);
}

Order Client::Finalize(const Order& order, const std::string& csrDer) {
  bjson::object payload;
  payload["csr"] = Base64Url(csrDer);
  auto r = Post(order.Finalize, json::Write(payload));
  if (r.Status != 200) Problem("finalize", r);
  // Keeps the URL of the order passed in, so the caller can go on polling with the result.
  return ToOrder(ParseObject(r.Body, "finalize"), order.Url);
}

std::string Client::DownloadCertificate(const std::string& url) {
  auto r = Post(url, "");
  if (r.Status != 200) Problem("certificate", r);
  return r.Body;
}

std::string Client::KeyAuthorization(const std::string& token) const {
  return token + "." + key_.Thumbprint();
}

}  // namespace acme
