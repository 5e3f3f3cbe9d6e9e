// Every typed error code the program declares, checked by one rule set: a
// client gets an error status, the code in brackets, every parameter in the
// record and a message without template residue. The rows that pin exact
// texts stay beside each catalogue, where their quoting is unusual.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/errors.h"
#include "api/collection/contents/splice.h"
#include "api/collection/errors.h"
#include "api/datamodel/errors.h"
#include "api/object/codec/custom_data.h"
#include "api/object/model/errors.h"
#include "api/object/model/merge.h"
#include "api/object/model/value_check.h"
#include "api/object/store/object_save.h"
#include "api/object/store/unique.h"
#include "api/objecttype/errors.h"
#include "api/pool/pool_api.h"
#include "api/search/errors.h"
#include "api/search/query/errors.h"
#include "api/user/pin_code.h"
#include "base/text.h"
#include "core/verrors/api_error.h"
#include "core/verrors/catalogue.h"
#include "db/setup/scripts.h"
#include "server/answer/errors.h"
#include "server/oauth/errors.h"
#include "storage/errors.h"

namespace vyro::verrors {
namespace {

// The codes that the sources declare outside tests.
std::set<std::string> DeclaredCodes() {
  namespace fs = std::filesystem;
  const std::regex decl(R"(^\s*VYRO_ERR(OR)?\(\s*(\w+)\s*,)");
  std::set<std::string> codes;
  for (const char* root : {"/src", "/lib"}) {
    for (const auto& f : fs::recursive_directory_iterator(std::string(VYRO_SOURCE_DIR) + root)) {
      const std::string name = f.path().filename().string();
      if (!f.is_regular_file() || name.ends_with("_test.cpp")) continue;
      if (!name.ends_with(".h") && !name.ends_with(".cpp")) continue;
      std::ifstream in(f.path());
      std::string line;
      std::smatch m;
      while (std::getline(in, line)) {
        if (line.find("VYRO_ERR") == std::string::npos) continue;
        if (std::regex_search(line, m, decl)) codes.insert(m[2]);
      }
    }
  }
  return codes;
}

TEST(ErrorCatalogue, ListsEveryDeclaredCode) {
  std::set<std::string> listed;
  for (const auto& e : Catalogue()) listed.insert(std::string(e.decl->code));
  const auto declared = DeclaredCodes();
  ASSERT_GT(declared.size(), 100u);
  for (const auto& code : declared) {
    EXPECT_TRUE(listed.contains(code)) << code << " is declared but not in the catalogue: "
                                       << "include its header here";
  }
}

TEST(ErrorCatalogue, EveryCodeRendersAClientRecord) {
  const std::string textSample = detail::SampleOf<kinds::Text>();
  for (const auto& entry : Catalogue()) {
    const std::string code(entry.decl->code);
    SCOPED_TRACE(code);
    const auto err = entry.sample();
    const APIerror rec = NewAPIerror(*err);
    EXPECT_EQ(rec.Code, code);
    EXPECT_EQ(rec.Realm, "api");
    EXPECT_GE(rec.StatusCode, 400);
    EXPECT_LE(rec.StatusCode, 599);
    EXPECT_TRUE(rec.Err.ends_with(" [" + code + "]")) << rec.Err;

    EXPECT_FALSE(err->Stack().empty());
    const std::string message = err->Message();
    EXPECT_FALSE(message.empty());
    for (const char* residue : {"{{", "}}", "<no value>", "%!"}) {
      EXPECT_EQ(message.find(residue), std::string::npos) << residue << " in: " << message;
    }

    ASSERT_TRUE(rec.Params.is_object());
    const auto& params = rec.Params.get_object();
    EXPECT_EQ(params.size(), entry.params.size() + 2) << boost::json::serialize(params);
    EXPECT_TRUE(params.contains("realm"));
    EXPECT_TRUE(params.contains("statuscode"));
    const std::string_view text = entry.decl->templateText;
    for (std::string_view name : entry.params) {
      EXPECT_TRUE(params.contains(base::AsciiLower(name))) << name;
      // A text parameter the template prints shows its quotes and markup
      // as they are.
      const auto& value = params.at(base::AsciiLower(name));
      if (value.is_string() && value.get_string() == textSample &&
          text.find("{{ ." + std::string(name) + " }}") != std::string_view::npos) {
        EXPECT_NE(message.find(textSample), std::string::npos) << name << " in: " << message;
      }
    }
  }
}

// base::Is compares by code: two declarations of one code must agree on what
// a client sees of it besides the words.
TEST(ErrorCatalogue, ACodeDeclaredTwiceKeepsStatusAndParameters) {
  std::map<std::string_view, const CatalogueEntry*> first;
  for (const auto& entry : Catalogue()) {
    auto [it, fresh] = first.emplace(entry.decl->code, &entry);
    if (fresh) continue;
    EXPECT_EQ(it->second->decl->status, entry.decl->status) << entry.decl->code;
    EXPECT_EQ(it->second->params, entry.params) << entry.decl->code;
  }
}

}  // namespace
}  // namespace vyro::verrors
