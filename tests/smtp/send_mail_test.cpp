// Templated mails through SendMail against the smtp-server peers: the
// template files, the authenticator choice, the events and the failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/baseconfig/base_config.h"
#include "api/email/email.h"
#include "api/email/errors.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "db/event/event.h"
#include "db/setup/schema_testing.h"
#include "smtp_test.h"

namespace vyro::smtptest {
namespace {

namespace fs = std::filesystem;

// Sends real mails through SendMail to the local SMTP peers and checks three sides of each
// attempt: the error the caller gets, the message the peer wrote to its spool, and the mail event
// in the database. The fixture gives each test its own SQLite database, temporary template folder,
// mail settings and log buffer. A test changes the settings through bc_, sends with a context from
// Ctx(), then looks the mail up by its unique recipient and reads the event in a separate
// transaction. The process-wide Vyro config is replaced during a test and put back afterwards.
class SendMailPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SSL_CERT_FILE", Env("VYRO_TEST_SMTP_CA").c_str(), 1);
    db_ = std::make_unique<database::testing::TestDB>("sqlite3");
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    // Saved before the next line changes it, because TearDown restores the global config from this
    // copy.
    oldVyro_ = global::G().Config.Vyro;
    global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
    // Runs while Resources points at the source tree. UseTempTemplates later changes only the
    // path, so tests with their own templates keep the translations loaded here.
    global::G().LoadLoca();
    dir_ = fs::temp_directory_path() / ("vyro-mailtmpl-" + crypto::RandStr(10));
    fs::create_directories(dir_ / "email");
    bc_ = std::make_shared<baseconfig::BaseConfig>();
    bc_->Email.ServerAddr = Env("VYRO_TEST_SMTP_PLAIN");
    log_ = std::make_shared<std::ostringstream>();
  }
  void TearDown() override {
    global::G().Config.Vyro = oldVyro_;
    db_.reset();
    fs::remove_all(dir_);
  }

  // Takes a path relative to the email folder, such as "full/body.txt", and creates the template's
  // subfolder on first use. The stream is a temporary that closes at the end of its statement, so
  // the file is complete before a mail is rendered. Binary mode keeps line breaks exactly as
  // given.
  void File(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / "email" / rel).parent_path());
    std::ofstream(dir_ / "email" / rel, std::ios::binary) << text;
  }
  void UseTempTemplates() { global::G().Config.Vyro.Resources = dir_.string(); }

  // Each call builds a new logger over the same log_ buffer, so the output of all sends in a test
  // adds up and can be searched at the end. bc_ is passed as a shared pointer.
  global::Context Ctx() const {
    auto logger = std::make_shared<logging::Logger>(logging::NewJsonWriter(*log_), logging::Level::kDebug);
    return global::WithLog(global::Context().With(baseconfig::kBaseConfigKey, bc_), logger);
  }

  // Sends in a write transaction that commits (or rolls back); the error
  // text, empty when sent.
  std::string Send(email::SendOpts opts, bool rollback = false) {
    std::string err;
    try {
      database::ExecWriteTX(Ctx(), [&](database::Tx& tx) {
        email::SendMail(tx, std::move(opts));
        // Thrown after SendMail has returned, so the transaction fails although the mail has
        // already gone out.
        if (rollback) throw base::Error("rolled back");
      });
    } catch (const std::exception& e) {
      err = e.what();
    }
    return err;
  }

  // The last mail event: its type and info.
  std::pair<std::string, boost::json::object> LastEvent() {
    return database::ExecReadTX(global::Context(), [](database::Tx& tx) {
      event::EventList list;
      list.Load(tx, {.Where = "type IN ('EMAIL_SENT', 'EMAIL_SENT_FAILED')", .WhereArgs = {}});
      // Without a mail event the type is empty and the info has no entries, so callers comparing
      // the type fail cleanly, while info.at() would throw.
      if (list.Empty()) return std::pair<std::string, boost::json::object>{};
      const auto& ev = list[list.Size() - 1];
      return std::pair{ev->TypeDB, boost::json::value_from(*ev->Info).as_object()};
    });
  }

  email::SendOpts Opts(const std::string& tmpl, const std::string& to) {
    email::SendOpts o;
    o.From = "Vyro <vyro@example.org>";
    o.To = {to};
    o.Tmpl = tmpl;
    // The expected subject "Test mail" depends on this language; German would give "Test-E-Mail".
    o.PrefLang.Frontend = {loca::LanguageTag::Parse("en-US")};
    return o;
  }

  std::unique_ptr<database::testing::TestDB> db_;
  config::ConfigVyro oldVyro_;
  fs::path dir_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  // The log writers get this stream by reference, so it has to outlive the loggers made by Ctx().
  std::shared_ptr<std::ostringstream> log_;
};

TEST_F(SendMailPeer, ShippedTemplateWithAuthenticatorChoiceAndEvents) {
  const std::string password = Env("VYRO_TEST_SMTP_PASSWORD");
  struct Case {
    const char* name;
    const char* server;
    bool startTLS, tls;
    baseconfig::MailAuth plain, login, cram;
    const char* user;
  };
  // The first row sets PLAIN and LOGIN with the same credentials, so only the mechanism prefix in
  // the captured user, "PLAIN:vyro", shows which one was chosen.
  const Case cases[] = {
      {"PLAIN wins over LOGIN", "VYRO_TEST_SMTP_STARTTLS", true, false,
       {"", "vyro", password}, {"", "vyro", password}, {}, "PLAIN:vyro"},
      {"LOGIN", "VYRO_TEST_SMTP_TLS", false, true, {}, {"", "vyro", password}, {}, "LOGIN:vyro"},
      {"only a CRAM-MD5 user", "VYRO_TEST_SMTP_PLAIN", false, false, {}, {}, {"", "vyro", password},
       "CRAM-MD5:vyro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bc_->Email.ServerAddr = Env(c.server);
    bc_->Email.StartTLS = c.startTLS;
    bc_->Email.TLS = c.tls;
    bc_->Email.PlainAuth = c.plain;
    bc_->Email.LoginAuth = c.login;
    bc_->Email.CRAMMD5Auth = c.cram;
    const std::string to = UniqueAddress("tmpl");
    email::SendOpts o = Opts("sendmail", to);
    o.Cc = {UniqueAddress("cc")};
    o.Data["Settings"] = {{"external_url", "https://vyro.example.org"}};
    // Send gets a copy of the options, but the copy shares this pointer. That is why entries added
    // during the send can be checked through o.EventInfo below.
    o.EventInfo = std::make_shared<event::Info>(event::Info{{"Caller", "test"}});
    EXPECT_EQ(Send(o), "");
    // Names the peer's spool folder. The row with tls = true and startTLS = false looks in "tls";
    // a row with both false looks in "plain".
    const std::string setup = c.tls ? "tls" : c.startTLS ? "starttls" : "plain";
    const auto got = FindMessage(setup, to);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->envelope.at("user"), boost::json::value(c.user));
    const boost::json::value parsed = ParseWithPython(got->eml);
    EXPECT_EQ(json::Write(parsed.at("tree")), R"(["multipart/alternative",["text/plain","text/html"]])");
    EXPECT_NE(parsed.at("text").as_string().find("https://vyro.example.org"), std::string::npos);
    EXPECT_EQ(parsed.at("subject"), boost::json::value("Test mail"));

    const auto [type, info] = LastEvent();
    EXPECT_EQ(type, "EMAIL_SENT");
    EXPECT_EQ(info.at("Template"), boost::json::value("sendmail"));
    EXPECT_EQ(info.at("Subject"), boost::json::value("Test mail"));
    EXPECT_EQ(info.at("Caller"), boost::json::value("test"));
    EXPECT_EQ(json::Write(info.at("Cc")), "[\"" + o.Cc[0] + "\"]");
    EXPECT_TRUE(info.contains("To") && info.contains("Bcc"));
    EXPECT_TRUE(o.EventInfo->Entries().contains("Subject")) << "the caller's map gets the entries";
  }
  // Checked after the loop, when the buffer holds the log of all three logins: the user name has
  // to appear, the password must not.
  EXPECT_NE(log_->str().find("plain auth: vyro"), std::string::npos) << log_->str();
  EXPECT_EQ(log_->str().find(password), std::string::npos) << "a password reached the log";
}

TEST_F(SendMailPeer, TemplateFilesAndFailures) {
  UseTempTemplates();
  // The trailing line break is deliberate: the sent header must carry it encoded as "Hi=0A", so
  // that it cannot end the Subject line.
  File("full/subject.txt", "Hi\n");
  File("full/body.txt", "Body {{ .Name }}");
  File("full/body.html", "<p>{{ .Name }}</p>");
  File("nohtml/subject.txt", "No HTML");
  File("nohtml/body.txt", "text");
  File("empty/subject.txt", "Empty HTML");
  File("empty/body.txt", "text");
  File("empty/body.html", "");
  File("broken/subject.txt", "{{ .Name ");
  File("broken/body.txt", "x");
  File("broken/body.html", "x");

  struct Case {
    const char* name;
    const char* tmpl;
    std::string server;
    bool attach;
    std::string password;
    std::vector<std::string> wantIn;  // in the error text; none: sent
    bool emailSent = false;           // the failure is ErrEmailSent (400)
  };
  // "../email/full" resolves to the existing "full" folder, so its error shows that the name
  // itself is refused, not that a file is missing.
  const Case cases[] = {
      {"shared files missing, subject with a line break", "full", Env("VYRO_TEST_SMTP_PLAIN"), false,
       "", {}},
      {"no body.html", "nohtml", Env("VYRO_TEST_SMTP_PLAIN"), false, "",
       {"render email html: ", "Unable to load template \"nohtml/body.html\""}},
      {"a name that leaves the folder", "../email/full", Env("VYRO_TEST_SMTP_PLAIN"), false, "",
       {"render email subject: ", "Unable to load template"}},
      {"a subject that does not parse", "broken", Env("VYRO_TEST_SMTP_PLAIN"), false, "",
       {"render email subject: Template parsing error: "}},
      {"attachments and an empty HTML body", "empty", Env("VYRO_TEST_SMTP_PLAIN"), true, "",
       {"Sending email failed: there are HTML attachments, but no HTML body"}, true},
      {"server address without port", "full", "127.0.0.1", false, "",
       {"address 127.0.0.1: missing port in address"}},
      {"wrong password", "full", Env("VYRO_TEST_SMTP_TLS"), false, "wrong-secret-42",
       {"Sending email failed: 535 "}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bc_->Email.ServerAddr = c.server;
    // The password column also switches on TLS and PLAIN; rows with an empty one send unencrypted
    // and without a user.
    bc_->Email.TLS = !c.password.empty();
    bc_->Email.PlainAuth = {"", c.password.empty() ? "" : "vyro", c.password};
    const std::string to = UniqueAddress("file");
    email::SendOpts o = Opts(c.tmpl, to);
    o.Data["Name"] = "Ann";
    if (c.attach) o.Attachments.push_back(std::make_shared<email::Attachment>(email::Attachment{"x", "a.png", "image/png"}));
    bool typed = false;
    std::string err;
    try {
      database::ExecWriteTX(Ctx(), [&](database::Tx& tx) { email::SendMail(tx, o); });
    } catch (const email::ErrEmailSentError& e) {
      // Reached only because this handler stands before the one for std::exception, which would
      // otherwise take the error and leave typed false.
      typed = true;
      err = e.what();
      EXPECT_EQ(e.GetStatusCode(), 400);
    } catch (const std::exception& e) {
      err = e.what();
    }
    // Read in a new transaction after the send has ended. For the failing rows the exception has
    // already left ExecWriteTX, so finding the event shows that it outlives the failed
    // transaction.
    const auto [type, info] = LastEvent();
    if (c.wantIn.empty()) {
      EXPECT_EQ(err, "");
      const auto got = FindMessage("plain", to);
      ASSERT_TRUE(got);
      EXPECT_NE(got->raw.find("Subject: =?utf-8?q?Hi=0A?=\r\n"), std::string::npos) << got->raw;
      const boost::json::value parsed = ParseWithPython(got->eml);
      EXPECT_EQ(parsed.at("text"), boost::json::value("Body Ann"));
      EXPECT_EQ(type, "EMAIL_SENT");
      continue;
    }
    for (const std::string& part : c.wantIn) EXPECT_NE(err.find(part), std::string::npos) << err;
    EXPECT_EQ(typed, c.emailSent) << err;
    EXPECT_EQ(type, "EMAIL_SENT_FAILED");
    EXPECT_EQ(info.contains("Error") ? std::string(info.at("Error").as_string()) : "", err);
    // With a wait of zero FindMessage still scans the folder once, as it checks the deadline after
    // the scan; the failing rows need not wait two seconds each.
    EXPECT_FALSE(FindMessage("plain", to, std::chrono::milliseconds(0)));
  }
  EXPECT_EQ(log_->str().find("wrong-secret-42"), std::string::npos);
}

TEST_F(SendMailPeer, SentMailIsRecordedAfterARollback) {
  const std::string to = UniqueAddress("rollback");
  email::SendOpts o = Opts("sendmail", to);
  // The error text proves that the send itself succeeded, since the exception is thrown only after
  // SendMail returns. Mail and event must both remain, because a delivered message cannot be taken
  // back.
  EXPECT_EQ(Send(o, true), "rolled back");
  EXPECT_TRUE(FindMessage("plain", to));
  EXPECT_EQ(LastEvent().first, "EMAIL_SENT");
}

TEST_F(SendMailPeer, RenderKinds) {
  boost::json::object data;
  user::PrefLang lang;
  database::ExecReadTX(Ctx(), [&](database::Tx& tx) {
    try {
      email::Render(tx, "sendmail", "pdf", data, lang);
      ADD_FAILURE() << "rendered";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Unsupported Email render type \"pdf\"");
    }
    lang.Frontend = {loca::LanguageTag::Parse("de-DE")};
    EXPECT_EQ(email::Render(tx, "sendmail", "subject", data, lang), "Test-E-Mail");
    // Both languages have a subject, so the English result shows that the order of the list
    // decides.
    lang.Frontend = {loca::LanguageTag::Parse("en-US"), loca::LanguageTag::Parse("de-DE")};
    EXPECT_EQ(email::Render(tx, "sendmail", "subject", data, lang), "Test mail");
    // Render adds its "Context" entry to the caller's own object, so data is changed by the calls
    // above.
    EXPECT_TRUE(data.contains("Context"));
  });
}

}  // namespace
}  // namespace vyro::smtptest
