/*
 * Pins the exact wire JSON of catalogue errors with awkward texts, then checks some messages and
 * parameters on the typed errors directly. Each table row chains setters on a new error, converts
 * it with NewAPIerror and compares the encoded record as one string, so key order, escaping and
 * the realm and status inside "parameters" all count.
 */
#include "core/verrors/catalogue.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "core/verrors/api_error.h"
#include "json/codec.h"

namespace vyro::verrors {
namespace {

struct CatalogueCase {
  APIerror record;
  std::string json;
};

// The catalogue test of the program checks every code; these rows pin what
// it cannot: the whole wire record, a parent, lists and quotes in the text.
TEST(Catalogue, UnusualTextsRenderTheirWireRecord) {
  // The UxoGeneric template ends in a line feed, which is trimmed before the code is appended; its
  // unset Msg still appears as an empty text. ParseError shows its cause twice, once as the parent
  // prefix and once through Unwrap in the template. Unset Messages are null under "parameters" but
  // "[]" in the text.
  const CatalogueCase cases[] = {
      {NewAPIerror(CollectionObjectInsufficientRights()
                       .Displayname("C")
                       .Owner("Ann")
                       .Right("create_in_collection")
                       .SystemObjectID(42)),
       R"({"code":"CollectionObjectInsufficientRights","error":"The collection \"C\" owned by \"Ann\" needs grantable right \"create_in_collection\" for object #42 [CollectionObjectInsufficientRights]","parameters":{"displayname":"C","owner":"Ann","realm":"api","right":"create_in_collection","statuscode":403,"systemobjectid":42},"realm":"api","description":"","statuscode":403})"},
      {NewAPIerror(UxoGeneric().Wrap(Error("disk full"))),
       R"({"code":"UxoGeneric","error":"disk full: UXO generic error [UxoGeneric]","parameters":{"msg":"","realm":"api","statuscode":500},"realm":"api","description":"","statuscode":500})"},
      {NewAPIerror(ParseError().Wrap(Error("unexpected end"))),
       R"({"code":"ParseError","error":"unexpected end: Unable to parse JSON: \"unexpected end\" [ParseError]","parameters":{"realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
      {NewAPIerror(verrors::Test().Int(-5).String("s").Strings({"a", "b"})),
       R"({"code":"Test","error":"This is an test error. Params: Strings: [a b] String: s Int: -5 [Test]","parameters":{"int":-5,"realm":"api","statuscode":400,"string":"s","strings":["a","b"]},"realm":"api","description":"","statuscode":400})"},
      {NewAPIerror(TransitionReject().Object("obj:1")),
       R"({"code":"TransitionReject","error":"Transition for obj:1 rejected. [] [TransitionReject]","parameters":{"messages":null,"object":"obj:1","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(json::Encode(c.record)), c.json) << c.record.Code;
  }
}

// Test is written as verrors::Test because a test body belongs to a class derived from
// testing::Test, whose name would be found first.
TEST(Catalogue, ListsRenderWithBlanksAndParseErrorWithoutParent) {
  EXPECT_EQ(TransitionReject().Object("o").Messages({"first", "second one"}).Message(),
            "Transition for o rejected. [first second one]");
  // An empty list that was set is written as [], an unset one as null.
  EXPECT_EQ(boost::json::serialize(verrors::Test().Strings({}).Params().at("strings")), "[]");
  // Without a parent Unwrap yields null, which the template prints as "<nil>".
  EXPECT_EQ(ParseError().Message(), R"(Unable to parse JSON: "<nil>")");
}

}  // namespace
}  // namespace vyro::verrors
