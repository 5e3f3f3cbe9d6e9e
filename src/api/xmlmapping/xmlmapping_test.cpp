/*
 * Decodes three profiles, two of them with the same name, and checks which one ByName picks for
 * matching, differently cased and empty names.
 */
#include "api/xmlmapping/lookup.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "json/json.h"

namespace vyro::xmlmapping {
namespace {

TEST(XMLMapping, ByNameFindsTheFirstExactName) {
  XMLMapping m;
  json::Decode(json::ParseStrict(R"({"profiles": [
      {"profile": "dc", "xml_base": "first"}, {"profile": "DC2"}, {"profile": "dc", "xml_base": "second"}]})"),
               m);
  struct Case {
    std::string name;
    std::string xmlBase;  // "-" for none
  };
  // "DC2" is found but has no xml_base, so its empty text must stay distinct from "-".
  for (const Case& c :
       std::vector<Case>{{"dc", "first"}, {"DC2", ""}, {"DC", "-"}, {"dc2", "-"}, {"", "-"}}) {
    const Profile* p = ByName(m, c.name);
    EXPECT_EQ(p == nullptr ? "-" : p->XMLBase, c.xmlBase) << c.name;
  }
}

}  // namespace
}  // namespace vyro::xmlmapping
