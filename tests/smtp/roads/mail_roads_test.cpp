// The mails of the API as a client meets them, on SQLite and PostgreSQL:
// the program of the build, its notification worker switched on through
// the base configuration, and the plain smtp-server peer of
// scripts/test-servers that captures what arrives. Account mails of a
// posted user, share mails to a group, and the batchable transition mails
// of a recipient with a mail schedule.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "fixture_testing.h"
#include "smtp_test.h"

namespace vyro::endtoend {
namespace {

// One captured mail, read back by Python's email package.
struct Mail {
  int64_t receivedMs = 0;  // when the peer accepted it
  std::string subject, text;
};

std::vector<Mail> MailsTo(const std::string& addr) {
  std::vector<Mail> out;
  const fs::path dir = fs::path(smtptest::Env("VYRO_TEST_SMTP_SPOOL")) / "plain";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (smtptest::ReadAll(it->path()).find("\"" + addr + "\"") == std::string::npos) continue;
    fs::path eml = it->path();
    eml.replace_extension(".eml");
    const bj::value parsed = smtptest::ParseWithPython(eml);
    Mail m;
    m.receivedMs = std::stoll(it->path().stem().string());  // "<ms>-<pid>-<n>"
    m.subject = Text(parsed, "subject");
    m.text = Text(parsed, "text");
    out.push_back(std::move(m));
  }
  return out;
}

// A browser's request to a page: the form body (URL-encoded), no
// redirects followed.
struct PageAnswer {
  int status = 0;
  std::string location, body;
};
PageAnswer Page(int port, const std::string& method, const std::string& pathAndQuery,
                const std::string& form = "") {
  http::client::Client client;
  http::client::Request r;
  r.Method = method;
  r.Url = "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
  if (!form.empty()) {
    r.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.Body = form;
  }
  const http::client::Response a = client.Do(r);
  return {a.Status, std::string(a.Get("Location")), a.Body};
}

class MailRoads : public EndToEndBase {
 protected:
  // The server with the model, mails to the plain peer and the
  // notification worker on.
  void Build() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    Call("POST", "/config/system/config/email", root_,
         R"({"server_addr": ")" + smtptest::Env("VYRO_TEST_SMTP_PLAIN") +
             R"(", "from": "Vyro <vyro@example.org>"})");
    Call("POST", "/config/system/config/notification_scheduler", root_, R"({"active": true})");
  }
  // A user in the groups with the address (none when empty) and the
  // extra members of its record; its id.
  int64_t NewMailUser(const std::string& login, const std::string& address,
                      const std::vector<int64_t>& groups, const std::string& extra = "") {
    std::string in;
    for (int64_t g : groups) {
      in += (in.empty() ? "" : ",") + std::string(R"({"_basetype":"group","group":{"_id":)") +
            std::to_string(g) + "}}";
    }
    const bj::value u = Json(
        "POST", "/user", root_,
        R"([{"user": {"_version": 1, "type": "ambrel", "login": ")" + login + "\"" +
            (address.empty() ? "" : R"(, "email": ")" + address + "\"") + extra +
            R"(}, "_password": ")" + login + R"(-pw-1", "_groups": [)" + in + "]}]");
    users_[login].id = Int(u, "0.user._id");
    return users_[login].id;
  }
  // Waits until the address has received want mails (and a little longer,
  // so that one too many shows).
  std::vector<Mail> Await(const std::string& addr, size_t want,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    const bool arrived = Eventually([&] { return MailsTo(addr).size() >= want; }, limit);
    std::this_thread::sleep_for(std::chrono::seconds(want == 0 ? 12 : 1));
    if (!arrived && want > 0) ADD_FAILURE() << "no mail to " << addr << "; the server said:\n" << MailLog();
    return MailsTo(addr);
  }
  // The server's warnings and errors, and its lines about mails and
  // notifications: what a missing mail is explained by.
  std::string MailLog() const {
    std::istringstream in(ServerLog() + server_->Err());
    std::string line, out;
    const std::regex telling(" (WRN|ERR) |[Nn]otification|[Ee]mail");
    while (std::getline(in, line)) {
      if (std::regex_search(line, telling)) out += line.substr(0, 400) + "\n";
    }
    return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
  }
};

TEST_P(MailRoads, APostedUserGetsTheConfirmationMailWithItsLink) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const std::string addr = smtptest::UniqueAddress("ada");
  NewMailUser("ada", addr, {}, R"(, "confirm_email": true)");
  const std::vector<Mail> mails = Await(addr, 1);
  ASSERT_EQ(mails.size(), 1u);
  std::smatch m;
  const std::regex link("http://127\\.0\\.0\\.1:" + std::to_string(port_) +
                        "/api/page/confirmEmail\\?secret=([A-Za-z0-9]+)&action_code=([0-9]{6})");
  ASSERT_TRUE(std::regex_search(mails[0].text, m, link)) << mails[0].text;
  const std::string secret = "secret=" + m[1].str();
  // The secret and the code reach the mailbox only.
  EXPECT_EQ(server_->Err().find(secret), std::string::npos);
  EXPECT_EQ(ServerLog().find(secret), std::string::npos);
  EXPECT_EQ(server_->Err().find("action_code=" + m[2].str()), std::string::npos);

  // The link confirms the address once.
  const std::string path = m[0].str().substr(m[0].str().find("/api/page/"));
  const PageAnswer first = Page(port_, "GET", path);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(addr), std::string::npos) << first.body;
  const PageAnswer second = Page(port_, "GET", path);
  EXPECT_EQ(second.status, 400) << second.body;
  EXPECT_NE(second.body.find("The action code entered is invalid"), std::string::npos) << second.body;
  bool confirmed = false;
  const bj::value users = Json("GET", "/user?limit=1000", root_);
  for (const auto& u : Array(users, "")) {
    if (Text(u, "user.email") == addr) confirmed = !Text(u, "user.email_confirmed_at").empty();
  }
  EXPECT_TRUE(confirmed);
}

TEST_P(MailRoads, AShareWithAGroupMailsEachMemberWithAnAddress) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const int64_t trio = NewGroup("trio");
  const std::string a = smtptest::UniqueAddress("share-a"), b = smtptest::UniqueAddress("share-b");
  NewMailUser("sia", a, {trio});
  NewMailUser("sib", b, {trio});
  NewMailUser("sic", "", {trio});
  const bj::value col = Json("POST", "/collection", root_,
                             R"({"collection": {"_version": 1, "_id_parent": 2,
        "displayname": {"en-US": "for the trio"}}, "_acl": [{"who": )" +
                                 Who("group", trio) + R"(, "rights": {"bag_read": {}},
        "send_email_notification": {"text": "have a look at these"}}]})");
  ASSERT_GT(Int(col, "collection._id"), 0) << json::Write(col);
  for (const std::string& addr : {a, b}) {
    SCOPED_TRACE(addr);
    const std::vector<Mail> mails = Await(addr, 1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].text.find("have a look at these"), std::string::npos) << mails[0].text;
  }
}

TEST_P(MailRoads, BatchableTransitionMailsOfAUserGoOutMergedAtTheScheduledMinute) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const int64_t watchers = NewGroup("watchers");
  // Due at the start of every minute.
  std::string everyMinute;
  for (int i = 0; i < 60; ++i) everyMinute += (i ? "," : "") + std::to_string(i);
  const std::string schedule = R"(, "mail_schedule": {"minutes": [)" + everyMinute + "]}";
  const std::string reader = smtptest::UniqueAddress("reader"),
                    stranger = smtptest::UniqueAddress("stranger");
  const int64_t readerId = NewMailUser("reader", reader, {watchers}, schedule);
  NewMailUser("stranger", stranger, {watchers}, schedule);
  // Only the reader may read authors.
  const bj::value ot = Json("GET", "/objecttype/" + std::to_string(authorType_), root_);
  Call("POST", "/objecttype", root_,
       R"([{"_basetype": "objecttype", "objecttype": {"_id": )" + std::to_string(authorType_) +
           R"(, "_version": )" + std::to_string(Int(ot, "0.objecttype._version") + 1) +
           R"(}, "_acl": [)" + ReadEntry(Who("user", readerId), true) + "]}]");
  const int64_t rootId = Int(Json("GET", "/user/session", root_), "user.user._id");
  const std::string transitions =
      R"([{"type": "process", "operations": ["INSERT"], "objecttype_ids": [)" +
      std::to_string(authorType_) + R"(], "who": [)" + Who("user", rootId) +
      R"(], "actions": [{"type": "email", "info": {"subject": {"en-US": "Authors arrived"},
          "message": {"en-US": "Two new authors"}, "batchable": true, "recipients": [)" +
      Who("group", watchers) + "]}}]}]";
  Answer set;
  ASSERT_TRUE(Eventually(
      [&] {
        set = api_->Do("POST", "/api/v1/transitions", root_, transitions);
        return set.status == 200;
      },
      std::chrono::seconds(30)))
      << set.body;

  // Both saves in one minute, so that both rows are due at its end.
  using namespace std::chrono;
  while (duration_cast<seconds>(system_clock::now().time_since_epoch()).count() % 60 > 40) {
    std::this_thread::sleep_for(milliseconds(500));
  }
  const int64_t savedMinuteMs =
      duration_cast<minutes>(system_clock::now().time_since_epoch()).count() * 60000;
  for (const char* name : {"Author quillon", "Author zephyrine"}) {
    Json("POST", "/db/author", root_,
         R"([{"_objecttype": "author", "_mask": "author_all", "author": {"_version": 1,
             "name": ")" + std::string(name) + R"("}}])");
  }

  const std::vector<Mail> mails = Await(reader, 1, seconds(90));
  ASSERT_EQ(mails.size(), 1u) << "the two rows merged into one mail";
  const Mail& m = mails[0];
  EXPECT_GE(m.receivedMs, savedMinuteMs + 60000) << "not before the scheduled minute";
  EXPECT_EQ(m.subject, "Authors arrived");
  EXPECT_NE(m.text.find("Two new authors"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("Author quillon"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("Author zephyrine"), std::string::npos) << m.text;

  // The stranger is mailed too, but shown nothing it may not read.
  const std::vector<Mail> other = Await(stranger, 1);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].text.find("quillon"), std::string::npos) << other[0].text;
  EXPECT_EQ(other[0].text.find("zephyrine"), std::string::npos) << other[0].text;
}

TEST_P(MailRoads, SelfRegistrationMailsTheCodeAndHandsTheBrowserItsSecret) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const int64_t newcomers = NewGroup("newcomers");
  Call("POST", "/config/system/config/register", root_,
       R"({"enable": true, "groups": [{"group": )" + std::to_string(newcomers) +
           R"(}], "form": {"first_name": "require"}})");
  const std::string addr = smtptest::UniqueAddress("newcomer");
  const std::string form = "email=" + addr + "&first_name=Nia";

  // The page shows the form, filled from the query (a request may still
  // hold the configuration from before the change).
  PageAnswer shown;
  EXPECT_TRUE(Eventually(
      [&] { return (shown = Page(port_, "GET", "/api/page/register?first_name=Nia")).status == 200; },
      std::chrono::seconds(30)))
      << shown.body;
  EXPECT_NE(shown.body.find(R"(name="first_name" value="Nia")"), std::string::npos) << shown.body;

  // Check mode answers the flags and stores nothing.
  struct Check {
    const char* name;
    std::string form;
    int status;
    const char* invalid;  // the field flagged, or none
  };
  for (const Check& c : {Check{"valid", form + "&check=true", 200, nullptr},
                         Check{"no first name", "email=" + addr + "&check=true", 400, "first_name"},
                         Check{"no address", "email=nobody&first_name=Nia&check=true", 400, "email"}}) {
    SCOPED_TRACE(c.name);
    const PageAnswer a = Page(port_, "POST", "/api/page/register", c.form);
    ASSERT_EQ(a.status, c.status) << a.body;
    const bj::value v = json::ParseStrict(a.body);
    for (const char* field : {"email", "first_name"}) {
      EXPECT_EQ(v.at(field).at("Invalid").as_bool(), c.invalid != nullptr && field == std::string(c.invalid))
          << field;
    }
  }
  ASSERT_TRUE(MailsTo(addr).empty()) << "check mode mails nothing";

  // "True" is no check mode: the account is made. A redirect to this
  // server is handed on, one to another site dropped.
  const std::string own = "/api/oauth2/auth?client_id=cli";
  struct Submit {
    const char* name;
    std::string redirect;  // the query value, encoded
    bool kept;
  };
  std::vector<std::string> secrets;
  for (const Submit& s : {Submit{"own redirect", "%2Fapi%2Foauth2%2Fauth%3Fclient_id%3Dcli", true},
                          Submit{"foreign redirect", "https%3A%2F%2Fevil.example%2Fx", false},
                          Submit{"script redirect", "javascript%3Aalert(1)", false}}) {
    SCOPED_TRACE(s.name);
    const PageAnswer a =
        Page(port_, "POST", "/api/page/register?redirect=" + s.redirect, form + "&check=True");
    ASSERT_EQ(a.status, 303) << a.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        a.location, m,
        std::regex(R"(/api/page/setPassword\?process=register_confirm(&redirect=([^&]*))?&secret=([A-Za-z0-9]+))")))
        << a.location;
    EXPECT_EQ(m[1].matched, s.kept) << a.location;
    if (s.kept) {
      EXPECT_EQ(m[2].str(), own);
    }
    secrets.push_back(m[3].str());
  }
  // The first made the account and mailed its code; the address was taken
  // for the others, which are answered alike but store and mail nothing.
  const std::vector<Mail> mails = Await(addr, 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(std::regex_search(mails[0].text, std::regex("[0-9]{6}"))) << mails[0].text;
  EXPECT_EQ(mails[0].text.find(secrets[0]), std::string::npos) << "the secret is the browser's";
  EXPECT_NE(secrets[0], secrets[1]);
  EXPECT_EQ(server_->Err().find("secret=" + secrets[0]), std::string::npos);
  // The code from the mail and the browser's secret complete it: the
  // address counts as confirmed, and the welcome mail follows.
  std::smatch code;
  ASSERT_TRUE(std::regex_search(mails[0].text, code, std::regex("[0-9]{6}")));
  const PageAnswer done =
      Page(port_, "POST", "/api/page/setPassword?process=register_confirm&secret=" + secrets[0],
           "action_code=" + code.str() + "&new_password=nia-pw-1");
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location, "/api/page/confirmSetPassword?process=register_confirm");
  EXPECT_EQ(Await(addr, 2).size(), 2u) << "the welcome mail";

  // One account, of the self-registered type, in the configured group.
  int accounts = 0;
  const bj::value users = Json("GET", "/user?limit=1000", root_);
  for (const auto& u : Array(users, "")) {
    if (Text(u, "user.email") != addr) continue;
    ++accounts;
    EXPECT_EQ(Text(u, "user.type"), "ambrel_self_register");
    EXPECT_FALSE(Text(u, "user.email_confirmed_at").empty()) << json::Write(u);
    EXPECT_NE(json::Write(u).find(R"("_id":)" + std::to_string(newcomers)), std::string::npos)
        << json::Write(u);
  }
  EXPECT_EQ(accounts, 1);
}

TEST_P(MailRoads, AForgottenPasswordIsSetWithTheMailedCodeOnce) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const std::string addr = smtptest::UniqueAddress("fay");
  NewMailUser("fay", addr, {});
  const std::string other = smtptest::UniqueAddress("gil");
  NewMailUser("gil", other, {}, R"(, "login_disabled": true)");

  // A code for the subject of the POST body; the query's is not read.
  const PageAnswer shown = Page(port_, "POST", "/api/page/forgot?subject=fay", "");
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find(R"(name="subject")"), std::string::npos) << shown.body;
  // Every subject is answered alike; only the one account gets a mail.
  std::map<std::string, std::string> secretOf;
  for (const char* subject : {"nobody-at-all", "gil", "fay"}) {
    SCOPED_TRACE(subject);
    const PageAnswer a = Page(port_, "POST", "/api/page/forgot", std::string("subject=") + subject);
    ASSERT_EQ(a.status, 303) << a.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a.location, m,
                                 std::regex(R"(/api/page/setPassword\?process=set_password&secret=([A-Za-z0-9]{6}))")))
        << a.location;
    secretOf[subject] = m[1].str();
  }
  const std::vector<Mail> mails = Await(addr, 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(MailsTo(other).empty()) << "a disabled login gets no code";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mails[0].text, m, std::regex("[0-9]{6}"))) << mails[0].text;
  const std::string code = m.str(), secret = secretOf["fay"];

  const std::string invalid = "The action code entered is invalid. Please try again.";
  struct Post {
    const char* name;
    std::string query, form;
    int status;
    const char* shows;  // in the answer's body, or the redirect's target
  };
  const std::vector<Post> posts = {
      {"another process", "process=foo&secret=" + secret, "action_code=" + code + "&new_password=x", 400,
       R"(Unknown process for set password \"foo\")"},
      {"no process", "secret=" + secret, "action_code=" + code + "&new_password=x", 400,
       "Unknown process for set password"},
      {"the code for another process", "process=login&secret=" + secret,
       "action_code=" + code + "&new_password=x", 200, invalid.c_str()},
      {"no password", "process=set_password&secret=" + secret, "action_code=" + code, 200,
       R"(name="new_password")"},
      {"the code", "process=set_password&secret=" + secret,
       "action_code=" + code + "&new_password=fay-new-1", 303,
       "/api/page/confirmSetPassword?process=set_password"},
      {"the code again", "process=set_password&secret=" + secret,
       "action_code=" + code + "&new_password=fay-new-2", 200, invalid.c_str()},
  };
  for (const Post& p : posts) {
    SCOPED_TRACE(p.name);
    const PageAnswer a = Page(port_, "POST", "/api/page/setPassword?" + p.query, p.form);
    ASSERT_EQ(a.status, p.status) << a.body;
    if (p.status == 303) {
      EXPECT_EQ(a.location, p.shows);
    } else {
      EXPECT_NE(a.body.find(p.shows), std::string::npos) << a.body;
    }
    if (std::string(p.name) == "no password") {
      EXPECT_EQ(a.body.find(invalid), std::string::npos);
    }
  }
  EXPECT_FALSE(api_->Login("fay", "fay-new-1").empty());
  EXPECT_EQ(Page(port_, "GET", "/api/page/confirmSetPassword?process=set_password").status, 200);

  // Five wrong codes void a code: the right one is refused after them.
  const PageAnswer again = Page(port_, "POST", "/api/page/forgot", "subject=fay");
  ASSERT_EQ(again.status, 303);
  const std::string secret2 = again.location.substr(again.location.rfind('=') + 1);
  const std::vector<Mail> second = Await(addr, 2);
  ASSERT_EQ(second.size(), 2u);
  std::string code2;
  for (const Mail& mail : second) {
    std::smatch c;
    if (std::regex_search(mail.text, c, std::regex("[0-9]{6}")) && c.str() != code) code2 = c.str();
  }
  ASSERT_FALSE(code2.empty());
  for (int i = 0; i < 5; ++i) {
    const std::string wrong = code2 == "000000" ? "000001" : "000000";
    Page(port_, "POST", "/api/page/setPassword?process=set_password&secret=" + secret2,
         "action_code=" + wrong + "&new_password=fay-new-3");
  }
  const PageAnswer late = Page(port_, "POST", "/api/page/setPassword?process=set_password&secret=" + secret2,
                               "action_code=" + code2 + "&new_password=fay-new-3");
  EXPECT_EQ(late.status, 200);
  EXPECT_NE(late.body.find(invalid), std::string::npos) << late.body;

  // No page logged a secret.
  for (const auto& [subject, s] : secretOf) EXPECT_EQ(server_->Err().find("secret=" + s), std::string::npos);
  EXPECT_EQ(server_->Err().find("secret=" + secret2), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Databases, MailRoads,
                         testing::Values(Variant{"sqlite3"}, Variant{"postgres"}), VariantName);

}  // namespace
}  // namespace vyro::endtoend
