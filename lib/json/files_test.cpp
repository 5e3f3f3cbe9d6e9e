/*
 * Checks decoding from testdata and from a temporary file with a bad header, then the stream
 * readers that the file path builds on, and last the escaping and indentation of JsonString.
 */
#include "json/files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/test_support.h"

namespace json {
namespace {

const std::filesystem::path kData = std::filesystem::path(VYRO_SOURCE_DIR) / "lib/json/testdata";

struct Doc {
  std::string name;
  int64_t count = 0;
  static constexpr auto Fields() {
    return record::Describe(record::Field("name", &Doc::name), record::Field("count", &Doc::count));
  }
};

TEST(JsonReadFile, PlainAndGzip) {
  struct Case {
    const char* file;
    const char* wantName;  // empty: fails
    const char* err;
  } cases[] = {
      {"plain.json", "plain", ""},
      {"data.json.gz", "gz", ""},  // unknown key "extra" ignored
      {"data.json.GZ", "", "json.Decode io.reader error: invalid character '\\x1f' at offset 0"},
      {"missing.json", "", "open "},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a name left by an earlier file cannot satisfy a later check.
    Doc d;
    std::string err;
    try {
      JsonReadFile((kData / c.file).string(), d);
    } catch (const base::Error& e) {
      err = e.Message();
    }
    if (*c.wantName) {
      EXPECT_EQ(err, "") << c.file;
      EXPECT_EQ(d.name, c.wantName) << c.file;
    } else {
      // Searching back from position 0 matches only at the start, so "open " suffices whatever
      // path and reason follow.
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.file << ": " << err;
    }
  }
  base::test::TempDir dir;
  base::test::WriteFile(dir.path() / "bad.gz", "not gzip at all");
  Doc d;
  try {
    JsonReadFile((dir.path() / "bad.gz").string(), d);
    // Reached only when nothing was thrown, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), "gzip: invalid header");  // not wrapped
  }
}

TEST(JsonReader, ReadCloserClosesOnEveryWay) {
  // Both files are read as raw bytes here: the first decodes, the second fails at its leading
  // 0x1f, and either way the stream must end up closed.
  for (const char* file : {"plain.json", "data.json.GZ"}) {
    std::ifstream in(kData / file, std::ios::binary);
    Doc d;
    try {
      JsonUnmarshalReadCloser(in, d);
    } catch (const base::Error&) {
    }
    EXPECT_FALSE(in.is_open()) << file;
  }
  std::istringstream lenient(R"({"name":"n","unknown":1})");
  Doc d;
  JsonUnmarshalReader(lenient, d);
  EXPECT_EQ(d.name, "n");
}

TEST(JsonString, EscapesAndIndents) {
  EXPECT_EQ(JsonString(std::string("a<b")), "\"a\\u003cb\"");
  // A null value gives empty text, not "null".
  EXPECT_EQ(JsonString(boost::json::value()), "");
  EXPECT_EQ(JsonString(Doc{"x&y", 2}), "{\n    \"name\": \"x\\u0026y\",\n    \"count\": 2\n}");
}

}  // namespace
}  // namespace json
