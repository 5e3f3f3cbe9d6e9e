#include "server/httpserver/db_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/setup/schema_testing.h"
#include "rowsmith/test_support.h"

namespace vyro::httpserver {
namespace {

class DbStorageTest : public rowsmith::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db->Exec(rowsmith::Context{}, setup::testing::SchemaScript(pg()));
    store = std::make_unique<DbStorage>(db);
  }
  std::unique_ptr<DbStorage> store;
};

TEST_P(DbStorageTest, StoresLoadsAndLists) {
  std::string binary("\x00\x01\xff pem", 7);
  store->Store("certificates/ca/a.example/a.example.crt", binary);
  store->Store("certificates/ca/a.example/a.example.key", "k");
  store->Store("certificates/x", "short");
  store->Store("certificatesX/not-below", "n");
  store->Store("acme/ca/users/u/account.key", "u");

  EXPECT_EQ(store->Load("certificates/ca/a.example/a.example.crt"), binary);
  EXPECT_TRUE(store->Exists("certificates/x"));
  EXPECT_FALSE(store->Exists("certificates"));
  std::string stored;
  db->Query(rowsmith::Context{}, stored,
            R"(SELECT "value" FROM "tlsvault_data" WHERE "key" = 'certificates/x')");
  EXPECT_EQ(stored, "c2hvcnQ=");  // standard Base64 with padding

  EXPECT_EQ(
      store->List("certificates/", false),
      (std::vector<std::string>{"certificates/ca/a.example/a.example.crt",
                                "certificates/ca/a.example/a.example.key", "certificates/x"}));
  // The prefix is a value, not a pattern.
  EXPECT_TRUE(store->List("certificates%", false).empty());
  EXPECT_THROW(store->List("certificates/", true), base::Error);

  auto info = store->Stat("certificates/x");
  EXPECT_EQ(info.Key, "certificates/x");
  EXPECT_EQ(info.Size, 8);
  EXPECT_TRUE(info.IsTerminal);

  store->Delete("certificates/x");
  EXPECT_FALSE(store->Exists("certificates/x"));
  EXPECT_EQ(store->List("certificates/", false).size(), 2u);
}

TEST_P(DbStorageTest, MissingKeysCountAsNotExisting) {
  for (auto op : {+[](DbStorage& s) { s.Load("nope"); }, +[](DbStorage& s) { s.Stat("nope"); }}) {
    try {
      op(*store);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(acme::IsNotExist(e)) << e.what();
      EXPECT_EQ(std::string(e.what()), "key \"nope\" not found: file does not exist");
    }
  }
  store->Delete("nope");  // deleting nothing is no failure
  store->Unlock("nope");
}

TEST_P(DbStorageTest, StoringAgainReplacesValueAndTime) {
  store->Store("k", "first");
  db->Exec(rowsmith::Context{}, R"(UPDATE "tlsvault_data" SET "modified" = ? WHERE "key" = 'k')",
           {rowsmith::Time(std::chrono::seconds(1000000000))});
  auto before = store->Stat("k").Modified;
  store->Store("k", "second value");
  int64_t rows = 0;
  db->Query(rowsmith::Context{}, rows, R"(SELECT COUNT(*) FROM "tlsvault_data")");
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(store->Load("k"), "second value");
  EXPECT_GT(store->Stat("k").Modified, before + std::chrono::hours(24 * 365));
}

TEST_P(DbStorageTest, LocksExcludeOtherHolders) {
  store->Lock("issue_cert_a");
  try {
    store->Lock("issue_cert_a");
    ADD_FAILURE() << "second lock taken";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "key is locked: issue_cert_a");
  }
  store->Lock("issue_cert_b");  // other names are independent
  store->Unlock("issue_cert_a");
  store->Lock("issue_cert_a");

  // An expired lock is taken over.
  db->Exec(rowsmith::Context{},
           R"(UPDATE "tlsvault_locks" SET "expires" = ? WHERE "key" = 'issue_cert_b')",
           {rowsmith::Time(std::chrono::seconds(1000000000))});
  store->Lock("issue_cert_b");
  EXPECT_THROW(store->Lock("issue_cert_b"), base::Error);
}

TEST_P(DbStorageTest, ConcurrentLockHasOneWinner) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    std::string name = "race_" + std::to_string(round);
    std::atomic<int> won{0}, go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        ++go;
        while (go < kThreads) std::this_thread::yield();
        try {
          store->Lock(name);
          ++won;
        } catch (const base::Error&) {
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DbStorageTest, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) {
                           return std::string(info.param == "sqlite3" ? "Sqlite" : "Postgres");
                         });

}  // namespace
}  // namespace vyro::httpserver
