// The inspector's previews of the user-facing pages and mails with the
// shipped sample data, the test send to the plain smtp-server peer, and
// the pages of queued notifications, system messages and events, on
// SQLite and PostgreSQL through the program of this build.
#include <gtest/gtest.h>

#include <regex>

#include "devtools_testing.h"
#include "fixture_testing.h"
#include "smtp_test.h"

namespace vyro::endtoend {
namespace {

// Runs a real server per test and checks its inspector over HTTP. Build starts the server, stores
// the mail settings and creates the client for the inspector's port, so it comes first in each
// test. Pages are then read in two ways: JsonPage asks for the data behind a page, Get for the
// answer a browser would receive. What one page returns (a frame URL, a record id, the form token)
// becomes the next request, so the checks follow the path of a user clicking through. The last
// test repeats this in a headless browser.
struct Fetched {
  int status = 0;
  std::string body, frameOptions;
};

// The inspector answers on the port after the main one, hence port_ + 1 throughout. The base's
// root_ token authorises the requests, and api_ stays in use for logging in another user.
class InspectorPages : public EndToEndBase {
 protected:
  // Has to run before the helpers below, since backend_ is null until its last line. A fatal
  // failure in here leaves only this function, which is why the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE too.
  void Build() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Call("POST", "/config/system/config/email", root_,
         R"({"server_addr": ")" + smtptest::Env("VYRO_TEST_SMTP_PLAIN") +
             R"(", "from": "Vyro <vyro@example.org>"})");
    backend_ = std::make_unique<Api>("http://127.0.0.1:" + std::to_string(port_ + 1));
  }
  // A page below "/inspect" as root, with its frame header.
  Fetched Get(const std::string& path) {
    // Uses the HTTP client directly because the frame header is needed beside status and body. The
    // status is handed back unchecked, so callers can also ask for pages that must fail.
    http::client::Client client;
    http::client::Request r;
    r.Method = "GET";
    r.Url = "http://127.0.0.1:" + std::to_string(port_ + 1) + "/inspect" + path;
    r.Headers.push_back({"Authorization", "Bearer " + root_});
    const http::client::Response a = client.Do(r);
    return {a.Status, a.Body, std::string(a.Get("X-Frame-Options"))};
  }
  bj::value JsonPage(const std::string& path) {
    // Appends the format with the right separator: "/messages/" becomes "/messages/?accept=...",
    // while "/events/?limit=-1" becomes "/events/?limit=-1&accept=...".
    const Answer a = backend_->Do(
        "GET", "/inspect" + path + (path.find('?') == std::string::npos ? "?" : "&") +
                   "accept=application/json",
        root_);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return a.Json();
  }
  // The anti-forgery token of root's forms, read from the preview page.
  std::string Csrf() {
    std::smatch m;
    // The body needs a name of its own: the match holds iterators into the string, so it must
    // outlive m.
    const std::string body = Get("/pages/").body;
    if (!std::regex_search(body, m, std::regex(R"(sendmail\?csrf=([0-9a-f]+))"))) {
      // Records the failure and returns an empty token; the caller has to check for that before
      // using it.
      ADD_FAILURE() << body;
      return "";
    }
    return m[1];
  }

  std::unique_ptr<Api> backend_;
};

TEST_P(InspectorPages, EveryPageAndMailRendersWithItsFirstSampleInTwoLanguages) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const bj::value start = JsonPage("/pages/");
  const bj::array& choices = Array(start, "PageEmails");
  // An exact count, so adding or removing a preview means changing this number as well.
  ASSERT_EQ(choices.size(), 18u);
  for (const bj::value& c : choices) {
    const std::string choice(c.as_string());
    SCOPED_TRACE(choice);
    const bj::value chosen = JsonPage("/pages/?pageEmail=" + choice);
    ASSERT_FALSE(Array(chosen, "SampleDemoData").empty()) << "no sample for " << choice;
    const std::string sample = Text(chosen, "SampleData");
    // The request named no sample, so the page must have picked the first of its list by itself.
    EXPECT_EQ(sample, std::string(Array(chosen, "SampleDemoData")[0].as_string()));
    const std::string frame = Text(chosen, "IframeURL");
    ASSERT_EQ(frame.rfind("/inspect/pages/", 0), 0u) << frame;
    for (const std::string lang : {"en-US", "de-DE"}) {
      SCOPED_TRACE(lang);
      // Cuts the 8 characters of "/inspect", which Get puts in front again; the assertion above
      // guarantees they are there. The pattern stops at the next "&", so only the language value
      // changes and the sample and mode stay as the page chose them.
      const std::string path = std::regex_replace(frame.substr(8), std::regex("lang=[^&]*"),
                                                  "lang=" + lang);
      const Fetched f = Get(path);
      EXPECT_EQ(f.status, 200) << f.body;
      EXPECT_FALSE(f.body.empty());
      // SAMEORIGIN lets the inspector's own page show this document in its frame; DENY would leave
      // the preview blank.
      EXPECT_EQ(f.frameOptions, "SAMEORIGIN");
      EXPECT_EQ(f.body.find("[!"), std::string::npos) << "a text without translation: " << f.body;
      // Looks for the tail of the placeholder in its HTML-escaped form, "&lt;no value&gt;". The
      // next check covers the same placeholder written unescaped.
      EXPECT_EQ(f.body.find("no value&gt;"), std::string::npos) << "a key the sample lacks: " << f.body;
      EXPECT_EQ(f.body.find("<no value>"), std::string::npos) << "a key the sample lacks: " << f.body;
      // The language attribute is asked of pages only; mails are not held to it. The closing quote
      // is left out of the search text.
      if (choice.rfind("page:", 0) == 0) {
        EXPECT_NE(f.body.find("<html lang=\"" + lang), std::string::npos) << f.body;
      }
    }
  }

  // The frame in another configured language; an unknown one is ignored.
  const bj::value german = JsonPage("/pages/?pageEmail=page:login&lang=de-DE");
  EXPECT_EQ(Text(german, "Lang"), "de-DE");
  // The "&" on both sides requires the language to be a whole parameter in the middle of the
  // query.
  EXPECT_NE(Text(german, "IframeURL").find("&lang=de-DE&"), std::string::npos);
  // The unknown language falls back to the one chosen when the query names none, which is what
  // start was loaded with.
  EXPECT_EQ(Text(JsonPage("/pages/?pageEmail=page:login&lang=xx-YY"), "Lang"), Text(start, "Lang"));

  struct Case {
    std::string path;
    int status;  // 0: anything but a page
    std::string want;  // in the body; "" for an empty body
  };
  const Case cases[] = {
      // The sample's texts in its language, the thumbnail inlined.
      {"/pages/email/transition_reject?sampleData=rejected&emailMode=html&lang=de-DE", 200,
       "Ein Titel ist nötig."},
      {"/pages/email/transition_reject?sampleData=rejected&emailMode=html", 200,
       "<img src=\"data:image/png;base64,iVBORw0KGgo"},
      {"/pages/email/transition_reject?sampleData=rejected&emailMode=subject&lang=en-US", 200,
       "Your change was refused"},
      {"/pages/email/collection_share?emailMode=txt&lang=en-US", 200, "Here are the pictures"},
      {"/pages/page/register?sampleData=with_errors&lang=en-US", 200, "aria-invalid"},
      {"/pages/page/showMessage?sampleData=terms", 200, "New terms of use"},
      {"/pages/page/setPassword?sampleData=wrong_code", 200, "The code is not valid any more."},
      // Without a sample: an empty answer, also with a look.
      {"/pages/page/login", 200, ""},
      {"/pages/page/login?mergeData=dark", 200, ""},
      {"/pages/page/login?sampleData=nope", 400,
       "Getting sample data failed: Cannot use nope sample data for page login"},
      {"/pages/email/user_welcome?sampleData=nope", 400, "Could not load selected sample data"},
      // Only the listed templates.
      {"/pages/page/signOut?sampleData=x", 400, "no page preview"},
      {"/pages/email/sendmail?sampleData=x", 400, "no mail preview"},
      {"/pages/page/..%2F..%2Finspect%2Fheader?sampleData=x", 0, ""},
      {"/pages/email/..%2Fsendmail?sampleData=x", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Fetched f = Get(c.path);
    // These rows have encoded slashes in the template name. Which error status they get is left
    // open: it must not be 200, and no HTML document may come back.
    if (c.status == 0) {
      EXPECT_NE(f.status, 200) << f.body;
      EXPECT_EQ(f.body.find("<html"), std::string::npos) << f.body;
      continue;
    }
    EXPECT_EQ(f.status, c.status) << f.body;
    // Searching for an empty string succeeds in any body, so the check below proves nothing for
    // these rows and emptiness is tested here.
    if (c.want.empty()) {
      EXPECT_EQ(f.body, "");
    }
    EXPECT_NE(f.body.find(c.want), std::string::npos) << f.body;
  }
  // A "cid:" reference resolves only inside a mail, so a browser could not load the image. The
  // preview must have replaced each one, also when no mode is given.
  EXPECT_EQ(Get("/pages/email/transition_reject?sampleData=rejected").body.find("cid:"),
            std::string::npos);
}

TEST_P(InspectorPages, ATestMailGoesOutOnlyOnThePostOfTheForm) {
  ASSERT_NO_FATAL_FAILURE(Build());
  // Captured mails are looked up by recipient, so an address of its own keeps other tests' mails
  // out of the result.
  const std::string addr = smtptest::UniqueAddress("preview");
  const std::string csrf = Csrf();
  ASSERT_FALSE(csrf.empty());
  const std::string body = R"({"pageEmail": "email:transition_reject", "sampleData": "rejected",
                              "lang": "en-US", "emailTo": ")" + addr + "\"}";

  // A GET shows the form; a POST without the token is refused; neither
  // sends.
  const Fetched get = Get("/pages/sendmail?pageEmail=email:transition_reject&sampleData=rejected&emailTo=" + addr);
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(get.body.find("id=\"sendmail\""), std::string::npos);
  // The same body is accepted further down with the token, so the missing token alone accounts for
  // the 403.
  EXPECT_EQ(backend_->Do("POST", "/inspect/pages/sendmail", root_, body).status, 403);

  // Refused requests: the recipient, the mail's name.
  const std::pair<std::string, std::string> refused[] = {
      {"two lines", R"({"pageEmail": "email:user_welcome", "emailTo": "a@example.org\r\nBcc: b@example.org"})"},
      {"two addresses", R"({"pageEmail": "email:user_welcome", "emailTo": "a@example.org, b@example.org"})"},
      {"no address", R"({"pageEmail": "email:user_welcome", "emailTo": ""})"},
      {"no kind", R"({"pageEmail": "user_welcome", "emailTo": "a@example.org"})"},
      {"outside the list", R"({"pageEmail": "email:../pages/login", "emailTo": "a@example.org"})"},
  };
  for (const auto& [name, b] : refused) {
    SCOPED_TRACE(name);
    // The token is valid here, so each 400 comes from the body. The same token is used again for
    // the real send, so it has to survive several posts.
    const Answer a = backend_->Do("POST", "/inspect/pages/sendmail?csrf=" + csrf, root_, b);
    EXPECT_EQ(a.status, 400) << a.body;
  }
  // Must stay ahead of the real send. It covers the GET and the post without a token, which both
  // named addr; the refused bodies carry other recipients.
  EXPECT_FALSE(smtptest::FindMessage("plain", addr, std::chrono::milliseconds(500)).has_value());

  const Answer sent = backend_->Do("POST", "/inspect/pages/sendmail?csrf=" + csrf, root_, body);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, "");
  const auto mail = smtptest::FindMessage("plain", addr);
  ASSERT_TRUE(mail.has_value());
  // mailparser shows the HTML part with the thumbnail it references;
  // Python's parser lists every part, the text file beside the HTML too.
  const bj::value parsed = smtptest::ParseWithNode(mail->eml);
  EXPECT_EQ(Text(parsed, "subject"), "Your change was refused");
  EXPECT_NE(Text(parsed, "html").find("A title is required."), std::string::npos) << json::Write(parsed);
  // The sent mail keeps the reference to its attached image, whereas the preview of the same
  // sample inlines the image as data.
  EXPECT_NE(Text(parsed, "html").find("src=\"cid:thumb.png\""), std::string::npos) << json::Write(parsed);
  ASSERT_FALSE(Array(parsed, "attachments").empty());
  EXPECT_EQ(Text(parsed, "attachments.0.filename"), "thumb.png");
  EXPECT_EQ(Text(parsed, "attachments.0.contentType"), "image/png");
  std::vector<std::string> files;
  const bj::value all = smtptest::ParseWithPython(mail->eml);
  for (const bj::value& a : Array(all, "attachments")) {
    files.push_back(Text(a, "filename") + " " + Text(a, "contentType"));
  }
  // Compares the whole list in order, so an extra, missing or reordered attachment fails.
  EXPECT_EQ(files, (std::vector<std::string>{"thumb.png image/png", "report.txt text/plain"}));
  const bj::array& to = Array(parsed, "to");
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(std::string(to[0].as_string()), addr);
}

// Notifications queued by the account mails of posted users (the
// scheduler is off, so they stay), system messages and events of several
// types.
TEST_P(InspectorPages, NotificationsMessagesAndEventsPages) {
  ASSERT_NO_FATAL_FAILURE(Build());
  // Three users queue three mails, one more than the page limit of 2 used below, so a following
  // page exists.
  for (const std::string login : {"nia", "nib", "nic"}) {
    Json("POST", "/user", root_,
         R"([{"user": {"_version": 1, "type": "ambrel", "login": ")" + login + R"(", "email": ")" +
             smtptest::UniqueAddress(login) + R"(", "confirm_email": true}, "_password": ")" + login +
             R"(-pw-1"}])");
  }
  Json("POST", "/message", root_,
       R"([{"message": {"_version": 1, "webfrontend_type": "login_page",
            "title": {"en-US": "first notice"}, "message": {"en-US": "one"}}},
           {"message": {"_version": 1, "webfrontend_type": "self_register",
            "title": {"en-US": "second notice"}, "message": {"en-US": "two"}}}])");
  // Two SEARCH events and one of another type: the filter below must find exactly two, and both
  // types together give more than one page of 2.
  for (const char* type : {"SEARCH", "FRONTEND_ERROR", "SEARCH"}) {
    Call("POST", "/event", root_, std::string(R"({"event": {"type": ")") + type + R"(", "info": {"q": 1}}})");
  }

  const bj::value page = JsonPage("/notifications/?limit=2");
  EXPECT_EQ(Array(page, "Notifications").size(), 2u) << json::Write(page);
  // Offset 0 plus limit 2 puts the next page at 2; -1 means there is no previous one.
  EXPECT_EQ(Int(page, "Query.Next"), 2);
  EXPECT_EQ(Int(page, "Query.Prev"), -1);
  EXPECT_EQ(Text(page, "Notifications.0.Type"), "email");
  const std::string first = std::to_string(Int(page, "Notifications.0.ID"));
  const bj::value one = JsonPage("/notifications/" + first + "/");
  EXPECT_EQ(Int(one, "Notification.ID"), std::stoll(first));
  EXPECT_FALSE(At(one, "Notification.Notifier").is_null());
  EXPECT_EQ(Array(JsonPage("/notifications/?type=collection"), "Notifications").size(), 0u);

  const bj::value msgs = JsonPage("/messages/");
  std::vector<std::string> titles;
  for (const bj::value& m : Array(msgs, "Msgs")) titles.push_back(Text(m, "message.title.en-US"));
  // Sorted first, so the test does not depend on the order in which the page lists messages.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"first notice", "second notice"}));
  const std::string msgId = std::to_string(Int(msgs, "Msgs.0.message._id"));
  EXPECT_EQ(Int(JsonPage("/messages/" + msgId + "/"), "Msg.message._id"), std::stoll(msgId));

  // Posted events are stored behind the answer.
  bj::value events;
  // The lambda writes to the outer variable, so the checks below work on the last answer fetched.
  // Waiting for "at least 2" lets a surplus event end the wait and fail at the exact count.
  Eventually([&] {
    events = JsonPage("/events/?filter=search");
    return Array(events, "Events").size() >= 2;
  });
  const bj::array& found = Array(events, "Events");
  ASSERT_EQ(found.size(), 2u) << json::Write(events);
  EXPECT_GT(Int(found[0], "event._id"), Int(found[1], "event._id"));  // newest first
  for (const bj::value& e : found) EXPECT_EQ(Text(e, "event.type"), "SEARCH");
  const std::string eventId = std::to_string(Int(found[0], "event._id"));
  // A numeric filter selects by event id. No limit is given, so the default of 100 shows.
  const bj::value byId = JsonPage("/events/?filter=" + eventId);
  ASSERT_EQ(Array(byId, "Events").size(), 1u);
  EXPECT_EQ(Int(byId, "Limit"), 100);
  // The "+" is an encoded space, so the filter names two types. The offset of -3 is raised to 0,
  // from which Next becomes 2 and Prev -1.
  const bj::value two = JsonPage("/events/?filter=search+frontend_error&limit=2&offset=-3");
  EXPECT_EQ(Array(two, "Events").size(), 2u);
  EXPECT_EQ(Int(two, "Offset"), 0);
  EXPECT_EQ(Int(two, "Next"), 2);
  EXPECT_EQ(Int(two, "Prev"), -1);
  EXPECT_EQ(Int(JsonPage("/events/?limit=-1"), "Limit"), 100);
  EXPECT_EQ(Int(JsonPage("/events/" + eventId + "/"), "Event.event._id"), std::stoll(eventId));

  // A user without "system.root" sees none of these pages.
  const std::string nia = api_->Login("nia", "nia-pw-1");
  // With an empty token the loop below would test an anonymous request instead of a user lacking
  // the right.
  ASSERT_FALSE(nia.empty());
  for (const std::string& path : std::vector<std::string>{
           "/notifications/?accept=application/json", "/messages/?accept=application/json",
           "/events/?accept=application/json", "/pages/?accept=application/json",
           "/pages/email/user_welcome?sampleData=welcome", "/pages/page/login?sampleData=plain"}) {
    EXPECT_EQ(backend_->Do("GET", "/inspect" + path, nia).status, 403) << path;
  }
  EXPECT_EQ(backend_->Do("POST", "/inspect/pages/sendmail", nia,
                         R"({"pageEmail": "email:user_welcome", "emailTo": "a@example.org"})")
                .status,
            403);

  // Failures and the HTML forms.
  const std::pair<std::string, std::string> failing[] = {
      {"/notifications/99999/", "Notification not found"},
      {"/messages/99999/", "msgs: message could not be loaded: 99999"},
      {"/events/99999/", "Events: Event could not be loaded: 99999"},
  };
  // An id without a record is answered with 500 and the message in the body, not with 404.
  for (const auto& [path, want] : failing) {
    const Fetched f = Get(path);
    EXPECT_EQ(f.status, 500) << path;
    EXPECT_NE(f.body.find(want), std::string::npos) << path << ": " << f.body;
  }
  for (const std::string& path : std::vector<std::string>{"/notifications/", "/notifications/" + first + "/", "/messages/",
                                 "/messages/" + msgId + "/", "/events/?filter=search",
                                 "/events/" + eventId + "/", "/pages/?pageEmail=page:login"}) {
    const Fetched f = Get(path);
    EXPECT_EQ(f.status, 200) << path;
    // The closing tag comes last, so finding it shows the page was written to its end.
    EXPECT_NE(f.body.find("</html>"), std::string::npos) << path << ": " << f.body;
    EXPECT_EQ(f.body.find("Template render failed"), std::string::npos) << path;
  }
}

// The preview page with each page and mail in its frame (the HTML part),
// as a headless browser shows it in English and German: no console error,
// no refused frame; the frame's own document is the page or mail. The
// screenshots stay in the build's artefact folder.
TEST_P(InspectorPages, PreviewsRenderInAHeadlessBrowser) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const fs::path shots = fs::current_path() / "inspector-screenshots";
  fs::create_directories(shots);
  const std::string backend = "http://127.0.0.1:" + std::to_string(port_ + 1);
  // The profile lies outside the test's folder: the browser's helper
  // processes may still write to it while the folder is removed.
  const fs::path profile = fs::temp_directory_path() /
                           ("vyro-preview-browser-" + std::to_string(getpid()) + GetParam().driver);
  // Declared before the browser on purpose: locals are destroyed in reverse order, so the browser
  // goes first and its profile folder after it, also when an assertion returns early.
  struct Remove {
    fs::path dir;
    ~Remove() {
      // The overload with an error code does not throw on a file system error; an exception
      // leaving a destructor would end the program.
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeProfile{profile};
  Browser browser(profile);
  ASSERT_TRUE(browser.Up());
  // Page loads in the browser carry no Authorization header as Get does, so root's token travels
  // in a cookie. It has to be set before the first page is opened.
  browser.SetCookie("vyro-access-token-inspect", root_, backend + "/inspect/");
  const bj::value start = JsonPage("/pages/");
  for (const bj::value& c : Array(start, "PageEmails")) {
    const std::string choice(c.as_string());
    for (const std::string lang : {"en-US", "de-DE"}) {
      SCOPED_TRACE(choice + " " + lang);
      const std::string frame = std::regex_replace(
          Text(JsonPage("/pages/?pageEmail=" + choice), "IframeURL"), std::regex("lang=[^&]*"),
          "lang=" + lang);
      ASSERT_FALSE(frame.empty());
      browser.Open(backend + "/inspect/pages/?pageEmail=" + choice);
      EXPECT_NE(browser.Dom().find("<iframe name=\"preview\""), std::string::npos);
      // The frame as the page shows it, then on its own.
      browser.Open(backend + frame);
      const std::string dom = browser.Dom();
      EXPECT_EQ(dom.find("Executing template failed"), std::string::npos) << dom;
      if (choice.rfind("page:", 0) == 0) {
        EXPECT_NE(dom.find("<html lang=\"" + lang), std::string::npos) << dom;
      }
      // A top-level document makes the browser ask for the site's icon,
      // which the backend does not have; the frame does not.
      std::vector<std::string> errors = browser.TakeErrors();
      // The closing quote in the pattern limits the exception to a quoted address ending in the
      // icon's name; other errors stay in the list.
      std::erase_if(errors, [](const std::string& e) { return e.find("/favicon.ico\"") != std::string::npos; });
      // gtest evaluates the streamed text only on failure, so front() is never called on an empty
      // list.
      EXPECT_TRUE(errors.empty()) << errors.front();
      std::string name = choice;
      // Makes the choice usable in a file name: "page:login" in English on SQLite is saved as
      // "sqlite3_preview_page_login_en-US.png".
      for (char& ch : name)
        if (ch == ':') ch = '_';
      // This time the language goes to the surrounding page, which has to pass it on to its frame;
      // the screenshot shows both together.
      browser.Open(backend + "/inspect/pages/?lang=" + lang + "&pageEmail=" + choice);
      browser.Screenshot(shots / (GetParam().driver + "_preview_" + name + "_" + lang + ".png"));
      const std::vector<std::string> framed = browser.TakeErrors();
      EXPECT_TRUE(framed.empty()) << framed.front();
    }
  }
}

// Runs each test once per database; the driver name also keeps the browser profiles and
// screenshots of the two runs apart.
INSTANTIATE_TEST_SUITE_P(Databases, InspectorPages,
                         testing::Values(Variant{"sqlite3"}, Variant{"postgres"}), VariantName);

}  // namespace
}  // namespace vyro::endtoend
