// bench/mail: mails per second of email::SendMail (the three templates of
// "sendmail" rendered anew for every mail, the MIME message built, the
// event saved) to the smtp-server peer, against libcurl's SMTP client
// sending the same message bytes to the same peer, one connection per mail,
// in the same mode (plain, and STARTTLS with the certificate checked). Also
// the render and MIME build alone, in µs per mail.
//
// The peer runs on a core of its own, e.g. (the shell of scripts/test-servers
// start_smtp, or by hand):
//   taskset -c 14 node tests/smtp/server.js SPOOL CERT KEY PORTS
//   VYRO_TEST_SMTP_PLAIN=127.0.0.1:<plain> VYRO_TEST_SMTP_STARTTLS=127.0.0.1:<starttls>
//     VYRO_TEST_SMTP_CA=<ca.pem> taskset -c 13 build/bench/mail/mail_bench
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/email/email.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "email/email.h"
#include "paired.h"
#include "smtp_curl.h"

namespace vyro {
namespace mail_bench {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) {
    std::fprintf(stderr, "%s is not set (see the head of bench/mail/mail_bench.cpp)\n", name);
    std::exit(2);
  }
  return v;
}

email::SendOpts Opts() {
  email::SendOpts o;
  o.From = "Vyro <vyro@example.org>";
  o.To = {"reader@example.org"};
  o.Cc = {"copy@example.org"};
  o.Tmpl = "sendmail";
  o.Data["User"] = {{"login", "root"}, {"email", "copy@example.org"}};
  o.Data["Settings"] = {{"external_url", "https://vyro.example.org"}, {"name", "bench"}};
  o.PrefLang.Frontend = {loca::LanguageTag::Parse("de-DE"), loca::LanguageTag::Parse("en-US")};
  return o;
}

// The message SendMail builds for Opts, built the same way once.
std::string MessageBytes(const global::Context& ctx) {
  return database::ExecReadTX(ctx, [](database::Tx& tx) {
    email::SendOpts o = Opts();
    const user::PrefLang& lang = o.PrefLang;
    ::email::Email e;
    e.From = o.From;
    e.To = o.To;
    e.Cc = o.Cc;
    e.Subject = email::Render(tx, o.Tmpl, "subject", o.Data, lang);
    e.Text = email::Render(tx, o.Tmpl, "txt", o.Data, lang);
    e.HTML = email::Render(tx, o.Tmpl, "html", o.Data, lang);
    return e.Bytes();
  });
}

}  // namespace mail_bench
}  // namespace vyro

int main(int argc, char** argv) {
  using namespace vyro::mail_bench;
  using namespace vyro;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string plain = Env("VYRO_TEST_SMTP_PLAIN");
  const std::string starttls = Env("VYRO_TEST_SMTP_STARTTLS");
  const std::string ca = Env("VYRO_TEST_SMTP_CA");
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  unsetenv("VYRO_TEST_PG_DSN");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bench::DbEnv env(
      "mail_bench", [](database::ConfigDB&, bool) {},
      [](rowsmith::DB& db, bool pg) { db.Exec(rowsmith::Context{}, setup::testing::SchemaScript(pg)); });
  global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  global::G().LoadLoca();

  auto bcPlain = std::make_shared<baseconfig::BaseConfig>();
  bcPlain->Email.ServerAddr = plain;
  auto bcStart = std::make_shared<baseconfig::BaseConfig>();
  bcStart->Email.ServerAddr = starttls;
  bcStart->Email.StartTLS = true;
  const global::Context ctxPlain = global::Context().With(baseconfig::kBaseConfigKey, bcPlain);
  const global::Context ctxStart = global::Context().With(baseconfig::kBaseConfigKey, bcStart);
  const std::string msg = MessageBytes(ctxPlain);

  constexpr int kMails = 20;
  auto sendMails = [](const global::Context& ctx) {
    for (int i = 0; i < kMails; ++i) {
      database::ExecReadTX(ctx, [](database::Tx& tx) { vyro::email::SendMail(tx, Opts()); });
    }
  };
  bench::Paired paired;
  paired.Add("SendMail plain vs curl", kMails, "ml", 0.5, [&] { sendMails(ctxPlain); },
             [&] {
               for (int i = 0; i < kMails; ++i) bench::CurlSend(plain, false, ca, msg);
             });
  paired.Add("SendMail STARTTLS vs curl", kMails, "ml", 0.5, [&] { sendMails(ctxStart); },
             [&] {
               for (int i = 0; i < kMails; ++i) bench::CurlSend(starttls, true, ca, msg);
             });
  benchmark::RegisterBenchmark("BM_RenderAndBuild", [&](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(MessageBytes(ctxPlain));
  })->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  paired.Run();
  for (const auto& f : paired.Figures()) {
    if (f.ours > 0) {
      std::printf("%-40s %8.1f mails/s vs %8.1f mails/s\n", f.label.c_str(), f.units / f.ours,
                  f.units / f.base);
    }
  }
  curl_global_cleanup();
  return 0;
}
