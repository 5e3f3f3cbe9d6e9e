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

TEST(Catalogue, EveryCodeRendersItsWireRecord) {
  const CatalogueCase
      cases
          [] =
              {
                  {NewAPIerror(CollectionInsufficientRights().Displayname("My Coll").Right("link")),
                   R"({"code":"CollectionInsufficientRights","error":"The collection \"My Coll\" needs right link [CollectionInsufficientRights]","parameters":{"displayname":"My Coll","realm":"api","right":"link","statuscode":403},"realm":"api","description":"","statuscode":403})"},
                  {NewAPIerror(CollectionObjectInsufficientRights()
                                   .Displayname("C")
                                   .Owner("Ann")
                                   .Right("create_in_collection")
                                   .SystemObjectID(42)),
                   R"({"code":"CollectionObjectInsufficientRights","error":"The collection \"C\" owned by \"Ann\" needs grantable right \"create_in_collection\" for object #42 [CollectionObjectInsufficientRights]","parameters":{"displayname":"C","owner":"Ann","realm":"api","right":"create_in_collection","statuscode":403,"systemobjectid":42},"realm":"api","description":"","statuscode":403})"},
                  {NewAPIerror(UxoEmptyFilename()),
                   R"({"code":"UxoEmptyFilename","error":"Empty filename provided [UxoEmptyFilename]","parameters":{"realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(UxoGeneric().Wrap(Error("disk full"))),
                   R"({"code":"UxoGeneric","error":"disk full: UXO generic error [UxoGeneric]","parameters":{"msg":"","realm":"api","statuscode":500},"realm":"api","description":"","statuscode":500})"},
                  {NewAPIerror(UxoInvalidFilename().Filename("a/b")),
                   R"({"code":"UxoInvalidFilename","error":"Invalid filename provided a/b [UxoInvalidFilename]","parameters":{"filename":"a/b","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(UxoInvalidURL().URL("::bad")),
                   R"({"code":"UxoInvalidURL","error":"Invalid URL provided ::bad [UxoInvalidURL]","parameters":{"realm":"api","statuscode":400,"url":"::bad"},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(UxoNoParentID()),
                   R"({"code":"UxoNoParentID","error":"No parent ID provided [UxoNoParentID]","parameters":{"realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(UxoRputError().Msg("timeout").URL("http://x/")),
                   R"({"code":"UxoRputError","error":"An error during remote request to http://x/ occurred: timeout [UxoRputError]","parameters":{"msg":"timeout","realm":"api","statuscode":400,"url":"http://x/"},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(UxoRputErrorContentLength().ContentLength(-1).URL("http://x/")), R"({"code":"UxoRputErrorContentLength","error":"An error during remote request to http://x/ occurred. No valid content-length provided: -1 [UxoRputErrorContentLength]","parameters":{"contentlength":-1,"realm":"api","statuscode":400,"url":"http://x/"},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(LookupNotFound().Lookup(R"({"a":1})")),
                   R"({"code":"LookupNotFound","error":"Lookup {\"a\":1} not found. [LookupNotFound]","parameters":{"lookup":"{\"a\":1}","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(NotAllResourcesFound()),
                   R"({"code":"NotAllResourcesFound","error":"Not all resources could be found. This can happen if indexes have not been refreshed yet. [NotAllResourcesFound]","parameters":{"realm":"api","statuscode":404},"realm":"api","description":"","statuscode":404})"},
                  {NewAPIerror(ObjectInsufficientRights().Right("read").SystemObjectID(7)),
                   R"({"code":"ObjectInsufficientRights","error":"The object 7 needs right \"read\" [ObjectInsufficientRights]","parameters":{"realm":"api","right":"read","statuscode":403,"systemobjectid":7},"realm":"api","description":"","statuscode":403})"},
                  {NewAPIerror(ObjectNotFound().Object("collection:12")),
                   R"({"code":"ObjectNotFound","error":"Object collection:12 was not found [ObjectNotFound]","parameters":{"object":"collection:12","realm":"api","statuscode":404},"realm":"api","description":"","statuscode":404})"},
                  {NewAPIerror(ObjecttypeLoading()),
                   R"({"code":"ObjecttypeLoading","error":"Error loading objecttypes. [ObjecttypeLoading]","parameters":{"realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(ObjecttypeNeedsStandardMask().Name("bilder")),
                   R"({"code":"ObjecttypeNeedsStandardMask","error":"The Objecttype bilder needs a Standard mask. [ObjecttypeNeedsStandardMask]","parameters":{"name":"bilder","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(ParseError().Wrap(Error("unexpected end"))),
                   R"({"code":"ParseError","error":"unexpected end: Unable to parse JSON: \"unexpected end\" [ParseError]","parameters":{"realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(PoolNeedsStandardMask().Name("Root")),
                   R"({"code":"PoolNeedsStandardMask","error":"The Pool Root needs a Standard mask. [PoolNeedsStandardMask]","parameters":{"name":"Root","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(PurgeNotAllowed()),
                   R"({"code":"PurgeNotAllowed","error":"VYRO is not configured to allow purging via the API [PurgeNotAllowed]","parameters":{"realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(SchemaInconsistent().Msg("table x")), R"({"code":"SchemaInconsistent","error":"The datamodel is inconsistent: table x [SchemaInconsistent]","parameters":{"msg":"table x","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(ServerGeneric().Msg("boom")),
                   R"({"code":"ServerGeneric","error":"Server error occurred: boom [ServerGeneric]","parameters":{"msg":"boom","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(verrors::Test().Int(-5).String("s").Strings({"a", "b"})),
                   R"({"code":"Test","error":"This is an test error. Params: Strings: [a b] String: s Int: -5 [Test]","parameters":{"int":-5,"realm":"api","statuscode":400,"string":"s","strings":["a","b"]},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(TransitionReject().Object("obj:1")),
                   R"({"code":"TransitionReject","error":"Transition for obj:1 rejected. [] [TransitionReject]","parameters":{"messages":null,"object":"obj:1","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(UnsupportedAccept().Accept("image/png")),
                   R"({"code":"UnsupportedAccept","error":"Accept image/png is not supported. [UnsupportedAccept]","parameters":{"accept":"image/png","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(UrlParameterNotSupported().Param("allow_invalid_acl")),
                   R"({"code":"UrlParameterNotSupported","error":"The URL parameter \"allow_invalid_acl\" is not supported [UrlParameterNotSupported]","parameters":{"param":"allow_invalid_acl","realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(UserRequired()),
                   R"({"code":"UserRequired","error":"The API call requires an authenticated user [UserRequired]","parameters":{"realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
                  {NewAPIerror(VersionMismatch().Got(3).Expected(5)),
                   R"({"code":"VersionMismatch","error":"Version mismatch, got 3 but expected 5 [VersionMismatch]","parameters":{"expected":5,"got":3,"realm":"api","statuscode":400},"realm":"api","description":"","statuscode":400})"},
              };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(json::Encode(c.record)), c.json) << c.record.Code;
  }
}

TEST(Catalogue, ListsRenderWithBlanksAndParseErrorWithoutParent) {
  EXPECT_EQ(TransitionReject().Object("o").Messages({"first", "second one"}).Message(),
            "Transition for o rejected. [first second one]");
  // An empty list that was set is written as [], an unset one as null.
  EXPECT_EQ(boost::json::serialize(verrors::Test().Strings({}).Params().at("strings")), "[]");
  EXPECT_EQ(ParseError().Message(), R"(Unable to parse JSON: "<nil>")");
}

}  // namespace
}  // namespace vyro::verrors
