/*
 * Checks how posted create-object JSON is accepted, refused and written back, and which
 * collection's settings apply in a tree. The first two tests go through Convert, which decodes the
 * text, runs ApiToObject and turns an exception into an Outcome, so a case can compare the failure
 * text. The context has to carry the data model under datamodel::kCurrentKey, because object
 * types, masks and fields are looked up there. The inheritance test links collections by hand and
 * needs no context.
 */
#include "api/collection/create_object.h"

#include <gtest/gtest.h>

#include "api/collection/collection.h"
#include "api/collection/test_model.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::collection {
namespace {

using testing::Model;

// Result of one conversion. A null co with an empty error is a valid result, meaning that the
// posting yields no settings, so a test that expects this has to look at both members.
struct Outcome {
  std::string error;  // empty: accepted
  std::shared_ptr<CollectionCreateObject> co;
};

// Parsing and decoding stand outside the try block: an exception from them leaves Convert and
// fails the test, and is not mistaken for a refusal by ApiToObject.
Outcome Convert(const global::Context& ctx, const std::string& text) {
  CollectionCreateObjectApi api;
  json::Decode(json::ParseStrict(text), api);
  // Dropped on return without being loaded, so the tests can only rely on the ids that the
  // conversion stores itself.
  CreateObjectLoads loads;
  Outcome o;
  try {
    o.co = api.ApiToObject(ctx, loads);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  return o;
}

// The rows share one model, in which "book" requires a pool and "note" refuses one. For an
// accepted row the settings must also exist, since an empty error alone would fit a posting that
// yields none.
TEST(CreateObject, CheckedAgainstTheDataModel) {
  const global::Context ctx = global::Context().With(datamodel::kCurrentKey, Model());
  struct Case {
    const char* name;
    std::string posted;
    std::string error;  // a part of the failure text; empty: accepted
  };
  // A uxo_field is posted relative to the object type, so "title" is reported as "book.title",
  // while update_search_field carries the full name, as in "book.isbn". The path
  // "place.place.file" leads through a link to a file of "place"; that object needs a pool of its
  // own, which is why linked_pool_id 6 is demanded there and refused for the book's own "file".
  const Case cases[] = {
      {"unknown type", R"({"objecttype":"nope","mask_id":1})", "Objecttype not found"},
      {"unknown mask", R"({"objecttype":"book","mask_id":999,"pool_id":5})",
       R"(Mask not found in objecttype "book")"},
      {"pool required", R"({"objecttype":"book","mask_id":101})",
       R"(ApiToObject: Pool required for objecttype "book")"},
      {"pool not allowed", R"({"objecttype":"note","mask_id":401,"pool_id":5})",
       R"(ApiToObject: Pool not allowed for objecttype "note")"},
      {"pool as record", R"({"objecttype":"book","mask_id":101,"pool":{"pool":{"_id":5}}})", ""},
      {"update without policy",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"update_mode":"update"})",
       R"(Unknown update policy "")"},
      {"unknown mode", R"({"objecttype":"book","mask_id":101,"pool_id":5,"update_mode":"merge"})",
       R"(Unknown update mode "merge")"},
      {"search by string field",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"update_mode":"upsert",
           "update_search_field":"book.isbn","update_policy":"refuse"})",
       ""},
      {"search by global id",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"update_mode":"update",
           "update_search_field":"_global_object_id","update_policy":"replace"})",
       ""},
      {"search by file field",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"update_mode":"update",
           "update_search_field":"book.file","update_policy":"replace"})",
       R"(ApiToObject: update_search_field "book.file" not supported)"},
      {"file field", R"({"objecttype":"book","mask_id":101,"pool_id":5,"uxo_field":"file"})", ""},
      {"text as file field",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"uxo_field":"title"})",
       R"(ApiToObject: uxo_field "book.title" needs to be type "file" but is "text".)"},
      {"missing file field",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"uxo_field":"cover"})",
       R"(ApiToObject: uxo_field "book.cover" not found in objecttype "book")"},
      {"linked file field needs its pool",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"uxo_field":"place.place.file"})",
       R"(ApiToObject: Pool required for objecttype "place")"},
      {"linked file field with its pool",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"uxo_field":"place.place.file",
           "linked_pool_id":6})",
       ""},
      {"linked pool for an own file",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"uxo_field":"file","linked_pool_id":6})",
       "linked_pool_id is only allowed for asset files in linked objects"},
      {"link field pools", R"({"objecttype":"book","mask_id":101,"pool_id":5,
           "linked_object_pools":{"place":{"_basetype":"pool","pool":{"_id":7}}}})",
       ""},
      {"link pools on a text field", R"({"objecttype":"book","mask_id":101,"pool_id":5,
           "linked_object_pools":{"title":{"pool":{"_id":7}}}})",
       R"(ApiToObject: linked_object_field "book.title" not found)"},
      {"mapping id", R"({"objecttype":"book","mask_id":101,"pool_id":5,"mapping":7})", ""},
      {"mapping with fraction", R"({"objecttype":"book","mask_id":101,"pool_id":5,"mapping":7.5})",
       R"(Mapping "7.5" not accepted. Allowed: "standard", "none", <mapping-id>)"},
      {"mapping capitalised",
       R"({"objecttype":"book","mask_id":101,"pool_id":5,"mapping":"Standard"})",
       R"(Mapping "Standard" not accepted.)"},
  };
  for (const Case& c : cases) {
    const Outcome o = Convert(ctx, c.posted);
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "") << c.name;
      EXPECT_NE(o.co, nullptr) << c.name;
    } else {
      // Searched as a part because the full text may have more around it. If the posting was
      // accepted by mistake, o.error is empty, find gives npos and the row fails as well.
      EXPECT_NE(o.error.find(c.error), std::string::npos) << c.name << ": " << o.error;
    }
  }
}

TEST(CreateObject, StoredValuesAndSkippedErrors) {
  const global::Context ctx = global::Context().With(datamodel::kCurrentKey, Model());
  // An empty object type means no settings, even with a mask and a pool posted beside it.
  EXPECT_EQ(Convert(ctx, R"({"objecttype":"","mask_id":101,"pool_id":5})").co, nullptr);

  // Posts a policy together with "insert" to show that the stored value can differ from the posted
  // one. The numeric mapping 7 must land in MappingID and leave MappingStandard false.
  Outcome o = Convert(ctx, R"({"objecttype":"book","mask_id":101,"pool_id":5,
      "update_mode":"insert","update_policy":"replace","mapping":7,"tags":[{"_id":3}]})");
  ASSERT_NE(o.co, nullptr) << o.error;
  EXPECT_EQ(o.co->UpdateMode, "insert");
  EXPECT_EQ(o.co->UpdatePolicy, "") << "insert keeps no policy";
  EXPECT_EQ(o.co->MappingID, 7);
  EXPECT_FALSE(o.co->MappingStandard);
  EXPECT_EQ(o.co->PoolID, 5);
  // The omitempty members vanish when zero or empty: linked_pool_id, update_search_field and the
  // cleared update_policy are missing, while the empty uxo_field stays. A tag shows only its _id
  // because its CollectionID is kept out of the JSON.
  EXPECT_EQ(json::Write(json::Encode(ObjectToApi(o.co.get()))),
            R"({"objecttype":"book","mask_id":101,"pool_id":5,"uxo_field":"","mapping":7,)"
            R"("recognize_series":false,"recognize_version":false,"update_mode":"insert",)"
            R"("tags":[{"_id":3}]})");
  // Without settings the members lacking omitempty still appear, with mapping and tags as null
  // instead of an empty text or list.
  EXPECT_EQ(json::Write(json::Encode(ObjectToApi(nullptr))),
            R"({"objecttype":"","mask_id":0,"uxo_field":"","mapping":null,)"
            R"("recognize_series":false,"recognize_version":false,"update_mode":"","tags":null})");

  // The same "note" posting is refused in the table above. Here the empty error proves that the
  // null result comes from the skip flag and not from an exception.
  const global::Context skip = global::WithSkipApiErrors(ctx, true);
  o = Convert(skip, R"({"objecttype":"note","mask_id":401,"pool_id":5})");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.co, nullptr) << "a refused pool yields no settings while errors are skipped";
}

// Builds root, mid and leaf, where the leaf never has settings of its own. MaskApiID serves as the
// marker that tells whose settings were found.
TEST(CreateObject, InheritedFromTheNearestAncestor) {
  auto root = std::make_shared<Collection>();
  auto mid = std::make_shared<Collection>();
  auto leaf = std::make_shared<Collection>();
  mid->Parent = root;
  leaf->Parent = mid;
  EXPECT_EQ(CompileCreateObject(*leaf), nullptr);
  root->CreateObject = std::make_shared<CollectionCreateObject>();
  root->CreateObject->MaskApiID = 1;
  mid->CreateObject = std::make_shared<CollectionCreateObject>();
  mid->CreateObject->MaskApiID = 2;
  // Both ancestors have settings now; mid is one step away and root two, so 2 wins over 1.
  EXPECT_EQ(CompileCreateObject(*leaf)->MaskApiID, 2);
  // With mid cleared the search goes on to root, which also shows that the earlier answer was not
  // kept.
  mid->CreateObject = nullptr;
  EXPECT_EQ(CompileCreateObject(*leaf)->MaskApiID, 1);
}

}  // namespace
}  // namespace vyro::collection
