/*
 * Serves the OAuth2 endpoints: the protocol handlers read a request into a plain struct, let the
 * Provider decide and write the outcome as JSON or as a redirect. The token, revocation and
 * introspection handlers throw their refusals, which protocolAnswers turns into answers. The
 * authorization endpoint keeps the state of one request in an AuthEndpoint and tries login methods
 * in turn until one gives a redirect target, or shows the login form. Grants are made inside
 * ExecWriteTX and their answer is written after it returns, so a client never receives a code or
 * token that was rolled back. User info and discovery draw their claims from the base
 * configuration in the context.
 */
#include "server/oauth/endpoints.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/pendingtask/pendingtask.h"
#include "api/user/action_code.h"
#include "api/user/session.h"
#include "base/error.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/json.h"
#include "loca/localization.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/oauth/browser_client.h"
#include "server/oauth/ldap_login.h"
#include "server/oauth/login.h"
#include "server/oauth/provider.h"
#include "server/oauth/saml_login.h"
#include "server/oauth/session.h"

namespace vyro::oauth {

namespace {

constexpr std::string_view kPageBase = "/api/page/static/";
// The hidden field of the login form that ties a post to the browser.
constexpr std::string_view kCSRFField = "csrf_token";

void writeAnswer(http::ResponseWriter& w, int status, const boost::json::object& body) {
  w.Header().Set("Content-Type", "application/json;charset=UTF-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  w.WriteHeader(status);
  w.Write(json::Write(body));
}

// The description with every typed error of the chain appended as
// " [<code>: <message>]", outermost first.
std::string describe(const OAuthError& e) {
  std::string d = e.Description();
  // The walk starts at the error itself and passes through untyped links without adding anything.
  // An untyped error described as "D" over a typed cause with code X and message m gives "D [X:
  // m]".
  for (const base::Error* c = &e; c != nullptr; c = c->Unwrap()) {
    if (c->IsTyped()) d += " [" + c->ErrorCode() + ": " + c->Message() + "]";
  }
  return d;
}

void writeOAuthError(http::ResponseWriter& w, const OAuthError& e) {
  boost::json::object o;
  o["error"] = e.Name();
  o["error_description"] = describe(e);
  // A client whose credentials were refused is told which authentication scheme to use.
  if (e.Name() == "invalid_client") w.Header().Set("WWW-Authenticate", R"(Basic realm="vyro")");
  writeAnswer(w, e.Status(), o);
}

void writeServerError(http::ResponseWriter& w, const global::Context& ctx, const std::exception& e,
                      std::string_view what) {
  // An exception that is not a base::Error, such as std::bad_alloc, has no chain to search, so it
  // takes the 500 answer below.
  const auto* err = dynamic_cast<const base::Error*>(&e);
  if (const auto* refused = err != nullptr ? base::As<http::StatusError>(*err) : nullptr) {
    // A form the engine or the form reader refused (too large, too slow).
    global::Log(ctx).Warn().Err(e).Msg(std::string(what));
    writeAnswer(w, refused->Status(),
                {{"error", "invalid_request"}, {"error_description", refused->Message()}});
    return;
  }
  global::Log(ctx).Error().Err(e).Msg(std::string(what));
  // The exception's own text goes to the log only; the caller gets this fixed sentence.
  writeAnswer(w, 500,
              {{"error", "server_error"},
               {"error_description", "The server could not complete the request."}});
}

// The one answer of the token, revocation and introspection endpoints to
// what fn throws: an OAuth2 refusal in the error form (logged with
// refusedLog when given); with a failure text, every other error as
// writeServerError logged with it, else it goes on to the server's error
// writer.
template <class Fn>
void protocolAnswers(const global::Context& ctx, http::ResponseWriter& w, std::string_view failure,
                     Fn&& fn, std::string_view refusedLog = {}) {
  try {
    fn();
  } catch (const base::Panic&) {
    // Handlers are tried in order, so Panic has to stand before the general clause to pass through
    // untouched, and OAuthError before it to keep its own name and status.
    throw;
  } catch (const OAuthError& e) {
    if (!refusedLog.empty())
      global::Log(ctx).Info().Str("error", e.Name()).Msg(std::string(refusedLog));
    writeOAuthError(w, e);
  } catch (const std::exception& e) {
    // A bare throw passes on the original exception with its full type, which the server's error
    // writer can then still examine.
    if (failure.empty()) throw;
    writeServerError(w, ctx, e, failure);
  }
}

void redirect(http::ResponseWriter& w, const std::string& target) {
  w.Header().Set("Location", target);
  w.Header().Set("Cache-Control", "no-store");
  // With 303 the browser follows by GET, so a posted login form, password included, is not sent
  // again to the target as it would be with 307.
  w.WriteHeader(303);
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
    // The split comes before the decoding, because an encoded part may itself hold a colon:
    // "my%3Aapp:s%2Bt" gives the ID "my:app" and the secret "s+t". Decoding first would cut the ID
    // at "my".
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) throw ErrInvalidClient();
    try {
      tr.ClientID = base::QueryUnescape(decoded.substr(0, colon));
      tr.ClientSecret = base::QueryUnescape(decoded.substr(colon + 1));
    } catch (const std::exception&) {
      throw ErrInvalidClient();
    }
    // Once a Basic header was read, the form's client_id and client_secret are ignored, so the two
    // sources never mix.
    return;
  }
  tr.ClientID = std::string(form.Value("client_id"));
  tr.ClientSecret = std::string(form.Value("client_secret"));
}

// The form of a request to the token, revocation or introspection
// endpoint. Secrets belong in the body: a query ends up in access logs.
http::Form protocolForm(http::Request& req) {
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  for (std::string_view secret :
       {"password", "client_secret", "token", "refresh_token", "code", "code_verifier"}) {
    // Only the name counts, so even an empty "code=" in the query is refused. The check runs
    // before the form is parsed.
    if (query.contains(secret)) throw ErrInvalidRequest();
  }
  return http::ParseForm(req);
}

void requireDatabase() {
  if (global::G().DB == nullptr) throw base::Error("No database configured");
}

void token(const Provider& provider, const global::Context& ctx, http::Request& req,
           http::ResponseWriter& w) {
  {
    http::Form form = protocolForm(req);
    TokenRequest tr;
    clientCredentials(req, form, tr);
    tr.GrantType = std::string(form.Value("grant_type"));
    tr.Username = std::string(form.Value("username"));
    tr.Password = std::string(form.Value("password"));
    tr.Scope = std::string(form.Value("scope"));
    tr.Code = std::string(form.Value("code"));
    tr.RedirectURI = std::string(form.Value("redirect_uri"));
    tr.CodeVerifier = std::string(form.Value("code_verifier"));
    tr.RefreshToken = std::string(form.Value("refresh_token"));
    for (const auto& [k, v] : form.Values) {
      // The remaining fields travel to the provider as they came. The secrets are left out because
      // they already have members of their own, and so do not end up in a general map of form
      // values.
      if (k != "password" && k != "client_secret" && k != "code" && k != "code_verifier" &&
          k != "refresh_token") {
        tr.Form[k] = v;
      }
    }
    tr.ClientAddress = global::IPAddrStr(ctx);
    // Prepare comes before Token and outside the write transaction, so the time it takes does not
    // hold the write lock.
    provider.Prepare(ctx, tr);
    TokenResponse out =
        database::ExecWriteTX(ctx, [&](database::Tx& tx) { return provider.Token(tx, tr); });
    boost::json::object o;
    o["access_token"] = out.AccessToken;
    o["token_type"] = out.TokenType;
    o["expires_in"] = out.ExpiresIn;
    o["scope"] = out.Scope;
    // The optional tokens are left out when empty, so a client sees from the missing key that none
    // was issued.
    if (!out.RefreshToken.empty()) o["refresh_token"] = out.RefreshToken;
    if (!out.IDToken.empty()) o["id_token"] = out.IDToken;
    writeAnswer(w, 200, o);
  }
}

void revoke(const Provider& provider, const global::Context& ctx, http::Request& req,
            http::ResponseWriter& w) {
  const http::Form form = protocolForm(req);
  const std::string tokenText(form.Value("token"));
  // Who logs out: the user of an access token (a refresh token has none to
  // show here, and its revocation records no event).
  std::shared_ptr<const user::User> who;
  if (!tokenText.empty()) {
    try {
      // Looked up ahead of the revocation, while the token can still lead to its user. A failure
      // here is no refusal: who stays null and the logout event is skipped.
      who = SessionFromToken(ctx, provider, kAccessToken, tokenText).Session.User;
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  TokenRequest tr;
  std::optional<OAuthError> refused;
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    try {
      clientCredentials(req, form, tr);
      provider.Revoke(tx, tr, tokenText, form.Value("token_type_hint"));
    } catch (const OAuthError& e) {
      // Kept instead of thrown, because an exception leaving the lambda would roll the transaction
      // back and take the logout event with it. The refusal is thrown again once the event is
      // committed. Errors of other types do leave the lambda and undo everything.
      refused = e;
    }
    if (who != nullptr) {
      // The client ID may still be empty here, when the credentials were refused before it could
      // be read.
      event::Info facts{{"client", boost::json::value(tr.ClientID)}};
      if (refused) facts.Set("error", boost::json::value(refused->Message()));
      UserEvent(tx, *who, event::USER_LOGOUT, nullptr, &facts);
    }
  });
  if (refused) throw *refused;
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
}

void introspect(const Provider& provider, const global::Context& ctx, http::Request& req,
                http::ResponseWriter& w) {
  {
    http::Form form = protocolForm(req);
    TokenRequest caller;
    std::string bearer;
    std::string_view auth = req.Headers.Get("Authorization");
    // The caller identifies itself either by a bearer token of its own or by client credentials.
    // The one not used stays empty, and the provider receives both.
    if (auth.starts_with("Bearer ")) {
      bearer = std::string(auth.substr(7));
    } else {
      clientCredentials(req, form, caller);
    }
    Introspection in = provider.Introspect(ctx, caller, bearer, form.Value("token"),
                                           form.Value("token_type_hint"));
    boost::json::object o{{"active", in.Active}};
    // For an inactive token nothing but "active": false is told, so the answer does not give the
    // reason. Grant is dereferenced in this branch only.
    if (in.Active) {
      const Request& g = *in.Grant;
      o["scope"] = joinScope(g.GrantedScope);
      o["client_id"] = g.Client->ID;
      o["sub"] = g.Session.Claims.Subject;
      // Both times are whole seconds since the epoch, with the fraction cut off: 1000.9 seconds is
      // written as 1000.
      o["exp"] =
          std::chrono::duration_cast<std::chrono::seconds>(in.ExpiresAt.time_since_epoch()).count();
      o["iat"] = std::chrono::duration_cast<std::chrono::seconds>(g.RequestedAt.time_since_epoch())
                     .count();
      if (!g.Session.Username.empty()) o["username"] = g.Session.Username;
      o["token_type"] = in.TokenUse;
      if (!g.Session.Claims.Audience.empty()) {
        // The audience is written as an array even when it has a single entry.
        boost::json::array aud;
        for (const std::string& a : g.Session.Claims.Audience) aud.emplace_back(a);
        o["aud"] = std::move(aud);
      }
    }
    writeAnswer(w, 200, o);
  }
}

void userinfo(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const user::Session* s = user::SessionFromContext(ctx);
  // This handler is not wrapped in protocolAnswers, so the error reaches the server's error writer
  // and not the OAuth2 error form.
  if (s == nullptr || s->User == nullptr) throw answer::ErrInvalidToken().Token("");
  answer::Reply(ctx, w, req, UserInfo(ctx, *s->User));
}

// ---- the authorization endpoint -------------------------------------------

// The form token of the login form: an HMAC of the browser's id under the
// signing secret, so a post from another site (which cannot read the
// browser's cookie) does not carry it.
std::string csrfToken(const Provider& provider, std::string_view browserID) {
  // The prefix keeps this use of the signing secret apart from others: for browser "0b1c" the
  // signed text is "login-form:0b1c", so a token made for another purpose from the bare ID does
  // not match.
  return provider.FormToken(std::string("login-form:") + std::string(browserID));
}

// The state of one authorization request, living on the stack of auth(). It refers to the
// provider, hooks, request and writer without owning them. The browser and form must be filled
// before serve() runs, since the form token depends on the browser's UUID and the authorization
// request is read from the form.
struct AuthEndpoint {
  const Provider& provider;
  const EndpointHooks& hooks;
  http::Request& req;
  http::ResponseWriter& w;
  global::Context ctx;
  BrowserClient browser;
  AuthorizeRequest ar;
  http::Form form;

  // Path "/p" with query "a=1" gives "/p?a=1". The result has no host and carries the whole
  // authorization request, so a detour through another page can come back to it with nothing lost.
  std::string currentURL() const {
    return req.RawQuery.empty() ? req.Path : req.Path + "?" + req.RawQuery;
  }

  std::string withRedirect(std::string_view page) const {
    std::string out(page);
    out += "?redirect=";
    // Escaping keeps the URL a single value: "/p?a=1&b=2" becomes "%2Fp%3Fa%3D1%26b%3D2".
    // Unescaped, "b=2" would be read as a parameter of the page itself.
    base::AppendQueryEscaped(out, currentURL());
    return out;
  }

  void renderLogin(const std::string& error) {
    const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
    std::string offered = "ambrel";
    if (bc != nullptr && bc->HasLDAP()) offered += ",ldap";
    boost::json::object urls{{"forgot", withRedirect("/api/page/forgot")}};
    if (bc != nullptr && bc->UserRegister.Enabled) {
      urls["register"] = withRedirect("/api/page/register");
    }
    boost::json::array saml;
    if (bc != nullptr && bc->HasSAML()) {
      std::string url = req.Path + "?";
      const base::UrlValues query = base::ParseQuery(req.RawQuery);
      std::string params;
      // Rebuilds the query without its old auth_method, so that the link does not carry two
      // competing values: "a=1&auth_method=email" becomes "a=1&auth_method=saml". With nothing
      // left over, the link is just the path and "?auth_method=saml".
      for (const auto& [k, vs] : query) {
        if (k == "auth_method") continue;
        for (const std::string& v : vs) {
          params += params.empty() ? "" : "&";
          base::AppendQueryEscaped(params, k);
          params += '=';
          base::AppendQueryEscaped(params, v);
        }
      }
      url += params + (params.empty() ? "" : "&") + "auth_method=saml";
      saml.push_back(
          boost::json::object{{"URL", url}, {"ID", bc->LoginSAML.IDP.IDPmetadata->EntityID}});
    }
    // The form posts back to the current URL, so the authorization parameters come again in the
    // query while login and password travel in the body. The token is derived afresh from the
    // browser's UUID and need not be stored.
    boost::json::object data{
        {"AuthMethod", offered},  {"SAML", std::move(saml)},
        {"Error", error},         {"urls", std::move(urls)},
        {"Action", currentURL()}, {"CSRFToken", csrfToken(provider, browser.UUID)}};
    hooks.RenderTemplate(ctx, w, req, "login", std::move(data), kPageBase);
  }

  // One text for every failed login, so the form does not reveal whether the login name or the
  // password was wrong. Without a localization table the bare key is shown in brackets.
  std::string loginFailedText() const {
    const std::vector<loca::LanguageTag> langs = hooks.PageLanguages(ctx);
    const auto& table = global::G().Loca;
    if (table == nullptr) return "[!server.oauth2.LoginFailed]";
    return table->Get("server.oauth2.LoginFailed", langs);
  }

  // The credential of a form field: from the body of a POST only, so a
  // password never travels in a URL, and only with the form's token. An
  // empty query value (a client that sends every parameter) carries none.
  std::string credential(std::string_view name) const {
    if (req.Method != "POST") return {};
    const base::UrlValues query = base::ParseQuery(req.RawQuery);
    if (!base::FirstValue(query, name).empty()) return {};
    return std::string(form.Value(name));
  }

  bool csrfChecked() const {
    // The time of the comparison does not tell how much of a guessed token was right. An absent
    // field reads as empty and does not match.
    return crypto::EqualConstantTime(form.Value(kCSRFField), csrfToken(provider, browser.UUID));
  }

  void serve();
};

// Works in three stages: read the authorization request, settle the list of login methods, then
// try them in order. The loop goes on to the next method only after a skip or a failure marked
// tryNext; in other cases it returns with its answer or breaks off to show the form with the
// failure text.
void AuthEndpoint::serve() {
  // The authorization request: every field but the login's own.
  oauth::Form authForm;
  for (const auto& [k, v] : form.Values) {
    // The login's own fields stay out of the authorization request, so the provider does not
    // receive a password among its parameters.
    if (k == "login" || k == "password" || k == "secret" || k == "action_code" ||
        k == "auth_method" || k == kCSRFField) {
      continue;
    }
    authForm[k] = v;
  }
  ar = provider.ReadAuthorizeRequest(authForm);
  if (ar.Error) {
    global::Log(ctx).Info().Str("error", ar.Error->Name()).Msg("Authorization request refused");
    // Without a redirect address the refusal can only be shown in the browser; otherwise it goes
    // back to the client by redirect.
    if (ar.RedirectURI.empty()) {
      writeOAuthError(w, *ar.Error);
    } else {
      redirect(w, Provider::AuthorizeErrorRedirect(ar));
    }
    return;
  }

  AuthMethods methods;
  try {
    methods = NewAuthMethods(form.Value("auth_method"));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    global::Log(ctx).Debug().Msgf("Unknown auth_method %q", std::string(form.Value("auth_method")));
    // An unknown method is not an error for the user: the list falls back to the plain password
    // login.
    methods = AuthMethods{};
    methods.push_back("ambrel");
  }
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  const bool guests = bc != nullptr && bc->AllowGuest;
  // Replaces "auto" by what the configuration offers. With guests allowed the result is
  // [anonymous] alone; without guests but with LDAP it is [ambrel, ldap], so one submitted form
  // can be tried against both.
  if (!methods.empty() && methods.front() == "auto") {
    methods.clear();
    if (guests) {
      methods.push_back("anonymous");
    } else {
      methods.push_back("ambrel");
      if (bc != nullptr && bc->HasLDAP()) methods.push_back("ldap");
    }
  }
  global::Log(ctx).Debug().Msgf("Auth methods for login: [%v]", methods.String());

  bool attempted = false;
  std::optional<std::string> lastError;
  for (const AuthMethod& name : methods) {
    std::unique_ptr<LoginMethod> method;
    const bool withPassword =
        name == "ambrel" || name == "email" || name == "collection" || name == "ldap";
    const std::string login = withPassword ? credential("login") : "";
    const std::string password = withPassword ? credential("password") : "";
    // These checks keep a method named in the request from working when the configuration does not
    // enable it: auth_method=anonymous gives no guest login unless guests are allowed. A skipped
    // method does not count as attempted.
    if (name == "anonymous" && !guests) continue;
    if (name == "ldap" && (bc == nullptr || !bc->HasLDAP())) continue;
    if (name == "saml" && (bc == nullptr || !bc->HasSAML())) continue;
    // The first visit ends here in the usual case: no credentials yet, so the form appears without
    // an error. An "auto" that was not at the front of the list, and so not replaced above, also
    // leads to the form.
    if (name == "auto" || (withPassword && (login.empty() || password.empty()))) {
      renderLogin("");
      return;
    }
    // Checked before any method sees the password, so a post forged by another site can neither
    // log this browser in nor be used to test passwords through it.
    if (withPassword && !csrfChecked()) {
      global::Log(ctx).Info().Msg("Login form post without its form token");
      renderLogin(loginFailedText());
      return;
    }
    if (name == "ambrel") {
      auto m = std::make_unique<LoginMethodAmbrel>();
      m->CredLogin = login;
      m->CredPassword = password;
      method = std::move(m);
    } else if (name == "email") {
      auto m = std::make_unique<LoginMethodEmail>();
      m->CredEmail = login;
      // For this method and for "collection", the form's password field carries the UUID.
      m->CredUUID = password;
      method = std::move(m);
    } else if (name == "collection") {
      auto m = std::make_unique<LoginMethodCollection>();
      m->CredLogin = login;
      m->CredUUID = password;
      method = std::move(m);
    } else if (name == "anonymous") {
      auto m = std::make_unique<LoginMethodAnonymous>();
      m->BrowserClient = browser;
      method = std::move(m);
    } else if (name == "ldap") {
      auto m = std::make_unique<LoginMethodLDAP>();
      m->CredLogin = login;
      m->CredPassword = password;
      method = std::move(m);
    } else if (name == "saml") {
      auto m = std::make_unique<LoginMethodSAML>();
      // bc is not null here, because the check above skips "saml" when there is no configuration.
      m->SAML = bc->LoginSAML.IDP;
      m->HttpRequest = &req;
      m->HttpResponseWriter = &w;
      method = std::move(m);
    } else if (name == "action_code") {
      auto m = std::make_unique<LoginMethodActionCode>();
      m->Secret = std::string(form.Value("secret"));
      m->Code = std::string(form.Value("action_code"));
      method = std::move(m);
    } else {
      continue;
    }

    attempted = true;
    // Set only by a failure of Login itself. Whatever fails later, such as CheckLogin or the
    // provider's response, leaves it false, so a user who was recognized but refused is not tried
    // with another method.
    bool tryNext = false;
    std::string target;
    try {
      // A password login writes nothing: its hash is checked before the
      // write transaction opens, so that guesses never hold the write lock.
      std::shared_ptr<user::User> checked;
      if (name == "ambrel") {
        try {
          checked = database::ExecReadTX(ctx, [&](database::Tx& tx) { return method->Login(tx); });
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          // A wrong password is final: with [ambrel, ldap] the password is then not passed on to
          // LDAP. Any other error of Login lets the next method try.
          tryNext = !base::Is(e, "WrongPassword");
          throw;
        }
      }
      target = database::ExecWriteTX(ctx, [&](database::Tx& tx) -> std::string {
        const global::Context& c = tx.Ctx();
        std::shared_ptr<user::User> u = checked;
        try {
          // Methods other than "ambrel" log in inside the write transaction, so whatever they
          // store is committed or undone together with the login event and the grant.
          if (u == nullptr) u = method->Login(tx);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          tryNext = !base::Is(e, "WrongPassword");
          throw;
        }
        // A null user means there is nothing to redirect to. The SAML method, for one, holds the
        // response writer and can answer by itself; the empty target then keeps this function from
        // writing a second answer.
        if (u == nullptr) return {};
        u->CheckLogin();
        u->UpdateRightsInContext(c);
        event::Info facts{{"client", boost::json::value(ar.Client->ID)}};
        // Recorded ahead of the two detours below, so a login that first leads to a password
        // change or a message is logged too. A later exception in this transaction removes the
        // event again.
        UserEvent(tx, *u, event::USER_LOGIN, method.get(), &facts);
        if (name != "action_code") {
          if (!u->FrontendLanguage.empty()) {
            browser.Language = loca::LanguageTag::Parse(u->FrontendLanguage);
          }
          http::Cookie cookie = browser.Cookie();
          // HttpOnly hides the browser's ID, from which the form token is made, from page scripts.
          // Secure follows the connection, because over plain HTTP browsers would not send such a
          // cookie back. Lax withholds it from posts that come from other sites.
          cookie.HttpOnly = true;
          cookie.Secure = req.Tls;
          cookie.SameSite = "Lax";
          http::SetCookie(w.Header(), cookie);
        }
        const std::string subject = u->CompileDisplayname();
        // No authorization code is issued yet. The browser goes to the password page with an
        // action code created for 1800 seconds, that is 30 minutes, and with the current URL to
        // return to. The code is saved in this transaction, so the link goes out only if the code
        // was stored.
        if (u->RequirePasswordChange) {
          user::UserActionCode code =
              user::NewUserActionCode(user::kActionLogin, std::chrono::seconds(1800), subject, u);
          code.Save(tx);
          std::string t = "/api/page/setPassword?";
          std::string params;
          auto add = [&params](std::string_view k, std::string_view v) {
            if (!params.empty()) params += '&';
            base::AppendQueryEscaped(params, k);
            params += '=';
            base::AppendQueryEscaped(params, v);
          };
          add("action_code", code.Code);
          add("process", "login");
          add("redirect", currentURL());
          add("secret", code.Secret);
          return t + params;
        }
        // Unconfirmed server messages come before the login completes.
        const std::vector<pendingtask::UserPendingTask> tasks = pendingtask::UserPendingTasks(tx, *u);
        if (!tasks.empty()) {
          user::UserActionCode code = user::NewUserActionCode(
              user::kActionShowMessage, std::chrono::seconds(1800), subject, u);
          code.Save(tx);
          std::string params;
          auto add = [&params](std::string_view k, std::string_view v) {
            if (!params.empty()) params += '&';
            base::AppendQueryEscaped(params, k);
            params += '=';
            base::AppendQueryEscaped(params, v);
          };
          add("action_code", code.Code);
          // Only the first message is shown per pass. With messages 7 and 9 pending the page gets
          // 7, and the list is read anew when the browser returns to this URL and logs in by the
          // action code.
          add("msg_id", std::to_string(tasks.front().Message.ID));
          add("redirect", currentURL());
          add("secret", code.Secret);
          return "/api/page/showMessage?" + params;
        }
        OpenIDSession session = NewSession(u->OpenIDSubject());
        SetUserInSession(session, *u);
        // The provider works in the same transaction as the login event, so the two are committed
        // together or not at all.
        return provider.AuthorizeResponse(tx, ar, std::move(session));
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      // The text never reaches the page: lastError only decides that the form below carries the
      // general failure message. It stays set while further methods are tried, so a failure
      // followed by skipped methods is still reported.
      lastError = e.what();
      if (tryNext) {
        global::Log(ctx).Debug().Msgf("Auth method %q failed, trying next", name);
        continue;
      }
      break;
    }
    lastError.reset();
    // The redirect goes out only once the login and its code committed.
    if (!target.empty()) redirect(w, target);
    return;
  }
  if (lastError || !attempted) {
    // Every method skipped shows the form as well, not an empty answer.
    renderLogin(lastError ? loginFailedText() : "");
  }
}

void auth(const Provider& provider, const EndpointHooks& hooks, const global::Context& ctx,
          http::Request& req, http::ResponseWriter& w) {
  // Comes before the form is read, so if the keys cannot be loaded the request ends before any
  // password is checked.
  provider.LoadKeys();
  // The initializer goes by position, so it has to change along with the order of the members of
  // AuthEndpoint.
  AuthEndpoint ep{provider, hooks, req, w, ctx, {}, {}, {}};
  if (const BrowserClient* b = ep.ctx.Find(kBrowserClientKey)) ep.browser = *b;
  ep.form = http::ParseForm(req);
  ep.serve();
}

}  // namespace

// The subject and name are given in every case; the other claims need an entry in OpenIdUserInfo,
// and without a base configuration there are none.
boost::json::object UserInfo(const global::Context& ctx, const user::User& u) {
  boost::json::object o;
  o["sub"] = u.OpenIDSubject();
  o["name"] = u.CompileDisplayname();
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr) return o;
  auto listed = [bc](std::string_view k) { return contains(bc->OpenIdUserInfo, k); };
  const std::pair<std::string_view, std::string> texts[] = {
      {"displayname", u.CompileDisplayname()},
      {"first_name", u.FirstName},
      {"last_name", u.LastName},
      {"company", u.Company},
      {"department", u.Department},
      {"phone", u.Phone},
      {"address_supplement", u.AddressSupplement},
      {"street", u.Street},
      {"house_number", u.HouseNumber},
      {"postal_code", u.PostalCode},
      {"town", u.Town},
      {"state", u.State},
      {"country", u.Country},
  };
  for (const auto& [k, v] : texts) {
    if (k == "first_name" && listed("email")) {
      // "email" sits between the display name and the first name.
      const std::string email = u.Email.value_or("");
      o["email"] = email;
      // The flag is left out when there is no address that could have been confirmed.
      if (!email.empty()) o["email_verified"] = u.EmailConfirmedAt.has_value();
    }
    // A listed field without a value is sent as an empty string, so the set of these keys depends
    // on the configuration and not on the user.
    if (listed(k)) o[k] = v;
  }
  return o;
}

boost::json::array ClaimsSupported(const global::Context& ctx) {
  boost::json::array out{"sub", "name"};
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr) return out;
  // This list has to stay in step with the claims that UserInfo writes; one added there is not
  // announced until it is added here too.
  for (std::string_view k : {"displayname", "email", "email_verified", "first_name", "last_name",
                             "company", "department", "phone", "address_supplement", "street",
                             "house_number", "postal_code", "town", "state", "country"}) {
    // "email_verified" has no configuration entry of its own: it follows "email", just as in
    // UserInfo.
    const bool listed = k == "email_verified" ? contains(bc->OpenIdUserInfo, "email")
                                              : contains(bc->OpenIdUserInfo, k);
    if (listed) out.emplace_back(k);
  }
  return out;
}

boost::json::object OpenIdConfiguration(const global::Context& ctx, std::string_view externalURL) {
  // The path is simply appended, so the external URL must come without a trailing slash, or the
  // addresses would contain two.
  const std::string b = std::string(externalURL) + "/api/oauth2/";
  auto list = [](std::initializer_list<std::string_view> l) {
    boost::json::array a;
    for (std::string_view s : l) a.emplace_back(s);
    return a;
  };
  boost::json::object o;
  // OpenID Connect clients compare this value literally with the issuer in the ID tokens, so even
  // a small difference makes them reject the tokens.
  o["issuer"] = externalURL;
  o["token_endpoint"] = b + "token";
  o["authorization_endpoint"] = b + "auth";
  o["introspection_endpoint"] = b + "introspect";
  o["revocation_endpoint"] = b + "revoke";
  o["userinfo_endpoint"] = b + "userinfo";
  o["jwks_uri"] = b + "jwks";
  o["response_types_supported"] = list({"id_token", "code", "token", "id_token token",
                                        "code id_token", "code token", "code id_token token"});
  o["grant_types_supported"] =
      list({"implicit", "refresh_token", "authorization_code", "password", "client_credentials"});
  o["scopes_supported"] = list({"read", "write", "openid", "offline"});
  o["claims_supported"] = ClaimsSupported(ctx);
  o["code_challenge_methods_supported"] = list({"S256"});
  o["id_token_signing_alg_values_supported"] = list({"RS256"});
  o["subject_types_supported"] = list({"public"});
  return o;
}

http::Handler OpenIdConfigurationEndpoint(std::string externalURL) {
  // The handler owns its copy of the URL, while the document is built anew for each request
  // because its claims depend on that request's base configuration.
  return answer::Bind([externalURL = std::move(externalURL)](
                          const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
    answer::Reply(ctx, w, req, OpenIdConfiguration(ctx, externalURL));
  });
}

void MountEndpoints(http::Router& router, std::shared_ptr<const Provider> provider,
                    EndpointHooks hooks) {
  // The handlers outlive this call, so the hooks move into a shared object that the handler keeps
  // alive; the captured provider pointers do the same for the provider.
  auto h = std::make_shared<const EndpointHooks>(std::move(hooks));
  // Not wrapped in protocolAnswers: serve() itself turns refusals and failed logins into a
  // redirect, an error answer or the form, and what still escapes goes to the server's error
  // writer.
  router.Handle(
      "", "/auth",
      answer::Bind([provider, h](const global::Context& ctx, http::Request& req,
                                 http::ResponseWriter& w) { auth(*provider, *h, ctx, req, w); }));
  router.Handle("", "/token",
                answer::Bind([provider](const global::Context& ctx, http::Request& req,
                                        http::ResponseWriter& w) {
                  // Stands outside protocolAnswers, so a missing database is reported by the
                  // server's error writer and not as an OAuth2 error.
                  requireDatabase();
                  protocolAnswers(ctx, w, "OAuth2 token request failed",
                                  [&] { token(*provider, ctx, req, w); });
                }));
  // Only its refusals take the protocol form; other failures go to the
  // server's error writer.
  router.Handle("", "/revoke",
                answer::Bind([provider](const global::Context& ctx, http::Request& req,
                                        http::ResponseWriter& w) {
                  protocolAnswers(ctx, w, {}, [&] { revoke(*provider, ctx, req, w); });
                }));
  router.Handle("", "/introspect",
                answer::Bind([provider](const global::Context& ctx, http::Request& req,
                                        http::ResponseWriter& w) {
                  protocolAnswers(
                      ctx, w, "OAuth2 introspection failed",
                      [&] { introspect(*provider, ctx, req, w); }, "Introspection refused");
                }));
  router.Handle("GET", "/jwks",
                answer::Bind([provider](const global::Context& ctx, http::Request& req,
                                        http::ResponseWriter& w) {
                  answer::Reply(ctx, w, req, provider->PublicJWKS());
                }));
  router.Handle("", "/userinfo", answer::Bind(userinfo));
}

}  // namespace vyro::oauth
