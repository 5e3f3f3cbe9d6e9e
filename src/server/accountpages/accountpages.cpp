#include "server/accountpages/accountpages.h"

#include <map>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/baseconfig/base_config.h"
#include "api/user/action_code.h"
#include "api/user/register.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/query.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "crypto/random.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/json.h"
#include "server/answer/context.h"
#include "server/oauth/browser_client.h"
#include "server/userapi/userapi.h"

namespace vyro::accountpages {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string EffectivePort(const boost::urls::url_view& u) {
  if (u.has_port()) return std::string(u.port());
  const std::string scheme = Lower(u.scheme());
  return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

global::Context ContextOf(const http::Request& req) {
  const global::Context* ctx = answer::FindContext(req);
  return ctx != nullptr ? *ctx : global::Context::Background();
}

// The set-password page with the process, the redirect (left out when
// empty) and the secret.
std::string SetPasswordURL(std::string_view process, const std::string& redirect,
                           const std::string& secret) {
  boost::urls::url u;
  u.set_path("/api/page/setPassword");
  u.params().append({"process", process});
  if (!redirect.empty()) u.params().append({"redirect", redirect});
  u.params().append({"secret", secret});
  return std::string(u.buffer());
}

// A 303 without a log line: the location carries the secret.
void SeeOther(http::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

std::map<std::string, std::vector<std::string>> FormMap(const base::UrlValues& values) {
  return {values.begin(), values.end()};
}

// The user record of a registration: the form's values, the browser's
// language, the type, the configured groups and root as owner.
user::UserApi RegisteredUser(database::Tx& tx, const user::UserRegisterInput& input,
                             const baseconfig::BaseConfig& bc) {
  const global::Context& ctx = tx.Ctx();
  user::UserApi api = input.ToUserApi();
  if (const oauth::BrowserClient* b = ctx.Find(oauth::kBrowserClientKey);
      b != nullptr && !b->Language.IsUndetermined()) {
    api.User.FrontendLanguage = b->Language.String();
  }
  api.User.Type = "ambrel_self_register";
  std::vector<boost::json::value> groups;
  for (int64_t id : bc.UserRegister.GroupIDS) {
    groups.push_back({{"_basetype", "group"}, {"group", {{"_id", id}}}});
  }
  api.Groups = std::move(groups);
  const user::UserList root = user::FindUsers(tx, "reference = ?", {std::string("system:root")});
  if (!root.empty()) api.Owner = boost::json::value{{"_basetype", "user"}, {"user", {{"_id", root[0]->Id}}}};
  return api;
}

http::Handler RegisterPage(PageHooks hooks) {
  return [hooks = std::move(hooks)](http::Request& req, http::ResponseWriter& w) {
    const global::Context ctx = ContextOf(req);
    const logging::Logger& log = global::Log(ctx);
    // The query may hold what the visitor typed: only the path is logged.
    log.Debug().Msgf("request register %s %s", req.Method, req.Path);
    try {
      const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
      if (bc == nullptr || !bc->UserRegister.Enabled) {
        throw base::Error("Unable to self register. This needs to be configured.");
      }
      const base::UrlValues query = base::ParseQuery(req.RawQuery);
      const http::Form form =
          base::WithContext("Unable to parse form", [&] { return http::ParseForm(req); });
      user::UserRegisterInput input = user::NewUserRegisterInputFromForm(ctx, FormMap(form.Values));
      const std::string redirect = SafeRedirect(base::FirstValue(query, "redirect"),
                                                global::G().Config.Vyro.ExternalURL);
      boost::json::object data{{"urls", boost::json::object{{"login", redirect}}},
                               {"Input", input.ToJson()},
                               {"Error", ""}};
      if (req.Method != "POST") {
        hooks.RenderTemplate(ctx, w, req, "register", std::move(data), kPageBase);
        return;
      }
      const bool ok =
          database::ExecReadTX(ctx, [&](database::Tx& tx) { return input.Check(tx); });
      if (form.Value("check") == "true") {
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        w.Header().Set("Cache-Control", "no-store");
        w.WriteHeader(ok ? 200 : 400);
        w.Write(json::Write(input.ToJson()));
        return;
      }
      if (!ok) {
        data["Input"] = input.ToJson();
        data["Error"] = "Form has errors";
        hooks.RenderTemplate(ctx, w, req, "register", std::move(data), kPageBase);
        return;
      }
      std::string secret;
      if (input.AddressInUse) {
        // Answered as a new account, so that the page tells no stranger
        // which addresses have accounts; the secret matches no code.
        log.Info().Msg("register: the address belongs to a user, nothing stored or mailed");
        secret = crypto::RandStr(6);
      } else {
        database::ExecWriteTX(ctx, [&](database::Tx& tx) {
          const user::UserList saved =
              userapi::saveUserApis(tx, {RegisteredUser(tx, input, *bc)}, true, query);
          const std::shared_ptr<user::User>& u = saved.at(0);
          secret = user::SendActionCode(tx, u, "register_confirm", u->Email.value_or("")).Secret;
        });
      }
      SeeOther(w, SetPasswordURL("register_confirm", redirect, secret));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      hooks.WriteError(w, req, e);
    }
  };
}

}  // namespace

std::string SafeRedirect(std::string_view target, std::string_view externalURL) {
  if (target.empty()) return "";
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return "";
  }
  const auto ref = boost::urls::parse_uri_reference(target);
  if (!ref) return "";
  if (!ref->has_scheme()) {
    // A path of this server; "//host/..." names another host.
    if (ref->has_authority() || target.front() != '/') return "";
    return std::string(target);
  }
  const auto own = boost::urls::parse_uri(externalURL);
  if (!own || !ref->has_authority()) return "";
  if (Lower(ref->scheme()) != Lower(own->scheme()) ||
      Lower(ref->encoded_host()) != Lower(own->encoded_host()) ||
      EffectivePort(*ref) != EffectivePort(*own) || ref->has_userinfo()) {
    return "";
  }
  return std::string(target);
}

void Register(http::Router& router, PageHooks hooks) {
  const http::Handler reg = RegisterPage(hooks);
  router.Handle("GET,POST", "/register", reg);
}

}  // namespace vyro::accountpages
