// The queued mails of e-mail transports on both databases: the stored
// notifier as an export run queues it, delivered by the notification
// scheduler to the smtp-server peer of scripts/test-servers, and the rows
// of an export that is gone.
#include "api/exports/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "api/baseconfig/base_config.h"
#include "api/exports/export.h"
#include "api/notification/notification.h"
#include "api/notification/mail_spool_testing.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

namespace vyro::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notification::testing::SpooledMailsTo;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set: start the test servers (scripts/test-servers)";
  return v == nullptr ? "" : v;
}

class TransportMails : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    InstallNotifier();
    InstallNotifier();  // once, however often
    db_ = std::make_unique<database::testing::TestDB>(GetParam(),
                                                      setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1, 2}));
    db_->Exec(
        "INSERT INTO datamodel (id, version, based_on_version, max_mask_id, max_table_id, "
        "max_column_id, created_at, committed_at) VALUES (1, 1, 0, 0, 0, 0, "
        "'2020-01-01 00:00:00', '2020-01-01 00:00:00')");
    address_ = "tm-" + crypto::RandStr(10) + "@example.org";
    db_->db().Exec(rowsmith::Context{}, "UPDATE \"user\" SET email = ? WHERE id = 2", {address_});
    old_ = global::G().Config.Vyro;
    global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
    global::G().Config.Vyro.ExternalURL = "https://vyro.example.org";
    bc_ = std::make_shared<baseconfig::BaseConfig>();
    bc_->Email.From = "Vyro <vyro@example.org>";
    bc_->Email.ServerAddr = Env("VYRO_TEST_SMTP_PLAIN");
  }
  void TearDown() override {
    global::G().Config.Vyro = old_;
    db_.reset();
  }
  global::Context Ctx() const { return global::Context().With(baseconfig::kBaseConfigKey, bc_); }

  // A stored export of user 1 with one e-mail transport.
  std::shared_ptr<Export> NewExport(const std::string& name) {
    auto e = std::make_shared<Export>();
    e->Version = 1;
    e->DatamodelId = 1;
    e->UserId = 1;
    e->Status = "done";
    e->Type = "export";
    if (!name.empty()) e->Name = name;
    e->Search = boost::json::object{{"type", "object"}};
    ExportTransport t;
    t.UUID = "uuid-" + crypto::RandStr(8);
    t.Email.Message = "See the files.";
    e->Transports.push_back(t);
    ExportList list{e};
    database::ExecWriteTX(Ctx(), [&](database::Tx& tx) { list.Save(tx); });
    e->Transports[0].ID = db_->Count("SELECT MAX(id) FROM export_transport");
    return e;
  }
  // The notification an e-mail transport queues for user 2.
  void Queue(const Export& e) {
    database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
      sendEmail(tx, e, e.Transports.at(0), {2});
    });
  }
  std::string Run() {
    try {
      notification::Scheduler(std::chrono::system_clock::now() - 1h).Run(Ctx());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // The info of the mail events, in order.
  std::vector<boost::json::value> MailEvents() {
    std::vector<std::string> infos;
    database::ExecReadTX(Ctx(), [&](database::Tx& tx) {
      tx.Query(infos, "SELECT info FROM event WHERE type = 'EMAIL_SENT' ORDER BY id");
    });
    std::vector<boost::json::value> out;
    for (const std::string& i : infos) out.push_back(json::ParseStrict(i));
    return out;
  }

  std::unique_ptr<database::testing::TestDB> db_;
  config::ConfigVyro old_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  std::string address_;
};

TEST_P(TransportMails, QueuedAsStoredMailedWithTheExportAndItsLink) {
  const auto named = NewExport("Monthly");
  const auto unnamed = NewExport("");
  Queue(*named);
  // As queued: the notifier's fields at the top level, no data yet.
  std::string stored;
  database::ExecReadTX(Ctx(), [&](database::Tx& tx) {
    tx.Query(stored, "SELECT notifier FROM notification ORDER BY id LIMIT 1");
  });
  EXPECT_EQ(json::Write(json::ParseStrict(stored)),
            R"({"Template":"export_transport","Data":null,"EventInfo":null,"ExportID":)" +
                std::to_string(named->Id) +
                R"(,"TransportID":)" + std::to_string(named->Transports[0].ID) + "}");
  Queue(*unnamed);
  // ExportID 0: the mail goes out with the user's data only.
  database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
    notification::Notification n;
    n.Type = std::string(kNotifierExportTransport);
    n.Notifier = boost::json::object{{"Template", "export_transport"}, {"Data", nullptr},
                                     {"EventInfo", nullptr}, {"ExportID", 0}, {"TransportID", 0}};
    notification::NotificationUser row;
    row.UserID = 2;
    row.RunAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    n.Users.push_back(row);
    n.Save(tx);
  });
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification_user"), 0);
  const std::vector<std::string> mails = SpooledMailsTo(address_);
  ASSERT_EQ(mails.size(), 3u);
  int withLink = 0;
  for (const std::string& m : mails) {
    if (m.find("/api/v1/export/" + std::to_string(named->Id) + "/uuid/" +
               named->Transports[0].UUID + "/file/") != std::string::npos) {
      ++withLink;
      EXPECT_NE(m.find("Monthly"), std::string::npos) << m;
      EXPECT_NE(m.find("See the files."), std::string::npos) << m;
    }
  }
  EXPECT_EQ(withLink, 1);
  const std::vector<boost::json::value> events = MailEvents();
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> exports;
  for (const boost::json::value& ev : events) {
    const boost::json::object& o = ev.as_object();
    exports.push_back(o.contains("Export") ? std::string(o.at("Export").as_string()) : "-");
    if (!o.contains("Export")) {
      EXPECT_FALSE(o.contains("ExportID")) << json::Write(ev);
      continue;
    }
    EXPECT_EQ(o.at("ExportUserID"), 1);
    EXPECT_EQ(o.at("UserID"), 2);
  }
  std::sort(exports.begin(), exports.end());
  EXPECT_EQ(exports, (std::vector<std::string>{"-", "Monthly",
                                               "vyro-export-" + std::to_string(unnamed->Id)}));
}

TEST_P(TransportMails, TheRowsOfADeletedExportAreDropped) {
  const auto e = NewExport("Gone soon");
  Queue(*e);
  database::ExecWriteTX(Ctx(), [&](database::Tx& tx) { e->Delete(tx); });
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM notification_user"), 0) << "dropped, not failed";
  EXPECT_TRUE(SpooledMailsTo(address_).empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, TransportMails, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::exports
