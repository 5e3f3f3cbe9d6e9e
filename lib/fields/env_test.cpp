/*
 * Checks how name=value lines become maps, how map entries are written into nested records, and
 * how generic code can walk the field tables behind that. Tls, Pool, Db and Config form one nested
 * fixture whose members cover each shape kind as well as leaves that no text can fill. The writing
 * tests mostly go through Set, which fixes the separator and mapper and turns a thrown base::Error
 * into its text, so an empty result means success. Tests that write records build their own
 * Config; the GetEnv test alone changes process state and removes its variable again.
 */
#include "fields/env.h"

#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "fields/fields.h"

namespace fields {
namespace {

// Reached through a reference in both forms: Db holds it in a std::optional, Pool in a
// std::shared_ptr, so creating an absent one is checked for each.
struct Tls {
  std::string Cert;
  bool Enabled = false;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Cert", &Tls::Cert).Conf("cert"),
                            Field("Enabled", &Tls::Enabled).Conf("enabled"));
  }
};

struct Pool {
  std::string Name;
  int64_t Size = 0;
  std::shared_ptr<Tls> Client;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Name", &Pool::Name).Conf("name"),
                            Field("Size", &Pool::Size).Conf("size"),
                            Field("Client", &Pool::Client).Conf("client"));
  }
};

struct Db {
  int MaxOpenConns = 0;
  std::map<std::string, Pool> Pools;
  // The element is itself a reference: DB_POOLREFS_r_NAME has to pass the key r and then create
  // the Pool before it can reach Name.
  std::map<std::string, std::shared_ptr<Pool>> PoolRefs;
  std::map<std::string, std::string> Labels;
  std::optional<Tls> TLS;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("MaxOpenConns", &Db::MaxOpenConns).Conf("maxOpenConns"),
        Field("Pools", &Db::Pools).Conf("pools"), Field("PoolRefs", &Db::PoolRefs).Conf("poolRefs"),
        Field("Labels", &Db::Labels).Conf("labels"), Field("TLS", &Db::TLS).Conf("tls"));
  }
};

struct Config {
  Db DB;
  int Workers = 0;
  long Limit = 0;
  bool Debug = false;
  std::string Name;
  std::string name;  // maps to the same upper-case name as Name
  std::vector<std::string> Hosts;
  // An optional of a plain value is a kOther leaf, not a kRef, so no text converts to it.
  std::optional<bool> Flag;
  std::chrono::seconds Timeout{};
  std::vector<Pool> PoolList;
  // The inner map is an element that is neither a record nor a supported leaf, so NESTED_a_b stops
  // at Nested.a.
  std::map<std::string, std::map<std::string, int>> Nested;
  std::string hidden_;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("DB", &Config::DB).Conf("db"), Field("Workers", &Config::Workers).Conf("workers"),
        Field("Limit", &Config::Limit).Conf("limit"), Field("Debug", &Config::Debug).Conf("debug"),
        Field("Name", &Config::Name).Conf("name"), Field("name", &Config::name).Conf("name2"),
        Field("Hosts", &Config::Hosts).Conf("hosts"), Field("Flag", &Config::Flag).Conf("flag"),
        Field("Timeout", &Config::Timeout).Conf("timeout"),
        Field("PoolList", &Config::PoolList).Conf("poolList"),
        Field("Nested", &Config::Nested).Conf("nested"), Field("hidden_", &Config::hidden_));
  }
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Runs SetInStruct with the environment's conventions; returns the error
// text, or empty, and the names that reached no member.
std::string Set(Config& cfg, const EnvMap& env, std::vector<std::string>* unmatched = nullptr) {
  try {
    std::vector<std::string> missed = SetInStruct(env, "_", Upper, cfg);
    // Reached only when nothing was thrown, so after a failure the caller's vector keeps its
    // earlier content.
    if (unmatched != nullptr) *unmatched = std::move(missed);
    return {};
  } catch (const base::Error& e) {
    return e.Message();
  }
}

TEST(MapValues, SplitsAtFirstEqualsAndFilters) {
  std::vector<std::string> lines{"A=B=C", "E=", "NOEQ", "L=1\n2", "D=1", "D=2"};
  EXPECT_EQ(MapValues(lines, ""), (EnvMap{{"A", "B=C"}, {"E", ""}, {"D", "2"}}));

  std::vector<std::string> pre{"PRE_X_Y=1", "OLDPRE_X=2", "OTHER=3"};
  // The search is unanchored, so OLDPRE_X matches from its fourth character and gets the key
  // PRE_X.
  EXPECT_EQ(MapValues(pre, "(PRE_.*)"), (EnvMap{{"PRE_X_Y", "1"}, {"PRE_X", "2"}}));
  // Without a group both matching names collapse to the key PRE_, and the later value 2 replaces
  // 1.
  EXPECT_EQ(MapValues(pre, "PRE_"), (EnvMap{{"PRE_", "2"}}));
  EXPECT_EQ(MapValues(pre, "^PRE_(.*)"), (EnvMap{{"X_Y", "1"}}));
  EXPECT_THROW(MapValues(pre, "(PRE"), base::Panic);
}

TEST(GetEnv, ReadsTheProcessEnvironment) {
  ASSERT_EQ(setenv("KITTEST_ENV_DB_DSN", "host=x a=b", 1), 0);
  EXPECT_EQ(GetEnv("^KITTEST_ENV_(.*)"), (EnvMap{{"DB_DSN", "host=x a=b"}}));
  unsetenv("KITTEST_ENV_DB_DSN");
}

TEST(SetInStruct, WritesLeavesByPath) {
  Config cfg;
  std::vector<std::string> unmatched;
  cfg.DB.Pools["main"] = Pool{"main pool", 1, std::make_shared<Tls>(Tls{"/p.pem", true})};
  // EnvMap sorts the entries, so they are applied in name order: DB_POOLS_new_CLIENT_CERT creates
  // the entry new, and DB_POOLS_new_SIZE must then extend that entry and not replace it. Map keys
  // bypass the mapper, so main and new keep their lower case.
  EXPECT_EQ(Set(cfg,
                {{"DB_MAXOPENCONNS", "12"},
                 {"WORKERS", "-3"},
                 {"LIMIT", "9000000000"},
                 {"DEBUG", "Yes"},
                 {"NAME_EXTRA", "n"},  // parts after a leaf are ignored
                 {"HOSTS", R"(["a","b"])"},
                 {"DB_TLS_CERT", "/c.pem"},  // absent reference created
                 {"DB_POOLS_main_SIZE", "5"},
                 {"DB_POOLS_new_SIZE", "2"},
                 {"DB_POOLS_new_CLIENT_CERT", "/n.pem"},
                 {"DB_POOLREFS_r_NAME", "ref"},
                 {"DB_LABELS_k", "v"},
                 {"DB_POOLS_ghost_NOSUCH", "1"},  // no entry for a missed name
                 {"UNKNOWN_X", "1"},
                 {"HIDDEN_", "x"}},
                &unmatched),
            "");
  EXPECT_EQ(unmatched, (std::vector<std::string>{"DB_POOLS_ghost_NOSUCH", "HIDDEN_", "UNKNOWN_X"}));
  // Uses count because operator[] would insert the entry whose absence is being checked.
  EXPECT_EQ(cfg.DB.Pools.count("ghost"), 0u);
  EXPECT_EQ(cfg.DB.MaxOpenConns, 12);
  EXPECT_EQ(cfg.Workers, -3);
  EXPECT_EQ(cfg.Limit, 9000000000);
  EXPECT_TRUE(cfg.Debug);
  EXPECT_EQ(cfg.Name, "n");
  EXPECT_EQ(cfg.name, "n");  // every member whose mapped name matches
  EXPECT_EQ(cfg.Hosts, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(cfg.DB.TLS.has_value());
  EXPECT_EQ(cfg.DB.TLS->Cert, "/c.pem");
  EXPECT_EQ(cfg.DB.Pools["main"].Name, "main pool");  // other members of the entry survive
  EXPECT_EQ(cfg.DB.Pools["main"].Size, 5);
  ASSERT_TRUE(cfg.DB.Pools["main"].Client);
  EXPECT_EQ(cfg.DB.Pools["main"].Client->Cert, "/p.pem");
  ASSERT_TRUE(cfg.DB.Pools["new"].Client);
  EXPECT_EQ(cfg.DB.Pools["new"].Client->Cert, "/n.pem");
  EXPECT_EQ(cfg.DB.Pools["new"].Name, "");
  EXPECT_EQ(cfg.DB.Pools["new"].Size, 2);
  ASSERT_TRUE(cfg.DB.PoolRefs["r"]);
  EXPECT_EQ(cfg.DB.PoolRefs["r"]->Name, "ref");
  EXPECT_EQ(cfg.DB.Labels["k"], "v");
  EXPECT_EQ(cfg.hidden_, "");

  // A second pass over the same record: null clears the two hosts set above, and db_MaxOpenConns
  // matches because the mapper also upper-cases the path side.
  EXPECT_EQ(Set(cfg, {{"HOSTS", "null"}, {"db_MaxOpenConns", "4"}}), "");
  EXPECT_TRUE(cfg.Hosts.empty());
  EXPECT_EQ(cfg.DB.MaxOpenConns, 4);

  // Without a mapper, names compare as declared.
  Config exact;
  // Only the exact spelling matches here, so the value 2 is written and the lower-case path is
  // returned as unmatched.
  EXPECT_EQ(SetInStruct({{"DB.MaxOpenConns", "2"}, {"db.maxopenconns", "3"}}, ".", {}, exact),
            (std::vector<std::string>{"db.maxopenconns"}));
  EXPECT_EQ(exact.DB.MaxOpenConns, 2);
}

TEST(SetInStruct, Booleans) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"true", true}, {"TRUE", true}, {"Yes", true}, {"1", true},
               {"on", false},  {"0", false},   {"no", false}, {"", false}};
  for (const auto& c : cases) {
    Config cfg;
    // Starts from the opposite value, so a write that never happened would fail the check.
    cfg.Debug = !c.want;
    EXPECT_EQ(Set(cfg, {{"DEBUG", c.value}}), "");
    EXPECT_EQ(cfg.Debug, c.want) << c.value;
  }
}

TEST(SetInStruct, Failures) {
  // Expected paths use declared member names, as in DB.MaxOpenConns for DB_MAXOPENCONNS, while map
  // keys appear as given. Record type names come from TypeName() because the demangled text
  // includes the enclosing namespaces. The value 5000000000 would fit in 64 bits, but Workers is a
  // 32-bit int, hence the range error.
  struct Case {
    const char* name;
    const char* value;
    std::string want;
  } cases[] = {
      {"DB_MAXOPENCONNS", "many",
       R"(SetInStruct: Path: "DB.MaxOpenConns": Unable to unmarshal "many": ParseInt: parsing "many": invalid syntax)"},
      {"WORKERS", "5000000000",
       R"(SetInStruct: Path: "Workers": Unable to unmarshal "5000000000": ParseInt: parsing "5000000000": value out of range)"},
      {"HOSTS", "a,b", R"(SetInStruct: Path: "Hosts": Unable to unmarshal "a,b")"},
      {"HOSTS", "[1]", R"(SetInStruct: Path: "Hosts": Unable to unmarshal "[1]")"},
      {"DB", "x",
       "SetInStruct: Path: \"DB\": Unsupported type \"" + ShapeOf<Db>().TypeName() + "\""},
      {"DB_TLS", "x",
       "SetInStruct: Path: \"DB.TLS\": Unsupported type \"" +
           ShapeOf<std::optional<Tls>>().TypeName() + "\""},
      {"FLAG", "1", R"(SetInStruct: Path: "Flag": Unsupported type "std::optional<bool>")"},
      {"TIMEOUT", "5",
       "SetInStruct: Path: \"Timeout\": Unsupported type \"" +
           ShapeOf<std::chrono::seconds>().TypeName() + "\""},
      {"POOLLIST_0_NAME", "x",
       "SetInStruct: Path: \"PoolList\": Unsupported type \"std::vector<" +
           ShapeOf<Pool>().TypeName() + ">\""},
      {"NESTED_a_b", "1",
       R"(SetInStruct: Path: "Nested.a": Unsupported type "std::map<std::string, int>")"},
      {"DB_POOLS_main", "1", "SetInStruct: [DB Pools main] is missing a struct member"},
  };
  for (const auto& c : cases) {
    Config cfg;
    EXPECT_EQ(Set(cfg, {{c.name, c.value}}), c.want) << c.name;
  }
}

TEST(SetInStruct, FailedMapEntryLeavesTheMapAsItWas) {
  Config cfg;
  cfg.DB.Pools["main"] = Pool{"p", 1, nullptr};
  // The value cannot be parsed, so no element may be stored under new; for the existing main entry
  // the old Size of 1 must remain.
  EXPECT_NE(Set(cfg, {{"DB_POOLS_new_SIZE", "x"}}), "");
  EXPECT_EQ(cfg.DB.Pools.count("new"), 0u);
  EXPECT_NE(Set(cfg, {{"DB_POOLS_main_SIZE", "y"}}), "");
  EXPECT_EQ(cfg.DB.Pools["main"].Size, 1);
}

TEST(SetInStruct, MissingTarget) {
  try {
    // Calls the overload that takes a pointer, since the template takes a reference and could not
    // be given a null target.
    SetInStruct({{"A", "1"}}, "_", {}, TableOf<Config>(), nullptr);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), "SetInStruct: [] needs to be addressable");
  }
}

// The tables also serve walkers that read and build records (file loaders,
// dumps): every kind can be reached without knowing the record types.
TEST(FieldTable, ReachesEveryKindGenerically) {
  Config cfg;
  const RecordType& t = TableOf<Config>();
  ASSERT_EQ(t.Fields().size(), 12u);
  EXPECT_EQ(t.Find("Workers")->Key(), "workers");
  EXPECT_FALSE(t.Find("hidden_")->IsPublic());

  const FieldInfo& list = *t.Find("PoolList");
  ASSERT_EQ(list.Kind(), ShapeKind::kList);
  // The pointer refers into the vector's storage, so it holds only until a later append
  // reallocates it.
  void* added = list.GetShape().ListAppend(list.Get(&cfg));
  const FieldInfo& size = *list.GetShape().Elem()->Record()->Find("Size");
  *size.GetShape().As<int64_t>(size.Get(added)) = 7;
  EXPECT_EQ(cfg.PoolList.at(0).Size, 7);

  const FieldInfo& timeout = *t.Find("Timeout");
  EXPECT_EQ(timeout.GetShape().Leaf(), LeafType::kOther);
  // As compares the exact type, so asking a duration for a string gives nullptr and not a
  // reinterpreted value.
  EXPECT_EQ(timeout.GetShape().As<std::string>(timeout.Get(&cfg)), nullptr);
  *timeout.GetShape().As<std::chrono::seconds>(timeout.Get(&cfg)) = std::chrono::seconds(3);
  EXPECT_EQ(cfg.Timeout.count(), 3);

  const FieldInfo& db = *t.Find("DB");
  ASSERT_EQ(db.Kind(), ShapeKind::kRecord);
  const FieldInfo& tls = *db.GetShape().Record()->Find("TLS");
  // Members of Db are reached from the address of the Db value, not from &cfg, because each
  // FieldInfo works on its own owning record type.
  void* dbValue = db.Get(&cfg);
  // The const form only looks and reports the absent optional as nullptr; the next call, with
  // create set to true, emplaces it inside cfg.
  EXPECT_EQ(tls.GetShape().Deref(static_cast<const void*>(tls.Get(dbValue))), nullptr);
  EXPECT_NE(tls.GetShape().Deref(tls.Get(dbValue), true), nullptr);
  EXPECT_TRUE(cfg.DB.TLS.has_value());

  cfg.DB.Labels = {{"b", "2"}, {"a", "1"}};
  const FieldInfo& labels = *db.GetShape().Record()->Find("Labels");
  std::string seen;
  labels.GetShape().MapForEach(labels.Get(static_cast<const void*>(dbValue)),
                               [&](const std::string& k, const void* v) {
                                 // The cast is right only because the element type of Labels is
                                 // std::string; the callback receives an untyped pointer.
                                 seen += k + "=" + *static_cast<const std::string*>(v) + ";";
                               });
  EXPECT_EQ(seen, "a=1;b=2;");
}

}  // namespace
}  // namespace fields
