// The manifest and payload records of a backup directory: their JSON
// form, reading a manifest back with its data model, and the summaries.
#include "backup/jsonimport/jsonimport.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "archive/gzip.h"
#include "base/test_support.h"
#include "client/datamodel.h"

namespace vyro::jsonimport {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Sets the process's local zone while it lives.
class Zone {
 public:
  // The old value is copied into kept_ before setenv, which may invalidate the pointer getenv
  // returned.
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) kept_ = old;
    // Unset and empty are different settings, so the destructor needs this flag to know which one
    // to restore.
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // localtime_r need not read TZ again by itself; tzset makes the new zone take effect.
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", kept_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string kept_;
  bool had_ = false;
};

base::TimeNs At(std::string_view text) { return base::ParseTime(text).Time; }

// Berlin is two hours east of UTC in July and one in January, so the two times show that the
// offset follows the date and not the day of the run.
TEST(Manifest, KeysInOrderWithLocalTimes) {
  const Zone berlin("Europe/Berlin");
  Manifest m;
  std::string keys;
  // Held in a variable because the loop keeps a reference into it; a temporary could be gone
  // before the first round.
  const bj::value empty = m.ToJson();
  for (const auto& kv : empty.as_object()) keys += std::string(kv.key()) + " ";
  EXPECT_EQ(keys,
            "started_at finished_at server source source_settings all_versions batch_size "
            "uxo_type payloads datamodel ");
  EXPECT_EQ(bj::serialize(m.ToJson().at("payloads")), "[]");
  EXPECT_EQ(m.ToJson().at("started_at"), "0001-01-01T00:00:00Z");

  m.StartedAt = At("2026-07-01T10:00:00.250Z");
  m.FinishedAt = At("2026-01-01T10:00:00Z");
  m.Compression = 1;
  m.BaseConfig = "base_config.json.gz";
  m.Payloads = {"basetype_group.json.gz"};
  // Given out of order; the map sorts the depths, hence "-1" before "0" in the JSON and the
  // summary below.
  m.Continue = ManifestContinue{.Table = "book", .Offset = 200, .CountByDepth = {{0, 5}, {-1, 2}}};
  const bj::object o = m.ToJson().as_object();
  EXPECT_EQ(o.at("started_at"), "2026-07-01T12:00:00.25+02:00");
  EXPECT_EQ(o.at("finished_at"), "2026-01-01T11:00:00+01:00");
  keys.clear();
  for (const auto& kv : o) keys += std::string(kv.key()) + " ";
  EXPECT_EQ(keys,
            "started_at finished_at server source source_settings all_versions batch_size "
            "uxo_type payloads compression datamodel base_config continue ");
  EXPECT_EQ(bj::serialize(o.at("continue")),
            R"({"objecttype":"book","offset":200,"count_by_depth":{"-1":2,"0":5}})");
  const Manifest back = Manifest::FromJson(o);
  // The written offset is applied on reading: 12:00:00.25+02:00 is again 10:00:00.25Z.
  EXPECT_EQ(*back.StartedAt, *m.StartedAt);
  EXPECT_EQ(String(back.Continue), "Table: \"book\" Offset: 200 Count: map[-1:2 0:5]");
  EXPECT_EQ(String(std::nullopt), "<no info>");
}

// Writes two payload files and a manifest, first without and then with a data model, and reads
// them back through FromFile and Dump. The UTC zone keeps the printed times independent of the
// machine's own zone.
TEST(Manifest, ReadBackWithDataModelAndDumped) {
  const Zone utc("UTC");
  base::test::TempDir dir;
  const std::string d = dir.path().string();
  Payload users;
  users.SetPayload(UserList{bj::parse(R"([{"user": {}}, {"user": {}}])").as_array()});
  Payload presets;
  presets.SetPayload(PresetObjectList{bj::parse("[{}]").as_array()});
  Manifest m;
  m.Source = "vyro-cli backup:demo";
  m.BatchSize = 100;
  m.Compression = 1;
  m.StartedAt = At("2026-01-01T10:00:00Z");
  m.FinishedAt = At("2026-01-01T11:02:03.5Z");
  for (const auto& [name, p] :
       {std::pair{"basetype_user", users}, std::pair{"basetype_preset_object", presets}}) {
    // The manifest lists base names, and Dump joins them with Dir. Taking them from the returned
    // path includes the ".gz" added for compression.
    m.Payloads.push_back(fs::path(WriteFile(name, d, p.ToJson(), 1)).filename().string());
  }
  // No such file is written, so Dump has to print a line for it and go on instead of throwing.
  m.Payloads.push_back("missing.json");
  const std::string schema = R"({"schema": {"version": 1, "based_on_version": 0,
      "max_table_id": 1, "max_column_id": 11, "tables": [{"name": "author", "table_id": 1,
      "columns": [{"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]}]},
      "mask": {"max_mask_id": 0, "masks": []}, "keys": {}})";
  // The second pass overwrites the manifest at the same path, now naming the data model file.
  for (const bool withModel : {false, true}) {
    SCOPED_TRACE(withModel);
    m.Datamodel = withModel ? "datamodel.json.gz" : "";
    if (withModel) WriteFile("datamodel", d, bj::parse(schema), 1);
    const std::string path = WriteFile("manifest", d, m.ToJson(), 1);
    const Manifest back = FromFile(path);
    EXPECT_EQ(back.Filename, path);
    EXPECT_EQ(back.Dir, d);
    EXPECT_EQ(back.LoadedDatamodel != nullptr, withModel);
    const std::string dump = back.Dump();
    EXPECT_NE(dump.find(std::string("\nDatamodel:      ") + m.Datamodel +
                        (withModel ? " [1 tables]\n" : " [<nil>]\n")),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\nSource: vyro-cli backup:demo\n" + std::string(60, '-') +
                        "\nBatch size:     100\nCompression:    1\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\nStarted:        2026-01-01 10:00:00 +0000 UTC\nFinished:       "
                        "2026-01-01 11:02:03.5 +0000 UTC\nElapsed:        1h2m3.5s\n"
                        "Continue:       <no info>\n"),
              std::string::npos)
        << dump;
    // Names are padded to 50 columns and counts to 5. The expected text stops at missing.json,
    // leaving the reason for the failure open.
    EXPECT_NE(dump.find("\n\nPayloads:\n\nbasetype_user.json.gz                             :"
                        "     2 Users\nbasetype_preset_object.json.gz                    :     1 "
                        "Presets. Context: object\nmissing.json"),
              std::string::npos)
        << dump;
  }
  // The manifest from the last pass still names this file, so FromFile fails at the data model and
  // adds its prefix. rfind with position 0 tests only the start of the message.
  base::test::WriteFile(dir.path() / "datamodel.json.gz", "not gzip");
  EXPECT_EQ(base::test::ErrorText([&] {
              FromFile(d + "/manifest.json.gz");
            }).rfind("Problem reading manifest.Datamodel: ", 0),
            0u);
}

TEST(Payload, BuiltFromTheListTypeAndSummarised) {
  Payload p;
  EXPECT_EQ(p.String(), "<no import type>");
  // A bare array is none of the list structs, so the template overload takes it and throws.
  EXPECT_EQ(base::test::ErrorText([&] { p.SetPayload(bj::array{}); }),
            "Payload.SetUnknown type: boost::json::array");
  p.SetPayload(GroupList{bj::parse("[1, 2, 3]").as_array()});
  EXPECT_EQ(bj::serialize(p.ToJson()), R"({"import_type":"group","groups":[1,2,3]})");
  EXPECT_EQ(p.String(), "    3 Groups");
  // Reusing the filled object shows that the group list is gone, and that an empty list is still
  // written.
  p.SetPayload(PresetCollectionList{});
  EXPECT_EQ(bj::serialize(p.ToJson()),
            R"({"import_type":"preset","presets_context":"collection","presets":[]})");
  // The pool record has no list and counts 0; the unknown type loads without an error and is named
  // in the summary.
  struct Case {
    const char* json;
    const char* summary;
  } cases[] = {
      {R"({"import_type": "db", "objecttype": "book", "objects": [{}, {}]})",
       "    2 Objects. Objecttype: book"},
      {R"({"import_type": "pool"})", "    0 Pools"},
      {R"({"import_type": "tags", "tags": [{}]})", "    1 Taggroups"},
      {R"({"import_type": "transitions", "transitions": [{}]})", "    1 Transitions"},
      {R"({"import_type": "xyz"})", "<unknown import type: xyz>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Payload::FromJson(bj::parse(c.json)).String(), c.summary);
}

TEST(WriteFile, FailuresNameThePath) {
  base::test::TempDir dir;
  // The directory is not created, so opening fails. The message holds the path as WriteFile built
  // it, before a ".gz" could be added.
  const std::string missing = (dir.path() / "nope").string();
  EXPECT_EQ(base::test::ErrorText([&] {
              WriteFile("x", missing, 1, 0);
            }).rfind("filewriter.New failed for filename \"" + missing + "/x.json\": ", 0),
            0u);
  // NaN has no JSON form, so encoding fails after the file was opened; the message then names the
  // opened file, with ".gz".
  EXPECT_EQ(base::test::ErrorText(
                [&] { WriteFile("x", dir.path().string(), bj::value(std::nan("")), 1); }),
            "WriteJSON failed for filename \"" + (dir.path() / "x.json.gz").string() +
                "\": JSON encoding error: json: unsupported value: NaN");
}

}  // namespace
}  // namespace vyro::jsonimport
