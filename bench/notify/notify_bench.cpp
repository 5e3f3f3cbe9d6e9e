// bench/notify: mails delivered per second by back-to-back scheduler passes
// (not the worker's 10-second period) over 20 queued account mails, against
// email::SendMail of the same 20 mails called in a loop, to the smtp-server
// peer on a core of its own (see bench/mail for starting it). Target: 0.7 of
// the loop's rate. SQLite.
//
// Then the save rate of the real program (`vyro server` on SQLite, on
// VYRO_BENCH_SERVER_CORES, 13) while its notification worker delivers 20
// queued welcome mails to the slow peer (1 s per mail): batches of 100 new
// objects (bench/objectapi's batch: six texts of three Zipf words, a link,
// a tag) posted back to back from the moment the 20 users with their mails
// are saved until the peer has the 20th mail, against the same number of
// batches with no mail queued, medians of VYRO_BENCH_ROUNDS (4), the
// order of the two sides alternating by round. Target: 0.8 of the rate
// without mails. VYRO_BENCH_SAVES=0 skips it.
//   VYRO_TEST_SMTP_PLAIN=127.0.0.1:<plain> VYRO_TEST_SMTP_SLOW=127.0.0.1:<slow>
//   VYRO_TEST_SMTP_SPOOL=<spool> taskset -c 14 build/bench/notify/notify_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/email/email.h"
#include "api/notification/notification.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "api/usermail/usermail.h"
#include "api_client.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "http/client/httpclient.h"
#include "json/json.h"
#include "notify_queue.h"
#include "paired.h"
#include "vyro_process.h"

namespace vyro {
namespace notify_bench {

constexpr int kMails = 20;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) {
    std::fprintf(stderr, "%s is not set (see the head of bench/notify/notify_bench.cpp)\n", name);
    std::exit(2);
  }
  return v;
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

// ---- saves while the worker mails ------------------------------------------

const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 2,
  "max_column_id": 21, "tables": [
  {"name": "target", "table_id": 2, "columns": [
    {"kind": "column", "name": "name", "type": "string", "column_id": 21}]},
  {"name": "item", "table_id": 1, "has_tags": true, "columns": [
    {"kind": "column", "name": "c1", "type": "text", "column_id": 1},
    {"kind": "column", "name": "c2", "type": "text", "column_id": 2},
    {"kind": "column", "name": "c3", "type": "text", "column_id": 3},
    {"kind": "column", "name": "c4", "type": "text", "column_id": 4},
    {"kind": "column", "name": "c5", "type": "text", "column_id": 5},
    {"kind": "column", "name": "c6", "type": "text", "column_id": 6},
    {"kind": "column", "name": "target", "type": "link", "column_id": 7}],
   "foreign_keys": [{"columns": [{"column_id": 7}],
     "referenced_table": {"table_id": 2, "columns": [{"auto_column_primary_key": true}]}}]}]})";

const char* kMasks = R"({"max_mask_id": 0, "masks": [
  {"name": "target", "table_id": 2, "is_preferred": true, "fields": [
    {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}}]},
  {"name": "item", "table_id": 1, "is_preferred": true,
   "system_fields": {"tags": {"output": {"mode": "show"}, "edit": {"mode": "edit"}}},
   "fields": [
    {"kind": "field", "column_id": 1, "edit": {"mode": "edit"},
     "output": {"detail": true, "standard": {"order": 1}}, "search": {"fulltext": true}},
    {"kind": "field", "column_id": 2, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 3, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 4, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 5, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "field", "column_id": 6, "edit": {"mode": "edit"}, "output": {"detail": true}},
    {"kind": "link", "column_id": 7, "mask_id": "PREFERRED", "inline": "standard",
     "edit": {"mode": "edit"}, "output": {"detail": true}}]}]})";

constexpr int kBatch = 100;

// The batch of bench/objectapi: word ranks from a Zipf distribution (s = 1)
// over 5,000 words.
class Batches {
 public:
  Batches() {
    double sum = 0;
    for (int k = 1; k <= 5000; ++k) cdf_.push_back(sum += 1.0 / k);
    for (double& c : cdf_) c /= sum;
  }
  std::string Next(int64_t tag, int64_t target) {
    std::string body = "[";
    for (int i = 0; i < kBatch; ++i) {
      body += i ? "," : "";
      body += R"({"_objecttype":"item","_mask":"item","_tags":[{"_id":)" + std::to_string(tag) +
              R"(}],"item":{"_version":1)";
      for (int c = 1; c <= 6; ++c) {
        body += ",\"c" + std::to_string(c) + "\":\"";
        for (int w = 0; w < 3; ++w) body += (w ? " w" : "w") + std::to_string(Word());
        body += "\"";
      }
      body += R"(,"target":{"_objecttype":"target","_mask":"target","target":{"_id":)" +
              std::to_string(target) + "}}}}";
    }
    return body + "]";
  }

 private:
  int Word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }
  std::vector<double> cdf_;
  std::mt19937_64 rng_{42};
};

// The mails of the slow set-up whose envelope holds the tag.
int MailsTagged(const std::filesystem::path& spool, const std::string& tag) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (bench::ReadFile(it->path()).find(tag) != std::string::npos) ++n;
  }
  return n;
}

void SavesWhileMailing(const std::string& slow, const std::filesystem::path& spool) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("notify_bench_" + crypto::RandStr(8));
  bench::VyroProcess::Options o;
  o.dir = dir;
  o.cores = bench::Env("VYRO_BENCH_SERVER_CORES", std::string("13"));
  o.binary = bench::Env("VYRO_BENCH_BINARY", std::string(VYRO_BINARY));
  bench::VyroProcess vyro(o);
  if (!vyro.Init()) std::exit(1);
  vyro.Start();
  const std::string token = vyro.Login();
  if (token.empty()) std::exit(1);
  bench::ApiClient api(vyro.Url(""), token);
  api.Do("POST", "/schema/user/HEAD", kSchema);
  api.Do("POST", "/mask/HEAD", kMasks);
  api.Do("POST", "/schema/commit?confirm=yes");
  const boost::json::value tree =
      api.Do("POST", "/tags",
             R"([{"taggroup": {"type": "checkbox", "reference": "g"}, "_tags": [)"
             R"({"tag": {"reference": "t", "displayname": {"en-US": "t"}}}]}])");
  const int64_t tag = tree.at(0).at("_tags").at(0).at("tag").at("_id").to_number<int64_t>();
  const boost::json::value t =
      api.Do("POST", "/db/target",
             R"([{"_objecttype":"target","_mask":"target","target":{"_version":1,"name":"t"}}])");
  const int64_t target = t.at(0).at("target").at("_id").to_number<int64_t>();
  api.Do("POST", "/config/system/config/email",
         R"({"server_addr": ")" + slow + R"(", "from": "Vyro <vyro@example.org>"})");
  api.Do("POST", "/config/system/config/notification_scheduler", R"({"active": true})");

  Batches batches;
  const std::string run = crypto::RandStr(8);
  using Clock = std::chrono::steady_clock;
  const int rounds = bench::Env("VYRO_BENCH_ROUNDS", 4);
  std::vector<double> with, without, ratios;
  int lastBatches = 0;
  for (int round = 0; round < rounds; ++round) {
    // With mails: 20 users whose welcome mails are queued in their save,
    // then batches until the peer has every mail.
    const std::string tagText = "nb-" + run + "-" + std::to_string(round) + "-";
    std::string users = "[";
    for (int i = 0; i < kMails; ++i) {
      users += (i ? "," : "") +
               std::string(R"({"user": {"_version": 1, "type": "ambrel", "login": ")") + tagText +
               std::to_string(i) + R"(", "email": ")" + tagText + std::to_string(i) +
               R"(@example.org", "welcome_email": true}})";
    }
    // The order alternates, so that neither side always saves into the
    // larger table.
    auto without_ = [&](int batchesToSave) {
      const auto start = Clock::now();
      for (int i = 0; i < batchesToSave; ++i) api.Do("POST", "/db/item", batches.Next(tag, target));
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    double base = 0;
    if (round % 2 == 1) base = without_(lastBatches);
    api.Do("POST", "/user", users + "]");
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (MailsTagged(spool, tagText) < kMails)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      done = true;
    });
    int n = 0;
    const auto start = Clock::now();
    while (!done) {
      api.Do("POST", "/db/item", batches.Next(tag, target));
      ++n;
    }
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    watch.join();
    const int baseBatches = round % 2 == 1 ? lastBatches : n;
    if (round % 2 == 0) base = without_(n);
    lastBatches = n;
    with.push_back(n * kBatch / ours);
    without.push_back(baseBatches * kBatch / base);
    ratios.push_back((n * kBatch / ours) / (baseBatches * kBatch / base));
    std::printf(
        "round %d: %d batches in %.1f s while mailing (%.0f objects/s), %d in %.1f s "
        "without (%.0f objects/s)\n",
        round + 1, n, ours, with.back(), baseBatches, base, without.back());
  }
  vyro.Stop();
  std::filesystem::remove_all(dir);
  const double ratio = bench::Median(ratios);
  std::printf("%-40s %8.0f objects/s vs %8.0f objects/s %8.2f  >= 0.80 %s\n",
              "saves while 20 mails go to a slow peer", bench::Median(with), bench::Median(without),
              ratio, ratio >= 0.8 ? "met" : "MISSED");
}

}  // namespace notify_bench
}  // namespace vyro

int main(int argc, char** argv) {
  using namespace vyro::notify_bench;
  using namespace vyro;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string plain = Env("VYRO_TEST_SMTP_PLAIN");
  unsetenv("VYRO_TEST_PG_DSN");
  bench::DbEnv env(
      "notify_bench", [](database::ConfigDB&, bool) {},
      [](rowsmith::DB& db, bool pg) {
        db.Exec(rowsmith::Context{}, setup::testing::SchemaScript(pg));
        db.Exec(
            rowsmith::Context{},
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
      [&] { SendLoop(ctx); }, [&] { bench::QueueWelcomeMails(ctx, kMails, 2); });
  benchmark::Initialize(&argc, argv);
  paired.Run();
  for (const auto& f : paired.Figures()) {
    if (f.ours > 0) {
      std::printf("%-40s %8.1f mails/s vs %8.1f mails/s\n", f.label.c_str(), f.units / f.ours,
                  f.units / f.base);
    }
  }
  if (bench::Env("VYRO_BENCH_SAVES", 1) != 0) {
    SavesWhileMailing(Env("VYRO_TEST_SMTP_SLOW"),
                      std::filesystem::path(Env("VYRO_TEST_SMTP_SPOOL")) / "slow");
  }
  return 0;
}
