/*
 * Checks which languages a request gets, how a context is bound to a user, and what the session
 * answer shows to callers with different rights. The fixture builds a base configuration of three
 * groups and a temporary resource directory, then each test puts a session on that context and
 * reads the encoded answer. The event tests run the same fixture against each database driver and
 * compare the JSON value with its text form. The resource path is process-wide state, so the
 * fixture swaps it in before a test and puts it back afterwards.
 */
#include "api/user/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/config.h"
#include "api/baseconfig/defs.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::user {
namespace {

using global::Context;

std::vector<std::string> Names(const std::vector<loca::LanguageTag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.String());
  return out;
}
// Renders a configured language as "name/format" and leaves the slash out when the region format
// is empty. The expectations can thus tell a configured entry ("de-DE/cldr") from one made only
// from a user's tag ("it-IT").
std::vector<std::string> Names(const baseconfig::LanguageConfigs& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs)
    out.push_back(c.Name() + (c.RegionFormat.empty() ? "" : "/" + c.RegionFormat));
  return out;
}

// Both database languages carry the region format "cldr", the mark by which the tests recognize an
// entry taken from the configuration.
baseconfig::BaseConfig Languages() {
  baseconfig::BaseConfig bc;
  bc.FrontendLanguages = {loca::LanguageTag::Parse("de-DE"), loca::LanguageTag::Parse("en-US")};
  for (const char* code : {"de-DE", "en-US"}) {
    baseconfig::LanguageConfig lc;
    lc.Language = loca::LanguageTag::Parse(code);
    lc.RegionFormat = "cldr";
    bc.DatabaseLanguages.push_back(lc);
  }
  return bc;
}

// Builds a user with a login derived from the id, so 7 gives "user7". The compiled group list is
// set but empty, which means "in no groups"; left unset, User::GroupApiList would panic.
std::shared_ptr<User> MakeUser(int64_t id, std::string frontend = "") {
  auto u = std::make_shared<User>();
  u->Id = id;
  u->Type = "email";
  u->Login = "user" + std::to_string(id);
  u->FrontendLanguage = std::move(frontend);
  u->CompiledGroupList = GroupList{};
  return u;
}

// Each case pairs a session with the three language lists it must produce, in order. The
// configured languages follow the caller's own ones without removing duplicates, so repeated
// entries in the expected lists are intended.
TEST(PrefLang, FromUserSessionOrConfiguration) {
  const Context withBc = Languages().Context(Context());
  auto fr = MakeUser(1, "fr-FR");
  // "it-IT" is not configured and "de-DE" is. The data list therefore starts with a bare "it-IT",
  // then the configured "de-DE/cldr", and then both configured languages, which makes "de-DE/cldr"
  // appear twice. SearchLanguages stays empty, so the search list is the configured one alone.
  fr->DatabaseLanguages = {"it-IT", "de-DE"};
  auto lower = MakeUser(2, "en-us");
  auto broken = MakeUser(3, "%%");
  Session anonymous;
  anonymous.FrontendLanguage = "fr-FR";
  Session ofFr;
  ofFr.User = fr;
  Session ofLower;
  ofLower.User = lower;
  Session ofBroken;
  ofBroken.User = broken;

  struct Case {
    const char* name;
    const Context* ctx;
    const Session* session;
    std::vector<std::string> frontend, data, search;
  } cases[] = {
      {"no session",
       &withBc,
       nullptr,
       {"de-DE", "en-US"},
       {"de-DE/cldr", "en-US/cldr"},
       {"de-DE/cldr", "en-US/cldr"}},
      {"session language first",
       &withBc,
       &anonymous,
       {"fr-FR", "de-DE", "en-US"},
       {"de-DE/cldr", "en-US/cldr"},
       {"de-DE/cldr", "en-US/cldr"}},
      {"user languages first; configured entries reused",
       &withBc,
       &ofFr,
       {"fr-FR", "de-DE", "en-US"},
       {"it-IT", "de-DE/cldr", "de-DE/cldr", "en-US/cldr"},
       {"de-DE/cldr", "en-US/cldr"}},
      {"canonical tag",
       &withBc,
       &ofLower,
       {"en-US", "de-DE", "en-US"},
       {"de-DE/cldr", "en-US/cldr"},
       {"de-DE/cldr", "en-US/cldr"}},
      {"malformed tag",
       &withBc,
       &ofBroken,
       {"und", "de-DE", "en-US"},
       {"de-DE/cldr", "en-US/cldr"},
       {"de-DE/cldr", "en-US/cldr"}},
  };
  for (const Case& c : cases) {
    const PrefLang p = PrefLangOf(*c.ctx, c.session);
    EXPECT_EQ(Names(p.Frontend), c.frontend) << c.name;
    EXPECT_EQ(Names(p.Data), c.data) << c.name;
    EXPECT_EQ(Names(p.Search), c.search) << c.name;
    // FrontendConfig holds just the configured languages, whatever the session or user asks for.
    EXPECT_EQ(Names(p.FrontendConfig), (std::vector<std::string>{"de-DE", "en-US"})) << c.name;
  }
  // Without a base configuration: the built-in languages only.
  const PrefLang bare = PrefLangOf(Context(), &anonymous);
  // The session asks for "fr-FR", yet it is missing here: without a base configuration the
  // session's own language is not consulted, and there are no database languages to list.
  EXPECT_EQ(Names(bare.Frontend), (std::vector<std::string>{"de-DE", "en-US"}));
  EXPECT_TRUE(bare.Data.empty());
  EXPECT_TRUE(bare.Search.empty());
}

// The outer session has a token but no user. The derived context must carry both the token and
// user 7, while the context it came from stays without a user.
TEST(Session, WithUserKeepsTheTokenAndBindsTheUser) {
  Session outer;
  outer.Token = "tok-1";
  const Context ctx = outer.Context(Context());
  const Context as = SessionWithUser(ctx, MakeUser(7));
  const Session* s = SessionFromContext(as);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Token, "tok-1");
  EXPECT_EQ(s->UserId, 7);
  ASSERT_NE(FromContext(as), nullptr);
  EXPECT_EQ(FromContext(as)->Id, 7);
  EXPECT_EQ(FromContext(ctx), nullptr);
  // A session's text form may end up in logs, so the token must not occur in it anywhere.
  EXPECT_EQ(s->String().find("tok-1"), std::string::npos) << s->String();
  EXPECT_EQ(outer.String(), "Session<no user>");
}

// Base configuration groups: "open" (visible without login), "plain" (any
// user), "admin" (needs "system.config"); "plain" holds a secret.
class SessionAnswerTest : public ::testing::Test {
 protected:
  // Sets up three groups that differ in who may see them, all with a "host" parameter; "plain"
  // also gets a parameter of type "secret". The order open, plain, admin differs from the
  // alphabetical order in which the answer is expected to list them.
  void SetUp() override {
    baseconfig::ConfigParam text;
    text.Name = "host";
    text.Type = "text";
    baseconfig::ConfigParam secret;
    secret.Name = "password";
    secret.Type = "secret";
    for (const char* name : {"open", "plain", "admin"}) {
      baseconfig::ConfigDef def;
      def.Name = name;
      def.Scope = "system";
      def.Parameters.emplace("host", text);
      if (std::string_view(name) == "plain") def.Parameters.emplace("password", secret);
      if (std::string_view(name) == "open") def.UnauthenticatedVisible = true;
      if (std::string_view(name) == "admin") def.RequireSystemRight = "system.config";
      defs_.System.Defs.push_back(def);
    }
    baseconfig::BaseConfig bc = Languages();
    // The list starts empty and cleanUp fills it from the definitions. It has to run before the
    // next statement, which looks up the "system.plain" entry and dereferences the result.
    bc.ConfigList = baseconfig::ConfigList().cleanUp(
        Context(), std::make_shared<const baseconfig::ConfigDefTopLevel>(defs_), true, true);
    // Gives the secret a real value, so that a test can search the answer for the value as well as
    // for the parameter's name.
    bc.ConfigList.ByScopedName("system.plain")->Values["password"].ValueText = "hunter2";
    ctx_ = bc.Context(Context());

    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("vyro-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "acl/frontend_locale");
    std::ofstream(dir_ / "acl/frontend_locale/de-DE.json") << R"({"hello": "Hallo"})";
    // The old path is saved before it is overwritten, since TearDown needs it to leave the global
    // configuration as it was for later tests in this process.
    oldResources_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = dir_.string();
  }
  void TearDown() override {
    global::G().Config.Vyro.Resources = oldResources_;
    std::filesystem::remove_all(dir_);
  }

  // The session is put on the context and also passed as an argument, because visibility is
  // decided from the context's caller. A user record is always handed in, even without a session,
  // which lets WithoutUser prove that it is dropped then.
  boost::json::value Answer(const Session* s) {
    const Context ctx = s != nullptr ? s->Context(ctx_) : ctx_;
    return json::Encode(ObjectToApi(ctx, s, boost::json::object{{"_id", 1}}, nullptr, 0));
  }
  // Returns the names of the visible groups in the order of the answer. A missing "config" object
  // gives an empty list, while a missing "base" or "system" throws and fails the test.
  static std::vector<std::string> Groups(const boost::json::value& answer) {
    std::vector<std::string> out;
    const auto& cfg = answer.at("config").at("base").at("system").as_object();
    if (const auto* c = cfg.if_contains("config")) {
      for (const auto& kv : c->as_object()) out.emplace_back(kv.key());
    }
    return out;
  }

  baseconfig::ConfigDefTopLevel defs_;
  Context ctx_;
  std::filesystem::path dir_;
  std::string oldResources_;
};

TEST_F(SessionAnswerTest, WithoutUser) {
  const boost::json::value a = Answer(nullptr);
  EXPECT_EQ(a.at("user"), nullptr);
  EXPECT_EQ(a.at("groups"), nullptr);
  EXPECT_EQ(json::Write(a.at("system_rights")), "{}");
  // The field is marked omitempty, so without a login the key is absent rather than null.
  EXPECT_FALSE(a.as_object().contains("authenticated"));
  // Even without a user the list has one entry, whose time is the zero time of year 1.
  EXPECT_EQ(json::Write(a.at("authentication_methods")),
            R"([{"method":"ambrel","timestamp":"0001-01-01T00:00:00Z"}])");
  EXPECT_EQ(a.at("current_max_event_id"), 0);
  EXPECT_EQ(a.at("frontend_locale").at("hello"), "Hallo");
  EXPECT_EQ(Groups(a), std::vector<std::string>{"open"});
}

// Root sees all three groups; a user without rights sees the two that require none. Neither may
// find the secret, so holding "system.root" does not lift that rule.
TEST_F(SessionAnswerTest, RootAndPlainUserSeeTheirGroupsButNoSecret) {
  auto root = MakeUser(1);
  root->SystemRights["system.root"] = acl::SystemRight{};
  Session ofRoot;
  ofRoot.User = root;
  ofRoot.Token = "tok";
  Session ofPlain;
  ofPlain.User = MakeUser(2);

  const boost::json::value r = Answer(&ofRoot);
  EXPECT_EQ(json::Write(r.at("system_rights")), R"({"system.root":{}})");
  EXPECT_EQ(r.at("access_token"), "tok");
  // The session was given a user but no login method, and the answer then names the method
  // "unknown".
  EXPECT_EQ(r.at("authenticated").at("method"), "unknown");
  EXPECT_EQ(r.at("user").at("_id"), 1);
  EXPECT_EQ(Groups(r), (std::vector<std::string>{"admin", "open", "plain"}));

  const boost::json::value p = Answer(&ofPlain);
  EXPECT_EQ(Groups(p), (std::vector<std::string>{"open", "plain"}));
  for (const boost::json::value* a : {&r, &p}) {
    const std::string text = json::Write(*a);
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // Guards the two checks above: they would also pass on an answer that had lost its parameters
    // altogether.
    EXPECT_NE(text.find("\"host\""), std::string::npos);
  }
}

// The session configuration is built once per base configuration and set
// of visible groups: callers who see the same groups share one; callers
// who see others, or a replaced base configuration, get their own.
TEST_F(SessionAnswerTest, SessionConfigIsSharedPerConfigurationAndVisibleGroups) {
  auto sessionOf = [](std::shared_ptr<User> u) {
    auto s = std::make_shared<Session>();
    s->User = std::move(u);
    return s;
  };
  auto root = MakeUser(1);
  root->SystemRights["system.root"] = acl::SystemRight{};
  auto admin = MakeUser(2);
  admin->SystemRights["system.config"] = acl::SystemRight{};
  const auto ofRoot = sessionOf(root), ofAdmin = sessionOf(admin), ofPlain = sessionOf(MakeUser(3));
  // Returns the shared pointer itself. Comparing two results with EXPECT_EQ compares addresses, so
  // equality means the same object was handed out and not just equal content.
  auto config = [&](const Session& s, const Context& base) {
    return SharedSessionConfig(s.Context(base));
  };
  const auto r = config(*ofRoot, ctx_);
  // "system.config" opens the "admin" group just as "system.root" does. Both callers see all three
  // groups and must share one object although their rights differ.
  EXPECT_EQ(config(*ofAdmin, ctx_), r);  // the same groups
  const auto p = config(*ofPlain, ctx_);
  EXPECT_NE(p, r);
  EXPECT_EQ(config(*ofPlain, ctx_), p);
  EXPECT_NE(json::Write(*p).find("\"plain\""), std::string::npos);
  EXPECT_EQ(json::Write(*p).find("\"admin\""), std::string::npos);

  // A new base configuration without the "admin" group.
  baseconfig::BaseConfig changed = ctx_.Get(baseconfig::kBaseConfigKey);
  // Works on a copy of the base configuration. The entry disappears from the copy alone, so the
  // result built earlier for root must still contain "admin" at the end of the test.
  changed.ConfigList.EraseIf([](const auto& entry) { return entry->Name == "admin"; });
  const Context next = changed.Context(Context());
  const auto r2 = config(*ofRoot, next);
  EXPECT_NE(r2, r);
  EXPECT_EQ(json::Write(*r2).find("\"admin\""), std::string::npos);
  EXPECT_NE(json::Write(*r).find("\"admin\""), std::string::npos);
}

// SetUp has written the locale file, so it is removed here first. The message is compared by its
// beginning only (rfind at position 0), because the rest depends on the path.
TEST_F(SessionAnswerTest, MissingLocaleFileFails) {
  std::filesystem::remove(dir_ / "acl/frontend_locale/de-DE.json");
  try {
    Answer(nullptr);
    ADD_FAILURE() << "answered without the locale file";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message().rfind("Unable to open frontend locale: ", 0), 0u) << e.Message();
  }
}

// Reuses the fixture of the answer tests and adds the driver name as parameter, so that the
// queries run on each database.
class SessionEventIdTest : public SessionAnswerTest,
                           public ::testing::WithParamInterface<std::string> {};

TEST_P(SessionEventIdTest, HighestEventIdInTheTransaction) {
  database::testing::TestDB db(GetParam(), setup::testing::DriverSchema(GetParam()));
  auto maxId = [&] {
    return database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      return json::Encode(ObjectToApi(tx, nullptr, nullptr, nullptr))
          .at("current_max_event_id")
          .to_number<int64_t>();
    });
  };
  // No event has been inserted yet, and an empty table has to give 0 rather than fail.
  EXPECT_EQ(maxId(), 0);
  for (int id : {7, 41}) {
    db.Exec("INSERT INTO event (id, type, timestamp, pollable) VALUES (" + std::to_string(id) +
            ", 'X', CURRENT_TIMESTAMP, FALSE)");
  }
  EXPECT_EQ(maxId(), 41);

  // The answer's text is the answer's JSON, byte for byte, also from the
  // kept texts, once the event types change, and for each user in turn.
  Session ofRoot;
  ofRoot.User = MakeUser(1);
  // The characters <, & and > would be written as escapes in HTML-safe JSON, so this token shows
  // whether the text is produced without them.
  ofRoot.Token = "tok<&>";
  Session ofOther;
  ofOther.User = MakeUser(2, "fr-FR");
  ofOther.Token = "tok2";
  // The same user with another token: its own text.
  Session ofRootAgain = ofRoot;
  ofRootAgain.Token = "tok3";
  // The terms as the table holds them, read anew whenever an event was
  // added since they were kept.
  const EventTermsReader terms = [](database::Tx& tx) {
    std::vector<std::string> types;
    tx.Query(types, "SELECT DISTINCT type FROM event ORDER BY type");
    return EventTerms{boost::json::array(types.begin(), types.end()), {"email"}};
  };
  // Each type once and in order, however many events share it.
  struct Step {
    const char* type;
    int ids[2];
    const char* listed;
  };
  // Unused places in ids are 0 and are skipped below: the first step inserts nothing and expects
  // only the "X" from above, and {50} inserts one event. The last step adds two events of type
  // "B", which must be listed once and ahead of "X".
  for (const Step& step : {Step{"", {}, R"("searchable_events":["X"])"},
                           Step{"Y", {50}, R"("searchable_events":["X","Y"])"},
                           Step{"B", {60, 61}, R"("searchable_events":["B","X","Y"])"}}) {
    const char* type = step.type;
    for (int id : step.ids) {
      if (id == 0) continue;
      db.Exec("INSERT INTO event (id, type, timestamp, pollable) VALUES (" + std::to_string(id) +
              ", '" + type + "', CURRENT_TIMESTAMP, FALSE)");
    }
    // ofRoot comes a second time at the end, after the other sessions, to show that their answers
    // have not replaced or altered its own.
    for (const Session* given :
         std::vector<const Session*>{nullptr, &ofRoot, &ofOther, &ofRootAgain, &ofRoot}) {
      const Context ctx = given != nullptr ? given->Context(ctx_) : ctx_;
      // The context's own session, as the handler passes it.
      const Session* s = SessionFromContext(ctx);
      // The second round repeats the request with nothing changed in between, so it covers the
      // path that uses kept terms and texts.
      for (int again = 0; again < 2; ++again) {
        // Both forms are built in one transaction and therefore from the same events.
        auto [value, text] = database::ExecReadTX(ctx, [&](database::Tx& tx) {
          return std::make_pair(SessionAnswer(tx, s, terms), SessionAnswerText(tx, s, terms));
        });
        EXPECT_EQ(text, json::Write(value, {.EscapeHtml = false}));
        EXPECT_NE(text.find(step.listed), std::string::npos) << text;
        EXPECT_NE(text.find(R"("searchable_event_user_types":["email"])"), std::string::npos);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, SessionEventIdTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

// An empty context has no session, so the check throws and names both expressions joined by ", ".
// A user holding just the second one passes, since one match is enough.
TEST(SystemRightOfSession, RefusesWithoutUser) {
  const std::vector<std::string> exprs{"system.root", "system.config"};
  try {
    HasSystemRight(Context(), exprs);
    ADD_FAILURE() << "passed without session";
  } catch (const acl::ErrSystemRightRequiredError& e) {
    EXPECT_EQ(e.GetRights(), "system.root, system.config");
  }
  Session s;
  s.User = MakeUser(1);
  // The session points to a const user. The cast is well defined because MakeUser created the
  // object as non-const.
  std::const_pointer_cast<User>(s.User)->SystemRights["system.config"] = acl::SystemRight{};
  EXPECT_NO_THROW(HasSystemRight(s.Context(Context()), exprs));
}

}  // namespace
}  // namespace vyro::user
