// The mail part of the road, on SQLite and PostgreSQL: the operator fills
// the "email" group (STARTTLS to the SMTP peer, LOGIN authentication) and
// sends the test mail; a visitor registers in headless Chromium and sets
// the password with the mailed code; a user who forgot the password sets a new
// one; a login meets a server message and confirms it; a collection shared
// with a group mails its members; a workflow's batchable mails reach a
// recipient with a mail schedule merged, at the scheduled minute.
#include <gtest/gtest.h>

#include "road_testing.h"
#include "webdriver.h"

namespace vyro::endtoend {
namespace {

class RoadMail : public RoadSuite {};

// Waits (bounded) until the browser's address starts with the prefix; the
// address then.
std::string WaitForUrl(browser_testing::WebDriver& b, const std::string& prefix) {
  std::string url;
  Eventually([&] { return (url = b.Url()).rfind(prefix, 0) == 0; }, std::chrono::seconds(20));
  return url;
}

// The six-digit code of a mail's text; "" when it has none.
std::string CodeOf(const Mail& m) {
  std::smatch code;
  const std::string text = m.Body();
  return std::regex_search(text, code, std::regex("\\b[0-9]{6}\\b")) ? code.str() : "";
}

TEST_P(RoadMail, MailSetUpAccountsAndNotifications) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(ConfigureMail());

  // The test mail.
  {
    SCOPED_TRACE("test mail");
    const std::string to = smtptest::UniqueAddress("operator");
    EXPECT_EQ(Text(Json("POST", "/system/sendmail", root_, R"({"to": ")" + to + R"("})"),
                   "status"),
              "ok");
    const std::vector<Mail> mails = Await(to, 1, std::chrono::seconds(20));
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(json::Write(mails[0].envelope.at("to")), "[\"" + to + "\"]");
    EXPECT_EQ(json::Write(mails[0].python.at("tree")),
              R"(["multipart/alternative",["text/plain","text/html"]])");
  }

  // Batchable transition mails of one minute, to a recipient whose mail
  // schedule is due every minute: one mail at the next minute, with both
  // objects.
  const std::string reader = smtptest::UniqueAddress("reader");
  int64_t savedMinuteMs = 0;
  {
    SCOPED_TRACE("transition mails");
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    const int64_t watchers = NewGroup("watchers");
    std::string everyMinute;
    for (int i = 0; i < 60; ++i) everyMinute += (i ? "," : "") + std::to_string(i);
    NewUser("reader", reader, {watchers},
            R"(, "mail_schedule": {"minutes": [)" + everyMinute + "]}");
    const int64_t rootId = Int(Json("GET", "/user/session", root_), "user.user._id");
    const std::string transitions =
        R"([{"type": "process", "operations": ["INSERT"], "objecttype_ids": [)" +
        std::to_string(types_["person"]) + R"(], "who": [)" + Who("user", rootId) +
        R"(], "actions": [{"type": "email", "info": {"subject": {"en-US": "People arrived"},
            "message": {"en-US": "Two new people"}, "batchable": true, "recipients": [)" +
        Who("group", watchers) + "]}}]}]";
    Answer set;
    ASSERT_TRUE(Eventually(
        [&] {
          set = api_->Do("POST", "/api/v1/transitions", root_, transitions);
          return set.status == 200;
        },
        std::chrono::seconds(30)))
        << set.body;
    // The reader reads people.
    const bj::value ot = Json("GET", "/objecttype/" + std::to_string(types_["person"]), root_);
    const std::string person = std::to_string(types_["person"]);
    Json("POST", "/objecttype", root_,
         R"([{"_basetype": "objecttype", "objecttype": {"_id": )" + person + R"(, "_version": )" +
             std::to_string(Int(ot, "0.objecttype._version") + 1) +
             R"(}, "_acl": [{"who": )" + Who("user", ids_["reader"]) +
             R"(, "rights": {"read": {}, "mask": {"mask_ids": {")" + person + R"(": [)" +
             std::to_string(masks_["person_all"]) + "]}}}}]}]");
    using namespace std::chrono;
    while (duration_cast<seconds>(system_clock::now().time_since_epoch()).count() % 60 > 45) {
      std::this_thread::sleep_for(milliseconds(500));
    }
    savedMinuteMs =
        duration_cast<minutes>(system_clock::now().time_since_epoch()).count() * 60000;
    for (const char* name : {"Quill Onyx", "Zephyr Ine"}) {
      Json("POST", "/db/person", root_,
           R"([{"_objecttype": "person", "_mask": "person_all", "person": {"_version": 1,
               "name": ")" + std::string(name) + R"("}}])");
    }
  }

  // Self-registration: the page, the mailed code, the password, a login.
  const int64_t newcomers = NewGroup("newcomers");
  Json("POST", "/config/system/config/register", root_,
       R"({"enable": true, "groups": [{"group": )" + std::to_string(newcomers) + "}]}");
  {
    SCOPED_TRACE("registration in the browser");
    const std::string addr = smtptest::UniqueAddress("nia");
    // The page may answer from the configuration before the change for a
    // moment.
    Got page;
    EXPECT_TRUE(Eventually([&] { return (page = Page("GET", "/api/page/register")).status == 200; },
                           std::chrono::seconds(30)))
        << page.body.substr(0, 400);
    browser_testing::WebDriver b(dir_.string());
    b.Go(Url("/api/page/register?lang=en-US"));
    EXPECT_EQ(json::Write(b.Script("return document.title;")), R"("Create an account")");
    b.Type("#email", addr);
    b.Click("#register-submit");
    const std::string to = WaitForUrl(b, Url("/api/page/setPassword?"));
    ASSERT_TRUE(std::regex_match(
        to, std::regex(std::regex_replace(Url(""), std::regex("[.]"), "\\.") +
                       R"(/api/page/setPassword\?process=register_confirm&secret=[A-Za-z0-9]+)")))
        << to << json::Write(b.Script("return document.body.innerText;"));
    const std::vector<Mail> mails = Await(addr, 1);
    ASSERT_EQ(mails.size(), 1u);
    const std::string code = CodeOf(mails[0]);
    ASSERT_FALSE(code.empty()) << mails[0].Body();
    b.Type("#action_code", code);
    b.Type("#new_password", "nia-pw-1");
    b.Click("#set-password-submit");
    EXPECT_EQ(WaitForUrl(b, Url("/api/page/confirmSetPassword")),
              Url("/api/page/confirmSetPassword?process=register_confirm"))
        << json::Write(b.Script("return document.body.innerText;"));
    EXPECT_EQ(json::Write(b.Script("return document.title;")), R"("Password set")");
    EXPECT_EQ(Await(addr, 2).size(), 2u) << "the welcome mail";
    // The account logs in by its address and is in the configured group.
    const std::string token = Token(addr, "nia-pw-1");
    ASSERT_FALSE(token.empty());
    const bj::value session = Json("GET", "/user/session", token);
    EXPECT_EQ(Text(session, "user.user.email"), addr);
    EXPECT_NE(json::Write(At(session, "user._groups")).find("\"_id\":" + std::to_string(newcomers)),
              std::string::npos)
        << json::Write(At(session, "user"));
  }

  // A forgotten password: the code by mail, the new password, the old one
  // refused.
  {
    SCOPED_TRACE("forgotten password");
    const std::string addr = smtptest::UniqueAddress("fay");
    NewUser("fay", addr, {});
    const Got asked = Page("POST", "/api/page/forgot", "subject=fay");
    ASSERT_EQ(asked.status, 303) << asked.body;
    const std::string to = asked.Header("location");
    ASSERT_EQ(to.rfind("/api/page/setPassword?process=set_password&secret=", 0), 0u) << to;
    const std::vector<Mail> mails = Await(addr, 1);
    ASSERT_EQ(mails.size(), 1u);
    const std::string code = CodeOf(mails[0]);
    ASSERT_FALSE(code.empty()) << mails[0].Body();
    const Got set = Page("POST", to, "action_code=" + code + "&new_password=fay-new-1");
    EXPECT_EQ(set.status, 303) << set.body;
    EXPECT_EQ(set.Header("location"), "/api/page/confirmSetPassword?process=set_password");
    EXPECT_FALSE(Token("fay", "fay-new-1").empty());
    EXPECT_TRUE(Token("fay", "fay-pw-1").empty());
  }

  // A server message to a group holds the login of its member until it
  // is confirmed; the login then reaches the client with its code.
  {
    SCOPED_TRACE("server message");
    const int64_t crew = NewGroup("crew");
    NewUser("mia", "", {crew});
    const bj::value posted = Json("POST", "/message", root_,
                                  R"([{"_groups": [{"group": {"_id": )" + std::to_string(crew) +
                                      R"(}}], "message": {"_version": 1,
        "title": {"en-US": "House rules"}, "message": {"en-US": "Be kind"},
        "confirmation": {"en-US": "I will be kind"}}}])");
    const int64_t message = Int(posted, "0.message._id");
    ASSERT_GT(message, 0) << json::Write(posted);
    const std::string auth = "/api/oauth2/auth?response_type=code&client_id=vyro-cli&scope=read"
                             "&state=road-state-1&redirect_uri=" +
                             Escape(Url("/client/back"));
    const Got login = Page("GET", auth);
    ASSERT_EQ(login.status, 200) << login.body.substr(0, 400);
    std::smatch csrf;
    ASSERT_TRUE(std::regex_search(login.body, csrf,
                                  std::regex(R"(name="csrf_token" value="([^"]+)\")")))
        << login.body;
    const Got in = Page("POST", auth,
                        "login=mia&password=mia-pw-1&csrf_token=" + Escape(csrf[1].str()));
    ASSERT_EQ(in.status, 303) << in.body.substr(0, 400);
    const std::string shown = in.Header("location");
    ASSERT_EQ(shown.rfind("/api/page/showMessage?", 0), 0u) << shown;
    const Got page = Page("GET", shown);
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    EXPECT_NE(page.body.find("House rules"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("I will be kind"), std::string::npos) << page.body;
    const std::string key = "msg:" + std::to_string(message) + ":1";
    EXPECT_NE(page.body.find("value=\"" + key + "\""), std::string::npos) << page.body;
    const Got confirmed = Page("POST", shown, "confirm=" + Escape(key) + "&button=yes");
    ASSERT_EQ(confirmed.status, 303) << confirmed.body.substr(0, 400);
    // Back at the authorization with a login code: the client gets its
    // code, and the message asks no more.
    const Got back = Page("GET", confirmed.Header("location"));
    ASSERT_EQ(back.status / 100, 3) << back.body.substr(0, 400);
    const std::string landed = back.Header("location");
    EXPECT_EQ(landed.rfind(Url("/client/back?"), 0), 0u) << landed;
    EXPECT_NE(landed.find("state=road-state-1"), std::string::npos) << landed;
    EXPECT_NE(landed.find("code="), std::string::npos) << landed;
    const Got again = Page("GET", auth);
    const Got second = Page(
        "POST", auth,
        "login=mia&password=mia-pw-1&csrf_token=" +
            Escape(std::regex_search(again.body, csrf,
                                     std::regex(R"(name="csrf_token" value="([^"]+)\")"))
                       ? csrf[1].str()
                       : ""));
    EXPECT_EQ(second.Header("location").rfind(Url("/client/back?"), 0), 0u)
        << second.status << " " << second.Header("location");
  }

  // A collection shared with a group: each member with an address gets
  // the share mail with the text and the collection's link.
  {
    SCOPED_TRACE("share");
    const int64_t trio = NewGroup("trio");
    const std::string a = smtptest::UniqueAddress("sia"), b = smtptest::UniqueAddress("sib");
    NewUser("sia", a, {trio});
    NewUser("sib", b, {trio});
    NewUser("sic", "", {trio});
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
      EXPECT_NE(mails[0].Body().find("have a look at these"), std::string::npos)
          << mails[0].Body();
      const std::vector<std::string> links = Links(mails[0].Body());
      ASSERT_EQ(links.size(), 1u) << mails[0].Body();
      EXPECT_EQ(links[0].rfind(Url("/collection/"), 0), 0u) << links[0];
    }
  }

  // The transition mails, due at the minute after the saves.
  {
    SCOPED_TRACE("transition mails");
    using namespace std::chrono;
    const std::vector<Mail> mails = Await(reader, 1, seconds(100));
    ASSERT_EQ(mails.size(), 1u) << "the two rows merged into one mail";
    EXPECT_GE(mails[0].receivedMs, savedMinuteMs + 60000) << "not before the scheduled minute";
    EXPECT_EQ(mails[0].Subject(), "People arrived");
    for (const char* shows : {"Two new people", "Quill Onyx", "Zephyr Ine"}) {
      EXPECT_NE(mails[0].Body().find(shows), std::string::npos) << shows << "\n" << mails[0].Body();
    }
  }

  // No mail of the road failed; the test mail is in the event log.
  const Got failed = Curl("/event/list?type=EMAIL_SENT_FAILED&format=json", root_);
  EXPECT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(Int(failed.Json(), "count"), 0) << failed.body.substr(0, 1000);
  EXPECT_GE(Int(Curl("/event/list?type=EMAIL_SENT&format=json", root_).Json(), "count"), 1);
}

INSTANTIATE_TEST_SUITE_P(RoadExports, RoadMail, testing::Values("sqlite3", "postgres"), DriverName);

}  // namespace
}  // namespace vyro::endtoend
