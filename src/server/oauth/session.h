// oauth sessions: the OpenID Connect session attached to every grant, the
// user recorded in it, and the request's logged-in session made from an
// access token.
//
// Contract: SessionFromToken runs in the request's task, with no
// transaction in the context. A session of the provider's session cache
// (session_cache.h) serves without a database read; else it opens a read
// transaction and puts what it checked into that cache. At most once per
// 10 minutes per user it opens a write transaction for the last-seen time.
// No part of the token goes into an error or a log line.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "api/user/user.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "server/oauth/protocol.h"

namespace vyro::oauth {

class Provider;

// Claims with placeholder issuer and audience, expiring in 6 hours; no
// "Extra" until SetUserInSession.
OpenIDSession NewSession(std::string_view subject);

// Sets the subject to the user's stable OpenID subject, the user name to
// its display name, and "UserID" and "name" in the claims' "Extra".
void SetUserInSession(OpenIDSession& s, const user::User& u);

struct TokenSession {
  user::Session Session;
  std::shared_ptr<const Request> Requester;
};

// The session of an access token: its user loaded, allowed to log in, with
// groups and rights compiled for this request. Throws
// answer::ErrInvalidToken (401 when the token is refused, 400 when no or
// no loadable user is named), the user's login-state error unchanged, or
// "user update failed: ..." when the last-seen time cannot be written.
TokenSession SessionFromToken(const global::Context& ctx, const Provider& provider,
                              std::string_view tokenUse, std::string_view token);

// The scopes granted to the request's access token, set with its session.
inline const global::Key<std::vector<std::string>> kGrantedScopesKey{"GrantedScopes"};

// The same as the API server's hook: the context with the session and the
// token's granted scopes.
global::Context SessionContextFromToken(const global::Context& ctx, Provider* provider,
                                        std::string_view tokenUse, std::string_view token);

}  // namespace vyro::oauth
