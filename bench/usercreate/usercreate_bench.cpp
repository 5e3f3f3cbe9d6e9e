// Creating 10,000 users one request after another, as POST /api/v1/user
// does it: the posted JSON converted, checked and saved with its
// membership, pending mails and top-level collection in one write
// transaction, and the answer written as JSON. The caller is root; every
// user joins one group. Reports the rate over the first and the last
// thousand creations, their ratio (the target is a steady rate: the last
// thousand at least 0.9 of the first), p50/p99 of each thousand and the
// thread's CPU time per creation (without the waits for the disk); on
// SQLite, the embedded default, and with VYRO_TEST_PG_DSN
// (scripts/test-servers) on PostgreSQL. VYRO_BENCH_USERS changes the count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "api/acl/rights.h"
#include "api/baseconfig/base_config.h"
#include "api/user/session.h"
#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"
#include "paired.h"
#include "server/userapi/userapi.h"

namespace usercreate_bench {

using namespace vyro;
using global::Context;
using Clock = std::chrono::steady_clock;

user::Time Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Root (1), the placeholder of deleted users (2), group 10 and the root
// collection below which each new user gets its own.
Context Prepare(database::testing::TestDB& db) {
  db.Exec(setup::testing::SchemaScript(db.pg()));
  for (auto [id, login, ref] :
       {std::tuple{1, "root", "system:root"}, std::tuple{2, "deleted", "system:deleted_user"}}) {
    user::UserRow u;
    u.Id = id;
    u.OwnerUserId = 1;
    u.Version = 1;
    u.Type = "system";
    u.UUID = std::string("uuid-") + login;
    u.Login = login;
    u.Reference = ref;
    if (id == 1) u.SystemRights = acl::SystemRights{{"system.root", {}}};
    u.CreatedAt = u.UpdatedAt = Now();
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { tx.Insert("user", u); });
  }
  db.Exec(R"(INSERT INTO "group" (id, version, name, type, created_at, owner_user_id)
             VALUES (10, 1, 'g10', 'ambrel', '2021-01-01 00:00:00', 1);
             INSERT INTO "collection" (id, created_at, version, children_allowed,
             objects_allowed, is_system_collection, reference, owner_user_id, private_acl,
             pin_code, uuid) VALUES (1, '2021-01-01 00:00:00', 1, FALSE, FALSE, TRUE,
             'system:root', 1, FALSE, '', 'root-uuid');
             INSERT INTO "sequence" ("key", "value") VALUES ('collection.id', '1'))");
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->FrontendLanguages = {loca::LanguageTag::Parse("de-DE"), loca::LanguageTag::Parse("en-US")};
  const Context base =
      Context()
          .With(baseconfig::kBaseConfigKey, bc)
          .With(acl::kRightsKey, std::make_shared<acl::Rights>(acl::LoadRights({})));
  return database::ExecReadTX(base, [&](database::Tx& tx) {
    const std::vector<int64_t> ids{1};
    return user::SessionWithUser(base, user::LoadUsersByIds(tx, ids).front());
  });
}

std::string Body(int n) {
  const std::string k = std::to_string(n);
  return R"([{"user":{"_version":1,"type":"email","login":"user)" + k + R"(","email":"user)" + k +
         R"(@example.org","first_name":"First )" + k + R"(","last_name":"Last )" + k +
         R"(","frontend_language":"en-US"},"_groups":[{"_basetype":"group","group":{"_id":10}}]}])";
}

// The calling thread's CPU time: what a creation costs apart from waiting
// for the disk's flushes.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Thousand {
  double rate = 0, p50 = 0, p99 = 0;  // per second; milliseconds
  double cpu = 0;                     // milliseconds per creation
};

Thousand Figures(std::vector<double> seconds, const std::vector<double>& cpu) {
  Thousand t;
  double total = 0;
  for (double s : seconds) total += s;
  for (double c : cpu) t.cpu += c;
  t.cpu = t.cpu * 1e3 / static_cast<double>(cpu.size());
  t.rate = static_cast<double>(seconds.size()) / total;
  std::sort(seconds.begin(), seconds.end());
  t.p50 = seconds[seconds.size() / 2] * 1e3;
  t.p99 = seconds[seconds.size() * 99 / 100] * 1e3;
  return t;
}

void Run(const std::string& driver, int count) {
  database::testing::TestDB db(driver);
  const Context root = Prepare(db);
  std::vector<double> took, cpu;
  took.reserve(count);
  cpu.reserve(count);
  std::string answer;
  const std::string load = vyro::bench::LoadAverage();
  for (int n = 0; n < count; ++n) {
    const std::string body = Body(n);
    const Clock::time_point start = Clock::now();
    const double cpuStart = CpuSeconds();
    user::UserList saved = database::ExecWriteTX(root, [&](database::Tx& tx) {
      return userapi::saveUserApis(tx, user::UserApiListFromJson(json::ParseStrict(body)), false,
                                   {});
    });
    answer.clear();
    json::WriteTo(answer, user::ObjectToApiJson(saved));
    took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    cpu.push_back(CpuSeconds() - cpuStart);
  }
  const int64_t users = db.Count(R"(SELECT COUNT(*) FROM "user")");
  const int64_t collections = db.Count(R"(SELECT COUNT(*) FROM "collection")");
  if (users != count + 2 || collections != count + 1) {
    std::fprintf(stderr, "%s: %lld users and %lld collections stored, %d expected\n",
                 driver.c_str(), static_cast<long long>(users), static_cast<long long>(collections),
                 count);
    std::exit(1);
  }
  const size_t k = std::min<size_t>(1000, took.size());
  const Thousand first = Figures({took.begin(), took.begin() + k}, {cpu.begin(), cpu.begin() + k});
  const Thousand last = Figures({took.end() - k, took.end()}, {cpu.end() - k, cpu.end()});
  const double ratio = last.rate / first.rate;
  std::printf("%-9s %d creations, load %s -> %s\n", driver.c_str(), count, load.c_str(),
              vyro::bench::LoadAverage().c_str());
  for (auto [name, t] : {std::pair{"first", first}, std::pair{"last ", last}}) {
    std::printf("  %s %zu: %8.1f /s  p50 %6.2f ms  p99 %6.2f ms  CPU %5.2f ms per creation\n", name,
                k, t.rate, t.p50, t.p99, t.cpu);
  }
  std::printf("  last/first rate %.2f  (>= 0.90 %s)\n", ratio, ratio >= 0.9 ? "met" : "MISSED");
}

}  // namespace usercreate_bench

int main() {
  using namespace usercreate_bench;
  const char* n = std::getenv("VYRO_BENCH_USERS");
  const int count = n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 10000;
  Run("sqlite3", count);
  if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn != nullptr && *dsn != '\0') {
    Run("postgres", count);
  }
  return 0;
}
