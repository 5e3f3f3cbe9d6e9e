// webhook: the call of a configured webhook (a POST of a JSON body to its
// URL) with the callback information that goes with it, for the transition
// actions around object saves.
//
// Contract: stateless; safe from any thread. The body is signed with the
// webhook's secret ("X-Vyro-Signature: sha256=<hex HMAC-SHA-256 of the
// body>"), and nothing secret travels in it: the user's access token is
// handed only to receivers on the system's own origin. Transport failures
// throw http::client::Error; an unknown webhook name throws base::Error.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "api/baseconfig/base_config.h"
#include "core/global/context_fwd.h"
#include "http/client/httpclient.h"

namespace vyro::webhook {

inline constexpr std::string_view kSignatureHeader = "X-Vyro-Signature";

// The configured transition webhook of the name (from the context's base
// configuration); a name no longer configured throws base::Error "unknown
// webhook %q" rather than posting anywhere else.
const baseconfig::Webhook& Find(const global::Context& ctx, std::string_view name);

// The URL called: a URL without host is taken relative to the external URL.
std::string ResolveURL(std::string_view url, std::string_view externalURL);

// Whether the URL is relative or on the origin (scheme, host, port) of the
// external URL.
bool SameOrigin(std::string_view url, std::string_view externalURL);

// "api_url" (the API's internal callback URL) and, for a receiver on the
// system's own origin, "api_user_access_token" (empty when there is none);
// outside receivers get no token.
boost::json::object CallbackInfo(const global::Context& ctx, const baseconfig::Webhook& hook,
                                 std::string_view accessToken);

// The signature header's value of the body under the secret.
std::string Signature(std::string_view secret, std::string_view body);

// POSTs the body as JSON to the webhook with its time-out and signature.
// With readAnswer false the answer's body is dropped unread (its status
// stays in the result).
http::client::Response RunCallback(const global::Context& ctx, const baseconfig::Webhook& hook,
                                   const std::string& body, bool readAnswer);

}  // namespace vyro::webhook
