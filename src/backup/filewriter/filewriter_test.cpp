// One JSON file written plain or as gzip: the text form, the names, the
// gzip levels, the open modes and closing.
#include "backup/filewriter/filewriter.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "archive/gzip.h"
#include "base/test_support.h"

namespace vyro::filewriter {
namespace {

namespace fs = std::filesystem;

TEST(FileWriter, LevelsNamesAndTextForm) {
  struct Case {
    std::string name;
    int level;
    std::string opened;  // "" when the level is refused
  } cases[] = {
      {"plain.json", 0, "plain.json"},
      {"huffman.json", -2, "huffman.json.gz"},
      {"default.json", -1, "default.json.gz"},
      {"best.json", 9, "best.json.gz"},
      {"once.json.gz", 1, "once.json.gz"},
      {"dir.gz/x.json", 1, "dir.gz/x.json.gz"},
      {"ten.json", 10, ""},
      {"minus3.json", -3, ""},
  };
  const std::string want = "{\n   \"a\": [\n      1,\n      \"\\u003cb\\u003e \\u0026\"\n   ]\n}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::TempDir dir;
    fs::create_directories(dir.path() / "dir.gz");
    const std::string name = (dir.path() / c.name).string();
    if (c.opened.empty()) {
      EXPECT_EQ(base::test::ErrorText([&] {
                  Writer::Open(name, c.level, OpenMode::kTruncate);
                }).rfind("initWriter: GZIP writer enable failed: ", 0),
                0u);
      continue;
    }
    auto w = Writer::Open(name, c.level, OpenMode::kTruncate);
    EXPECT_EQ(w->Filename, (dir.path() / c.opened).string());
    w->WriteJSON(boost::json::parse(R"({"a": [1, "<b> &"]})"));
    w->Close();
    EXPECT_EQ(base::test::ErrorText([&] { w->Close(); }), "invalid argument");
    const std::string text =
        c.level == 0 ? base::test::ReadFile(w->Filename) : archive::ReadGzipFile(w->Filename);
    EXPECT_EQ(text, want);
    EXPECT_EQ(fs::status(w->Filename).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(FileWriter, TruncateReplacesAppendAddsAGzipMember) {
  base::test::TempDir dir;
  const std::string name = (dir.path() / "f.json").string();
  for (const auto& [mode, level, want] :
       {std::tuple{OpenMode::kTruncate, 0, "1\n"}, std::tuple{OpenMode::kTruncate, 0, "1\n"},
        std::tuple{OpenMode::kAppend, 0, "1\n1\n"}}) {
    auto w = Writer::Open(name, level, mode);
    w->WriteJSON(1);
    w->Close();
    EXPECT_EQ(base::test::ReadFile(name), want);
  }
  for (int i = 0; i < 2; ++i) {
    auto w = Writer::Open(name, 1, OpenMode::kAppend);
    w->WriteText("[");
    w->WriteJSON(i);
    w->WriteText("]");
    w->Close();
  }
  // Two gzip members read as one stream.
  EXPECT_EQ(archive::ReadGzipFile(name + ".gz"), "[0\n][1\n]");
}

}  // namespace
}  // namespace vyro::filewriter
