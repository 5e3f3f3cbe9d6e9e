/*
 * Tests the loading of the configuration from a YAML file, environment variables and settings,
 * through to the checks and defaults that follow. Most tests are tables: a case gives YAML and
 * perhaps overrides, the fixture writes and loads them, and the outcome is compared with an error
 * text or a loaded value. Error texts are compared closely, so a reworded message must be changed
 * here too. The YAML is often built by appending lines to a shared fragment, which makes the
 * indentation of each appended line part of the test.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/baseconfig/plugin_config.h"
#include "api/indexer/elastic_config.h"
#include "base/cores.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/config/sections.h"
#include "core/config/testutil_test.h"
#include "core/database/db_config.h"
#include "core/logging/logger_config.h"
#include "server/httpserver/httpserver.h"

namespace vyro::config {
namespace {

namespace fs = std::filesystem;
using testutil::CwdGuard;
using testutil::EnvGuard;
using testutil::TempDir;
using testutil::Vars;

// A complete server: API and backend with everything they require.
constexpr const char* kServer = R"(
vyro:
  name: test
  externalURL: http://localhost:8080/base
  db: {driver: postgres, dsn: "host=db"}
  elastic: {addresses: ["http://localhost:9200"]}
  execserver:
    callbackBackendInternalURL: http://localhost:9081/cb
    callbackApiInternalURL: http://localhost:9080
  services:
    api: {addr: ":9080"}
    backend: {addr: ":9081"}
)";

constexpr const char* kExecOnly = "vyro:\n  services:\n    execserver: {addr: \":9090\"}\n";

// Fixture for the load tests. The base class supplies the temporary directory and the helpers:
// Load returns the configuration, Message returns the error text or "<loaded>", and both take YAML
// and optionally settings and environment variables.
class ConfigTest : public testutil::LoadTest {
 protected:
  void SetUp() override {
    // The front end check wants its directory to exist with its page, so cases that say "path:
    // web" get past it and reach the check they are about. The path resolves against the directory
    // of the configuration file, hence etc/web.
    dir_.Write("etc/web/index.html", "<html></html>");
    // A fixed temporary directory, so that defaults are predictable.
    tmp_.Set("TMPDIR", dir_.Str() + "/tmp");
  }

  // A member and not a local of SetUp, so that it lives as long as the test body that relies on
  // TMPDIR.
  EnvGuard tmp_;
};

// Each case breaks one rule and meets the rules checked before it, because the load stops at the
// first failure. The "api without" cases show this: each adds what the one before lacked, first
// the backend, then the search index, then the api callback, and so reaches the next message.
TEST_F(ConfigTest, RefusesBadSettingsWithTheirMessages) {
  const std::string pre = "Error setting default for config: ";
  // Follows directly after "vyro:" and ends inside the webapp record. A line appended with six
  // spaces, such as reverseProxy, joins that record; one with two spaces, such as plugin, joins
  // vyro.
  const std::string webapp =
      "  externalURL: http://x\n  services:\n    webapp:\n      addr: \":80\"\n      path: web\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
    // Set where the message ends with a cause worded by a parser. Such a text is compared only up
    // to that point, so the test does not depend on the parser's wording.
    bool prefixOnly = false;
  };
  // Several cases sit right beside a limit: an encryption key of 31 bytes where 32 are needed, 11
  // idle connections with 10 open ones, and 9 open connections where parallel values of 4 and 2
  // call for 10. The accepting side of these limits is in AcceptsWhatTheChecksAllow, so a changed
  // limit has to be changed in both tables.
  const Case cases[] = {
      {"no listener", "vyro:\n  name: x\n",
       pre + "No service configured. Need at least one of vyro.services.api, "
             "vyro.services.backend, vyro.services.webapp or vyro.services.execserver set. Config "
             "must include \"addr\" (api & webapp)."},
      {"backend without name", "vyro:\n  services:\n    backend: {addr: \":1\"}\n",
       pre + "vyro.name must be set"},
      {"bad external URL", std::string(kExecOnly) + "  externalURL: \"%zz\"\n",
       pre + "Config.SetDefaults: vyro.externalURL \"%zz\": ", true},
      {"bad proxy target", "vyro:\n" + webapp + "      reverseProxy: {api: \"%zz\"}\n",
       pre + "vyro.services.webapp.reverseProxy.api invalid URL \"%zz\": ", true},
      {"bad proxy backend", "vyro:\n" + webapp + "      reverseProxy: {backend: \"http://[::1\"}\n",
       pre + "vyro.services.webapp.reverseProxy.backend invalid URL \"http://[::1\": ", true},
      {"webapp and backend with clientID only",
       "vyro:\n  name: n\n  externalURL: http://x\n  services:\n    webapp: {addr: \":80\", path: "
       "web, oauth2: {clientID: c}}\n    backend: {addr: \":81\"}\n",
       pre + "Webfrontend needs oauth2.clientID and oauth2.clientSecret set"},
      {"objects per job", std::string(kExecOnly) + "  elastic: {objectsPerJob: -1}\n",
       pre + "Config: objects_per_job must be > 0"},
      {"encryption key of 31 bytes",
       std::string(kExecOnly) + "  encryptionKey: " + std::string(31, 'k') + "\n",
       pre + "vyro.encryptionKey must be 32 bytes long, if set. Current length is 31"},
      {"signing secret",
       "vyro:\n  services:\n    execserver: {addr: \":1\"}\n    api: {oauth2Server: "
       "{signingSecret: abc}}\n",
       pre + "vyro.services.api.oauth2Server.signingSecret must be 32 bytes long, if set. Current "
             "length is 3"},
      {"elastic logger", std::string(kExecOnly) + "  elastic: {logger: text}\n",
       pre + "Config: Unable to read elastic config: Unknown logger for Elasticsearch. Supported "
             "are: \"Text\",\"Color\",\"Curl\",\"JSON\"."},
      {"max open conns below workers",
       std::string(kExecOnly) +
           "  db: {dsn: x, maxOpenConns: 9}\n  elastic: {parallel: 4}\n  execserver: {parallel: "
           "2}\n",
       pre + "Config: vyro.db.maxOpenConns (9) must be at least 10 or 0 (unlimited)"},
      {"idle above open",
       std::string(kExecOnly) + "  db: {dsn: x, maxOpenConns: 10, maxIdleConns: 11}\n",
       pre + "Config: vyro.db.maxIdleConns (11) must not be bigger than vyro.db.maxOpenConns (10)"},
      {"negative lifetime", std::string(kExecOnly) + "  db: {dsn: x, connMaxLifetimeSec: -1}\n",
       pre + "Config: vyro.db.connMaxLifetimeSec (-1) must not be negative (0: unlimited)"},
      {"negative threads",
       "vyro:\n  services:\n    execserver: {addr: \":1\"}\n    threads: {workers: -2}\n",
       pre + "vyro.services.threads.workers must not be negative (0: from the cores)"},
      {"search index without database",
       std::string(kExecOnly) + "  elastic: {addresses: [\"http://e\"]}\n",
       pre + "Config: vyro.elastic needs database to be configured"},
      {"bad backend callback",
       std::string(kExecOnly) + "  execserver: {callbackBackendInternalURL: \"%zz\"}\n",
       pre + "Config.SetDefaults: vyro.execserver.callbackBackendInteralURL: ", true},
      {"bad api callback",
       std::string(kExecOnly) + "  execserver: {callbackApiInternalURL: \"%zz\"}\n",
       pre + "Config.SetDefaults: vyro.execserver.callbackApiInteralURL: ", true},
      {"missing base config file",
       std::string(kExecOnly) + "  db: {init: {configFile: nope.json}}\n",
       pre + "vyro.db.baseConfig \"" + Etc() + "/nope.json\" not found"},
      {"webapp without index.html",
       "vyro:\n  externalURL: http://x\n  services:\n    webapp: {addr: \":80\", path: empty}\n",
       pre + "Webfrontend path not found \"" + Etc() + "/empty\""},
      {"api without external URL", "vyro:\n  services:\n    api: {addr: \":1\"}\n",
       pre + "vyro.externalURL needs to be configured webapp or api"},
      {"web only with plugins and no api", "vyro:\n" + webapp + "  plugin: {paths: [p]}\n",
       pre + "vyro.services.api needs to be configured for plugins in webOnly mode"},
      {"api without backend",
       "vyro:\n  externalURL: http://x\n  services:\n    api: {addr: \":1\"}\n",
       pre + "vyro.services.api (true) and vyro.services.backend (false) have to be both or none"},
      {"api without search index",
       "vyro:\n  name: n\n  externalURL: http://x\n  services:\n    api: {addr: \":1\"}\n    "
       "backend: {addr: \":2\"}\n",
       pre + "vyro.elastic needs to be configured if vyro.services.api is active (needed for "
             "search)"},
      {"api without api callback",
       "vyro:\n  name: n\n  externalURL: http://x\n  db: {dsn: x}\n  elastic: {addresses: [e]}\n  "
       "services:\n    api: {addr: \":1\"}\n    backend: {addr: \":2\"}\n",
       pre + "vyro.services.api needs vyro.execserver.callbackApiInternalURL"},
      {"api without backend callback",
       "vyro:\n  name: n\n  externalURL: http://x\n  db: {dsn: x}\n  elastic: {addresses: [e]}\n  "
       "execserver: {callbackApiInternalURL: http://a}\n  services:\n    api: {addr: \":1\"}\n    "
       "backend: {addr: \":2\"}\n",
       pre + "vyro.services.api needs vyro.execserver.callbackBackendInternalURL"},
      {"YAML syntax", "vyro: [\n", "Unable to unmarshal config: ", true},
      {"YAML type", std::string(kExecOnly) + "  db: {maxOpenConns: many}\n",
       "Unable to unmarshal config: line 4: cannot unmarshal !!str `many` into int32"},
      {"YAML byte size", std::string(kExecOnly) + "  elastic: {maxMem: 10 Mb}\n",
       "Unable to unmarshal config: line 4: ", true},
  };
  for (const Case& c : cases) {
    // A configuration that loads by mistake gives "<loaded>", which matches none of the wanted
    // texts, so a check that has been dropped fails its case here.
    const std::string got = Message(c.yaml);
    if (c.prefixOnly) {
      // Taking the substring from position 0 is valid for a message of any length; one that is too
      // short simply compares unequal.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
      // Equal length would mean that the message stops at the colon without saying what went
      // wrong.
      EXPECT_GT(got.size(), c.want.size()) << c.name << ": the cause is missing";
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The file itself is valid here, so the error can come only from the setting or the variable.
// Variables are matched to setting paths without regard to letter case, and the message gives the
// path in the spelling of the members: VYRO_DB_MAXOPENCONNS is reported as Vyro.DB.MaxOpenConns.
TEST_F(ConfigTest, RefusesBadOverrides) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    Vars env;
    std::string want;
  };
  // Some kinds of value can be set in the file but not by an override. maxMem takes 1GB from YAML,
  // yet the same text from a setting is an unsupported type. Redirects, a list of records, is
  // refused even when empty, while a list of strings such as vyro.plugin.urls is accepted. The
  // mistyped setting comes after a correct one, to show that a good entry does not hide a bad one.
  const Case cases[] = {
      {"integer from the environment",
       {},
       {{"VYRO_DB_MAXOPENCONNS", "many"}},
       "Unable to read environment into config: SetInStruct: Path: \"Vyro.DB.MaxOpenConns\": "
       "Unable to unmarshal \"many\""},
      {"byte size from a setting",
       {"vyro.elastic.maxMem=1GB"},
       {},
       "Unable to read environment into config: SetInStruct: Path: \"Vyro.Elastic.MaxMem\": "
       "Unsupported type"},
      {"redirect list from a setting",
       {"vyro.services.webapp.redirects=[]"},
       {},
       "Unable to read environment into config: SetInStruct: Path: "
       "\"Vyro.Services.Webapp.Redirects\": Unsupported type"},
      // An override that names no setting stops the load and is named.
      {"setting without the vyro. step",
       {"services.api.addr=127.0.0.1:1"},
       {},
       "Unable to read environment into config: --set \"services.api.addr\" names no setting "
       "(setting paths begin with \"vyro.\")"},
      {"mistyped setting",
       {"vyro.name=x", "vyro.services.api.adr=:1"},
       {},
       "Unable to read environment into config: --set \"vyro.services.api.adr\" names no "
       "setting"},
      {"setting inside a map of records",
       {"vyro.services.api.oauth2Server.clients.cli.secrit=x"},
       {},
       "Unable to read environment into config: --set "
       "\"vyro.services.api.oauth2Server.clients.cli.secrit\" names no setting"},
      {"unknown variable",
       {},
       {{"VYRO_NO_SUCH_KEY", "x"}},
       "Unable to read environment into config: the environment variable VYRO_NO_SUCH_KEY "
       "names no setting"},
      {"variable of a mistyped section",
       {},
       {{"VYRO_SERVICE_API_ADDR", ":1"}},
       "Unable to read environment into config: the environment variable VYRO_SERVICE_API_ADDR "
       "names no setting"},
  };
  for (const Case& c : cases) {
    const std::string got = Message(kExecOnly, c.settings, c.env);
    // Only the beginning is compared, so a cause may follow the wanted text. Unlike the table
    // above, this one does not insist on a cause.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
  // Another prefix is named as the variable was written.
  EnvGuard env({{"ABC_NAME", "x"}, {"ABCNAME", "y"}});
  const std::string path = dir_.Write("etc/vyro.yml", kExecOnly);
  // LoadConfig is called directly because the prefix has to be chosen. With the prefix ABC, what
  // remains of ABC_NAME is "_NAME", which matches no setting, while ABCNAME leaves "NAME". Only
  // the first is expected in the message, written in full with its prefix.
  EXPECT_EQ(base::test::WhatOf([&] { LoadConfig(path, {}, "ABC"); }),
            "Unable to read environment into config: the environment variable ABC_NAME names no "
            "setting");
}

// A key of the file that names no setting is refused with its path, at any
// depth: inside a section, a record of a map, an element of a list, and a
// root beside vyro.
TEST_F(ConfigTest, RefusesKeysThatNameNoSetting) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  };
  const std::string pre = "Unable to unmarshal config: ";
  // The path is built from the keys on the way down, with map keys as written and list elements
  // counted from 0, as in redirects.0.statuscod. The last case expects all unknown keys in one
  // message, with the verb in the plural. An unknown key is reported once and its contents are
  // not: nosuch holds x, but only "vyro.nosuch" appears.
  const Case cases[] = {
      {"mistyped member of vyro", std::string(kExecOnly) + "  nmae: x\n",
       pre + "\"vyro.nmae\" names no setting"},
      {"inside a section", "vyro:\n  services:\n    execserver: {addr: \":1\", adr: 2}\n",
       pre + "\"vyro.services.execserver.adr\" names no setting"},
      {"mistyped section", std::string(kExecOnly) + "  elastik: {parallel: 2}\n",
       pre + "\"vyro.elastik\" names no setting"},
      {"record inside a map",
       std::string(kExecOnly) + "    api:\n      oauth2Server:\n        clients:\n          cli: "
                                "{secrit: x}\n",
       pre + "\"vyro.services.api.oauth2Server.clients.cli.secrit\" names no setting"},
      {"element of a list",
       "vyro:\n  services:\n    execserver: {addr: \":1\"}\n    webapp:\n      redirects:\n"
       "        - {from: /a, to: /b, statuscod: 301}\n",
       pre + "\"vyro.services.webapp.redirects.0.statuscod\" names no setting"},
      {"every unknown key, and other roots",
       "other: {a: 1}\nvyro:\n  nosuch: {x: [1]}\n  services:\n  "
       "  execserver: {addr: \":1\", unknown: 2}\n",
       pre + "\"other\", \"vyro.nosuch\", \"vyro.services.execserver.unknown\" name no setting"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(c.yaml), c.want) << c.name;
}

// Fixes the order of the checks. Each case breaks at least two rules and expects the message of
// the earlier one. Taken together the order is: a listener, the name, the front end's client, the
// encryption key, then the signing secret and the needs of the listeners. Moving a check changes
// which message a user with several mistakes sees first.
TEST_F(ConfigTest, TheFirstFailingCheckInOrderEndsTheLoad) {
  const std::string pre = "Error setting default for config: ";
  // Five bytes long, which is the length the key messages below report.
  const std::string shortKey = "  encryptionKey: short\n";
  const std::string noService =
      pre +
      "No service configured. Need at least one of vyro.services.api, "
      "vyro.services.backend, vyro.services.webapp or vyro.services.execserver set. Config "
      "must include \"addr\" (api & webapp).";
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  };
  // An api section without addr does not count as a listener, so the second case is refused for
  // having no service although it configures the api. In the last case the api has an addr but
  // neither an external URL nor a backend, and the length of the key is still reported first.
  const Case cases[] = {
      {"no listener before the key", "vyro:\n  name: x\n" + shortKey, noService},
      {"no listener before the signing secret and the search logger",
       "vyro:\n  elastic: {logger: text}\n  services:\n    api: {oauth2Server: {signingSecret: "
       "abc}}\n",
       noService},
      {"name before the key", "vyro:\n" + shortKey + "  services:\n    backend: {addr: \":1\"}\n",
       pre + "vyro.name must be set"},
      {"front end client before the key",
       "vyro:\n  name: n\n" + shortKey +
           "  services:\n    webapp: {addr: \":80\", path: web}\n    backend: {addr: \":81\"}\n",
       pre + "Webfrontend needs oauth2.clientID and oauth2.clientSecret set"},
      {"key before the signing secret",
       "vyro:\n" + shortKey +
           "  services:\n    execserver: {addr: \":1\"}\n    api: {oauth2Server: {signingSecret: "
           "abc}}\n",
       pre + "vyro.encryptionKey must be 32 bytes long, if set. Current length is 5"},
      {"key before the listeners' needs",
       "vyro:\n" + shortKey + "  services:\n    api: {addr: \":1\"}\n",
       pre + "vyro.encryptionKey must be 32 bytes long, if set. Current length is 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(c.yaml), c.want) << c.name;
}

// The counterpart of the refusals: values on the allowed side of each limit must load, so that a
// check made too strict is noticed as well.
TEST_F(ConfigTest, AcceptsWhatTheChecksAllow) {
  struct Case {
    const char* name;
    std::string yaml;
  };
  // With maxOpenConns at 0, meaning unlimited, even 40 parallel workers pass. With parallel values
  // of 4 and 2, exactly 10 open connections are enough, and the idle ones may equal the open ones.
  // An empty encryption key counts as unset and skips the length check. The logger is spelled
  // Curl, as in the list of the error message; "text" in lower case is refused above.
  const Case cases[] = {
      {"exec server only", kExecOnly},
      {"full server", kServer},
      {"unlimited connections",
       std::string(kExecOnly) + "  db: {dsn: x, maxOpenConns: 0}\n  elastic: {parallel: 40}\n"},
      {"connections just enough",
       std::string(kExecOnly) +
           "  db: {dsn: x, maxOpenConns: 10, maxIdleConns: 10}\n  elastic: {parallel: 4}\n  "
           "execserver: {parallel: 2}\n"},
      {"web only without plugins",
       "vyro:\n  externalURL: http://x\n  services:\n    webapp: {addr: \":80\", path: web}\n"},
      {"empty encryption key", std::string(kExecOnly) + "  encryptionKey: \"\"\n"},
      {"32-byte keys", std::string(kExecOnly) + "  encryptionKey: " + std::string(32, 'k') +
                           "\n  services:\n    api: {oauth2Server: {signingSecret: " +
                           std::string(32, 's') + "}}\n"},
      {"elastic loggers", std::string(kExecOnly) + "  elastic: {logger: Curl}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(c.yaml), "<loaded>") << c.name;
  }
}

TEST_F(ConfigTest, ReadsEveryKindOfValueFromTheFile) {
  // One file with a sample of each kind of value: booleans written as true and yes, a byte size,
  // free-form JSON, maps of records, lists of records, and nested optional records. It has the
  // exec server as its only listener, so webapp can hold incomplete values without the checks for
  // a front end applying.
  const Config c = Load(R"(
vyro:
  logger: {format: json, level: debug, timeFormat: "15:04", noColor: true, addHostname: yes}
  debug: {skipTerms: true, localStatus: purge}
  allowpurge: true
  elastic: {maxMem: 1GB, fielddata: true, logger: JSON}
  db:
    init:
      config: {system: {name: x, count: 3, list: [a, true]}, flag: false}
      locations:
        main: {kind: s3, prefix: p/, allow_purge: true,
               config: {s3: {bucket: b, secretkey: s, ssl: true}}}
  plugin:
    urls: [http://p]
    defaults:
      one: {enabled: false, update_policy: never}
      two: {}
  services:
    execserver:
      addr: ":9090"
      waitgroups: {wg: {processes: 3}}
      services:
        svc: {waitgroup: wg, commands: {c: {prog: convert, env: ["A=1"],
              startupCheck: {args: ["-v"], regex: "x"}}}}
    webapp:
      basicAuth: {alice: pw}
      redirects:
        - {from: "/a/{id}", to: "/b/{id}", statuscode: 301}
      tls: {certFile: c.pem, letsEncrypt: {email: a@b, useStagingCA: true}}
)");
  const Config& v = c;
  EXPECT_EQ(v.Section(logging::kLoggerSection).Format, "json");
  EXPECT_EQ(v.Section(logging::kLoggerSection).Level, "debug");
  EXPECT_EQ(v.Section(logging::kLoggerSection).TimeFormat, "15:04");
  EXPECT_TRUE(v.Section(logging::kLoggerSection).NoColor);
  EXPECT_TRUE(v.Section(logging::kLoggerSection).AddHostname);
  EXPECT_TRUE(v.Vyro.Debug.SkipTerms);
  EXPECT_EQ(v.Vyro.Debug.LocalStatus, "purge");
  EXPECT_TRUE(v.Vyro.AllowPurge);
  EXPECT_EQ(v.Section(indexer::kElasticSection).MaxMem.Bytes(), datasize::GB);
  // RequestLogger is not read from the file: it is derived from the text "JSON" during the load,
  // so this also covers the step that fills ElasticParsed.
  EXPECT_EQ(v.Section(indexer::kElasticSection).ElasticParsed.RequestLogger,
            indexer::ElasticRequestLogger::kJSON);
  // The content of init.config has no fixed type and is kept as JSON values. The comparisons
  // therefore check the kind as well as the value: a count read as the string "3" would not equal
  // the number 3.
  const auto& init = v.Section(database::kDBSection).Init.Config;
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(init.at("flag"), boost::json::value(false));
  EXPECT_EQ(init.at("system").at("count"), boost::json::value(3));
  EXPECT_EQ(init.at("system").at("list").as_array()[1], boost::json::value(true));
  const database::InitLocation& loc = v.Section(database::kDBSection).Init.Locations.at("main");
  EXPECT_EQ(loc.Kind, "s3");
  EXPECT_EQ(loc.Prefix, "p/");
  EXPECT_TRUE(loc.AllowPurge);
  // Ends the test here if the record is absent, since the checks below reach through it. Only the
  // kind of storage named in the file may be present, so File must stay unset.
  ASSERT_TRUE(loc.Config.S3);
  EXPECT_FALSE(loc.Config.File);
  EXPECT_EQ(loc.Config.S3->Bucket, "b");
  EXPECT_EQ(loc.Config.S3->SecretKey, "s");
  EXPECT_TRUE(loc.Config.S3->SSL);
  EXPECT_EQ(v.Section(baseconfig::kPluginSection).URLs, std::vector<std::string>{"http://p"});
  // Defaults keep "not given" apart from false. For one, Enabled holds the value false; for two,
  // it holds nothing.
  EXPECT_EQ(v.Section(baseconfig::kPluginSection).Defaults.at("one").Enabled,
            std::optional<bool>(false));
  EXPECT_EQ(v.Section(baseconfig::kPluginSection).Defaults.at("one").UpdatePolicy,
            std::optional<std::string>("never"));
  // Tests that the optional is empty, not that its value is false: an optional holding false would
  // fail this check.
  EXPECT_FALSE(v.Section(baseconfig::kPluginSection).Defaults.at("two").Enabled);
  const ConfigExecserverService& es = v.Section(kExecserverServiceSection);
  EXPECT_EQ(es.Waitgroups.at("wg").Processes, 3);
  const ExecServiceCommand& cmd = es.Services.at("svc").Commands.at("c");
  EXPECT_EQ(cmd.Prog, "convert");
  EXPECT_EQ(cmd.Env, std::vector<std::string>{"A=1"});
  ASSERT_TRUE(cmd.StartupCheck);
  EXPECT_EQ(cmd.StartupCheck->Regex, "x");
  const httpserver::ConfigWebapp& web = v.Section(httpserver::kWebappSection);
  EXPECT_EQ(web.BasicAuth.at("alice"), "pw");
  ASSERT_EQ(web.Redirects.size(), 1u);
  EXPECT_EQ(web.Redirects[0].StatusCode, 301);
  ASSERT_TRUE(web.TLS);
  EXPECT_EQ(web.TLS->CertFile, "c.pem");
  ASSERT_TRUE(web.TLS->LetsEncrypt);
  EXPECT_TRUE(web.TLS->LetsEncrypt->UseStagingCA);
  // The file gives tls to webapp alone, so the record of the api must not have come into being.
  EXPECT_FALSE(v.Section(httpserver::kAPISection).TLS);
}

TEST_F(ConfigTest, FillsDefaults) {
  const Config c = Load(kExecOnly);
  const Config& v = c;
  // The default paths start from the directory of the running program, here the test binary, and
  // not from the working directory. For a binary /a/bin/t the resources are expected in
  // /a/bin/resources and the front end in /a/ambrel-webfrontend/build, one level higher.
  const std::string exeDir = fs::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(v.Section(logging::kLoggerSection).Level, "info");
  EXPECT_EQ(v.Section(indexer::kElasticSection).ObjectsPerJob, 100);
  EXPECT_EQ(v.Section(kExecserverClientSection).PluginJobTimeoutSec, 30);
  EXPECT_EQ(v.Section(kExecserverClientSection).ConnectTimeoutSec, 60);
  // The durations are derived from the members in seconds, so both forms are checked; code that
  // changes one after the load would leave the other behind.
  EXPECT_EQ(v.Section(kExecserverClientSection).PluginJobTimeoutDur, std::chrono::seconds(30));
  EXPECT_EQ(v.Section(kExecserverClientSection).ConnectTimeoutDur, std::chrono::seconds(60));
  EXPECT_EQ(v.Vyro.TempDir, dir_.Str() + "/tmp");
  // Without a directory of its own the exec server takes over that of vyro, which in turn comes
  // from TMPDIR as set by the fixture.
  EXPECT_EQ(v.Section(kExecserverServiceSection).TempDir, v.Vyro.TempDir);
  EXPECT_EQ(v.Vyro.Resources, exeDir + "/resources");
  EXPECT_EQ(v.Section(httpserver::kWebappSection).Path,
            fs::path(exeDir).parent_path().string() + "/ambrel-webfrontend/build");
  EXPECT_EQ(v.Section(indexer::kElasticSection).Settings,
            exeDir + "/resources/indexer/index_settings.json");
  EXPECT_EQ(c.CfgFile(), Etc() + "/vyro.yml");
  // Nothing but the exec server is configured. The defaults filled in above, such as the front end
  // path and the index settings, must not make the other services look configured.
  EXPECT_FALSE(database::HasDatabase(c));
  EXPECT_FALSE(indexer::HasElastic(c));
  EXPECT_TRUE(HasExecserver(c));
  EXPECT_FALSE(httpserver::HasAPI(c) || httpserver::HasBackend(c) || httpserver::HasWebapp(c) ||
               httpserver::IsWebOnly(c));

  // Defaults fill only what is unset. The durations must follow the given seconds, 5 and 6, which
  // also shows that they are computed after the file has been read.
  const Config kept = Load(std::string(kExecOnly) +
                           "  elastic: {objectsPerJob: 7}\n  execserver: {pluginJobTimeoutSec: 5, "
                           "connectTimeoutSec: 6}\n  logger: {level: warn}\n");
  EXPECT_EQ(kept.Section(indexer::kElasticSection).ObjectsPerJob, 7);
  EXPECT_EQ(kept.Section(kExecserverClientSection).PluginJobTimeoutDur, std::chrono::seconds(5));
  EXPECT_EQ(kept.Section(kExecserverClientSection).ConnectTimeoutDur, std::chrono::seconds(6));
  EXPECT_EQ(kept.Section(logging::kLoggerSection).Level, "warn");
}

// Unset, the listeners' threads and the idle connections follow the cores
// the process may use; set, they are taken as they are, and idle
// connections stay within the open limit.
TEST_F(ConfigTest, SizesIdleConnectionsFromTheThreads) {
  const int cores = base::UsableCores();
  // The expected total when neither thread count is set: the io threads equal the cores, and the
  // workers are four times that but at least 32. With 4 cores this is 4 + 32 = 36, with 16 cores
  // 16 + 64 = 80.
  const int threads = cores + std::max(32, 4 * cores);
  const std::string services = "vyro:\n  services:\n    execserver: {addr: \":1\"}\n";
  struct Case {
    const char* name;
    std::string yaml;
    int idle;
  };
  // With io at 1 and workers unset the result is 1 + 32 = 33 on any machine, so the workers follow
  // the io count and not the cores directly. The open limit of 40 cuts 80 threads down to 40 but
  // leaves 36 alone. An explicit maxIdleConns of 0 keeps no connections and is thus different from
  // leaving it out.
  const Case cases[] = {
      {"defaults", services + "  db: {dsn: x}\n", threads},
      {"threads set", services + "    threads: {io: 3, workers: 5}\n  db: {dsn: x}\n", 8},
      {"io set", services + "    threads: {io: 1}\n  db: {dsn: x}\n", 33},
      {"within the open limit", services + "  db: {dsn: x, maxOpenConns: 40}\n",
       std::min(40, threads)},
      {"none kept", services + "  db: {dsn: x, maxIdleConns: 0}\n", 0},
      {"set", services + "  db: {dsn: x, maxIdleConns: 3}\n", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(database::IdleConns(Load(c.yaml)), c.idle) << c.name;
  }
  const Config d = Load(services + "  db: {dsn: x}\n");
  EXPECT_EQ(d.Section(database::kDBSection).ConnMaxLifetimeSec, 1800);
  // The count stays 0 in the loaded configuration: the number taken from the cores is worked out
  // where it is used and not written back.
  EXPECT_EQ(d.Section(kThreadsSection).IO, 0);
}

TEST_F(ConfigTest, ParsesTheURLs) {
  const Config c = Load(kServer);
  ASSERT_TRUE(c.Vyro.ExternalURLParsed);
  // The parsed form must give back the text as it was written, with the path kept and no slash
  // added at the end.
  EXPECT_EQ(c.Vyro.ExternalURLParsed->String(), "http://localhost:8080/base");
  const ConfigExecserverClient& ex = c.Section(kExecserverClientSection);
  ASSERT_TRUE(ex.CallbackBackendInternalURLParsed);
  EXPECT_EQ(ex.CallbackBackendInternalURLParsed->String(), "http://localhost:9081/cb");
  ASSERT_TRUE(ex.CallbackApiInternalURLParsed);
  EXPECT_EQ(ex.CallbackApiInternalURLParsed->String(), "http://localhost:9080");
  EXPECT_TRUE(httpserver::HasAPI(c) && httpserver::HasBackend(c) && database::HasDatabase(c) &&
              indexer::HasElastic(c));
  // The addresses are carried over into the parsed form, so both lists must agree after the load.
  EXPECT_EQ(c.Section(indexer::kElasticSection).ElasticParsed.Addresses,
            c.Section(indexer::kElasticSection).Addresses);
}

TEST_F(ConfigTest, OverridesInOrderFileEnvironmentSettings) {
  struct Case {
    const char* name;
    Vars env;
    std::vector<std::string> settings;
    std::string prefix;
    std::string want;
  };
  // A setting is split at its first equals sign, so "VYRO.NAME=a=b" gives the value "a=b", and its
  // path may be in any letter case. With the prefix ABC_ the variable VYRO_NAME is not looked at,
  // although it is set.
  const Case cases[] = {
      {"file", {}, {}, "VYRO_", "file"},
      {"environment over file", {{"VYRO_NAME", "env"}}, {}, "VYRO_", "env"},
      {"setting over environment", {{"VYRO_NAME", "env"}}, {"vyro.name=set"}, "VYRO_", "set"},
      {"later setting wins", {}, {"vyro.name=a", "vyro.name=b"}, "VYRO_", "b"},
      {"setting without equals sign skipped", {}, {"vyro.name"}, "VYRO_", "file"},
      {"any letter case", {{"vyro_Name", "lower"}}, {}, "vyro_", "lower"},
      {"value with equals sign", {}, {"VYRO.NAME=a=b"}, "VYRO_", "a=b"},
      {"other prefix", {{"ABC_NAME", "abc"}, {"VYRO_NAME", "env"}}, {}, "ABC_", "abc"},
      // The prefix must begin the name: OLDVYRO_NAME is somebody else's.
      {"prefix inside a name", {{"OLDVYRO_NAME", "old"}}, {}, "VYRO_", "file"},
  };
  for (const Case& c : cases) {
    // Set before the load and scoped to one pass of the loop. Later cases count on that: the one
    // expecting "file" from a setting without an equals sign comes after two that set VYRO_NAME to
    // env.
    EnvGuard guard(c.env);
    const std::string path = dir_.Write("etc/vyro.yml", std::string(kExecOnly) + "  name: file\n");
    EXPECT_EQ(LoadConfig(path, c.settings, c.prefix).Vyro.Name, c.want) << c.name;
  }
}

TEST_F(ConfigTest, OverridesReachNestedMembersListsAndMaps) {
  // The steps of a path are separated by dots in a setting and by underscores in a variable, so
  // VYRO_SERVICES_API_TLS_CERTFILE reaches the certFile of the api's tls. A list is given as JSON
  // text, and "Yes" is taken as true.
  const Config c = Load(
      std::string(kExecOnly) + "  db: {init: {locations: {main: {kind: file, prefix: keep}}}}\n",
      {"vyro.db.init.locations.main.kind=s3", "vyro.plugin.urls=[\"a\",\"b\"]",
       "vyro.services.webapp.basicAuth.Bob=pw", "vyro.logger.noColor=Yes"},
      {{"VYRO_DB_MAXOPENCONNS", "20"}, {"VYRO_SERVICES_API_TLS_CERTFILE", "c"}});
  const Config& v = c;
  EXPECT_EQ(v.Section(database::kDBSection).MaxOpenConns, 20);
  EXPECT_EQ(v.Section(database::kDBSection).Init.Locations.at("main").Kind, "s3");
  // The override changes one member of an existing map record; the rest of the record, here the
  // prefix from the file, must survive.
  EXPECT_EQ(v.Section(database::kDBSection).Init.Locations.at("main").Prefix, "keep");
  EXPECT_EQ(v.Section(baseconfig::kPluginSection).URLs, (std::vector<std::string>{"a", "b"}));
  // Member names match in any letter case, but the key of a map is data and keeps its capital
  // letter.
  EXPECT_EQ(v.Section(httpserver::kWebappSection).BasicAuth.at("Bob"), "pw");
  EXPECT_TRUE(v.Section(logging::kLoggerSection).NoColor);
  // The file has no tls for the api, so the override has to create the optional record before it
  // can set the member inside it.
  ASSERT_TRUE(v.Section(httpserver::kAPISection).TLS);
  EXPECT_EQ(v.Section(httpserver::kAPISection).TLS->CertFile, "c");
}

// A relative path is resolved by where it came from: one in the file against the directory of the
// file, one from a variable or a setting against the working directory. The same setting can
// therefore end in two places, as the sqlite cases show with etc and work.
TEST_F(ConfigTest, ResolvesPathsAgainstFileOrWorkingDirectory) {
  const std::string etc = Etc();
  const std::string work = Work();
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> settings;
    Vars env;
    std::function<std::string(const Config&)> get;
    std::string want;
  };
  auto dsn = [](const Config& v) { return v.Section(database::kDBSection).DSN; };
  auto prog = [](const Config& v) {
    return v.Section(kExecserverServiceSection).Services.at("s").Commands.at("c").Prog;
  };
  // Left open after "dsn: ", so that a case adds the value and the closing brace. The command
  // fragment below works the same way and needs five closing braces.
  const std::string sqlite = std::string(kExecOnly) + "  db: {driver: sqlite3, dsn: ";
  const std::string cmd =
      "vyro:\n  services:\n    execserver: {addr: \":1\", services: {s: {commands: {c: {prog: ";
  // For sqlite only the part before the question mark is a path; the query is kept, and a question
  // mark with nothing after it is dropped. A postgres DSN is no path and stays as it is, even with
  // a slash. A program name without a slash also stays, while bin/tool is resolved. The base
  // config file must exist, which is why its case borrows the web directory the fixture has made.
  const Case cases[] = {
      {"sqlite file from the file",
       sqlite + "\"data/x.db?_busy=1\"}\n",
       {},
       {},
       dsn,
       etc + "/data/x.db?_busy=1"},
      {"sqlite file from the environment",
       kExecOnly,
       {},
       {{"VYRO_DB_DRIVER", "sqlite3"}, {"VYRO_DB_DSN", "data/x.db?_busy=1"}},
       dsn,
       work + "/data/x.db?_busy=1"},
      {"sqlite empty query dropped", sqlite + "\"x.db?\"}\n", {}, {}, dsn, etc + "/x.db"},
      {"sqlite absolute", sqlite + "/abs/x.db}\n", {}, {}, dsn, "/abs/x.db"},
      {"postgres untouched",
       std::string(kExecOnly) + "  db: {driver: postgres, dsn: a/b}\n",
       {},
       {},
       dsn,
       "a/b"},
      {"temp dir from a setting",
       kExecOnly,
       {"vyro.tempDir=t/../tmp2"},
       {},
       [](const Config& v) {
         // Both directories are joined into one string so that a single comparison covers them.
         // The exec server must inherit the resolved path, with "t/.." already removed, and not
         // the text of the setting.
         return v.Vyro.TempDir + "|" + v.Section(kExecserverServiceSection).TempDir;
       },
       work + "/tmp2|" + work + "/tmp2"},
      {"exec server temp dir",
       std::string(kExecOnly) + "  tempDir: /t\n",
       {},
       {{"VYRO_SERVICES_EXECSERVER_TEMPDIR", "x"}},
       [](const Config& v) {
         // Here the exec server has a directory of its own, which is resolved separately and
         // leaves the absolute one of vyro untouched.
         return v.Vyro.TempDir + "|" + v.Section(kExecserverServiceSection).TempDir;
       },
       "/t|" + work + "/x"},
      {"bare program name", cmd + "convert}}}}}\n", {}, {}, prog, "convert"},
      {"program path", cmd + "bin/tool}}}}}\n", {}, {}, prog, etc + "/bin/tool"},
      {"program path from a setting",
       cmd + "convert}}}}}\n",
       {"vyro.services.execserver.services.s.commands.c.prog=./bin/tool"},
       {},
       prog,
       work + "/bin/tool"},
      {"plugin paths",
       std::string(kExecOnly) + "  plugin: {paths: [p1, /p2, ../p3]}\n",
       {},
       {},
       [](const Config& v) {
         // Each element of the list is resolved by itself: p1 lands under etc, /p2 is kept, and
         // ../p3 climbs to the parent of etc.
         std::string s;
         for (const auto& p : v.Section(baseconfig::kPluginSection).Paths) s += p + "|";
         return s;
       },
       etc + "/p1|/p2|" + fs::path(etc).parent_path().string() + "/p3|"},
      {"backup path and resources",
       "vyro:\n  resources: res\n  services:\n    execserver: {addr: \":1\"}\n    backend: "
       "{inspect: {backup: {path: bk}}}\n",
       {"vyro.services.backend.addr="},
       {},
       [](const Config& v) {
         // The index settings are not given, so their default is built from the resources
         // directory. It must use the resolved path, so resources has to be resolved before this
         // default is filled in.
         return v.Section(httpserver::kInspectSection).Backup.Path + "|" + v.Vyro.Resources + "|" +
                v.Section(indexer::kElasticSection).Settings;
       },
       etc + "/bk|" + etc + "/res|" + etc + "/res/indexer/index_settings.json"},
      {"index settings given",
       std::string(kExecOnly) + "  elastic: {settings: s.json}\n",
       {},
       {},
       [](const Config& v) { return v.Section(indexer::kElasticSection).Settings; },
       etc + "/s.json"},
      {"base config file",
       std::string(kExecOnly) + "  db: {init: {configFile: web}}\n",
       {},
       {},
       [](const Config& v) { return v.Section(database::kDBSection).Init.ConfigFile; },
       etc + "/web"},
  };
  for (const Case& c : cases) {
    // The loaded configuration is a temporary that ends with this statement, so the getters return
    // strings by value and not references into it.
    EXPECT_EQ(c.get(Load(c.yaml, c.settings, c.env)), c.want) << c.name;
  }
}

TEST_F(ConfigTest, ReportsAnUnreadableFile) {
  const std::string path = dir_.Str() + "/missing.yml";
  try {
    LoadConfig(path, {}, "VYRO_");
    // Reached only if the load did not throw; without it a missing exception would let the test
    // pass.
    FAIL() << "loaded";
  } catch (const base::Error& e) {
    // The whole text is compared: the path appears once in the message of the loader and once in
    // the cause, which ends with the system's own wording for a missing file.
    EXPECT_EQ(e.Message(), "Unable to read config file \"" + path + "\": open " + path +
                               ": No such file or directory");
  }
}

}  // namespace
}  // namespace vyro::config
