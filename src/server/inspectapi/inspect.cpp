// The page wrappers, the renderer, the user picker, the start page and the
// signatures of the inspect user and of the forms.
#include "server/inspectapi/inspect.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/baseconfig/language.h"
#include "api/email/funcs.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/recover.h"
#include "core/config/config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "db/systemconfig/systemconfig.h"
#include "http/form.h"
#include "json/codec.h"
#include "http/request.h"
#include "rowsmith/rowsmith.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "core/timing/timing.h"
#include "tmpl/tmpl.h"

namespace vyro::inspectapi {

namespace {

using Clock = std::chrono::system_clock;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The MAC of the purpose and the fields under the encryption key; the
// purpose keeps a signature of one kind from passing as the other.
std::string Mac(std::string_view purpose, std::string_view fields,
                std::string_view secret = global::G().Config.Vyro.EncryptionKey) {
  const crypto::HmacSha256Key key{std::string(secret)};
  std::string data(purpose);
  data += '\n';
  data += fields;
  return Hex(key.Sum(data));
}

int64_t ParseDecimal(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

const global::Context& Ctx(const http::Request& req) {
  const global::Context* ctx = answer::FindContext(req);
  if (ctx == nullptr) throw base::Panic("nil context");
  return *ctx;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The user as the pages show it: never a password.
boost::json::value UserJson(const user::User* u) {
  if (u == nullptr) return nullptr;
  boost::json::object o;
  o["Id"] = u->Id;
  o["Login"] = u->Login ? boost::json::value(*u->Login) : nullptr;
  o["Reference"] = u->Reference ? boost::json::value(*u->Reference) : nullptr;
  o["Type"] = u->Type;
  o["FirstName"] = u->FirstName;
  o["LastName"] = u->LastName;
  o["IsRoot"] = u->IsSystemRoot();
  return o;
}

boost::json::value MaskedConfig() {
  return config::ConfigToJson(global::G().Config.RemoveSensitiveInformation());
}

boost::json::value SessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return UserJson(s != nullptr ? s->User.get() : nullptr);
}

inspectResReqHandlerFunc Adapt(inspectHandlerFunc f) {
  return [f = std::move(f)](http::ResponseWriter&, http::Request&, const global::Context& ctx,
                            database::Tx* tx, const base::UrlValues& form, const std::string& p0,
                            const std::string& p1, const std::string& p2) {
    return f(ctx, tx, form, p0, p1, p2);
  };
}

http::Handler WithTX(std::string section, inspectResReqHandlerFunc f) {
  return [section = std::move(section), f = std::move(f)](http::Request& req,
                                                          http::ResponseWriter& w) {
    // The transaction only reads: its end, commit or rollback, only ends it.
    database::ExecReadTX(Ctx(req), [&](database::Tx& tx) {
      answer::ScopedContext scoped(req, tx.Ctx());
      handle(w, req, section, f, &tx);
    });
  };
}

http::Handler NoTX(std::string section, inspectResReqHandlerFunc f) {
  return [section = std::move(section), f = std::move(f)](http::Request& req,
                                                          http::ResponseWriter& w) {
    handle(w, req, section, f, nullptr);
  };
}

std::string LanguageMatch(const std::vector<loca::LanguageTag>& supported,
                          const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    std::stringstream list(c);
    std::string item;
    while (std::getline(list, item, ',')) {
      std::string code = item.substr(0, item.find(';'));
      while (!code.empty() && code.front() == ' ') code.erase(0, 1);
      while (!code.empty() && code.back() == ' ') code.pop_back();
      if (code.empty()) continue;
      const loca::LanguageTag tag = loca::LanguageTag::Make(code);
      if (tag.IsUndetermined()) continue;
      for (const auto& s : supported)
        if (s == tag) return s.String();
      const std::string base = tag.String().substr(0, tag.String().find('-'));
      for (const auto& s : supported)
        if (s.String().substr(0, s.String().find('-')) == base) return s.String();
    }
  }
  return supported.empty() ? std::string() : supported.front().String();
}

}  // namespace

boost::json::value WhoSelect::Json() const {
  boost::json::object o;
  o["UserList"] = UserList;
  o["GroupList"] = GroupList;
  o["CurrentWho"] = CurrentWho ? boost::json::value{{"UserId", *CurrentWho}} : nullptr;
  return o;
}

std::shared_ptr<const user::User> InspectUserFromContext(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s != nullptr && s->User != nullptr) return s->User;
  return ctx.FindShared(kInspectUserKey);
}

std::string SignInspectUser(int64_t userId, Clock::time_point now) {
  return SignInspectUser(global::G().Config.Vyro.EncryptionKey, userId, now);
}

std::string SignInspectUser(std::string_view secret, int64_t userId, Clock::time_point now) {
  const std::string fields =
      std::to_string(userId) + "." +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return fields + "." + Mac("inspect-user", fields, secret);
}

int64_t VerifyInspectUser(std::string_view value, Clock::time_point now) {
  return VerifyInspectUser(value, now, global::G().Config.Vyro.EncryptionKey);
}

int64_t VerifyInspectUser(std::string_view value, Clock::time_point now, std::string_view secret) {
  const size_t a = value.find('.');
  if (a == std::string_view::npos) return 0;
  const size_t b = value.find('.', a + 1);
  if (b == std::string_view::npos) return 0;
  const int64_t id = ParseDecimal(value.substr(0, a));
  const int64_t ts = ParseDecimal(value.substr(a + 1, b - a - 1));
  if (id <= 0 || ts <= 0) return 0;
  const int64_t nowSec =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (nowSec - ts > 60 || ts - nowSec > 60) return 0;
  if (!crypto::EqualConstantTime(value.substr(b + 1), Mac("inspect-user", value.substr(0, b), secret)))
    return 0;
  return id;
}

std::string CSRFToken(int64_t userId, Clock::time_point now) {
  const int64_t day =
      std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count() / 24;
  return Mac("inspect-form", std::to_string(userId) + "." + std::to_string(day));
}

bool CSRFValid(int64_t userId, std::string_view token, Clock::time_point now) {
  if (userId <= 0 || token.empty()) return false;
  return crypto::EqualConstantTime(token, CSRFToken(userId, now)) ||
         crypto::EqualConstantTime(token, CSRFToken(userId, now - std::chrono::hours(24)));
}

http::Handler handlerFunc(std::string section, inspectHandlerFunc f) {
  return WithTX(std::move(section), Adapt(std::move(f)));
}
http::Handler handlerFuncNoTX(std::string section, inspectHandlerFunc f) {
  return NoTX(std::move(section), Adapt(std::move(f)));
}
http::Handler handlerFuncResReq(std::string section, inspectResReqHandlerFunc f) {
  return WithTX(std::move(section), std::move(f));
}
http::Handler handlerFuncResReqNoTX(std::string section, inspectResReqHandlerFunc f) {
  return NoTX(std::move(section), std::move(f));
}

std::pair<std::string, std::string> splitTemplate(std::string_view section,
                                                  std::string_view name) {
  const size_t slash = name.find('/');
  if (slash != std::string_view::npos && name.find('/', slash + 1) == std::string_view::npos) {
    return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
  }
  return {std::string(section), std::string(name)};
}

void handle(http::ResponseWriter& w, http::Request& req, std::string_view section,
            const inspectResReqHandlerFunc& f, database::Tx* tx) {
  try {
    const global::Context& ctx = Ctx(req);
    const std::string p0(req.Var("path0")), p1(req.Var("path1")), p2(req.Var("path2"));
    http::Form form;
    try {
      form = http::ParseForm(req);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      answer::WriteJSON(w, req, 400, base::Wrap(e, "ParseForm error"));
      return;
    }
    Page page;
    try {
      page = f(w, req, ctx, tx, form.Values, p0, p1, p2);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msg("Template error");
      answer::WriteJSON(w, req, 500, base::Wrap(e, "Unable to render template"));
      return;
    }
    if (page.Template.empty()) return;
    const std::string accept(form.Value("accept"));
    bool json = false;
    if (!accept.empty()) {
      if (accept != "application/json") {
        answer::WriteJSON(w, req, 400, base::Error("Invalid format " + accept));
        return;
      }
      json = true;
    } else {
      json = req.Headers.Get("Accept") == "application/json";
    }
    if (json) {
      answer::WriteJSON(w, req, 200, boost::json::value(std::move(page.Data)));
      return;
    }
    page.Data["Config"] = MaskedConfig();
    page.Data["User"] = SessionUser(ctx);
    auto [s, n] = splitTemplate(section, page.Template);
    renderTemplate(w, req, s, n, std::move(page.Data));
  } catch (const std::exception& e) {
    const global::Context* ctx = answer::FindContext(req);
    global::Log(ctx != nullptr ? *ctx : global::Context())
        .Error()
        .Err(e)
        .Str("stack", base::StackTrace())
        .Msg("Recovered error");
    answer::WriteJSON(w, req, 500, base::Wrap(e, "Recovered error"));
  }
}

void renderTemplate(http::ResponseWriter& w, http::Request& req, std::string_view section,
                    std::string_view name, boost::json::object data) {
  const global::Context& ctx = Ctx(req);
  try {
    const std::filesystem::path dir =
        std::filesystem::path(global::G().Config.Vyro.Resources) / "inspect";
    const std::string file = section.empty() ? std::string(name) + ".html"
                                             : std::string(section) + "/" + std::string(name) +
                                                   ".html";
    std::string text = ReadFile(dir / "header.html");
    text += ReadFile(dir / "tmpl.html");
    if (!section.empty()) text += ReadFile(dir / section / "tmpl.html");
    text += ReadFile(dir / file);
    text += ReadFile(dir / "footer.html");

    const auto* timers = ctx.Find(global::kTimersKey);
    if (timers == nullptr) throw base::Panic("No Timers in context");
    boost::json::object t;
    for (auto& [k, v] : timers->Dump()) t[k] = v;
    data["Timers"] = std::move(t);
    const WhoSelect* who = ctx.Find(kWhoSelectKey);
    data["WhoSelect"] = who != nullptr ? who->Json() : nullptr;
    const base::UrlValues query = base::ParseQuery(req.RawQuery);
    data["Who"] = std::string(base::FirstValue(query, "who"));
    data["Template"] = file;
    if (!data.contains("CSRFToken")) {
      const auto inspect = ctx.FindShared(kInspectUserKey);
      data["CSRFToken"] = inspect ? CSRFToken(inspect->Id, Clock::now()) : "";
    }

    const user::Session* session = user::SessionFromContext(ctx);
    user::PrefLang lang = user::PrefLangOf(ctx, session);
    const std::string langData(base::FirstValue(query, "LangData"));
    if (!langData.empty()) {
      data["LangData"] = langData;
      baseconfig::LanguageConfigs configs;
      configs.push_back(
          baseconfig::LanguageConfigFromStr(ctx.Find(baseconfig::kBaseConfigKey), langData));
      for (const auto& c : lang.Data) configs.push_back(c);
      lang.Data = std::move(configs);
    } else {
      data["LangData"] = lang.Data.empty() ? std::string() : lang.Data.front().Language.String();
    }

    tmpl::FuncMap funcs = email::TemplateFuncs(lang);
    for (auto& [k, fn] : email::LibraryFuncs()) funcs[k] = fn;
    tmpl::Template page{std::string(name)};
    page.Html(true).Funcs(funcs).Parse(text);
    std::string out;
    try {
      page.ExecuteTo(out, boost::json::value(std::move(data)));
    } catch (...) {
      w.Write(out);
      throw;
    }
    w.Write(out);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx)
        .Error()
        .Err(e)
        .Msg("Template render failed: " + std::string(section) + "/" + std::string(name));
  }
}

http::Handler whoSelect(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    const global::Context& ctx = Ctx(req);
    if (ctx.Done()) return;
    auto who = std::make_shared<WhoSelect>();
    global::Context out = ctx;
    global::Global& g = global::G();
    if (!rowsmith::IsClosed(g.DB)) {
      try {
        out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
          global::Context c = ctx;
          const int64_t inspectId = ParseDecimal(req.Headers.Get("x-vyro-inspect-user-id"));
          std::shared_ptr<user::User> inspect;
          if (inspectId > 0) {
            try {
              const std::array<int64_t, 1> ids{inspectId};
              user::UserList l = user::LoadUsersByIds(tx, ids);
              if (!l.empty()) inspect = l[0];
            } catch (const base::Panic&) {
              throw;
            } catch (const std::exception&) {
            }
          }
          c = c.With(kInspectUserKey, inspect);
          const base::UrlValues query = base::ParseQuery(req.RawQuery);
          const int64_t picked = ParseDecimal(base::FirstValue(query, "who"));
          if (picked != 0) {
            const std::array<int64_t, 1> ids{picked};
            user::UserList l = user::LoadUsersByIds(tx, ids);
            if (l.empty()) throw base::Error("user " + std::to_string(picked) + " not found");
            std::shared_ptr<user::User> u = l[0];
            u->UpdateRightsInContext(c);
            who->CurrentWho = u->Id;
            c = user::SessionWithUser(c, u);
            who->UserList.push_back(UserJson(u.get()));
          } else {
            c = user::Session{}.Context(c);
          }
          return c;
        });
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        answer::WriteJSON(w, req, 500, base::Wrap(e, "Picking the user failed"));
        return;
      }
    }
    // The front-end language of the session.
    if (const user::Session* s = user::SessionFromContext(out)) {
      const base::UrlValues query = base::ParseQuery(req.RawQuery);
      const std::string lang(base::FirstValue(query, "lang"));
      if (s->FrontendLanguage.empty() || !lang.empty()) {
        std::vector<loca::LanguageTag> supported;
        if (const auto* bc = out.Find(baseconfig::kBaseConfigKey))
          supported.assign(bc->FrontendLanguages.begin(), bc->FrontendLanguages.end());
        auto copy = std::make_shared<user::Session>(*s);
        copy->FrontendLanguage =
            LanguageMatch(supported, {lang, std::string(req.Headers.Get("Accept-Language"))});
        out = out.With(user::kSessionKey, copy);
      }
    }
    out = out.With(kWhoSelectKey, who);
    answer::ScopedContext scoped(req, out);
    next(req, w);
  };
}

void DumpInstance(http::Request& req, http::ResponseWriter& w) {
  const global::Context& ctx = Ctx(req);
  boost::json::object data;
  data["Config"] = MaskedConfig();
  data["User"] = SessionUser(ctx);
  const auto* sc = ctx.Find(systemconfig::kSystemConfigKey);
  if (sc != nullptr) {
    const auto& n = sc->IndexNames;
    data["IndexNames"] = {{"BaseRead", n.BaseRead},
                          {"BaseWrite", n.BaseWrite},
                          {"ObjectRead", n.ObjectRead},
                          {"ObjectWrite", n.ObjectWrite}};
    data["SystemConfig"] = {{"SchemaVersion", sc->SchemaVersion},
                            {"UUID", sc->UUID},
                            {"CacheID", sc->CacheID}};
  } else {
    data["IndexNames"] = nullptr;
    data["SystemConfig"] = nullptr;
  }
  data["InspectUser"] = UserJson(InspectUserFromContext(ctx).get());
  renderTemplate(w, req, "", "instance", std::move(data));
}

namespace {

// The file record as the viewer page shows it, with its versions.
boost::json::object FileJson(const baseconfig::File& f) {
  auto opt = [](const std::optional<int64_t>& v) -> boost::json::value {
    return v ? boost::json::value(*v) : nullptr;
  };
  boost::json::array versions;
  for (const auto& v : f.Versions) versions.push_back(FileJson(*v));
  return {{"Id", f.Id},
          {"IdParent", opt(f.IdParent)},
          {"IdSource", opt(f.IdSource)},
          {"Filename", f.Filename},
          {"VersionName", f.VersionName},
          {"Extension", f.Extension},
          {"Mimetype", f.Mimetype},
          {"Filesize", f.Filesize},
          {"Status", f.Status},
          {"StatusMessage", f.StatusMessage},
          {"IsOriginal", f.IsOriginal},
          {"Api", json::Encode(baseconfig::ObjectToApi(f, {}))},
          {"Versions", std::move(versions)}};
}

}  // namespace

void IIIFViewer(http::Request& req, http::ResponseWriter& w) {
  const global::Context& ctx = Ctx(req);
  const int64_t id = ParseDecimal(req.Var("id"));
  boost::json::object file;
  try {
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const auto f =
          baseconfig::LoadByIdContext(tx, id, {.Children = true, .Parent = true});
      file = FileJson(*f);
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    answer::WriteJSON(w, req, 400, base::Wrap(e, "Error getting file"));
    return;
  }
  boost::json::object data;
  data["Config"] = MaskedConfig();
  data["File"] = std::move(file);
  data["ExternalURL"] = global::G().Config.Vyro.ExternalURL;
  data["User"] = SessionUser(ctx);
  renderTemplate(w, req, "files", "iiifviewer", std::move(data));
}

}  // namespace vyro::inspectapi
