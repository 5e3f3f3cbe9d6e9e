// The user-interface texts the program asks for exist: every key that the
// sources and page templates pass to the text lookup as a literal has a
// text in resources/vyro.csv, as the program loads it, for every front-end
// language the base configuration ships.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "loca/localization.h"

namespace {

namespace fs = std::filesystem;
using base::test::ReadFile;

// Key -> the first file that asks for it.
using Uses = std::map<std::string, std::string>;

// The key literals of the lookup calls in the program's sources: the
// table's own calls, PrefLang's Loca, and the small helpers that wrap them
// (Localized, text).
Uses SourceKeys() {
  const std::regex call(
      R"(\b(Loca|Localized|text|Get|GetKey|GetWithParams|GetLocaValue|GetLocaValueWithParams)\(\s*"([A-Za-z][A-Za-z0-9_]*(\.[A-Za-z0-9_:-]+)+)\")");
  Uses uses;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(VYRO_SOURCE_DIR) / "src")) {
    const std::string name = e.path().filename().string();
    const bool source = name.ends_with(".cpp") || name.ends_with(".h");
    if (!e.is_regular_file() || !source || name.ends_with("_test.cpp") ||
        name.ends_with("_testing.h")) {
      continue;
    }
    const std::string text = ReadFile(e.path());
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
      uses.emplace((*m)[2].str(), e.path().string());
    }
  }
  return uses;
}

// The keys of the LocaText calls of the page and mail templates.
Uses TemplateKeys() {
  const std::regex call(R"(LocaText\s+"([^"]+)\")");
  Uses uses;
  for (const char* folder : {"pages", "email"}) {
    for (const auto& e :
         fs::recursive_directory_iterator(fs::path(VYRO_SOURCE_DIR) / "resources" / folder)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".html" && ext != ".txt")) continue;
      const std::string text = ReadFile(e.path());
      for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
        uses.emplace((*m)[1].str(), e.path().string());
      }
    }
  }
  return uses;
}

// The default front-end languages of the base configuration.
std::vector<std::string> ShippedLanguages() {
  const std::string yml =
      ReadFile(fs::path(VYRO_SOURCE_DIR) / "resources" / "baseconfig" / "baseconfig.yml");
  std::smatch m;
  const std::regex frontend(R"(\n\s*frontend:[^\n]*default: \[([^\]]*)\])");
  if (!std::regex_search(yml, m, frontend)) return {};
  std::vector<std::string> out;
  const std::string list = m[1].str();
  const std::regex code(R"([A-Za-z-]+)");
  for (std::sregex_iterator c(list.begin(), list.end(), code), end; c != end; ++c) {
    out.push_back(c->str());
  }
  return out;
}

TEST(Texts, EveryKeyTheProgramLooksUpHasATextInEveryShippedLanguage) {
  loca::Localization table;
  std::ifstream csv(fs::path(VYRO_SOURCE_DIR) / "resources" / "vyro.csv", std::ios::binary);
  ASSERT_TRUE(csv);
  ASSERT_GT(table.Load(csv), 0u);
  const std::vector<std::string> languages = ShippedLanguages();
  ASSERT_EQ(languages, (std::vector<std::string>{"de-DE", "en-US"}));

  Uses uses = SourceKeys();
  // The scan must see the lookups it is meant for.
  ASSERT_TRUE(uses.contains("datamodel.Commit.ConfirmReindexTitle"));
  ASSERT_TRUE(uses.contains("object.Delete.Title"));
  uses.merge(TemplateKeys());
  ASSERT_TRUE(uses.contains("server.page.login.title"));
  // Keys the sources build from parts, which the scan cannot see whole.
  for (const char* prefix : {"object.Save.Revoke.", "object.Save.GroupMode.Revoke."}) {
    for (const char* part : {"Title", "Msg", "Button"}) {
      uses.emplace(std::string(prefix) + part, "src/server/dbapi/save.cpp");
    }
  }
  uses.emplace("service.access_denied.basic_auth", "src/server/apiserver/middleware.cpp");

  for (const auto& [key, file] : uses) {
    const std::optional<loca::LocaValue> value = table.GetKey(key);
    for (const std::string& code : languages) {
      const std::string* text = value ? value->Get(code) : nullptr;
      EXPECT_TRUE(text != nullptr && !text->empty())
          << "\"" << key << "\" (asked for in " << file << ") has no " << code << " text";
    }
  }
}

}  // namespace
