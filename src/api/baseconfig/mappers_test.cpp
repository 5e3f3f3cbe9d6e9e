/*
 * Feeds hand-built settings to the mappers and compares the error text and the configuration that
 * results. Each test passes a list of cases to RunCases, which finds the mapper by its group name
 * in the table of mapToBaseFuncs and runs it on a new BaseConfig, so no case sees the fields set
 * by another. Error texts are compared as a whole, which pins their wording. A case's check also
 * runs after an error and can therefore show what a mapper had stored before it threw.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/ldap.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/value_testing.h"
#include "base/error.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

using global::Context;
using namespace std::chrono_literals;
using namespace valuetest;

// A parameter with a text in a single language. ValueLoca has to be set explicitly, as the mappers
// read an unset one as an empty text.
ConfigValue Loc(std::string lang, std::string text) {
  ConfigValue v;
  loca::LocaValue l = loca::LocaValue::Empty();
  l.Set(std::move(lang), std::move(text));
  v.ValueLoca = l;
  return v;
}
// Wraps the filter without looking at it, so that empty filters can be handed to the mapper as
// well.
ConfigValue TF(tagfilter::TagfilterApi f) {
  ConfigValue v;
  v.ValueTagFilterSelect = std::move(f);
  return v;
}

// One run of one mapper: group is the key in the mapper table, while name only labels the case in
// failure messages. A parameter left out of values is how a case tests an unset setting.
struct MapperCase {
  const char* name;
  const char* group;
  ConfigValues values;
  // Empty: the mapper succeeds; else its error text.
  std::string error;
  // May be null when the error text says enough. It also runs after an expected error and then
  // sees the partly filled configuration.
  std::function<void(const BaseConfig&)> check;
};

// Turns the tags into texts, so that a whole list, with its order, is compared in one step and
// printed readably on failure.
std::vector<std::string> Names(const Languages& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.String());
  return out;
}

// Joins the language and its region format, as in "de-DE/cldr", so one comparison covers both
// fields.
std::vector<std::string> Names(const LanguageConfigs& langs) {
  std::vector<std::string> out;
  for (const auto& l : langs) out.push_back(l.Name() + "/" + l.RegionFormat);
  return out;
}

void RunCases(const std::vector<MapperCase>& cases) {
  // Built once for all cases; the mappers get their target as an argument, so sharing the table
  // carries no result over.
  const auto table = mapToBaseFuncs(Context());
  for (const MapperCase& c : cases) {
    // Adds the case's name to each failure below, including those inside its check, which would
    // otherwise show only a line.
    SCOPED_TRACE(c.name);
    auto it = table.find(c.group);
    // An unknown group ends RunCases, so the cases after it do not run. Going on would use the end
    // iterator.
    ASSERT_NE(it, table.end()) << c.group;
    // New for each case, so an expected empty field really shows that the mapper did not set it.
    BaseConfig bc;
    std::string err;
    try {
      it->second(Context(), bc, c.values);
    } catch (const std::exception& e) {
      // Only the text is kept. For a case that expects success, an unexpected exception shows up
      // as a difference from the empty text.
      err = e.what();
    }
    // Not an ASSERT, so the check below still runs when the text differs.
    EXPECT_EQ(err, c.error);
    if (c.check) c.check(bc);
  }
}

// Covers the groups name, loca, languages, indexer and appearance. Several cases depend on
// normalising before comparing: language tags are brought to one spelling and indexer texts are
// trimmed before duplicates are sought.
TEST(Mappers, SiteGroups) {
  RunCases({
      {"name",
       "name",
       {{"internal_name", T("repo")}, {"title", Loc("de", "Archiv")}},
       "",
       [](const BaseConfig& bc) {
         EXPECT_EQ(bc.General.Name, "repo");
         EXPECT_EQ(bc.General.Displayname.Entries().at("de"), "Archiv");
       }},
      {"loca rows in order",
       "loca",
       {{"google_csv", Tab({{{"gid", I(7)}, {"key", T("abc")}}, {{"key", T("def")}}})},
        {"google_overload_csv", B(true)}},
       "",
       [](const BaseConfig& bc) {
         // The size is asserted first because the lines below index into the list.
         ASSERT_EQ(bc.DevGoogleLocaSheet.size(), 2u);
         EXPECT_EQ(bc.DevGoogleLocaSheet[0].GID, 7);
         // The second row has no "gid" and is kept all the same, behind the first.
         EXPECT_EQ(bc.DevGoogleLocaSheet[1].Key, "def");
         EXPECT_TRUE(bc.DevGoogleOverloadCSV);
       }},
      {"languages: defaults without rows",
       "languages",
       {},
       "",
       [](const BaseConfig& bc) {
         // The defaults come with the fixed formats "de" and "us". A configured row without a
         // format would show "cldr" instead.
         EXPECT_EQ(Names(bc.DatabaseLanguages), (std::vector<std::string>{"de-DE/de", "en-US/us"}));
         EXPECT_EQ(Names(bc.FrontendLanguages), (std::vector<std::string>{"de-DE", "en-US"}));
       }},
      {"languages: cldr found through the parent, frontend defaults kept",
       "languages",
       {{"database",
         Tab({{{"value", T("de-DE")}}, {{"value", T("fr-FR")}, {"region_format", T("us")}}})}},
       "",
       [](const BaseConfig& bc) {
         // The first row names no format and becomes "cldr", the second keeps its "us".
         EXPECT_EQ(Names(bc.DatabaseLanguages),
                   (std::vector<std::string>{"de-DE/cldr", "fr-FR/us"}));
         // Only the "cldr" row has a locale. The null in the next line is the normal state of a
         // row with a fixed format, not a failed lookup.
         EXPECT_NE(bc.DatabaseLanguages[0].Locale, nullptr);
         EXPECT_EQ(bc.DatabaseLanguages[1].Locale, nullptr);
         // The frontend list does not follow the database rows: "fr-FR" is missing here although
         // it is configured above.
         EXPECT_EQ(Names(bc.FrontendLanguages), (std::vector<std::string>{"de-DE", "en-US"}));
       }},
      {"languages: no tag",
       "languages",
       {{"database", Tab({{{"value", T("xx-invalid!")}}})}},
       "Unable to parse language xx-invalid!. Please use a BCP 47 compatible notation.",
       nullptr},
      {"languages: unknown region format",
       "languages",
       {{"database", Tab({{{"value", T("de")}, {"region_format", T("fr")}}})}},
       "Unable to find region fr",
       nullptr},
      {"languages: duplicates after canonicalisation keep the rows before",
       "languages",
       {{"database", Tab({{{"value", T("de")}},
                          {{"value", T("en-US")}, {"region_format", T("us")}},
                          {{"value", T("en-us")}, {"region_format", T("us")}}})},
        {"frontend", L({"de"})}},
       R"(Unable to configure duplicate database language "en-US")",
       [](const BaseConfig& bc) {
         // The third row, "en-us", is read as "en-US" and clashes with the second. The two rows
         // before it have already been stored and stay.
         EXPECT_EQ(Names(bc.DatabaseLanguages), (std::vector<std::string>{"de/cldr", "en-US/us"}));
         // The error comes before the frontend list is read, so the configured "de" does not
         // arrive.
         EXPECT_TRUE(bc.FrontendLanguages.empty());
       }},
      {"languages: frontend no tag",
       "languages",
       {{"frontend", L({"en", "!!"})}},
       R"(Unable to parse frontend language "!!")",
       nullptr},
      {"indexer: trimmed, collation form",
       "indexer",
       {{"languages",
         Tab({{{"language", T(" de ")},
               {"analyzer_sort", T("type: icu_collation_keyword ")},
               {"icu_collation_keyword", F({{"language", T("de")}, {"country", T("DE")}})}}})}},
       "",
       [](const BaseConfig& bc) {
         ASSERT_EQ(bc.Indexer.Languages.size(), 1u);
         EXPECT_EQ(bc.Indexer.Languages[0].Language, "de");
         // The configured sort analyzer ends in a blank. The country arrives only because the text
         // is trimmed before it is compared with the name of the collation analyzer.
         EXPECT_EQ(bc.Indexer.Languages[0].IcuCollationKeyword.Country, "DE");
         EXPECT_EQ(bc.Indexer.Languages[0].AnalyzerText, "");
       }},
      {"indexer: duplicate after trimming",
       "indexer",
       {{"languages", Tab({{{"language", T(" de")}}, {{"language", T("de")}}})}},
       R"(Language "de" is used multiple times in system.indexer.languages config)",
       nullptr},
      {"indexer: missing language",
       "indexer",
       {{"languages", Tab({{{"language", T("  ")}}})}},
       "Language missing in system.indexer.languages config",
       nullptr},
      {"appearance: colours",
       "appearance",
       {{"background_color", T("#336699")}, {"brand_color", T("   ")}},
       "",
       [](const BaseConfig& bc) {
         ASSERT_NE(bc.BackgroundColor, nullptr);
         EXPECT_EQ(bc.BackgroundColor->Hex, "#336699");
         // Three blanks are not an empty text, so the mapper passes them on; the null comes from
         // BaseConfigColorFromHex, which takes blanks as no colour.
         EXPECT_EQ(bc.BrandColor, nullptr);
       }},
      {"appearance: bad colour",
       "appearance",
       {{"background_color", T("#xyz")}},
       R"(background_color: Color not parsable "#xyz": expected integer)",
       nullptr},
      {"appearance: bad brand colour",
       "appearance",
       {{"brand_color", T("red")}},
       R"(brand_color: Color not parsable "red": input does not match format)",
       nullptr},
  });
}

// Covers oai_pmh and deep_link_access. The limit is tried at 1 and 1000, which pass, and at 0 and
// 1001, which do not. In the case with 1001 the merge depth stays 0 although 3 is configured,
// since the limit is checked before the depth is read.
TEST(Mappers, ContentGroups) {
  // This filter is present and has one list set, but the list has no element. It shows that the
  // mapper looks into the lists and does not stop at whether they are set.
  tagfilter::TagfilterApi onlyChangedEmpty;
  onlyChangedEmpty.Changed = base::IntArr{};
  tagfilter::TagfilterApi changed;
  changed.Changed = base::IntArr{5};
  // Adds the limit to a case's other values. Without it each case would fail on the limit, because
  // an unset one reads as 0. As emplace does not overwrite, a "records_limit" already in more
  // would win over the argument.
  auto oai = [](int64_t limit, ConfigValues more = {}) {
    more.emplace("records_limit", I(limit));
    return more;
  };
  RunCases({
      {"oai_pmh: limit 1", "oai_pmh", oai(1), "", nullptr},
      {"oai_pmh: limit 1000 and a set", "oai_pmh",
       oai(1000, {{"tagfilter_sets", Tab({{{"set_name", T("s")}, {"tagfilter", TF(changed)}}})},
                  {"admin_email", Tab({{{"email", T("a@b")}}})}}),
       "",
       [](const BaseConfig& bc) {
         // The upper bound itself is allowed.
         EXPECT_EQ(bc.OAIpmhConfig.Limit, 1000);
         EXPECT_TRUE(bc.OAIpmhConfig.TagfilterSets.ByName("s").has_value());
         EXPECT_EQ(bc.OAIpmhConfig.AdminEmail, (std::vector<std::string>{"a@b"}));
       }},
      {"oai_pmh: limit 0", "oai_pmh", oai(0), "oai/pmh limit must be between 1-1000 but is 0",
       nullptr},
      {"oai_pmh: limit 1001 checked before the rest", "oai_pmh",
       oai(1001, {{"merge_max_depth", I(3)}}), "oai/pmh limit must be between 1-1000 but is 1001",
       [](const BaseConfig& bc) { EXPECT_EQ(bc.OAIpmhConfig.MergeMaxDepth, 0); }},
      {"oai_pmh: unset limit",
       "oai_pmh",
       {},
       "oai/pmh limit must be between 1-1000 but is 0",
       nullptr},
      {"oai_pmh: only changed = []", "oai_pmh",
       oai(10, {{"tagfilter_sets",
                 Tab({{{"set_name", T("s")}, {"tagfilter", TF(onlyChangedEmpty)}}})}}),
       "oai_pmh.tagfilter_sets: Empty tagfilter not allowed", nullptr},
      {"oai_pmh: no filter", "oai_pmh",
       oai(10, {{"tagfilter_sets", Tab({{{"set_name", T("s")}}})}}),
       "oai_pmh.tagfilter_sets: Empty tagfilter not allowed", nullptr},
      {"deep_link_access: label without value",
       "deep_link_access",
       {{"enabled", B(true)}, {"iiif_required_statement", F({{"label", Loc("en", "Rights")}})}},
       "",
       [](const BaseConfig& bc) {
         EXPECT_TRUE(bc.DeepLink.Enabled);
         // A label alone gives no statement, yet the case succeeds and the field before it is set.
         EXPECT_FALSE(bc.DeepLink.IIIFRequiredStatement.has_value());
       }},
      {"deep_link_access: label and value",
       "deep_link_access",
       {{"iiif_required_statement",
         F({{"label", Loc("en", "Rights")}, {"value", Loc("en", "CC0")}})}},
       "",
       [](const BaseConfig& bc) {
         ASSERT_TRUE(bc.DeepLink.IIIFRequiredStatement.has_value());
         // The single text arrives as a list with one element, the form used for the metadata.
         EXPECT_EQ(bc.DeepLink.IIIFRequiredStatement->Value.at("en"),
                   (std::vector<std::string>{"CC0"}));
       }},
  });
}

// Covers janitor, docs, the schedulers and location_defaults. The last case relies on a process
// without storage locations: id 12 is then dropped without a lookup, where with locations present
// an unknown id would be an error.
TEST(Mappers, OperationsGroups) {
  RunCases({
      {"janitor",
       "janitor",
       {{"active", B(true)},
        {"file_expire_days", I(30)},
        {"remote_addr_expire_days", I(7)},
        {"events", F({{"expire_days_ADMIN", I(-1)}, {"expire_days_LOGIN_LOGOUT", I(0)}})},
        {"users",
         F({{"archive_types", L({"ldap", "sso"})}, {"delete_archived_after_days", I(9)}})}},
       "",
       [](const BaseConfig& bc) {
         // The day settings have different numbers, 30, 7 and 9, so a mapper that mixed up two of
         // them would be caught.
         EXPECT_EQ(bc.Janitor.FileExpireDays, 30);
         EXPECT_EQ(bc.Janitor.EventRemoteAddrExpireDays, 7);
         // ADMIN is configured with -1 and gets no entry; LOGIN_LOGOUT with 0 does. This fixes the
         // border between no expiry and an expiry of zero days.
         EXPECT_EQ(bc.Janitor.EventExpireDays,
                   (std::map<event::GroupType, int64_t>{{event::GROUP_LOGIN_LOGOUT, 0}}));
         EXPECT_EQ(bc.Janitor.ArchiveUserTypes, (std::vector<std::string>{"ldap", "sso"}));
         EXPECT_EQ(bc.Janitor.DeleteArchivedAfterDays, 9);
         // The setting is not configured and must stay without a value; a 0 here would be a
         // setting of its own.
         EXPECT_FALSE(bc.Janitor.ArchiveInactiveAfterDays.has_value());
       }},
      {"janitor: remote address days are not the file days",
       "janitor",
       {{"file_expire_days", I(30)}},
       "",
       [](const BaseConfig& bc) { EXPECT_FALSE(bc.Janitor.EventRemoteAddrExpireDays); }},
      {"janitor: user type in capitals",
       "janitor",
       {{"users", F({{"archive_types", L({"sso", "LDAP"})}})}},
       R"(janitor.user.archive_types: unsupported user type "LDAP")",
       nullptr},
      {"docs",
       "docs",
       {{"active", B(true)}, {"github_token", T("t0ken")}},
       "",
       [](const BaseConfig& bc) {
         EXPECT_TRUE(bc.Docs.Active);
         EXPECT_EQ(bc.Docs.GithubToken, "t0ken");
         // The token was given as plain text, so the flag stays false. It tells how the token was
         // stored, not whether there is one.
         EXPECT_FALSE(bc.Docs.githubTokenEncrypted);
       }},
      {"schedulers",
       "export_scheduler",
       {{"active", B(true)}},
       "",
       [](const BaseConfig& bc) {
         EXPECT_TRUE(bc.ExportScheduler.Active);
         // The scheduler groups share one generated mapper, so this makes sure that switching on
         // one leaves its neighbour off.
         EXPECT_FALSE(bc.NotificationScheduler.Active);
       }},
      {"location_defaults without connected locations",
       "location_defaults",
       {{"originals", I(12)}},
       "",
       [](const BaseConfig& bc) { EXPECT_TRUE(bc.DefaultLocations.empty()); }},
  });
}

// Covers email, transition_webhook, xmlmapping and produce_config. For the last two, the errors
// differ by stage: a wrong JSON form fails in decoding, while a value that decodes but contradicts
// itself fails in the check afterwards.
TEST(Mappers, MailAndWebhookGroups) {
  // Builds one webhook row without a secret, which the mapper reads as an empty one. Passing the
  // same name twice gives the duplicate case.
  auto hook = [](std::string name, std::string url, int64_t timeout) {
    return ConfigValues{{"name", T(name)}, {"url", T(url)}, {"timeout", I(timeout)}};
  };
  RunCases({
      {"email starttls with auth",
       "email",
       {{"type", T("starttls")},
        {"admin_emails", Tab({{{"email", T("x@y")}}})},
        {"plain_auth", F({{"identity", T("i")}, {"username", T("u")}, {"password", T("p")}})}},
       "",
       [](const BaseConfig& bc) {
         EXPECT_TRUE(bc.Email.StartTLS);
         // The two modes exclude each other here: "starttls" must not switch on TLS as well.
         EXPECT_FALSE(bc.Email.TLS);
         EXPECT_EQ(bc.Email.AdminTo, (std::vector<std::string>{"x@y"}));
         EXPECT_EQ(bc.Email.PlainAuth.Password, "p");
         EXPECT_EQ(bc.Email.PlainAuth.Identity, "i");
       }},
      {"email off",
       "email",
       {{"type", T("off")}},
       "",
       [](const BaseConfig& bc) { EXPECT_FALSE(bc.Email.TLS || bc.Email.StartTLS); }},
      {"email type in capitals",
       "email",
       {{"type", T("STARTTLS")}},
       R"(email.type: unsupported type "STARTTLS")",
       nullptr},
      {"webhooks: timeout 0 and empty address pass",
       "transition_webhook",
       {{"webhooks", Tab({hook("a", "", 0), hook("b", "https://h/x", 5)})}},
       "",
       [](const BaseConfig& bc) {
         // The first webhook has an empty URL and a timeout of 0. Both are at the edge of what is
         // allowed: the empty text is a valid relative reference, and only timeouts below 0 are
         // refused.
         ASSERT_EQ(bc.TransitionWebhooks.size(), 2u);
         EXPECT_EQ(bc.TransitionWebhooks.at("b").Timeout, 5);
       }},
      {"xmlmapping: profiles in configured order",
       "xmlmapping",
       {{"value", J(R"({"profiles": [{"profile": "b", "tabs": [{"fields": [{"_id": "f"}]}]},
                                     {"profile": "a"}]})")}},
       "",
       [](const BaseConfig& bc) {
         ASSERT_EQ(bc.XMLMapping.Profiles.size(), 2u);
         // "b" comes before "a" as configured, so the profiles are not sorted by name.
         EXPECT_EQ(bc.XMLMapping.Profiles[0].Name, "b");
         EXPECT_EQ(bc.XMLMapping.Profiles[0].Tabs.at(0).TabFields.at(0).Id, "f");
       }},
      {"xmlmapping: wrong form",
       "xmlmapping",
       {{"value", J(R"({"profiles": {}})")}},
       R"(xmlmapping.value unmarshal failed: json: cannot unmarshal object into field "profiles" of type array)",
       nullptr},
      {"produce_config: the administrator's part, checked",
       "produce_config",
       {{"value", J(R"({"uploadMaxFilesize": "5MB", "Classes": {"vector": {
           "UploadEnabledExtensions": ["eps"]}}})")}},
       "",
       [](const BaseConfig& bc) {
         ASSERT_NE(bc.userProduceConfig, nullptr);
         // 5u << 20 is 5 * 1048576 = 5242880, so "5MB" is counted in steps of 1024 and not of
         // 1000.
         EXPECT_EQ(bc.userProduceConfig->UploadMaxFilesize.Bytes(), 5u << 20);
         // The JSON gives the class no name of its own; it is filled in from the key under which
         // the class stands.
         EXPECT_EQ(bc.userProduceConfig->Classes.at("vector").Name, "vector");
       }},
      {"produce_config: inconsistent",
       "produce_config",
       {{"value", J(R"({"Classes": {"a": {"UploadEnabledExtensions": ["eps"],
           "Versions": [{"Name": ""}]}}})")}},
       R"(produce config has problems: Produce config for class "a" contains an invalid version "")",
       nullptr},
      {"produce_config: wrong form",
       "produce_config",
       {{"value", J(R"({"Classes": []})")}},
       R"(produce_config.value unmarshal failed: json: cannot unmarshal array into field "Classes" of type object)",
       nullptr},
      {"webhooks: duplicate",
       "transition_webhook",
       {{"webhooks", Tab({hook("a", "", 0), hook("a", "", 0)})}},
       R"(Duplicate webhook "a".)",
       nullptr},
      {"webhooks: negative timeout",
       "transition_webhook",
       {{"webhooks", Tab({hook("a", "", -1)})}},
       R"(Timeout in webhook "a" is < 0.)",
       nullptr},
      {"webhooks: bad url",
       "transition_webhook",
       {{"webhooks", Tab({hook("a", "http://[x", 0)})}},
       R"(Unable to parse url "http://[x" in webhook "a".)",
       nullptr},
  });
}

// Covers login, password, register, openid, user and oauth2. In the oauth2 case with "90" the
// refresh token stays 0 although its "1h" is valid, because the access token is parsed first and
// its error ends the mapping.
TEST(Mappers, LoginAndUserGroups) {
  RunCases({
      {"login",
       "login",
       {{"guest", B(true)}},
       "",
       [](const BaseConfig& bc) { EXPECT_TRUE(bc.AllowGuest); }},
      {"password: empty table accepts any clean password",
       "password",
       {},
       "",
       [](const BaseConfig& bc) {
         EXPECT_TRUE(bc.PasswordCheck.Regexp.empty());
         // Without expressions even a single character is accepted.
         EXPECT_NO_THROW(bc.PasswordCheck.Valid("x"));
       }},
      {"password: expressions in order",
       "password",
       {{"check", Tab({{{"regexp", T("[0-9]")}}, {{"regexp", T("^.{8,}$")}}})}},
       "",
       [](const BaseConfig& bc) {
         ASSERT_EQ(bc.PasswordCheck.Regexp.size(), 2u);
         // "abcdefgh" has the eight characters the second expression asks for but no digit for the
         // first, so matching one of them is not enough. "abcdefg1" in the next line satisfies
         // both.
         EXPECT_ANY_THROW(bc.PasswordCheck.Valid("abcdefgh"));
         EXPECT_NO_THROW(bc.PasswordCheck.Valid("abcdefg1"));
       }},
      {"password: unclosed bracket",
       "password",
       {{"check", Tab({{{"regexp", T("[")}}})}},
       R"(Unable to parse password.check.regxp "[": missing ]: [)",
       nullptr},
      {"register",
       "register",
       {{"enable", B(true)},
        {"groups", Tab({{{"group", I(3)}}, {}})},
        {"form", F({{"email", T("require")}, {"phone", T("other")}})}},
       "",
       [](const BaseConfig& bc) {
         // The second row is empty; it is not skipped but arrives as the id 0.
         EXPECT_EQ(bc.UserRegister.GroupIDS, (std::vector<int64_t>{3, 0}));
         EXPECT_TRUE(bc.UserRegister.Form.at("email").Require());
         // The text "other" is stored without an error, and the field simply does not count as
         // requested.
         EXPECT_FALSE(bc.UserRegister.Form.at("phone").Request());
       }},
      {"openid",
       "openid",
       {{"userinfo", L({"email"})}},
       "",
       [](const BaseConfig& bc) {
         EXPECT_EQ(bc.OpenIdUserInfo, (std::vector<std::string>{"email"}));
       }},
      {"user",
       "user",
       {{"default_delete_policy", T("archive")},
        {"user_in_event_group", L({"LOGIN_LOGOUT", "NOGROUP"})},
        {"copy_to_event", L({"login"})}},
       "",
       [](const BaseConfig& bc) {
         EXPECT_EQ(bc.UserDefaultDeletePolicy, "archive");
         // "NOGROUP" is no event group and disappears without an error, so only the known group
         // has an entry.
         EXPECT_EQ(bc.EventStoreUser,
                   (std::map<event::GroupType, bool>{{event::GROUP_LOGIN_LOGOUT, true}}));
         EXPECT_EQ(bc.UserCopyToEvent, (std::vector<std::string>{"login"}));
       }},
      {"user: policy with a capital",
       "user",
       {{"default_delete_policy", T("Archive")}},
       R"(Unknown delete policy "Archive")",
       nullptr},
      {"user: empty policy", "user", {}, R"(Unknown delete policy "")", nullptr},
      {"oauth2: defaults",
       "oauth2",
       {},
       "",
       [](const BaseConfig& bc) {
         EXPECT_EQ(bc.OAuth2.Expirations.AccessToken, 24h);
         // The default of 720 hours is 30 days. It is given in hours, as the duration parser knows
         // no unit for days; the case with "1d" below shows that.
         EXPECT_EQ(bc.OAuth2.Expirations.RefreshToken, 720h);
       }},
      {"oauth2: 90m",
       "oauth2",
       {{"expirations", F({{"access_token", T("90m")}})}},
       "",
       [](const BaseConfig& bc) { EXPECT_EQ(bc.OAuth2.Expirations.AccessToken, 90min); }},
      {"oauth2: no unit ends before the refresh token",
       "oauth2",
       {{"expirations", F({{"access_token", T("90")}, {"refresh_token", T("1h")}})}},
       R"(oauth2: unable to parse access_token duration "90": time: missing unit in duration "90")",
       [](const BaseConfig& bc) { EXPECT_EQ(bc.OAuth2.Expirations.RefreshToken, 0ns); }},
      {"oauth2: bad refresh token",
       "oauth2",
       {{"expirations", F({{"refresh_token", T("1d")}})}},
       R"(oauth2: unable to parse refresh_token duration "1d": time: unknown unit "d" in duration "1d")",
       nullptr},
  });
}

// Needs no LDAP server: the cases either have no connection or fail before one is made. A bad CA
// text is refused before the dialling, and the scheme "ftp" is refused as unknown. After the error
// for a repeated key ModuleType is still empty, which shows that nothing of a failed group reaches
// the configuration.
TEST(Mappers, LDAPGroupWithoutServers) {
  // Takes a list of pairs instead of a map, so that a case can contain the same key twice.
  auto mapping = [](std::vector<std::pair<std::string, std::string>> kv) {
    std::vector<ConfigValues> rows;
    for (auto& [k, v] : kv) rows.push_back({{"key", T(k)}, {"value", T(v)}});
    return Tab(rows);
  };
  // Keeps the order given, which the index in the error for an empty group depends on.
  auto groups = [](std::vector<std::string> gs) {
    std::vector<ConfigValues> rows;
    for (auto& g : gs) rows.push_back({{"group", T(g)}});
    return Tab(rows);
  };
  RunCases({
      {"ldap without connections",
       "ldap",
       {{"debug", B(true)},
        {"bindpassword", T("pw")},
        {"usermapping", mapping({{"", "cn"}, {"login", "uid"}})},
        {"groupmapping", groups({"a", "b"})}},
       "",
       [](const BaseConfig& bc) {
         // Set by the entry in the mapper table and not by the shared reader, since saml uses the
         // same reader with a name of its own.
         EXPECT_EQ(bc.LoginLDAP.ModuleType, "ldap");
         EXPECT_TRUE(bc.LoginLDAP.Debug);
         EXPECT_EQ(bc.LoginLDAP.Config.BindPassword, "pw");
         // An empty key is allowed in a user mapping; only an empty value is refused.
         EXPECT_EQ(bc.LoginLDAP.Config.UserMapping.at(""), "cn");
         EXPECT_EQ(bc.LoginLDAP.Config.GroupMapping, (std::vector<std::string>{"a", "b"}));
         // The group is filled in, but without any connection it does not count as a configured
         // LDAP login.
         EXPECT_FALSE(bc.HasLDAP());
       }},
      {"ldap: usermapping key twice",
       "ldap",
       {{"usermapping", mapping({{"a", "x"}, {"a", "y"}})}},
       R"(usermapping["a"] is set multiple times)",
       [](const BaseConfig& bc) { EXPECT_EQ(bc.LoginLDAP.ModuleType, ""); }},
      {"ldap: usermapping empty value",
       "ldap",
       {{"usermapping", mapping({{"a", ""}})}},
       R"(usermapping["a"] must not have empty value)",
       nullptr},
      {"ldap: empty group in the second row",
       "ldap",
       {{"groupmapping", groups({"a", ""})}},
       "ldap.groupmapping[1] must not have empty value",
       nullptr},
      {"ldap: CA text without a certificate",
       "ldap",
       {{"connections",
         Tab({{{"url", T("ldap://127.0.0.1:1")}, {"tls_ca_cert", T("no certificate")}}})}},
       "Unable to parse client CA for connection ldap://127.0.0.1:1",
       nullptr},
      {"ldap: unknown scheme",
       "ldap",
       {{"connections", Tab({{{"url", T("ftp://host")}}})}},
       R"(Unable to connect: LDAP Result Code 200 "Network Error": Unknown scheme 'ftp')",
       nullptr},
  });
}

}  // namespace
}  // namespace vyro::baseconfig
