// webhook: the call of a configured webhook (a POST of a JSON body to its
// URL) with the callback information that goes with it, for the transition
// actions around object saves.
//
// Contract: stateless; safe from any thread. The body is signed with the
// webhook's secret ("X-Vyro-Signature: sha256=<hex HMAC-SHA-256 of the
// body>"), and nothing secret travels in it: the user's access token is
// handed only to receivers on the system's own origin. Receivers are outside
// peers: each exchange is bounded by the webhook's time-out, an answer read
// whole by kMaxAnswer, and no failure text carries an address. Failures
// throw base::Error.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "core/global/context_fwd.h"

namespace vyro::webhook {

inline constexpr std::string_view kSignatureHeader = "X-Vyro-Signature";
// The most a signed body may hold (it is read whole to be signed), and the
// most an answer read whole may hold.
inline constexpr size_t kMaxSignedBody = size_t{64} << 20;
inline constexpr size_t kMaxAnswer = size_t{64} << 20;
// The time-out of a webhook that sets none.
inline constexpr int64_t kDefaultTimeoutSec = 60;

// The configured transition webhook of the name (from the context's base
// configuration); a name no longer configured throws base::Error "unknown
// webhook %q" rather than posting anywhere else.
const baseconfig::Webhook& Find(const global::Context& ctx, std::string_view name);

// The URL called: a URL without host takes the external URL's scheme and
// host, and its path follows the external URL's path after a "/", every run
// of slashes reduced to one; its query stays. Without an external URL such
// a URL throws "Webhook %q has a relative URL and no externalURL is
// configured" (name).
std::string ResolveURL(std::string_view url, std::string_view externalURL,
                       std::string_view name = {});

// Whether the URL is relative or on the origin (scheme, host, port) of the
// external URL.
bool SameOrigin(std::string_view url, std::string_view externalURL);

// The callback information as the webhook's receiver may see it: info
// without "api_user_access_token" unless the receiver is on the system's
// own origin; outside receivers get no token.
boost::json::object CallbackInfo(const baseconfig::Webhook& hook, boost::json::object info);

// The signature header's value of the body under the secret.
std::string Signature(std::string_view secret, std::string_view body);

// Sends one request of the method with the body to the webhook:
// "Content-Type: application/json", the signature header when the webhook
// has a secret (the body is then read whole first, up to kMaxSignedBody),
// and the webhook's Timeout in seconds (kDefaultTimeoutSec when 0) over the
// whole exchange. Returns the answer with any status, its body read as it
// arrives; the caller owns it. Throws "Preparing URL %q for webhook %q
// failed", "Preparing POST failed for webhook %q" and "POST failed for
// webhook %q" with a cause that names no address.
std::unique_ptr<baseconfig::callback::Answer> Run(const global::Context& ctx,
                                                  const baseconfig::Webhook& hook,
                                                  std::string_view method,
                                                  baseconfig::callback::BodyReader& body);

// Runs one callback through the webhook: the runner's Init gives the body,
// its Start runs in a task of its own while the POST is sent, and Done gets
// the answer or the failure, exactly once; Done's outcome is the result.
void RunCallback(const global::Context& ctx, const baseconfig::Webhook& hook,
                 baseconfig::callback::CallbackRunner& runner);

}  // namespace vyro::webhook
