// oauth endpoints: the authorization server's HTTP face below
// "/api/oauth2": "/auth" (the authorization endpoint with the login form),
// "/token", "/revoke", "/introspect", "/userinfo" and "/jwks" (the public
// key of the ID tokens as a key set); and the OpenID Connect discovery
// document, which the web application listener serves.
//
// Handlers get the request's context (answer::Bind). Protocol
// refusals answer in the OAuth2 error form ({"error", "error_description"})
// with the error's status; every other failure is thrown to the server's
// one error writer. Grants run in one write transaction and answer only
// after it committed; a failed commit is an error answer. Causes,
// passwords, client secrets, codes and tokens never appear in an answer
// that was not made for them, nor in a log line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/global/context_fwd.h"
#include "http/handler.h"
#include "http/router.h"
#include "loca/language.h"

namespace vyro::user {
struct User;
}

namespace vyro::oauth {

class Provider;

// What the endpoints take from the server: its page renderer (the login
// form) and the languages of a page request.
struct EndpointHooks {
  std::function<std::vector<loca::LanguageTag>(const global::Context& ctx)> PageLanguages;
  std::function<void(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                     std::string_view page, boost::json::object data, std::string_view pageBase)>
      RenderTemplate;
};

// Adds the endpoints to the router mounted at "/api/oauth2"; the provider
// must outlive the router.
void MountEndpoints(http::Router& router, std::shared_ptr<const Provider> provider,
                    EndpointHooks hooks);

// The discovery document for the external URL (endpoint addresses are the
// URL followed by "/api/oauth2/...").
boost::json::object OpenIdConfiguration(const global::Context& ctx, std::string_view externalURL);
http::Handler OpenIdConfigurationEndpoint(std::string externalURL);

// The user-info record of a user, with the claims the base configuration
// publishes; and the list of those claims.
boost::json::object UserInfo(const global::Context& ctx, const user::User& u);
boost::json::array ClaimsSupported(const global::Context& ctx);

}  // namespace vyro::oauth
