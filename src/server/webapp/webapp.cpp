// The web application listener: its router, the OAuth2 client side of the
// browser login, the entry page and the backend proxy.
#include "server/webapp/webapp.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/system/system.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "core/global/run.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "http/compress.h"
#include "http/cookie.h"
#include "http/router.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/answer/redirect.h"
#include "server/apiserver/server.h"
#include "server/httpserver/httpserver.h"
#include "server/inspectapi/inspect.h"
#include "server/oauth/endpoints.h"
#include "server/oauth/provider.h"
#include "server/oauth/server_config.h"
#include "server/oauth/session.h"

namespace vyro::webapp {

namespace {

// Handed to the page renderers, to basicAuth and to the static page handler. ServeWebapp registers
// the same text as a literal route prefix, so the two have to change together, or rendered pages
// would link to files that no route serves.
constexpr std::string_view kPageBase = "/page/static/";
constexpr std::string_view kRedirectScript = "/page/static/js/webApp/redirect.js";
// A login in flight: the cookie "<prefix><nonce>" holds its PKCE verifier
// and lives as long as an authorization code.
constexpr std::string_view kLoginCookiePrefix = "vyro-oauth2-login-";
// Route of the callback and also the path of the login cookie, so the browser sends the verifier
// along with requests to this address and not with the rest of the site.
constexpr std::string_view kCallbackPath = "/oauth2/callback";
// Sets the expiry of the login cookie. A login form left open for longer comes back without its
// verifier, and Callback answers with the invalid token error.
constexpr std::chrono::minutes kLoginLifetime{15};

using Clock = std::chrono::system_clock;

// Writes an ampersand first unless out is still empty, so the same helper starts a query and
// extends a form that already has fields: "a=1" with the pair b and 2 becomes "a=1&b=2". An empty
// value still writes the name and the equals sign.
void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += '&';
  base::AppendQueryEscaped(out, name);
  out += '=';
  base::AppendQueryEscaped(out, value);
}

// Where a login may send the browser afterwards: a path of this site only.
bool LocalTarget(std::string_view target) { return answer::RedirectAllowed(target, ""); }

// The OAuth2 client of the front end at the system's own authorization
// server (built per request from the configuration).
struct ClientConf {
  std::string id;
  std::string secret;
  std::string authURL;
  std::string tokenURL;
  std::string revokeURL;

  // The endpoints hang directly on the external URL: a URL X gives X/api/oauth2/token. X has to
  // come without a trailing slash, otherwise the addresses hold a double one and the prefix test
  // in Login compares against that form.
  static ClientConf Of(const config::Config& cfg) {
    const auto& web = cfg.Section(httpserver::kWebappSection);
    const std::string base = cfg.Vyro.ExternalURL + "/api/oauth2/";
    return {web.OAuth2.ClientID, web.OAuth2.ClientSecret, base + "auth", base + "token",
            base + "revoke"};
  }

  // HTTP basic authentication, each part form-encoded.
  std::string Basic() const {
    // Escaping comes before the join, so a colon inside the id or the secret cannot be taken for
    // the one that separates them.
    std::string user, pass;
    base::AppendQueryEscaped(user, id);
    base::AppendQueryEscaped(pass, secret);
    return "Basic " + crypto::Base64Std(user + ":" + pass);
  }
};

// What TokenRequest returns after a successful exchange. The access token is not empty then; the
// other texts are empty when the answer lacks them or gives them another type.
struct TokenAnswer {
  std::string accessToken;
  std::string tokenType;
  std::string refreshToken;
  // Lifetime in seconds from the moment of the answer; 0 when the answer names no number, which
  // Refresh turns into the zero time text.
  int64_t expiresIn = 0;
};

// Posts the form to the token endpoint with the client's credentials: HTTP
// basic authentication, and once more with the credentials in the form when
// that is refused. Throws base::Error naming the server's refusal (never
// the form's values).
TokenAnswer TokenRequest(const ClientConf& c, const std::string& form) {
  http::client::Options opts;
  opts.Timeout = std::chrono::seconds(30);
  const http::client::Client client(opts);
  http::client::Request req;
  req.Method = "POST";
  req.Url = c.tokenURL;
  // The Authorization entry has to stay last, because the retry below removes it with pop_back.
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"},
                 {"Authorization", c.Basic()}};
  req.Body = form;
  http::client::Response res = client.Do(req);
  // The second attempt drops the header before it adds the fields, since a client is to
  // authenticate in one way per request. Statuses other than 401 go straight to the checks below.
  if (res.Status == 401) {
    req.Headers.pop_back();
    AppendParam(req.Body, "client_id", c.id);
    AppendParam(req.Body, "client_secret", c.secret);
    res = client.Do(req);
  }
  // Stays null when the answer is not JSON, for instance an HTML page from a proxy in between. The
  // checks below then still throw and name the status, which tells more than a parse error would.
  boost::json::value body;
  try {
    body = json::ParseStrict(res.Body);
  } catch (const std::exception&) {
  }
  const boost::json::object* o = body.if_object();
  // A missing key, a value that is no string and a body that is no object all read as empty, so
  // the checks below need no cases of their own for them.
  auto text = [o](std::string_view key) -> std::string {
    if (o == nullptr) return {};
    const boost::json::value* v = o->if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  // A 200 without an access token is refused as well. This check also proves that o is not null
  // further down, because a null o makes the access token read as empty.
  if (res.Status != 200 || text("access_token").empty()) {
    std::string why = base::Sprintf("oauth2: cannot fetch token: %d", int64_t(res.Status));
    if (!text("error").empty())
      why += base::Sprintf(" %q %q", text("error"), text("error_description"));
    throw base::Error(why);
  }
  TokenAnswer t{text("access_token"), text("token_type"), text("refresh_token"), 0};
  if (const boost::json::value* v = o->if_contains("expires_in"); v != nullptr && v->is_number()) {
    // Going through double accepts integers and fractions alike: 3600 stays 3600, 3599.5 becomes
    // 3599.
    t.expiresIn = static_cast<int64_t>(v->to_number<double>());
  }
  return t;
}

// Travels through the authorization server as the state parameter and comes back in the callback.
// The nonce leads to the cookie with the verifier; the redirect returns from outside, which is why
// Callback checks it a second time.
struct LoginState {
  std::string redirect;
  std::string nonce;

  // {"Redirect": ..., "Nonce": ...}
  std::string String() const {
    return json::Write(boost::json::object{{"Redirect", redirect}, {"Nonce", nonce}});
  }
  // Text that is not JSON, a value that is no object and a missing or non-string field all end as
  // nullopt, since the parser and the accessors throw. A callback without a state passes an empty
  // text and ends the same way.
  static std::optional<LoginState> Parse(std::string_view text) {
    try {
      const boost::json::object o = json::ParseStrict(text).as_object();
      return LoginState{std::string(o.at("Redirect").as_string()),
                        std::string(o.at("Nonce").as_string())};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

// Used for setting the cookie and for clearing it: a browser replaces a cookie only when name and
// path agree, so both have to be built here. The expiry is left to the caller.
http::Cookie LoginCookie(std::string_view nonce, std::string value, const http::Request& req) {
  http::Cookie c;
  c.Name = std::string(kLoginCookiePrefix) + std::string(nonce);
  c.Value = std::move(value);
  c.Path = std::string(kCallbackPath);
  apiserver::SecureCookie(c, req);
  return c;
}

// Cookies and other headers have to be in place before this call, because WriteHeader ends the
// header part of the answer. The location is sent as given; checking it is the caller's task.
void Redirect(http::ResponseWriter& w, int status, const std::string& location) {
  w.Header().Set("Location", location);
  w.WriteHeader(status);
}

// One object per listener. ServeWebapp fills in the router and the proxies before the first
// request, and afterwards the request threads only read them; entryMu covers the building of the
// entry page. Login and Callback are two halves of one exchange through the browser, Refresh and
// Logout work on the tokens it yields, and Proxy and Root serve the pages.
class Webapp {
 public:
  explicit Webapp(apiserver::Server& s) : s_(s) {}

  http::Router router;
  // Borrowed, so the server has to outlive the handler that ServeWebapp returns.
  apiserver::Server& s_;
  std::unique_ptr<ReverseProxy> api;
  // Null unless a backend target is configured. Proxy uses it without a check, which holds because
  // its routes are registered only after this is set.
  std::unique_ptr<ReverseProxy> backend;
  // Held while the entry page is looked up and, when missing, prepared;
  // never while it is sent.
  std::mutex entryMu;

  const config::Config& Config() const { return s_.g.Config; }

  void Login(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
  void Callback(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
  void Refresh(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
  void Logout(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
  void Proxy(const std::string& name, const global::Context& ctx, http::Request& req,
             http::ResponseWriter& w);
  void Root(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);

 private:
  std::optional<apiserver::reqCache> prepareEntryPage(const global::Context& ctx,
                                                      std::shared_ptr<const base::Error>& failure);
};

// Splits a login into three parts that Callback joins again: the state carries redirect and nonce,
// the cookie keeps the verifier, and the authorization server gets only the verifier's hash. The
// refusals come first, so a refused request leaves no cookie behind.
void Webapp::Login(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const ClientConf conf = ClientConf::Of(Config());
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  std::string redirect(base::FirstValue(q, "redirect"));
  // A redirect to the authorization endpoint would begin the next login as soon as this one ends,
  // so it is refused like a target outside the site. An empty redirect passes and becomes "/"
  // below.
  if (!redirect.empty() &&
      (std::string_view(redirect).starts_with(conf.authURL) || !LocalTarget(redirect))) {
    s_.renderPageError(w, req, kPageBase, answer::ErrRedirectLogin());
    return;
  }
  if (redirect.empty()) redirect = "/";
  // A password in a URL ends up in histories and logs, and a login without
  // the login form's token cannot succeed: the form is the only way.
  if (q.contains("password")) {
    s_.renderPageStatus(w, req, kPageBase, 400,
                        "A password is not accepted in the URL. Log in on the login page: open "
                        "/login without login and password.");
    return;
  }

  const LoginState state{redirect, crypto::RandStr(32)};
  // PKCE asks for a verifier of 43 to 128 characters, a range that a change of this length has to
  // respect.
  const std::string verifier = crypto::RandStr(64);
  // The token endpoint repeats this calculation on the verifier that Callback sends and compares
  // the results, so hash and encoding must stay those named by "S256".
  const std::string challenge = crypto::Base64Url(crypto::Sha256(verifier));
  // Sorted by name.
  std::vector<std::pair<std::string, std::string>> params{
      {"access_type", "offline"},
      {"auth_method", std::string(base::FirstValue(q, "auth_method"))},
      {"client_id", conf.id},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"login", std::string(base::FirstValue(q, "login"))},
      {"response_type", "code"},
      {"scope", "offline read write"},
      {"state", state.String()},
  };
  std::string query;
  for (const auto& [k, v] : params) AppendParam(query, k, v);
  const std::string url =
      conf.authURL + (conf.authURL.find('?') == std::string::npos ? "?" : "&") + query;
  global::Log(ctx).Trace().Str("Url", url).Msg("Redirect to OAUTH2");

  // The name contains the nonce, so two tabs that log in at the same time keep separate verifiers.
  http::Cookie cookie = LoginCookie(state.nonce, verifier, req);
  cookie.Expires = Clock::now() + kLoginLifetime;
  http::SetCookie(w.Header(), cookie);
  w.Header().Set("Cache-Control", "no-store");
  Redirect(w, 303, url);
}

// Works in a fixed order: an error reported by the authorization server, the match of state and
// cookie, the clearing of that cookie, the exchange of the code. The tokens then leave in one of
// two ways, as a cookie for the inspector and documentation pages or in a small page whose script
// hands them to the front end.
void Webapp::Callback(const global::Context&, http::Request& req, http::ResponseWriter& w) {
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  if (std::string_view e = base::FirstValue(q, "error"); !e.empty()) {
    s_.renderPageError(w, req, kPageBase,
                       answer::ErrLoginError()
                           .Code(std::string(e))
                           .Description(std::string(base::FirstValue(q, "error_description"))));
    return;
  }
  const std::optional<LoginState> state = LoginState::Parse(base::FirstValue(q, "state"));
  const std::string code(base::FirstValue(q, "code"));
  std::optional<std::string> verifier;
  if (state)
    verifier = http::FindCookie(req.Headers, std::string(kLoginCookiePrefix) + state->nonce);
  // The state must be the one this browser's login sent out.
  if (!state || code.empty() || !verifier || verifier->empty() || !LocalTarget(state->redirect)) {
    s_.renderPageError(w, req, kPageBase, answer::ErrInvalidToken());
    return;
  }
  // The clearing header is set before the exchange, so a login gets a single try: calling the same
  // address again finds no verifier.
  http::Cookie used = LoginCookie(state->nonce, "", req);
  used.Expires = Clock::time_point{};
  http::SetCookie(w.Header(), used);

  const ClientConf conf = ClientConf::Of(Config());
  // No redirect_uri is sent because Login sent none; the authorization request and this form have
  // to agree on that.
  std::string form;
  AppendParam(form, "access_type", "offline");
  AppendParam(form, "code", code);
  AppendParam(form, "code_verifier", *verifier);
  AppendParam(form, "grant_type", "authorization_code");
  AppendParam(form, "scope", "offline read write");
  TokenAnswer t;
  try {
    t = TokenRequest(conf, form);
  } catch (const base::Panic&) {
    // Passed on, since the clause below would otherwise turn it into an ordinary error page.
    throw;
  } catch (const std::exception& e) {
    s_.renderPageError(w, req, kPageBase,
                       answer::ErrLoginError().Code("exchange").Description(e.what()));
    return;
  }

  // Stays empty for the front end. For "/inspect/objects/1" it becomes "inspect", which gives the
  // cookie name "vyro-access-token-inspect" and the path "/inspect". Proxy builds the same name
  // and path when it clears the cookie.
  std::string name;
  if (std::string_view(state->redirect).starts_with("/inspect")) {
    name = "inspect";
  } else if (std::string_view(state->redirect).starts_with("/docs")) {
    name = "docs";
  }
  w.Header().Set("Cache-Control", "no-store");
  if (!name.empty()) {
    http::Cookie c;
    c.Name = "vyro-access-token-" + name;
    c.Value = t.accessToken;
    c.Path = "/" + name;
    c.Expires = Clock::now() + std::chrono::hours(24);
    apiserver::SecureCookie(c, req);
    http::SetCookie(w.Header(), c);
    Redirect(w, 307, state->redirect);
    return;
  }
  w.Header().Set("Vyro-Access-Token", t.accessToken);
  w.Header().Set("Vyro-Refresh-Token", t.refreshToken);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // JSON strings with "<", ">", "&", U+2028 and U+2029 escaped: nothing of
  // them can end the script element or the string.
  auto literal = [](std::string_view s) { return json::Write(boost::json::value(s)); };
  std::string page =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<script type=\"text/javascript\" "
      "charset=\"utf-8\" src=\"";
  page += kRedirectScript;
  page += "\"></script>\n<script>window.loginRedirect(" + literal(t.accessToken) + ", " +
          literal(t.refreshToken) + ", " + literal(state->redirect) +
          ");</script>\n</head>\n<body></body>\n</html>\n";
  w.WriteHeader(200);
  w.Write(page);
}

// Reports failures by throwing, where Callback renders pages, because its caller is a script that
// expects JSON. The access token must be present, but only the refresh token goes to the token
// endpoint.
void Webapp::Refresh(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  std::string access, refresh;
  try {
    const boost::json::object body = json::ParseStrict(req.ReadBody(1 << 16)).as_object();
    // A missing key and a null both read as empty and meet the checks below; a value of another
    // type makes as_string throw and ends in the decode error.
    auto text = [&body](std::string_view key) -> std::string {
      const boost::json::value* v = body.if_contains(key);
      if (v == nullptr || v->is_null()) return {};
      return std::string(v->as_string());
    };
    access = text("access_token");
    refresh = text("refresh_token");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(std::string("Unable to decode body: ") + e.what());
  }
  if (access.empty()) throw base::Error("No access token provided");
  if (refresh.empty()) throw base::Error("No refresh token provided");
  std::string form;
  AppendParam(form, "grant_type", "refresh_token");
  AppendParam(form, "refresh_token", refresh);
  TokenAnswer t;
  try {
    t = TokenRequest(ClientConf::Of(Config()), form);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw answer::ErrInvalidToken().Wrap(e);
  }
  // An authorization server may keep the old refresh token in force and send none. The caller's
  // own token is then passed back, so neither the cookie nor the answer carries an empty one.
  if (t.refreshToken.empty()) t.refreshToken = refresh;
  http::Cookie c;
  c.Name = "vyro-refresh-token";
  c.Value = t.refreshToken;
  c.Path = "/oauth2/refresh";
  apiserver::SecureCookie(c, req);
  http::SetCookie(w.Header(), c);
  boost::json::object o{{"access_token", t.accessToken}};
  if (!t.tokenType.empty()) o["token_type"] = t.tokenType;
  o["refresh_token"] = t.refreshToken;
  // The current time is cut to whole seconds first: at 10:00:00.7 a lifetime of 3600 gives
  // 11:00:00.
  o["expiry"] = t.expiresIn > 0
                    ? base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(Clock::now()) +
                                          std::chrono::seconds(t.expiresIn))
                    : std::string(base::kZeroTimeText);
  w.Header().Set("Cache-Control", "no-store");
  answer::Reply(ctx, w, req, boost::json::value(std::move(o)));
}

// A revocation that is refused or fails is only logged, and the browser still gets its redirect. A
// target outside the site is replaced by "/" and not refused as in Login, so the logout goes
// through.
void Webapp::Logout(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const ClientConf conf = ClientConf::Of(Config());
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  std::string redirect(base::FirstValue(q, "redirect"));
  if (redirect.empty() || !LocalTarget(redirect)) redirect = "/";

  http::Cookie saml;
  saml.Name = "vyro-saml-token";
  saml.Path = "/";
  saml.Expires = Clock::time_point{};
  apiserver::SecureCookie(saml, req);
  http::SetCookie(w.Header(), saml);

  std::string form;
  AppendParam(form, "token", base::FirstValue(q, "access_token"));
  AppendParam(form, "token_type_hint", "access_token");
  http::client::Options opts;
  // The browser waits for its redirect while the revocation runs, so this limit bounds how long a
  // slow server holds up the logout.
  opts.Timeout = std::chrono::seconds(5);
  http::client::Request r;
  r.Method = "POST";
  r.Url = conf.revokeURL;
  r.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
               {"Authorization", conf.Basic()}};
  r.Body = std::move(form);
  try {
    const http::client::Response res = http::client::Client(opts).Do(r);
    if (res.Status == 200) {
      global::Log(ctx).Debug().Str("Redirect", redirect).Msg("Revoked token, redirecting");
    } else {
      global::Log(ctx).Warn().Msgf("Unable to revoke token: %q", res.Body);
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Warn().Err(e).Msg("Unable to revoke token");
  }
  Redirect(w, 303, redirect);
}

// The order of the checks matters: documentation switched on, static file, session, right. Static
// files go to the backend before the session is looked at, so they must hold nothing that needs a
// login.
void Webapp::Proxy(const std::string& name, const global::Context& ctx, http::Request& req,
                   http::ResponseWriter& w) {
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (name == "docs" && (bc == nullptr || !bc->Docs.Active)) {
    s_.renderPageError(w, req, kPageBase, base::Error("/docs not enabled"));
    return;
  }
  if (std::string_view(req.Path).starts_with("/" + name + "/page/static")) {
    // Without a user id Serve drops an inspect header that came from the client.
    backend->Serve(ctx, req, w);
    return;
  }
  const user::Session* session = user::SessionFromContext(ctx);
  if (session == nullptr || session->User == nullptr) {
    const std::string method =
        name == "docs" && bc != nullptr && bc->AllowGuest ? "auto" : "ambrel";
    std::string query;
    AppendParam(query, "auth_method", method);
    // The full target with its query goes along, so the login returns to the same page.
    AppendParam(query, "redirect", req.Target);
    Redirect(w, 307, "/login?" + query);
    return;
  }
  static const std::vector<std::string> kInspect{"system.root"};
  static const std::vector<std::string> kDocs{"system.root", "system.docs"};
  try {
    // Throws when the right is missing, so the code after the try block runs only for users who
    // hold it.
    session->User->HasSystemRight(name == "docs" ? kDocs : kInspect);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    // Clearing the page's cookie lets the next visit lead to the login, where another user can be
    // chosen, instead of failing again with the same token.
    http::Cookie c;
    c.Name = "vyro-access-token-" + name;
    c.Path = "/" + name;
    c.Expires = Clock::time_point{};
    apiserver::SecureCookie(c, req);
    http::SetCookie(w.Header(), c);
    s_.writeError(w, req, e);
    return;
  }
  // The backend trusts the user only with the signature of this listener.
  backend->Serve(ctx, req, w,
                 inspectapi::SignInspectUser(session->User->Id, std::chrono::system_clock::now()));
}

// On an unreadable file it returns nullopt with failure set; Root then keeps nothing, so a later
// request tries again.
std::optional<apiserver::reqCache> Webapp::prepareEntryPage(
    const global::Context& ctx, std::shared_ptr<const base::Error>& failure) {
  const auto& web = Config().Section(httpserver::kWebappSection);
  std::string page;
  try {
    std::ifstream in(std::filesystem::path(web.Path) / "index.html", std::ios::binary);
    if (!in)
      throw base::Error("open " + (std::filesystem::path(web.Path) / "index.html").string() +
                        ": no such file or directory");
    page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw base::Error("read index.html failed");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    failure = std::make_shared<base::WrapError>(base::Wrap(e, "index.html error"));
    return std::nullopt;
  }

  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  const std::vector<loca::LanguageTag> langs = apiserver::prefLang(ctx).Frontend;
  const std::string title = baseconfig::CompileDisplayname(bc).Best(langs);
  auto literal = [](std::string_view s) { return json::Write(boost::json::value(s)); };
  std::string block =
      "<!-- vyro injected -->\n\t<base href=\"/\">\n\t<script type=\"text/javascript\" "
      "charset=\"utf-8\" src=\"";
  block += kRedirectScript;
  block +=
      "\"></script>\n\t<link rel=\"icon\" type=\"image/svg+xml\" sizes=\"any\" "
      "href=\"/page/static/images/vyro-logo.svg\">\n\t<script>window.ambrel_base_prefix = \"\"; "
      "window.vyro_server = ";
  block += literal(Config().Vyro.ExternalURL);
  block += "; window.isWebOnly = ";
  block += httpserver::IsWebOnly(Config()) ? "true" : "false";
  block += "; window.indexRedirect();</script>\n\t<title>";
  // The title stands in element text and not in a script, hence HTML escaping here and a JSON
  // string for the URL above.
  base::AppendHtmlEscaped(block, title);
  block += "</title>\n\t<!-- vyro injected -->";

  // The id goes into the page and, with "-1.0.0" behind it, into the tag of the kept answer: 12-3
  // gives 12-3-1.0.0. A new cache id therefore changes the tag.
  const std::string cacheID = answer::CacheIdText(s_.CacheID());
  std::string tail = "\n\t<script>\n\t\twindow.version='";
  base::AppendHtmlEscaped(tail, system::kVersion);
  tail += "';\n\t\twindow.vyroCacheId='";
  base::AppendHtmlEscaped(tail, cacheID);
  tail += "';\n\t</script>\n\t";
  return apiserver::reqCache{"text/html; charset=utf-8", InjectEntryPage(page, block, tail),
                             cacheID + "-1.0.0"};
}

// Tries the configured redirects, then files, then the entry page. A front end route such as
// "/app/view" thus gets index.html with status 200, while a missing "/app/view.js" is a 404.
void Webapp::Root(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const auto& web = Config().Section(httpserver::kWebappSection);
  // The first rule that matches wins, so their order in the configuration counts. A rule that
  // throws is logged and passed over, and the next ones still get their turn.
  for (const httpserver::Redirect& rule : web.Redirects) {
    httpserver::MatchResult m;
    try {
      m = rule.Match(req.Target);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("redirect error, ignoring");
      continue;
    }
    if (!m.matched) continue;
    global::Log(ctx).Debug().Msgf("redirect %q -> %q", req.Target, m.target);
    // A rule without a redirect status answers 302.
    const int status = rule.StatusCode >= 300 && rule.StatusCode <= 399 ? rule.StatusCode : 302;
    Redirect(w, status, m.target);
    return;
  }
  w.Header().Set("Cache-Control", "no-cache, must-revalidate");

  // Only the part after the last separator decides: "/v1.2/list" ends in "list" and is a front end
  // route, "/v1/app.js" names a file.
  const size_t slash = req.Path.find_last_of("/\\");
  const std::string_view last =
      std::string_view(req.Path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last.find('.') != std::string_view::npos) {
    if (!apiserver::StaticPathAllowed(req)) {
      s_.writeError(w, req, http::StatusError("invalid file path", 400));
      return;
    }
    // Cleaned as a rooted path, the name never climbs above the directory.
    const std::string name = base::CleanPath("/" + req.Path);
    // relative_path takes off the leading slash; joining a rooted path would replace web.Path
    // instead of extending it.
    const std::filesystem::path file =
        std::filesystem::path(web.Path) / std::filesystem::path(name).relative_path();
    if (!apiserver::ServeStaticFile(w, req, file)) {
      s_.renderPageNotFound(std::string(kPageBase))(req, w);
    }
    return;
  }

  std::optional<apiserver::reqCache> page;
  std::shared_ptr<const base::Error> failure;
  {
    // Covers lookup, building and keeping in one piece, so requests that arrive together build the
    // page once.
    std::lock_guard lock(entryMu);
    page = s_.keptAnswer("index.html");
    if (!page) {
      page = prepareEntryPage(ctx, failure);
      if (page) s_.keepAnswer("index.html", *page);
    }
  }
  if (!page) {
    s_.writeError(w, req, *failure);
    return;
  }
  page->send(w, req);
}

}  // namespace

// at marks the first character not yet copied. Several marked parts are all replaced and the text
// between them is kept; a start mark without an end mark stays in the page with what follows it.
// Inserted text is not searched again, so marks inside block cause no endless loop.
std::string InjectEntryPage(std::string_view page, std::string_view block, std::string_view tail) {
  static constexpr std::string_view kStart = "<!-- START: vyro_inject -->";
  static constexpr std::string_view kEnd = "<!-- END: vyro_inject -->";
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t start = page.find(kStart, at);
    const size_t end =
        start == std::string_view::npos ? start : page.find(kEnd, start + kStart.size());
    if (end == std::string_view::npos) break;
    out.append(page.substr(at, start - at));
    out.append(block);
    at = end + kEnd.size();
  }
  out.append(page.substr(at));
  out.append(tail);
  return out;
}

http::Handler ServeWebapp(apiserver::Server& s) {
  auto app = std::make_shared<Webapp>(s);
  const config::Config& cfg = s.g.Config;
  const auto& web = cfg.Section(httpserver::kWebappSection);
  http::Router& r = app->router;
  r.Use([](http::Handler next) { return http::Compress(std::move(next)); });
  r.Use([&s](http::Handler next) { return s.recover(std::move(next)); });
  r.Use([&s](http::Handler next) { return s.setIP(std::move(next)); });
  r.Use([&s](http::Handler next) { return s.logResponse(std::move(next)); });

  // The handlers take this raw pointer because the router that stores them is a member of the same
  // object; a shared pointer in them would form a cycle that is never freed. The handler returned
  // at the end holds app and so keeps the pointer valid.
  Webapp* a = app.get();
  auto bind = [a](void (Webapp::*fn)(const global::Context&, http::Request&,
                                     http::ResponseWriter&)) -> http::Handler {
    return answer::Bind([a, fn](const global::Context& ctx, http::Request& req,
                                http::ResponseWriter& w) { (a->*fn)(ctx, req, w); });
  };
  // Wrapped around the backend pages and the catch-all route only, so the login routes and the API
  // work without these credentials.
  const http::Middleware basic = s.basicAuth(web.BasicAuth, std::string(kPageBase));

  r.HandlePrefix("GET", "/login", bind(&Webapp::Login));
  r.HandlePrefix("GET", "/logout", bind(&Webapp::Logout));
  r.Handle(
      "GET", "/webOnly",
      answer::Bind([&s](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
        s.renderTemplate(ctx, w, req, "webOnly", {}, kPageBase);
      }));
  r.HandlePrefix("GET", "/page/static/",
                 s.handleStaticPages(std::string(kPageBase), {"pages", "static"}));
  // Without an API target these routes do not exist, and a GET to them ends in Root.
  if (!web.ReverseProxy.API.empty()) {
    r.Handle("", "/.well-known/openid-configuration",
             oauth::OpenIdConfigurationEndpoint(cfg.Vyro.ExternalURL));
    app->api = std::make_unique<ReverseProxy>(web.ReverseProxy.API);
    r.HandlePrefix("", "/api/",
                   answer::Bind([a](const global::Context& ctx, http::Request& req,
                                    http::ResponseWriter& w) { a->api->Serve(ctx, req, w); }));
  }
  r.Handle("GET", std::string(kCallbackPath), s.allowAllOrigin(bind(&Webapp::Callback)));
  r.Handle("POST", "/oauth2/refresh", s.allowAllOrigin(bind(&Webapp::Refresh)));
  if (!web.ReverseProxy.Backend.empty()) {
    app->backend = std::make_unique<ReverseProxy>(web.ReverseProxy.Backend);
    // Provider and token lookup are filled in only where the server has none yet, so one that is
    // already installed stays in use.
    if (!s.OauthProvider) {
      s.OauthProvider = std::make_shared<oauth::Provider>(cfg.Section(oauth::kOAuth2ServerSection),
                                                          cfg.Vyro.ExternalURL);
    }
    if (!s.SessionFromToken) s.SessionFromToken = &oauth::SessionContextFromToken;
    for (const std::string name : {"inspect", "docs"}) {
      // "/inspect/" has a trailing slash and leaves the bare "/inspect" to Root, while "/docs"
      // takes the bare path too. The lambda copies name, since the loop variable is gone by the
      // time a request arrives.
      r.HandlePrefix("", name == "inspect" ? "/inspect/" : "/docs",
                     basic(s.setSessionFromToken(answer::Bind(
                         [a, name](const global::Context& ctx, http::Request& req,
                                   http::ResponseWriter& w) { a->Proxy(name, ctx, req, w); }))));
    }
  }
  r.HandlePrefix("GET", "/", basic(bind(&Webapp::Root)));

  http::Handler served = s.serveHTTP(r, "webapp");
  return [app, served = std::move(served)](http::Request& req, http::ResponseWriter& w) {
    served(req, w);
  };
}

}  // namespace vyro::webapp
