// Account mails through the queue: queued by the user store, delivered by
// the scheduler to the smtp-server peer of scripts/test-servers, on both
// databases.
#include "api/usermail/usermail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "api/baseconfig/base_config.h"
#include "api/notification/mail_spool_testing.h"
#include "api/user/user.h"
#include "api/user/action_code.h"
#include "api/user/user_store.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "db/setup/schema_testing.h"

namespace vyro::usermail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notification::testing::SpooledMailsTo;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set: start the test servers (scripts/test-servers)";
  return v == nullptr ? "" : v;
}

// Quoted-printable soft breaks undone.
std::string Unfolded(std::string s) {
  for (size_t p; (p = s.find("=\r\n")) != std::string::npos;) s.erase(p, 3);
  for (size_t p; (p = s.find("=3D")) != std::string::npos;) s.replace(p, 3, "=");
  return s;
}

class AccountMails : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Install();
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    old_ = global::G().Config.Vyro;
    auto& v = global::G().Config.Vyro;
    v.EncryptionKey = "0123456789abcdef0123456789abcdef";
    v.ExternalURL = "https://vyro.example.org/base";
    v.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
    address_ = "ada-" + crypto::RandStr(10) + "@example.org";
    for (int64_t id : {2, 3}) {
      db_->db().Exec(rowsmith::Context{},
                     "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
                     "owner_user_id, email) VALUES (?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, "
                     "'email', ?, ?, ?, ?)",
                     {id, "uuid-" + std::to_string(id), "u" + std::to_string(id), id,
                      id == 2 ? std::optional<std::string>(address_) : std::nullopt});
    }
    bc_ = std::make_shared<baseconfig::BaseConfig>();
    bc_->Email.From = "Vyro <vyro@example.org>";
    bc_->Email.ServerAddr = Env("VYRO_TEST_SMTP_PLAIN");
  }
  void TearDown() override {
    global::G().Config.Vyro = old_;
    db_.reset();
  }
  global::Context Ctx() const { return global::Context().With(baseconfig::kBaseConfigKey, bc_); }
  std::string Run() {
    try {
      notification::Scheduler(std::chrono::system_clock::now() - 1h).Run(Ctx());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  int64_t Rows(const std::string& where = "1 = 1") {
    return db_->Count("SELECT COUNT(*) FROM notification_user WHERE " + where);
  }

  std::unique_ptr<database::testing::TestDB> db_;
  config::ConfigVyro old_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  std::string address_;
};

TEST_P(AccountMails, ConfirmationAndActionCodeArriveWithTheirCodes) {
  database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
    auto ada = user::LoadUsersByIds(tx, std::vector<int64_t>{2}).at(0);
    ada->ConfirmEmail = true;
    user::SendEmails(tx, *ada);
    user::SendActionCode(tx, ada, "set_password", "u2");
    // no address: dropped with a logged reason when due
    notification::Notification n;
    n.Type = "email";
    n.Notifier = {{"Template", "user_welcome"}, {"Data", boost::json::object()}};
    notification::NotificationUser row;
    row.UserID = 3;
    row.RunAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    n.Users.push_back(row);
    n.Save(tx);
  });
  const auto codes = database::ExecReadTX(global::Context(), [](database::Tx& tx) {
    std::vector<std::string> out;
    tx.Query(out, "SELECT code FROM user_action_code WHERE user_id = 2 ORDER BY action");
    return out;
  });
  ASSERT_EQ(codes.size(), 2u);  // email_confirm, set_password
  for (const std::string& c : codes) {
    EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification WHERE notifier LIKE ?", {"%" + c + "%"}), 0)
        << "the code waits encrypted";
  }

  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Rows(), 0) << "delivered, and the row without an address dropped";
  const std::vector<std::string> mails = SpooledMailsTo(address_);
  ASSERT_EQ(mails.size(), 2u);
  bool confirm = false, code = false;
  for (const std::string& raw : mails) {
    const std::string text = Unfolded(raw);
    std::smatch m;
    if (std::regex_search(text, m,
                          std::regex(R"(https://vyro\.example\.org/base/api/page/confirmEmail\?secret=([A-Za-z0-9]+)&action_code=([0-9]+))"))) {
      confirm = true;
      EXPECT_EQ(m[2].str(), codes[0]);
      EXPECT_FALSE(m[1].str().empty());
    }
    if (text.find(codes[1]) != std::string::npos && text.find("confirmEmail") == std::string::npos) {
      code = true;
    }
  }
  EXPECT_TRUE(confirm) << mails[0] << mails[1];
  EXPECT_TRUE(code);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'EMAIL_SENT'"), 2);
}

TEST_P(AccountMails, AFailingServerReschedules) {
  bc_->Email.ServerAddr = Env("VYRO_TEST_SMTP_FAIL");
  database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
    auto ada = user::LoadUsersByIds(tx, std::vector<int64_t>{2}).at(0);
    ada->WelcomeEmail = true;
    user::SendEmails(tx, *ada);
  });
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Rows("started_at IS NULL AND failed_at IS NULL"), 1);
  EXPECT_EQ(Rows(db_->pg() ? "run_at > CURRENT_TIMESTAMP + INTERVAL '590 seconds'"
                           : "run_at > datetime('now', '+590 seconds')"),
            1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'EMAIL_SENT_FAILED'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, AccountMails, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::usermail
