#include "api/basetype/basetype.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace vyro::basetype {
namespace {

class Group : public Basetype {
 public:
  boost::json::value ObjectToApiDump() const override {
    return boost::json::object{
        {"_id", 5}, {"group", boost::json::object{{"name", "editors"}, {"tags", {1, 2}}}}};
  }
};

TEST(DebugApi, IndentsEachLevelByThreeBlanks) {
  EXPECT_EQ(DebugApi(Group()),
            "{\n"
            "   \"_id\": 5,\n"
            "   \"group\": {\n"
            "      \"name\": \"editors\",\n"
            "      \"tags\": [\n"
            "         1,\n"
            "         2\n"
            "      ]\n"
            "   }\n"
            "}");
}

}  // namespace
}  // namespace vyro::basetype
