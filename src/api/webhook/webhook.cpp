#include "api/webhook/webhook.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"

namespace vyro::webhook {

namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) return std::nullopt;
  Origin o{std::string(u->scheme()), std::string(u->encoded_host()), std::string(u->port())};
  for (auto* s : {&o.scheme, &o.host}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

const baseconfig::Webhook& Find(const global::Context& ctx, std::string_view name) {
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  const auto it = bc.TransitionWebhooks.find(std::string(name));
  if (it == bc.TransitionWebhooks.end()) {
    throw base::Error(base::Sprintf("unknown webhook %q", name));
  }
  return it->second;
}

std::string ResolveURL(std::string_view url, std::string_view externalURL) {
  if (originOf(url)) return std::string(url);
  std::string base(externalURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + (url.empty() || url.front() != '/' ? "/" : "") + std::string(url);
}

bool SameOrigin(std::string_view url, std::string_view externalURL) {
  const auto target = originOf(url);
  if (!target) return !url.starts_with("//");
  const auto own = originOf(externalURL);
  return own && *own == *target;
}

boost::json::object CallbackInfo(const global::Context&, const baseconfig::Webhook& hook,
                                 std::string_view accessToken) {
  const global::Global& g = global::G();
  boost::json::object info;
  info["api_url"] = g.Config.Section(config::kExecserverClientSection).CallbackApiInternalURL;
  if (SameOrigin(hook.URL, g.Config.Vyro.ExternalURL)) {
    info["api_user_access_token"] = accessToken;
  }
  return info;
}

std::string Signature(std::string_view secret, std::string_view body) {
  return "sha256=" + hex(crypto::HmacSha256Key(std::string(secret)).Sum(body));
}

http::client::Response RunCallback(const global::Context&, const baseconfig::Webhook& hook,
                                   const std::string& body, bool readAnswer) {
  http::client::Options opts;
  if (hook.Timeout > 0) opts.Timeout = std::chrono::seconds(hook.Timeout);
  http::client::Request req;
  req.Method = "POST";
  req.Url = ResolveURL(hook.URL, global::G().Config.Vyro.ExternalURL);
  req.Headers.push_back({"Content-Type", "application/json"});
  if (!hook.Secret.empty()) {
    req.Headers.push_back({std::string(kSignatureHeader), Signature(hook.Secret, body)});
  }
  req.Body = body;
  const http::client::Client client(opts);
  if (readAnswer) return client.Do(req);
  return client.Stream(
      req, [](const http::client::Response&) {}, [](std::string_view) {});
}

}  // namespace vyro::webhook
