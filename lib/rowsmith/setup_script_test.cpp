// Test databases made from a set-up script: copies of one template per
// script, a database on PostgreSQL and a file on SQLite.
#include <thread>

#include "rowsmith/test_support.h"

namespace rowsmith::testing {
namespace {

// A script no earlier run has built a template of.
std::string FreshScript(const std::string& body) {
  // The process id and clock reading sit in a leading SQL comment, so the text differs from run to
  // run while the statements stay the same.
  return "-- " + std::to_string(getpid()) + " " +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "\n" + body;
}

int64_t Count(DB& db, const std::string& sql, const Args& args = {}) {
  int64_t n = -1;
  db.Query(Context{}, n, sql, args);
  return n;
}

class SetupScriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SetupScriptTest, EachDatabaseStartsWithTheScriptAndKeepsItsOwnRows) {
  // Built once and passed to all three databases: a second FreshScript call would give a different
  // text, and so another template.
  const std::string script = FreshScript(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "INSERT INTO t (id, name) VALUES (1, 'seed');");
  TestDatabase a(GetParam(), script);
  // Written before b is created, so b's count of 1 shows that it was copied from the template and
  // not from a.
  a.db()->Exec(Context{}, "INSERT INTO t (id, name) VALUES (2, 'only in a')");
  TestDatabase b(GetParam(), script);
  EXPECT_EQ(Count(*b.db(), "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(Count(*b.db(), "SELECT COUNT(*) FROM t WHERE name = 'seed'"), 1);
  EXPECT_EQ(Count(*a.db(), "SELECT COUNT(*) FROM t"), 2);
  // Dropping the table in b must reach neither the template, from which c is made next, nor a with
  // its two rows.
  b.db()->Exec(Context{}, "DROP TABLE t");
  TestDatabase c(GetParam(), script);
  EXPECT_EQ(Count(*c.db(), "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(Count(*a.db(), "SELECT COUNT(*) FROM t"), 2);
  if (GetParam() == "sqlite3") {
    std::filesystem::remove(std::filesystem::temp_directory_path() /
                            (TestDatabase::TemplateName(script) + ".db"));
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, SetupScriptTest, ::testing::Values("postgres", "sqlite3"),
                         DriverName);

class TemplateTest : public ::testing::Test {
 protected:
  TemplateTest() : server_("postgres") {}
  // How many databases on the server have names that begin with prefix.
  int64_t Databases(const std::string& prefix) {
    // pg_database is shared by the whole server, so this one connection sees the databases that
    // other handles create. starts_with takes the prefix literally, where LIKE would read "_" and
    // "%" as wildcards.
    return Count(*server_.db(), "SELECT COUNT(*) FROM pg_database WHERE starts_with(datname, ?)",
                 {prefix});
  }
  TestDatabase server_;
};

TEST_F(TemplateTest, ConcurrentCreatorsShareOneCompleteTemplate) {
  const std::string script = FreshScript(
      "CREATE TABLE t (id INTEGER PRIMARY KEY);"
      "INSERT INTO t SELECT g FROM generate_series(1, 500) g;");
  const std::string name = TestDatabase::TemplateName(script);
  // Both vectors have their full size before the threads start, so each thread writes only its own
  // elements and needs no lock.
  std::vector<std::unique_ptr<TestDatabase>> dbs(6);
  std::vector<std::string> errors(dbs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < dbs.size(); ++i) {
    threads.emplace_back([&, i] {
      // An exception that left the thread function would end the process, so its text is kept for
      // the main thread to check after the joins.
      try {
        dbs[i] = std::make_unique<TestDatabase>("postgres", script);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < dbs.size(); ++i) {
    // ASSERT, not EXPECT: after a failed creation dbs[i] is null and the next line would
    // dereference it.
    ASSERT_EQ(errors[i], "") << i;
    EXPECT_EQ(Count(*dbs[i]->db(), "SELECT COUNT(*) FROM t"), 500) << i;
  }
  // The template itself, and no copy a losing builder left half-built.
  EXPECT_EQ(Databases(name), 1);
  // The exact name, closed to connections: PostgreSQL refuses to copy a database while another
  // session is connected to it.
  EXPECT_EQ(
      Count(*server_.db(),
            "SELECT COUNT(*) FROM pg_database WHERE datname = ? AND NOT datallowconn", {name}),
      1);
}

TEST_F(TemplateTest, AFailingScriptLeavesNoTemplate) {
  // The first statement is valid, so the failure comes only once the script is under way; 42883 is
  // PostgreSQL's code for an undefined function.
  const std::string script = FreshScript("CREATE TABLE t (id INTEGER); SELECT no_such_function();");
  EXPECT_EQ(StateOf([&] { TestDatabase db("postgres", script); }), "42883");
  EXPECT_EQ(Databases(TestDatabase::TemplateName(script)), 0);
}

}  // namespace
}  // namespace rowsmith::testing
