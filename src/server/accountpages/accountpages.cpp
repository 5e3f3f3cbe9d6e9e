/*
 * Serves the account pages for registering, asking for a code after a forgotten password, setting
 * a password, and confirming an email address or a system message. Registering and asking for a
 * code both redirect to the set-password page with a secret, which that page accepts together with
 * the matching code. Database work runs in transactions, and the page or the 303 is written after
 * they end. Redirect targets from the browser pass SafeRedirect first. Counts of wrong codes are
 * kept in memory and shared by the requests of the process.
 */
#include "server/accountpages/accountpages.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/baseconfig/base_config.h"
#include "api/message/message.h"
#include "api/pendingtask/pendingtask.h"
#include "api/user/action_code.h"
#include "api/user/password.h"
#include "api/user/register.h"
#include "api/user/session.h"
#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/json.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/oauth/browser_client.h"
#include "server/userapi/userapi.h"

namespace vyro::accountpages {

namespace {

// Limits how much of a body the forgot page reads into memory.
constexpr size_t kMaxFormBody = 64 * 1024;
constexpr int kMaxWrongCodes = 5;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes from 0x80 up are
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fills in the scheme's default, so that an https URL without a port equals one with port 443.
// Other schemes without a port give an empty string.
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
  // append() percent-encodes the value, so a redirect with its own "&" or "=" stays one parameter.
  u.params().append({"process", process});
  if (!redirect.empty()) u.params().append({"redirect", redirect});
  u.params().append({"secret", secret});
  return std::string(u.buffer());
}

// A 303 without a log line: the location carries the secret.
void SeeOther(http::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  // The header must be set before this call. A 303 makes the browser fetch the target with GET, so
  // reloading it does not post the form again.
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
  // An undetermined language is skipped, which leaves the form's value in place.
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
  // Without a root user the owner stays unset and the registration goes on.
  if (!root.empty()) api.Owner = boost::json::value{{"_basetype", "user"}, {"user", {{"_id", root[0]->Id}}}};
  return api;
}

// Answers in one of three ways: any method but POST shows the form, a POST with check=true only
// validates and returns JSON, and other POSTs register the user. The handler keeps its own copy of
// the hooks, since it outlives this call.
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
      // Has to run before the input's JSON is taken again below, so that the answer reflects the
      // check.
      const bool ok =
          database::ExecReadTX(ctx, [&](database::Tx& tx) { return input.Check(tx); });
      if (form.Value("check") == "true") {
        w.Header().Set("Content-Type", "application/json; charset=utf-8");
        // The answer repeats what the visitor typed, so it must not be cached.
        w.Header().Set("Cache-Control", "no-store");
        w.WriteHeader(ok ? 200 : 400);
        w.Write(json::Write(input.ToJson()));
        return;
      }
      if (!ok) {
        // Replaces the JSON taken before the check.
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
        // The user and the code are written in one transaction: if sending the code throws, the
        // new user is not kept either.
        database::ExecWriteTX(ctx, [&](database::Tx& tx) {
          const user::UserList saved =
              userapi::saveUserApis(tx, {RegisteredUser(tx, input, *bc)}, true, query);
          const std::shared_ptr<user::User>& u = saved.at(0);
          secret = user::SendActionCode(tx, u, "register_confirm", u->Email.value_or("")).Secret;
        });
      }
      // Both branches above end here, with a URL of the same form.
      SeeOther(w, SetPasswordURL("register_confirm", redirect, secret));
    } catch (const base::Panic&) {
      // Panics are passed on here and in the other handlers, not shown as an error page.
      throw;
    } catch (const std::exception& e) {
      hooks.WriteError(w, req, e);
    }
  };
}

// The "redirect" query parameter, kept only when it leads here.
std::string RedirectOf(const base::UrlValues& query) {
  return SafeRedirect(base::FirstValue(query, "redirect"), global::G().Config.Vyro.ExternalURL);
}

// Like SetPasswordURL but for any path and without a secret, for pages that follow once the code
// has been used.
std::string WithRedirect(std::string path, std::string_view process, const std::string& redirect) {
  boost::urls::url u;
  u.set_path(path);
  u.params().append({"process", process});
  if (!redirect.empty()) u.params().append({"redirect", redirect});
  return std::string(u.buffer());
}

http::Handler ForgotPage(PageHooks hooks) {
  return [hooks = std::move(hooks)](http::Request& req, http::ResponseWriter& w) {
    const global::Context ctx = ContextOf(req);
    try {
      const base::UrlValues query = base::ParseQuery(req.RawQuery);
      const std::string redirect = RedirectOf(query);
      // The subject comes from a URL-encoded POST body only.
      std::string subject;
      // A subject in the query string is ignored. The prefix match also accepts a content type
      // with a charset after it.
      if (req.Method == "POST" &&
          req.Headers.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
        const base::UrlValues body = base::ParseQuery(req.ReadBody(kMaxFormBody));
        subject = std::string(base::FirstValue(body, "subject"));
      }
      if (!subject.empty()) {
        // Every subject is answered alike: a subject that names no single
        // user who may get a code gets a secret that matches no code, and
        // nothing is stored or mailed (the reason is logged at info level).
        const std::optional<user::UserActionCode> code = database::ExecWriteTX(
            ctx, [&](database::Tx& tx) { return user::NotificationEmailForgot(tx, subject); });
        SeeOther(w, SetPasswordURL(user::kActionSetPassword, redirect,
                                   code ? code->Secret : crypto::RandStr(6)));
        return;
      }
      // Reached by a plain GET, and also by a POST with another content type or an empty subject.
      hooks.RenderTemplate(ctx, w, req, "forgot",
                           {{"urls", boost::json::object{{"login", redirect}}}, {"Error", ""}},
                           kPageBase);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      hooks.WriteError(w, req, e);
    }
  };
}

// Wrong six-digit codes posted with a secret, by the secret's hash; the
// fifth voids the code. Entries go when their code is used or voided and
// at the latest with the codes' lifetime.
class WrongCodes {
 public:
  // Counts a wrong try on the code of the secret (when one is waiting);
  // true when the code is to be voided.
  bool Count(const std::string& secretHash) {
    std::lock_guard<std::mutex> l(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Sweeping before the lookup makes an expired entry start again from zero.
    std::erase_if(tries_, [&](const auto& e) { return e.second.until < now; });
    Entry& e = tries_[secretHash];
    // The window starts with the first wrong try; later ones do not extend it.
    if (e.count == 0) e.until = now + std::chrono::minutes(30);
    // Tries one to four return false. The fifth raises count to 5, which is no longer below the
    // limit, so the entry goes and the caller voids the code.
    if (++e.count < kMaxWrongCodes) return false;
    // The reference e is dangling after this and must not be used.
    tries_.erase(secretHash);
    return true;
  }
  void Forget(const std::string& secretHash) {
    std::lock_guard<std::mutex> l(mu_);
    tries_.erase(secretHash);
  }

 private:
  // A count of 0 marks an entry that operator[] has just created, whose until is not set yet.
  struct Entry {
    int count = 0;
    std::chrono::steady_clock::time_point until;
  };
  // Guards tries_, as handlers may run on several threads.
  std::mutex mu_;
  // Keyed by the hash, so the secrets themselves are not held here.
  std::map<std::string, Entry> tries_;
};

WrongCodes& wrongCodes() {
  // One instance for the process, as tries arrive in separate requests. C++ makes its first
  // construction thread-safe.
  static WrongCodes w;
  return w;
}

// The process name comes from the URL and selects the kind of code to look up. Codes for
// confirming an address or a message are refused, as those have their own pages.
bool KnownProcess(std::string_view p) {
  return p == user::kActionLogin || p == user::kActionSetPassword ||
         p == user::kActionRegisterConfirm;
}

// Shows the password form and takes its post. With a valid code it saves the new password and
// redirects; otherwise it shows the form again with an error.
http::Handler SetPasswordPage(PageHooks hooks) {
  return [hooks = std::move(hooks)](http::Request& req, http::ResponseWriter& w) {
    const global::Context ctx = ContextOf(req);
    try {
      const base::UrlValues query = base::ParseQuery(req.RawQuery);
      const std::string process(base::FirstValue(query, "process"));
      if (!KnownProcess(process)) {
        throw base::Error("Unknown process for set password \"" + process + "\"");
      }
      const std::string redirect = RedirectOf(query);
      const http::Form form = http::ParseForm(req);
      const std::string secret(form.Value("secret")), code(form.Value("action_code")),
          password(form.Value("new_password"));
      std::string error;
      // Without a new password the form is only shown: no code is looked up and no try is counted.
      if (!password.empty()) {
        const bool done = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
          std::optional<user::UserActionCode> found;
          try {
            found = user::FindActionCode(tx, process, secret, code, std::chrono::system_clock::now());
          } catch (const base::Panic&) {
            // Other errors of the lookup are dropped and leave found empty, which the next block
            // handles as a wrong code.
            throw;
          } catch (const base::Error&) {
          }
          // The table is searched by this hash, and the try counter uses the same key.
          const std::string hash = crypto::Sha256Hex(secret);
          if (!found) {
            // The browser holding a secret may not try all six-digit codes.
            const bool waiting = tx.Get<int64_t>(
                R"(SELECT id FROM "user_action_code" WHERE secret = ? AND used_at IS NULL AND expires_at > ?)",
                {hash, std::chrono::system_clock::now()}).has_value();
            // Only a secret with an unused, unexpired code counts, so invented secrets add no
            // entries to the counter.
            if (waiting && wrongCodes().Count(hash)) {
              // Voids the code by letting it expire now. used_at stays NULL, so the row does not
              // claim that the code was used.
              tx.Exec(R"(UPDATE "user_action_code" SET expires_at = ? WHERE secret = ? AND used_at IS NULL)",
                      {std::chrono::system_clock::now(), hash});
            }
            // Returned, not thrown: an exception would undo the update above along with the
            // transaction.
            return false;
          }
          wrongCodes().Forget(hash);
          user::UserList users = user::LoadUsersByIds(tx, std::vector<int64_t>{found->UserID});
          user::User& u = *users.front();
          if (process == user::kActionRegisterConfirm) {
            // The code came through the mailbox: the address is proven.
            u.WelcomeEmail = true;
            u.EmailConfirmedAt = std::chrono::system_clock::now();
          }
          u.RequirePasswordChange = false;
          u.Password = user::HashPassword(tx.Ctx(), password);
          // Comes after all fields are set, as it both sends the mails and stores the record.
          users.SendEmailsAndSave(tx);
          // In the same transaction as the new password, so a failed save leaves the code unused
          // and the visitor can try again.
          found->MarkUsed(tx);
          return true;
        });
        if (done) {
          SeeOther(w, WithRedirect("/api/page/confirmSetPassword", process, redirect));
          return;
        }
        // The same text for a wrong, expired, used or voided code, so the page does not tell which
        // it was.
        error = answer::ErrInvalidActionCode().what();
      }
      hooks.RenderTemplate(ctx, w, req, "setPassword",
                           {{"Subject", std::string(form.Value("subject"))},
                            {"Process", process},
                            {"urls", boost::json::object{{"login", redirect}}},
                            {"Error", error}},
                           kPageBase);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      hooks.WriteError(w, req, e);
    }
  };
}

// Only shows the result and changes nothing. The redirect is checked again because it comes back
// through the URL, which the browser can alter.
http::Handler ConfirmSetPasswordPage(PageHooks hooks) {
  return [hooks = std::move(hooks)](http::Request& req, http::ResponseWriter& w) {
    const global::Context ctx = ContextOf(req);
    const base::UrlValues query = base::ParseQuery(req.RawQuery);
    hooks.RenderTemplate(ctx, w, req, "confirmSetPassword",
                         {{"Process", std::string(base::FirstValue(query, "process"))},
                          {"urls", boost::json::object{{"login", RedirectOf(query)}}}},
                         kPageBase);
  };
}

// The link of the address-confirmation mail: used once, within its
// lifetime.
http::Handler ConfirmEmailPage(PageHooks hooks) {
  return [hooks = std::move(hooks)](http::Request& req, http::ResponseWriter& w) {
    const global::Context ctx = ContextOf(req);
    try {
      const base::UrlValues query = base::ParseQuery(req.RawQuery);
      const std::string secret(base::FirstValue(query, "secret")),
          code(base::FirstValue(query, "action_code"));
      // The user's JSON is built inside the transaction from the saved record; the page is
      // rendered only after the commit.
      const boost::json::value confirmed = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
        std::optional<user::UserActionCode> found;
        try {
          found = user::FindActionCode(tx, user::kActionEmailConfirm, secret, code,
                                       std::chrono::system_clock::now());
        } catch (const base::Panic&) {
          throw;
        } catch (const base::Error&) {
          // Thrown here, unlike on the set-password page: there is no form to show again and no
          // change to keep.
          throw answer::ErrInvalidActionCode();
        }
        found->MarkUsed(tx);
        user::UserList users = user::LoadUsersByIds(tx, std::vector<int64_t>{found->UserID});
        users.front()->EmailConfirmedAt = std::chrono::system_clock::now();
        users.Save(tx);
        return user::ObjectToApiJson(*users.front());
      });
      hooks.RenderTemplate(ctx, w, req, "confirmEmail", {{"User", confirmed}}, kPageBase);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      hooks.WriteError(w, req, e);
    }
  };
}

// Ignores case, so "Yes" and "TRUE" confirm. Anything else, an empty button included, counts as a
// refusal.
bool Confirms(std::string_view button) {
  const std::string b = Lower(button);
  return b == "1" || b == "yes" || b == "true";
}

// The authorization request to return to after a confirmation, with the
// fresh login code: only this server's authorization endpoint takes it.
std::string LoginRedirect(std::string_view target, const user::UserActionCode& code) {
  const std::string kept = SafeRedirect(target, global::G().Config.Vyro.ExternalURL);
  auto parsed = boost::urls::parse_uri_reference(kept);
  // The path must match exactly. The test for empty is needed because an empty string parses as a
  // valid relative reference.
  if (kept.empty() || !parsed || parsed->path() != "/api/oauth2/auth") {
    throw http::StatusError("The redirect must lead to this server's authorization endpoint", 400);
  }
  boost::urls::url u = *parsed;
  // set() replaces parameters of the same name, so values already in the target do not survive
  // beside the fresh ones.
  u.params().set("action_code", code.Code);
  u.params().set("secret", code.Secret);
  u.params().set("auth_method", "action_code");
  return std::string(u.buffer());
}

// A system message that must be confirmed before the login goes on.
http::Handler ShowMessagePage(PageHooks hooks) {
  // The first request shows the message; the form then posts the confirmation with the same code.
  // A refusal signs the visitor out, a confirmation leads back to the login.
  return [hooks = std::move(hooks)](http::Request& req, http::ResponseWriter& w) {
    const global::Context base = ContextOf(req);
    try {
      // The texts follow the browser's language.
      user::Session visitor;
      if (const oauth::BrowserClient* b = base.Find(oauth::kBrowserClientKey)) {
        visitor.ClientID = b->UUID;
        if (!b->Language.IsUndetermined()) visitor.FrontendLanguage = b->Language.String();
      }
      // The pages' texts are made with this derived context, not with base, which does not carry
      // the visitor's language.
      const global::Context ctx = visitor.Context(base);
      const base::UrlValues query = base::ParseQuery(req.RawQuery);
      const http::Form form = http::ParseForm(req);
      const std::string confirm(form.Value("confirm"));
      // Decided inside the transaction and acted on after it, so nothing is sent to the browser
      // for work that is then rolled back.
      enum class Outcome { kShow, kSignOut, kRedirect } outcome = Outcome::kShow;
      std::string location;
      boost::json::object data;
      database::ExecWriteTX(ctx, [&](database::Tx& tx) {
        const int64_t id = base::GetInt(base::FirstValue(query, "msg_id"), 0);
        std::optional<user::UserActionCode> code;
        try {
          // Checked before the message is loaded, so that without a valid code none is shown.
          code = user::FindActionCode(tx, user::kActionShowMessage, base::FirstValue(query, "secret"),
                                      base::FirstValue(query, "action_code"),
                                      std::chrono::system_clock::now());
        } catch (const base::Panic&) {
          throw;
        } catch (const base::Error&) {
          throw answer::ErrInvalidActionCode();
        }
        const std::shared_ptr<message::Message> m = message::LoadById(tx, id);
        const pendingtask::PendingTaskMessage view = pendingtask::NewPendingTaskMessage(tx.Ctx(), *m);
        // Showing the message does not use up the code, as the post that follows needs it.
        if (confirm.empty()) {
          data = {{"User", user::ObjectToApiJson(*code->User)}, {"Message", view.ToJson()}, {"Error", ""}};
          return;
        }
        // A refusal stores nothing: the message stays unconfirmed and the code unused.
        if (!Confirms(form.Value("button"))) {
          outcome = Outcome::kSignOut;
          return;
        }
        view.UserConfirm(tx, *code->User, confirm);
        code->MarkUsed(tx);
        // The code that brought the visitor here is spent, so the login gets a new one, valid for
        // 1000 seconds, a little under 17 minutes.
        user::UserActionCode login = user::NewUserActionCode(
            user::kActionLogin, std::chrono::seconds(1000), code->User->CompileDisplayname(), code->User);
        login.Save(tx);
        // Throws for a target that is not allowed. Being inside the transaction, this also undoes
        // the confirmation and the use of the code.
        location = LoginRedirect(form.Value("redirect"), login);
        outcome = Outcome::kRedirect;
      });
      switch (outcome) {
        case Outcome::kRedirect:
          // By now the login code is committed, so the authorization endpoint can find it when the
          // browser arrives.
          SeeOther(w, location);
          return;
        case Outcome::kSignOut:
          hooks.SignOut(w, req);
          return;
        case Outcome::kShow:
          hooks.RenderTemplate(ctx, w, req, "showMessage", std::move(data), kPageBase);
          return;
      }
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      hooks.WriteError(w, req, e);
    }
  };
}

}  // namespace

// Returns the target unchanged when it leads to this server, otherwise an empty string, which
// callers take as no redirect.
std::string SafeRedirect(std::string_view target, std::string_view externalURL) {
  if (target.empty()) return "";
  for (char c : target) {
    // Browsers read a backslash as a slash, so a slash and a backslash before a name would lead to
    // another host. The cast keeps bytes from 0x80 up from looking negative and so below 0x20.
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
  // If the external URL cannot be parsed, only paths are accepted. The authority test refuses
  // targets such as "mailto:x".
  if (!own || !ref->has_authority()) return "";
  if (Lower(ref->scheme()) != Lower(own->scheme()) ||
      Lower(ref->encoded_host()) != Lower(own->encoded_host()) ||
      EffectivePort(*ref) != EffectivePort(*own) || ref->has_userinfo()) {
    // Scheme, host and port must all match. With an external https URL without a port, a target
    // with port 443 passes, while plain http or port 8443 does not. A user name before the host is
    // refused too.
    return "";
  }
  return std::string(target);
}

// The paths are relative to the router, while the redirects above name "/api/page/...", so the
// router has to be mounted there.
void Register(http::Router& router, PageHooks hooks) {
  const http::Handler reg = RegisterPage(hooks);
  router.Handle("GET,POST", "/register", reg);
  router.Handle("GET,POST", "/forgot", ForgotPage(hooks));
  router.Handle("GET,POST", "/setPassword", SetPasswordPage(hooks));
  router.Handle("GET,POST", "/confirmSetPassword", ConfirmSetPasswordPage(hooks));
  // GET only, as this page is opened from a link in a mail and has no form to post.
  router.Handle("GET", "/confirmEmail", ConfirmEmailPage(hooks));
  router.Handle("GET,POST", "/showMessage", ShowMessagePage(hooks));
}

}  // namespace vyro::accountpages
