/*
 * Turns a SendOpts into a delivered mail in two stages that treat errors differently. Preparation
 * renders the three parts, attaches files and picks the login, and passes its exceptions on
 * unchanged; delivery turns its exceptions into ErrEmailSent. Failures of both stages go through
 * one report step, which logs them and queues the event, while success queues its own. Events hang
 * on the caller's transaction and are written after it has ended, so they share the info object
 * with the code that is still filling it.
 */
#include "api/email/email.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/email/errors.h"
#include "api/email/funcs.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "db/event/event.h"
#include "tmpl/tmpl.h"

namespace vyro::email {

namespace fs = std::filesystem;

namespace {

// What one render may spend: mail templates are written by administrators.
constexpr tmpl::Budget kRenderBudget{.Steps = 2'000'000, .OutputBytes = 16u << 20};

// Accepts "welcome_2" and rejects "", "Welcome", "a/b" and "..". With neither dot nor slash
// allowed, a name is a single path segment.
bool PlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The file's text, nothing when it cannot be read or resolves outside the
// template folder.
std::optional<std::string> ReadInside(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  // Both paths are resolved in the same way, links and ".." included; comparing a resolved file
  // with an unresolved root would fail whenever the root is reached through a link.
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::weakly_canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // Compares path components, not characters: for the base "/r/email" the file "/r/email2/x"
  // differs at the second component, though its text begins with the base. The file lies inside
  // only if the base is used up.
  const auto [endBase, endFile] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (endBase != base.end()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets the fail bit of ss, not of in, so it yields an empty text and still counts
  // as found.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

// Go's "%v" of a text list: "[a b]".
std::string ListText(const std::vector<std::string>& list) { return "[" + Join(list, " ") + "]"; }

boost::json::value JsonList(const std::vector<std::string>& list) {
  boost::json::array a;
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

// Runs as the hook after the caller's transaction. The exception ends here, because by then the
// mail has been sent or refused and a failed save cannot change that.
void RecordEvent(const global::Context& ctx, event::EventType type, const event::Info& info) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = type;
  ev->Info = info;
  try {
    event::EventList{ev}.SaveWithTX(database::WithTX(ctx, nullptr));
  } catch (const std::exception&) {
    // SaveWithTX logged it; the mail's outcome stands.
  }
}

}  // namespace

std::string SendOpts::String() const {
  return base::Sprintf("From: %q To: %v Cc: %v Bcc: %v Tmpl: %q Attachments: %d", From, ListText(To),
                       ListText(Cc), ListText(Bcc), Tmpl, static_cast<int64_t>(Attachments.size()));
}

std::string TemplateDir() {
  return (fs::path(global::G().Config.Vyro.Resources) / "email").string();
}

// Writes to the caller's data: an existing "Context" entry is replaced, and the entry is still
// there after the call.
std::string Render(database::Tx&, std::string_view name, std::string_view kind,
                   boost::json::object& data, const user::PrefLang& lang) {
  // The context is no data value of this template engine; the key stays
  // for templates that test for it.
  data["Context"] = boost::json::object();
  struct File {
    std::string rel;
    bool required;
  };
  std::vector<File> files;
  const std::string n(name);
  bool html = false;
  if (kind == "subject") {
    files = {{n + "/subject.txt", true}};
  } else if (kind == "txt" || kind == "html") {
    const std::string ext(kind);
    html = kind == "html";
    // The order is the order of the output, since the contents are joined into one text and parsed
    // once. For "welcome" and "txt" that is header.txt, tmpl.txt, welcome/body.txt, footer.txt, so
    // the body can use what tmpl.txt defines.
    files = {{"header." + ext, false},
             {"tmpl." + ext, false},
             {n + "/body." + ext, true},
             {"footer." + ext, false}};
  } else {
    throw base::Error(base::Sprintf("Unsupported Email render type %q", std::string(kind)));
  }
  const fs::path root = TemplateDir();
  std::string text;
  for (const File& f : files) {
    // A name that is not plain makes every file count as unreadable: the optional ones are skipped
    // and the required one raises the error, without the disk being touched.
    std::optional<std::string> content = PlainName(name) ? ReadInside(root, f.rel) : std::nullopt;
    if (!content) {
      if (!f.required) continue;
      throw base::Wrap(base::Error("open " + (root / f.rel).string() + ": no such template file"),
                       base::Sprintf("Unable to load template %q", f.rel));
    }
    text += *content;
  }
  tmpl::FuncMap funcs = TemplateFuncs(lang);
  // Merged second, so a mail function keeps its name if the library has the same one.
  if (html) AddFuncs(funcs, LibraryFuncs());
  tmpl::Template t("email");
  t.Html(html).Funcs(funcs);
  base::WithContext("Template parsing error", [&] { t.Parse(text); });
  return base::WithContext("Template execute error", [&] {
    // The object is copied into the value, so data stays intact for the next kind rendered from
    // it.
    return t.Execute(boost::json::value(data), nullptr, kRenderBudget);
  });
}

// Throws before returning the user name, so a refused connection gets no credential from this
// method.
std::pair<std::string, std::string> loginAuth::Start(const ::email::ServerInfo& server) {
  if (!server.TLS && !::email::IsLocalhost(server.Name)) {
    throw base::Error("unencrypted connection");
  }
  return {"LOGIN", username};
}

// Challenges are compared exactly, so "username:" in lower case ends in the error. Without more to
// answer there is no reply.
std::optional<std::string> loginAuth::Next(std::string_view fromServer, bool more) {
  if (!more) return std::nullopt;
  if (fromServer == "Username:") return username;
  if (fromServer == "Password:") return password;
  throw base::Error("Unknown from server");
}

// Takes opts by value because rendering changes Data. A given EventInfo is not copied: the hook
// reads it after the transaction, so entries the caller adds until then are saved too.
void SendMail(database::Tx& tx, SendOpts opts) {
  const global::Context& ctx = tx.Ctx();
  const baseconfig::Email& cfg = ctx.Get(baseconfig::kBaseConfigKey).Email;
  const logging::Logger& log = global::Log(ctx);
  std::shared_ptr<event::Info> info = opts.EventInfo ? opts.EventInfo : std::make_shared<event::Info>();
  info->Set("Template", boost::json::value(std::string_view(opts.Tmpl)));
  info->Set("To", JsonList(opts.To));
  info->Set("Cc", JsonList(opts.Cc));
  info->Set("Bcc", JsonList(opts.Bcc));
  std::vector<std::string> notes{"server: " + cfg.ServerAddr};
  // A copy, because the hook runs after this function has returned and must not depend on the
  // reference into tx.
  const global::Context hookCtx = ctx;

  auto record = [&tx, hookCtx, info](event::EventType type) {
    tx.AfterTransaction([hookCtx, info, type] { RecordEvent(hookCtx, type, *info); });
  };
  // Captures notes by reference, so the log line shows the steps reached up to the failure.
  auto report = [&](const std::exception& err) {
    log.Error()
        .Str("Template", opts.Tmpl)
        .Str("From", opts.From)
        .Str("To", Join(opts.To, ", "))
        .Str("Cc", Join(opts.Cc, ", "))
        .Msgf("%s: %s", std::string(err.what()), Join(notes, ", "));
    info->Set("Error", boost::json::value(std::string_view(err.what())));
    record(event::EMAIL_SENT_FAILED);
  };

  ::email::Email mail;
  // Owned here for the whole conversation, since the send calls get the bare pointer. Stays null
  // when no login is configured.
  std::unique_ptr<::email::Auth> auth;
  ::email::TLSConfig tls;
  try {
    mail.From = opts.From;
    mail.To = opts.To;
    mail.Cc = opts.Cc;
    mail.Bcc = opts.Bcc;
    auto part = [&](std::string_view kind, std::string_view what) {
      return base::WithContext(what, [&] { return Render(tx, opts.Tmpl, kind, opts.Data, opts.PrefLang); });
    };
    mail.Subject = part("subject", "render email subject");
    mail.Text = part("txt", "render email txt");
    mail.HTML = part("html", "render email html");
    for (const auto& a : opts.Attachments) {
      base::WithContext("email attachment", [&] {
        std::istringstream in(a->Bytes);
        mail.Attach(in, a->Filename, a->ContentType).HTMLRelated = true;
      });
    }
    // For "mailhost:587" host is "mailhost", used for PLAIN and as the TLS server name; the send
    // calls take the full address.
    const auto [host, port] = ::email::SplitHostPort(cfg.ServerAddr);
    // The order is the precedence: PLAIN wins over LOGIN, LOGIN over CRAM-MD5. An identity alone
    // is enough for PLAIN, the others need a user name.
    if (!cfg.PlainAuth.Identity.empty() || !cfg.PlainAuth.Username.empty()) {
      auth = ::email::PlainAuth(cfg.PlainAuth.Identity, cfg.PlainAuth.Username,
                                cfg.PlainAuth.Password, host);
      notes.push_back("plain auth: " + cfg.PlainAuth.Username);
    } else if (!cfg.LoginAuth.Username.empty()) {
      auth = std::make_unique<loginAuth>(cfg.LoginAuth.Username, cfg.LoginAuth.Password);
      notes.push_back("login auth: " + cfg.LoginAuth.Username);
    } else if (!cfg.CRAMMD5Auth.Username.empty()) {
      auth = ::email::CRAMMD5Auth(cfg.CRAMMD5Auth.Username, cfg.CRAMMD5Auth.Password);
      notes.push_back("cram md5 auth: " + cfg.CRAMMD5Auth.Username);
    }
    // Set only after rendering, so the event of a failed render gets no subject from here.
    info->Set("Subject", boost::json::value(std::string_view(mail.Subject)));
    tls.ServerName = host;
    tls.InsecureSkipVerify = cfg.InsecureSkipVerify;
    mail.HeloDomain = cfg.HeloDomain;
  } catch (const std::exception& e) {
    report(e);
    throw;
  }

  // Carries the wrapped error out of the handler, so that log, event and caller get the same text.
  std::optional<ErrEmailSentError> failed;
  try {
    // TLS from the first byte wins if both switches are on; tls is not used by the plain branch.
    if (cfg.TLS) {
      notes.push_back("tls");
      log.Debug().Msgf("Sending email: %s: %s", opts.String(), Join(notes, ", "));
      ::email::SendWithTLS(mail, cfg.ServerAddr, auth.get(), tls);
    } else if (cfg.StartTLS) {
      notes.push_back("start tls");
      log.Debug().Msgf("Sending email: %s: %s", opts.String(), Join(notes, ", "));
      ::email::SendWithStartTLS(mail, cfg.ServerAddr, auth.get(), tls);
    } else {
      notes.push_back("no tls");
      log.Debug().Msgf("Sending email: %s: %s", opts.String(), Join(notes, ", "));
      ::email::Send(mail, cfg.ServerAddr, auth.get());
    }
  } catch (const std::exception& e) {
    failed = ErrEmailSent().Msg(e.what());
  }
  if (failed) {
    report(*failed);
    throw *failed;
  }
  log.Info()
      .Str("Template", opts.Tmpl)
      .Str("From", opts.From)
      .Str("To", Join(opts.To, ", "))
      .Str("Cc", Join(opts.Cc, ", "))
      .Msg("Email sent");
  // Reached only after the send returned. A later rollback does not take the mail back, so the
  // event is still right.
  record(event::EMAIL_SENT);
}

}  // namespace vyro::email
