// Rendering of the schema scripts, per driver, without a database.
#include "db/setup/scripts.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>

#include "base/error.h"
#include "db/setup/setup_internal.h"

namespace vyro::setup {
namespace {

// Renders with an empty configuration and no instance record, so the creation script must not read
// a field of either: a missing field would be an execution error.
std::string RenderCreation(std::string_view driver) {
  return RenderScript(ScriptSet::Embedded(), "resources/initdb.sql",
                      ScriptData(driver, boost::json::object{}, nullptr));
}

TEST(Scripts, CreationScriptDialects) {
  const std::string sqlite = RenderCreation("sqlite3");
  const std::string pg = RenderCreation("postgres");
  // SQLite has no ALTER TABLE form that adds a foreign key, so such a statement would make the
  // whole script fail there.
  EXPECT_EQ(sqlite.find("ADD FOREIGN KEY"), std::string::npos);
  EXPECT_EQ(sqlite.find("pg_act"), std::string::npos);
  EXPECT_NE(sqlite.find("INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(sqlite.find("DEFAULT CURRENT_TIMESTAMP"), std::string::npos);
  EXPECT_EQ(pg.find("AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(pg.find("SERIAL PRIMARY KEY"), std::string::npos);
  EXPECT_NE(pg.find("DEFAULT (NOW() AT TIME ZONE 'utc')"), std::string::npos);
  EXPECT_NE(pg.find("CREATE VIEW \"pg_act\""), std::string::npos);
  // A delimiter left in the output would mean that an action was not recognised and went through
  // as text.
  for (const std::string* text : {&sqlite, &pg}) {
    EXPECT_EQ(text->find("{{"), std::string::npos);
    EXPECT_EQ(text->find("}}"), std::string::npos);
  }
  EXPECT_EQ(sqlite.substr(0, sqlite.find('\n')), "-- vyro schema for sqlite3");
  EXPECT_EQ(pg.substr(0, pg.find('\n')), "-- vyro schema for postgres");
}

// Every table and view of the creation script but the instance record goes
// with the purge, and nothing else but the table of older schemas.
TEST(Scripts, PurgeDropsTheTablesOfTheCreationScript) {
  for (const char* driver : {"postgres", "sqlite3"}) {
    std::set<std::string> expected{"session"};
    // The purge keeps the instance record table and the activity view, so both are taken out of
    // the expected names; on SQLite there is no pg_act to skip.
    for (const std::string& name : internal::CreatedRelations(RenderCreation(driver))) {
      if (name != "systemconfig" && name != "pg_act") expected.insert(name);
    }
    const std::string purge = RenderScript(ScriptSet::Embedded(), "resources/purge.sql",
                                           ScriptData(driver, boost::json::object{}, nullptr));
    std::set<std::string> dropped;
    re2::StringPiece input(purge);
    std::string name;
    // Each call moves input past its match, so the loop visits every statement once and ends at
    // the first failed search. The pattern needs the quoted name and IF EXISTS; a DROP written
    // otherwise would be absent from the set and fail the comparison.
    while (RE2::FindAndConsume(&input, R"re(DROP (?:TABLE|VIEW) IF EXISTS "([^"]+)")re", &name)) {
      dropped.insert(name);
    }
    EXPECT_EQ(dropped, expected) << driver;
  }
}

TEST(Scripts, RenderingResultsAndFailures) {
  ScriptSet set;
  // Three ways to insert a value: toJson brings its own double quotes, printf gives the bare word
  // true, and the plain field relies on the single quotes in the script.
  set.Add(
      "s/config.sql",
      "SELECT --{{ toJson .Config.Vyro.S3.Endpoint }}--, --{{ printf \"%t\" .Config.Vyro.S3.SSL "
      "}}--, '--{{ .SystemConfig.BucketName }}--';");
  set.Add("s/badsyntax.sql", "--{{ if eq .Driver \"postgres\" }}-- no end");
  set.Add("s/unknownfunc.sql", "--{{ toYaml .Config }}--");
  // The misspelt field still parses, since field names are looked up only in the data; the failure
  // therefore comes from Execute.
  set.Add("s/typo.sql", "--{{ .Config.Vyro.S3.Endpiont }}--");
  boost::json::value config = {{"Vyro", {{"S3", {{"Endpoint", "s3.local:9000"}, {"SSL", true}}}}}};
  boost::json::value instance = {{"BucketName", "prod-u1"}};

  EXPECT_EQ(RenderScript(set, "s/config.sql", ScriptData("postgres", config, instance)),
            "SELECT \"s3.local:9000\", true, 'prod-u1';");

  struct Case {
    const char* name;
    const char* path;
    bool withInstance;
    // Only the start is compared, because the template engine's own wording follows it.
    std::string messageStart;
  };
  const Case cases[] = {
      {"missing path", "s/none.sql", true,
       "Unable to read file s/none.sql: open s/none.sql: file does not exist"},
      {"no instance record", "s/config.sql", false, "Error executing template on s/config.sql: "},
      {"unbalanced action", "s/badsyntax.sql", true, "Error parsing template on s/badsyntax.sql: "},
      {"unknown function", "s/unknownfunc.sql", true,
       "Error parsing template on s/unknownfunc.sql: "},
      {"unknown field", "s/typo.sql", true, "Error executing template on s/typo.sql: "},
  };
  for (const Case& c : cases) {
    try {
      // Without the instance, nullptr becomes a JSON null under "SystemConfig", and reading
      // BucketName from it must fail rather than give an empty bucket name.
      RenderScript(set, c.path, ScriptData("sqlite3", config, c.withInstance ? instance : nullptr));
      ADD_FAILURE() << c.name << ": rendered";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.messageStart.size()), c.messageStart)
          << c.name << ": " << e.what();
      // The typed error belongs to a missing path alone; parse and execution failures must not
      // match it, or callers could not tell them apart.
      EXPECT_EQ(base::Is(e, ErrUnableToReadSqlFile()), std::string(c.path) == "s/none.sql")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace vyro::setup
