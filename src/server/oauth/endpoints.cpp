#include "server/oauth/endpoints.h"

#include <boost/json.hpp>

#include "base/error.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "crypto/base64.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/json.h"
#include "server/answer/context.h"
#include "server/oauth/provider.h"

namespace vyro::oauth {

namespace {

void writeAnswer(http::ResponseWriter& w, int status, const boost::json::object& body) {
  w.Header().Set("Content-Type", "application/json;charset=UTF-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  w.WriteHeader(status);
  w.Write(json::Write(body));
}

void writeOAuthError(http::ResponseWriter& w, const OAuthError& e) {
  boost::json::object o;
  o["error"] = e.Name();
  o["error_description"] = e.Description();
  if (e.Name() == "invalid_client") w.Header().Set("WWW-Authenticate", R"(Basic realm="vyro")");
  writeAnswer(w, e.Status(), o);
}

// Client credentials from HTTP basic authentication (each part
// form-decoded), else from the form.
void clientCredentials(const http::Request& req, const http::Form& form, TokenRequest& tr) {
  std::string_view auth = req.Headers.Get("Authorization");
  if (auth.size() > 6 && auth.substr(0, 6) == "Basic ") {
    std::string decoded;
    try {
      decoded = crypto::Base64StdDecode(auth.substr(6));
    } catch (const std::exception&) {
      throw ErrInvalidClient();
    }
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) throw ErrInvalidClient();
    try {
      tr.ClientID = base::QueryUnescape(decoded.substr(0, colon));
      tr.ClientSecret = base::QueryUnescape(decoded.substr(colon + 1));
    } catch (const std::exception&) {
      throw ErrInvalidClient();
    }
    return;
  }
  tr.ClientID = std::string(form.Value("client_id"));
  tr.ClientSecret = std::string(form.Value("client_secret"));
}

void token(const Provider& provider, http::Request& req, http::ResponseWriter& w) {
  const global::Context& ctx = answer::ContextOf(req);
  try {
    // Credentials belong in the body: a query ends up in access logs.
    const base::UrlValues query = base::ParseQuery(req.RawQuery);
    if (query.contains("password") || query.contains("client_secret")) throw ErrInvalidRequest();
    http::Form form = http::ParseForm(req);
    TokenRequest tr;
    clientCredentials(req, form, tr);
    tr.GrantType = std::string(form.Value("grant_type"));
    tr.Username = std::string(form.Value("username"));
    tr.Password = std::string(form.Value("password"));
    tr.Scope = std::string(form.Value("scope"));
    for (const auto& [k, v] : form.Values) tr.Form[k] = v;
    TokenResponse out = database::ExecWriteTX(
        ctx, [&](database::Tx& tx) { return provider.PasswordGrant(tx.Ctx(), tr); });
    boost::json::object o;
    o["access_token"] = out.AccessToken;
    o["token_type"] = out.TokenType;
    o["expires_in"] = out.ExpiresIn;
    o["scope"] = out.Scope;
    if (!out.RefreshToken.empty()) o["refresh_token"] = out.RefreshToken;
    writeAnswer(w, 200, o);
  } catch (const base::Panic&) {
    throw;
  } catch (const OAuthError& e) {
    writeOAuthError(w, e);
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("OAuth2 token request failed");
    writeAnswer(w, 500,
                {{"error", "server_error"},
                 {"error_description", "The server could not complete the request."}});
  }
}

}  // namespace

void MountEndpoints(http::Router& router, std::shared_ptr<const Provider> provider) {
  router.Post("/token", [provider](http::Request& req, http::ResponseWriter& w) {
    token(*provider, req, w);
  });
}

}  // namespace vyro::oauth
