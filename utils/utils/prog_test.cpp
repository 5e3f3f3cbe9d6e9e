#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "utils/flags.h"
#include "utils/prog.h"

namespace vyro::utils {
namespace {

TEST(ProgName, OverridesByVariable) {
  const std::string self = ExecutableDir();
  struct Case {
    const char* name;
    const char* var;
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"magick", "VYRO_CMD_MAGICK", nullptr, "magick"},
      {"magick", "VYRO_CMD_MAGICK", "", "magick"},
      {"magick", "VYRO_CMD_MAGICK", "/opt/im\\7/magick", "/opt/im\\7/magick"},
      {"magick", "VYRO_CMD_MAGICK", "tools/magick", "tools/magick"},
      {"magick", "VYRO_CMD_MAGICK", "tools\\magick.exe", self + "/tools\\magick.exe"},
      {"vyro_metadata", "VYRO_CMD_VYRO_METADATA", "/usr/local/bin/vm", "/usr/local/bin/vm"},
      {"exiftool", "VYRO_CMD_EXIFTOOL", "exif", "exif"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv(c.var);
    } else {
      setenv(c.var, c.value, 1);
    }
    EXPECT_EQ(ProgName(c.name), c.want) << c.var << "=" << (c.value ? c.value : "(unset)");
    unsetenv(c.var);
  }
}

TEST(CheckProg, AnyExitStatusCountsAsPresent) {
  setenv("VYRO_CMD_FAILING", "false", 1);
  EXPECT_NO_THROW(CheckProg("failing"));
  setenv("VYRO_CMD_FAILING", "/nonexistent/tool", 1);
  try {
    CheckProg("failing");
    ADD_FAILURE() << "a missing program passed the check";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), "Prog \"/nonexistent/tool\" not found");
  }
  unsetenv("VYRO_CMD_FAILING");
}

// Programs that cannot be started fail the check whatever the reason; one
// that starts passes at once, without being waited for.
TEST(CheckProg, StartedIsEnoughAndEveryStartFailureCounts) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("checkprog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto script = [&](const char* name, const char* text, bool executable) {
    const auto path = dir / name;
    std::ofstream(path) << text;
    std::filesystem::permissions(path,
                                 executable ? std::filesystem::perms::owner_all
                                            : std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write);
    return path.string();
  };
  const std::string slow = script("slow", "#!/bin/sh\nexec sleep 30\n", true);
  const std::string noInterpreter = script("orphan", "#!/nonexistent/sh\nexit 0\n", true);
  const std::string notExecutable = script("plain", "#!/bin/sh\nexit 0\n", false);

  setenv("VYRO_CMD_PROBE", slow.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(CheckProg("probe"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the check waited for the program to end";
  for (const std::string& path : {noInterpreter, notExecutable}) {
    setenv("VYRO_CMD_PROBE", path.c_str(), 1);
    try {
      CheckProg("probe");
      ADD_FAILURE() << path << " passed the check";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), "Prog \"" + path + "\" not found");
    }
  }
  unsetenv("VYRO_CMD_PROBE");
  std::filesystem::remove_all(dir);
}

struct Parsed {
  std::string s;
  bool b;
  int64_t n;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  FlagSet fs("prog");
  auto* s = fs.String("s", "", "a text");
  auto* b = fs.Bool("b", false, "a switch");
  auto* n = fs.Int64("limit", 0, "a number");
  auto rest = fs.Parse(args);
  return {*s, *b, *n, rest};
}

TEST(FlagSet, ParsesAsTheHelpersExpect) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool b;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-s", "x", "in", "out"}, "x", false, 0, {"in", "out"}},
      {{"--s=x", "-b", "--limit", "-5"}, "x", true, -5, {}},
      {{"-b=false", "-limit=0x10"}, "", false, 16, {}},
      // The first positional ends the flags, also before something dashed.
      {{"in", "-s", "x"}, "", false, 0, {"in", "-s", "x"}},
      {{"-b", "--", "-s"}, "", true, 0, {"-s"}},
      {{"-", "out"}, "", false, 0, {"-", "out"}},
      {{"-s", "-b"}, "-b", false, 0, {}},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.s, c.s) << label;
    EXPECT_EQ(p.b, c.b) << label;
    EXPECT_EQ(p.n, c.n) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

TEST(FlagSet, RefusesAndHelps) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-limit", "abc"}, 2, "invalid value \"abc\" for flag -limit: parse error"},
      {{"-limit", "99999999999999999999"}, 2, "value out of range"},
      {{"-b=maybe"}, 2, "invalid boolean value \"maybe\" for -b"},
      {{"-s"}, 2, "flag needs an argument: -s"},
      {{"---s"}, 2, "bad flag syntax: ---s"},
      {{"-h"}, 0, "Usage of prog:"},
      {{"--help"}, 0, "  -limit int\n    \ta number\n  -s string\n    \ta text\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(c.code), ::testing::HasSubstr(c.message))
        << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, UsageListsFlagsWithTypesAndDefaults) {
  FlagSet fs("vyro_copy");
  fs.Bool("version", false, "Show version (optional)");
  fs.String("m", "read", "Mode\nsecond line");
  fs.Int64("limit", 5, "Limit");
  fs.Bool("v", false, "verbose");
  EXPECT_EQ(fs.UsageText(),
            "Usage of vyro_copy:\n"
            "  -limit int\n    \tLimit (default 5)\n"
            "  -m string\n    \tMode\n    \tsecond line (default \"read\")\n"
            "  -v\tverbose\n"
            "  -version\n    \tShow version (optional)\n");
}

}  // namespace
}  // namespace vyro::utils
