// bench/notify: mails delivered per second by back-to-back scheduler passes
// (not the worker's 10-second period) over 20 queued account mails, against
// email::SendMail of the same 20 mails called in a loop, to the smtp-server
// peer on a core of its own (see bench/mail for starting it). Target: 0.7 of
// the loop's rate. SQLite.
//   VYRO_TEST_SMTP_PLAIN=127.0.0.1:<plain> taskset -c 13 build/bench/notify/notify_bench
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/email/email.h"
#include "api/notification/notification.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "api/usermail/usermail.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "paired.h"

namespace vyro {
namespace {

constexpr int kMails = 20;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) {
    std::fprintf(stderr, "%s is not set (see the head of bench/notify/notify_bench.cpp)\n", name);
    std::exit(2);
  }
  return v;
}

// A queue of exactly the 20 mails (what a baseline call left is cleared).
void QueueMails(const global::Context& ctx) {
  database::ExecWriteTX(ctx, [](database::Tx& tx) {
    tx.Exec("DELETE FROM notification");
    notification::NotificationList list;
    for (int i = 0; i < kMails; ++i) {
      notification::Notification n;
      n.Type = "email";
      n.Notifier = {{"Template", "user_welcome"}, {"Data", boost::json::object()}};
      notification::NotificationUser row;
      row.UserID = 2;
      row.RunAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      n.Users.push_back(row);
      list.push_back(std::move(n));
    }
    list.Save(tx);
  });
}

// The same mails as the notifier sends them, through SendMail directly.
void SendLoop(const global::Context& ctx) {
  database::ExecReadTX(ctx, [](database::Tx& tx) {
    const auto u = user::FindUsers(tx, "id = ?", {int64_t{2}}).at(0);
    for (int i = 0; i < kMails; ++i) {
      email::SendOpts o;
      o.From = tx.Ctx().Get(baseconfig::kBaseConfigKey).Email.From;
      o.To = {*u->Email};
      o.Tmpl = "user_welcome";
      o.Data["User"] = boost::json::object{{"login", "u2"}};
      o.Data["UserID"] = 2;
      o.PrefLang = user::UserPrefLang(tx.Ctx(), *u);
      email::SendMail(tx, std::move(o));
    }
  });
}

}  // namespace
}  // namespace vyro

int main(int argc, char** argv) {
  using namespace vyro;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string plain = Env("VYRO_TEST_SMTP_PLAIN");
  unsetenv("VYRO_TEST_PG_DSN");
  bench::DbEnv env(
      "notify_bench", [](database::ConfigDB&, bool) {},
      [](rowsmith::DB& db, bool pg) {
        db.Exec(rowsmith::Context{}, setup::testing::SchemaScript(pg));
        db.Exec(rowsmith::Context{},
                "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
                "owner_user_id, email) VALUES (2, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', "
                "'uuid-2', 'u2', 2, 'reader@example.org')");
      });
  global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  global::G().LoadLoca();
  usermail::Install();
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->Email.ServerAddr = plain;
  bc->Email.From = "Vyro <vyro@example.org>";
  const global::Context ctx = global::Context().With(baseconfig::kBaseConfigKey, bc);
  const notification::Scheduler scheduler(std::chrono::system_clock::now());

  bench::Paired paired;
  paired.Add(
      "Scheduler.Run passes vs SendMail loop", kMails, "ml", 0.7,
      [&] {
        for (int pass = 0; pass < kMails / 10 + 1; ++pass) scheduler.Run(ctx);
      },
      [&] { SendLoop(ctx); }, [&] { QueueMails(ctx); });
  benchmark::Initialize(&argc, argv);
  paired.Run();
  for (const auto& f : paired.Figures()) {
    if (f.ours > 0) {
      std::printf("%-40s %8.1f mails/s vs %8.1f mails/s\n", f.label.c_str(), f.units / f.ours,
                  f.units / f.base);
    }
  }
  return 0;
}
