/*
 * Finds a configured webhook, works out its URL, signs the body when there is a secret, and sends
 * it within a time limit. RunCallback drives a whole exchange: the runner writes the body in a
 * task of its own while Run posts it, and the outcome goes to the runner's Done. SameOrigin
 * decides both whether RunCallback asks for a token and whether CallbackInfo leaves one in the
 * information, so the two follow one rule. The external URL is read from the global configuration
 * on each call, and no state is kept here.
 */
#include "api/webhook/webhook.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "api/baseconfig/plugin_callback.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "http/client/httpclient.h"

namespace vyro::webhook {

namespace {

// originOf fills this in normal form, lower case and with the default port, so the plain member
// comparison is enough to tell equal origins.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Gives nullopt for text that does not parse and for a URL without a host part. "//host/x" does
// have a host, so it yields an origin with an empty scheme, which equals no http or https origin.
std::optional<Origin> originOf(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) return std::nullopt;
  Origin o{std::string(u->scheme()), std::string(u->encoded_host()), std::string(u->port())};
  // Scheme and host are compared without regard to case. The cast to unsigned char is needed
  // because tolower is undefined for negative values.
  for (auto* s : {&o.scheme, &o.host}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

// The failure of a transfer by its kind: the transport's own text names
// the peer's address, which stays out of errors about outside receivers.
std::string transportReason(const http::client::Error& e) {
  // The cases are libcurl's error codes. A code without a text of its own is reported by number,
  // still without the transport's message.
  switch (e.CurlCode()) {
    case 6:
      return "the host name could not be resolved";
    case 7:
      return "the connection failed";
    case 28:
      return "timed out";
    case 35:
    case 60:
      return "the TLS handshake failed";
    case 52:
      return "the receiver sent no answer";
    case 55:
    case 56:
      return "the connection broke";
    default:
      return "the transfer failed (code " + std::to_string(e.CurlCode()) + ")";
  }
}

// Writes two digits for each byte, high half first, so 0xa7 becomes "a7". The loop variable is
// unsigned to keep the shifted value within 0 to 15.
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

// The reference points into the base configuration of the context, so it must not be kept longer
// than that configuration lives.
const baseconfig::Webhook& Find(const global::Context& ctx, std::string_view name) {
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  const auto it = bc.TransitionWebhooks.find(std::string(name));
  if (it == bc.TransitionWebhooks.end()) {
    throw base::Error(base::Sprintf("unknown webhook %q", name));
  }
  return it->second;
}

std::string ResolveURL(std::string_view url, std::string_view externalURL, std::string_view name) {
  // The second test catches a "//" URL that does not parse: it is returned as it stands and not
  // joined to the system's own host as a path.
  if (originOf(url) || url.starts_with("//")) return std::string(url);
  const auto ext = boost::urls::parse_uri(externalURL);
  if (externalURL.empty() || !ext) {
    throw base::Error(
        base::Sprintf("Webhook %q has a relative URL and no externalURL is configured", name));
  }
  std::string_view path = url;
  std::string_view query;
  if (const size_t q = url.find_first_of("?#"); q != std::string_view::npos) {
    path = url.substr(0, q);
    query = url.substr(q);
  }
  // The added "/" may meet others: "/base/" and "/hook" join to "/base///hook", which is reduced
  // to "/base/hook".
  const std::string joined =
      base::ReplaceEndless(std::string(ext->encoded_path()) + "/" + std::string(path), "//", "/");
  // Scheme, host and port come from the external URL; user information in it is not carried over.
  return std::string(ext->scheme()) + "://" + std::string(ext->encoded_host_and_port()) + joined +
         std::string(query);
}

bool SameOrigin(std::string_view url, std::string_view externalURL) {
  const auto target = originOf(url);
  if (!target) return !url.starts_with("//");
  const auto own = originOf(externalURL);
  // Without a usable external URL there is no origin of our own, so a URL with a host counts as
  // foreign.
  return own && *own == *target;
}

boost::json::object CallbackInfo(const baseconfig::Webhook& hook, boost::json::object info) {
  // info is taken by value, so the caller's object keeps its token. Erasing an absent key does
  // nothing.
  if (!SameOrigin(hook.URL, global::G().Config.Vyro.ExternalURL)) {
    info.erase("api_user_access_token");
  }
  return info;
}

std::string Signature(std::string_view secret, std::string_view body) {
  return "sha256=" + hex(crypto::HmacSha256Key(std::string(secret)).Sum(body));
}

std::unique_ptr<baseconfig::callback::Answer> Run(const global::Context& ctx,
                                                  const baseconfig::Webhook& hook,
                                                  std::string_view method,
                                                  baseconfig::callback::BodyReader& body) {
  // This check comes before ResolveURL, which would take text that does not parse for a relative
  // path and join it to the external URL.
  if (!boost::urls::parse_uri_reference(hook.URL)) {
    throw base::Wrap(base::Error("invalid URL"),
                     base::Sprintf("Preparing URL %q for webhook %q failed", hook.URL, hook.Name));
  }
  http::client::Request req;
  req.Method = std::string(method);
  req.Url = ResolveURL(hook.URL, global::G().Config.Vyro.ExternalURL, hook.Name);
  // The method becomes part of the request line, where a space or a line break would end it early.
  if (req.Method.empty() || req.Method.find_first_of(" \r\n") != std::string::npos) {
    throw base::Wrap(base::Error("invalid method"),
                     base::Sprintf("Preparing POST failed for webhook %q", hook.Name));
  }
  req.Headers.push_back({"Content-Type", "application/json"});
  if (!hook.Secret.empty()) {
    // The signature covers the whole body, so it is read first.
    std::string text;
    char buf[65536];
    while (const size_t n = body.Read(buf, sizeof buf)) {
      // The room left is compared before the chunk is added. text never exceeds the limit, so the
      // subtraction cannot wrap, as it would for an unsigned size beyond it. With 10 bytes left, a
      // chunk of 11 throws.
      if (n > kMaxSignedBody - text.size()) {
        throw base::Wrap(
            base::Error("the body is longer than " + std::to_string(kMaxSignedBody) + " bytes"),
            base::Sprintf("Preparing POST failed for webhook %q", hook.Name));
      }
      text.append(buf, n);
    }
    // The signature is computed before the text is moved into the request.
    req.Headers.push_back({std::string(kSignatureHeader), Signature(hook.Secret, text)});
    req.Body = std::move(text);
  } else {
    // The body is captured by reference and read while sending, so it must live as long as the
    // request reads from it. Its length is not known beforehand, hence the -1.
    req.BodyReader = [&body](char* b, size_t n) { return body.Read(b, n); };
    req.BodySize = -1;
    req.ExpectContinue = false;
  }
  http::client::Options opts;
  auto timeout = std::chrono::milliseconds(
      std::chrono::seconds(hook.Timeout > 0 ? hook.Timeout : kDefaultTimeoutSec));
  // The nearer limit wins: with a 60-second time-out and a deadline in 5 seconds, about 5 seconds
  // remain. A deadline already past gives 1 millisecond, never zero or a negative time.
  if (auto d = ctx.Deadline()) {
    timeout = std::max(std::chrono::milliseconds(1),
                       std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             *d - std::chrono::steady_clock::now())));
  }
  opts.Timeout = timeout;
  global::Log(ctx)
      .Debug()
      .Str("Webhook", hook.Name)
      .Str("Method", req.Method)
      .Str("Url", req.Url)
      .Msg("Webhook started");
  // The reason is kept as text and thrown after the handler with a new cause, so the transport's
  // own error does not travel along. Exceptions of other types pass through unchanged.
  std::string failed;
  try {
    return http::client::Open(http::client::Client(opts), std::move(req));
  } catch (const http::client::Error& e) {
    failed = transportReason(e);
  }
  throw base::Wrap(base::Error(failed), base::Sprintf("POST failed for webhook %q", hook.Name));
}

// The order is Init, then Start beside the POST, then Close of the body, then Done. The token is
// given ten seconds more than the webhook's time-out, 70 seconds when none is set, and lives until
// this function returns, so it outlasts Done.
void RunCallback(const global::Context& caller, const baseconfig::Webhook& hook,
                 baseconfig::callback::CallbackRunner& runner) {
  // Only a receiver on the system's own origin gets a token, valid for the
  // exchange and revoked after Done.
  const baseconfig::CallbackToken token(
      caller, std::chrono::seconds(hook.Timeout > 0 ? hook.Timeout : kDefaultTimeoutSec) +
                  std::chrono::seconds(10),
      SameOrigin(hook.URL, global::G().Config.Vyro.ExternalURL));
  const global::Context& ctx = token.Context();
  std::shared_ptr<baseconfig::callback::BodyReader> body = runner.Init(ctx);
  std::unique_ptr<baseconfig::callback::Answer> answer;
  std::exception_ptr failure;
  {
    // The block ends the life of start before Done is called.
    baseconfig::callback::StartTask start(ctx, runner, body);
    try {
      answer = Run(ctx, hook, "POST", *body);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // The failure is only kept here, because the body has to be closed before Done may hear of
      // it.
      failure = std::current_exception();
    }
    // Start ends once its reader is gone: unblock a writer that the
    // request stopped reading.
    body->Close();
  }
  // Rethrowing gives access to the exception object. Done gets a pointer to it, so the call has to
  // happen inside the handler, and the return keeps Done from being called again below.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      runner.Done(caller, nullptr, &e);
      return;
    }
  }
  // Without a failure the answer is set. Done may still read from it, so it is closed afterwards.
  runner.Done(caller, answer.get(), nullptr);
  answer->Close();
}

}  // namespace vyro::webhook
