/*
 * Checks the JSON form of the error record and of the confirmation answer. Records are decoded
 * from literal JSON, and the complete one must encode back to the same text. The confirmation test
 * compares one serialized string, which fixes key order as well as which empty lists vanish and
 * which become null.
 */
#include "core/verrors/api_error.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json/codec.h"

namespace vyro::verrors {
namespace {

// A Error thrown by Decode passes straight through, which the EXPECT_THROW checks use.
APIerror ReadBack(const boost::json::value& v) {
  APIerror e;
  json::Decode(v, e, json::kLenient);
  return e;
}

TEST(APIerror, ReadBackRecordsAndTheirMessages) {
  struct Case {
    const char* json;
    const char* message;
    int64_t status;
  };
  // The second row has an empty "error", so its message falls back to the code; the third has
  // neither and gives an empty message.
  const Case cases[] = {
      {R"({"code":"PluginFailed","error":"plugin said no [PluginFailed]","parameters":{"x":[1]},"realm":"plugin","description":"details","statuscode":409})",
       "plugin said no [PluginFailed]", 409},
      {R"({"code":"PluginFailed","error":""})", "PluginFailed", 0},
      {R"({"statuscode":500})", "", 500},
  };
  for (const auto& c : cases) {
    const APIerror e = ReadBack(boost::json::parse(c.json));
    EXPECT_EQ(e.Message(), c.message) << c.json;
    EXPECT_EQ(e.GetStatusCode(), c.status) << c.json;
    EXPECT_FALSE(e.IsTyped()) << c.json;
  }
  // Only the first row can round-trip, as encoding would add the missing keys to the others.
  const APIerror full = ReadBack(boost::json::parse(cases[0].json));
  EXPECT_EQ(boost::json::serialize(json::Encode(full)), cases[0].json);

  for (const char* bad : {"[]", R"({"code":5})", R"({"statuscode":"500"})"}) {
    EXPECT_THROW(ReadBack(boost::json::parse(bad)), Error) << bad;
  }
}

TEST(Response202, WritesTasksWithOptionalKeys) {
  Response202 r;
  Task ask;
  ask.Title = "Commit";
  ask.Msg = "Reindex?";
  TaskField field;
  field.Label = "Mode";
  field.Type = "options";
  field.Name = "reindex";
  field.Options = {{"Skip", "skip", false}, {"Block", "reindex_block", true}};
  ask.Form = {field};
  ask.Buttons = {{"OK", "confirm", "yes"}, {"Cancel", "", ""}};
  // With no form and no buttons, "form" disappears while "buttons" stays as null.
  Task bare;
  bare.Title = "Note";
  r.Tasks = {ask, bare};

  EXPECT_EQ(r.Message(), "Response202");
  EXPECT_EQ(r.HTTPStatus(), 202);
  EXPECT_EQ(
      boost::json::serialize(json::Encode(r)),
      R"({"tasks":[{"title":"Commit","message":"Reindex?","form":[{"label":"Mode","type":"options","name":"reindex",)"
      R"("options":[{"text":"Skip","value":"skip","disabled":false},{"text":"Block","value":"reindex_block","disabled":true}],)"
      R"("horizontal":false}],"buttons":[{"text":"OK","name":"confirm","value":"yes"},{"text":"Cancel"}]},)"
      R"({"title":"Note","message":"","buttons":null}]})");
}

}  // namespace
}  // namespace vyro::verrors
