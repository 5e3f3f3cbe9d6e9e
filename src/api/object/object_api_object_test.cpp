/*
 * Converts single posted objects to Object and checks the fields, flags and errors that result; no
 * test here opens a database. Folder and TagObject write the JSON, Posted parses it and attaches
 * the context that names the data model and mask, and Convert turns thrown errors into text and
 * code. Where a conversion leaves work for a later load (parents, lookups, plugin answers), the
 * test passes a LoadContext with the matching shared list and inspects what was added to it or
 * taken from it.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/errors.h"
#include "api/object/load_context.h"
#include "api/object/lookup.h"
#include "api/object/object.h"
#include "api/object/object_api.h"
#include "api/object/object_save.h"
#include "api/object/value.h"
#include "base/error.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::object::api_to_object_test {
namespace {

using datamodel::testing::AddColumn;
using datamodel::testing::AddField;
using datamodel::testing::AddLink;
using datamodel::testing::AddMask;
using datamodel::testing::AddNested;
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;

// folder (1): hierarchical, pool management; name, rows (nested: k), ref
// (link to tag). tag (2): polyhierarchical, no pool; label.
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask *folder = nullptr, *tag = nullptr;
  Model() {
    dm->Id = 4;
    datamodel::Table& f = AddTable(*dm, "folder", 1);
    f.Hierarchical = f.Pool = true;
    datamodel::Table& t = AddTable(*dm, "tag", 2);
    t.Polyhierarchical = true;
    AddColumn(f, "name", "text", 11);
    // AddNested returns the table behind the nested column, so "k" is added to that table and not
    // to folder.
    datamodel::Table& r = AddNested(f, "rows", 12, 5);
    AddColumn(r, "k", "string", 41);
    AddLink(f, "ref", t, 13);
    AddColumn(t, "label", "text", 21);
    folder = &AddMask(f, "fm", 101, true);
    AddField(*folder, *f.ColumnByApiId(11));
    // The nested field needs a mask of its own; "k" is a field of that sub mask, not of the folder
    // mask.
    AddField(AddSubMask(AddField(*folder, *f.ColumnByApiId(12))), *r.ColumnByApiId(41));
    AddField(*folder, *f.ColumnByApiId(13));
    tag = &AddMask(t, "tm", 102, true);
    AddField(*tag, *t.ColumnByApiId(21));
    // Must follow all tables, columns, links and masks, as it completes the finished model.
    dm->Enrich(global::Context());
  }
};
const Model& M() {
  // One model for the whole process, so the mask pointers compared in the tests stay valid and
  // equal.
  static const Model m;
  return m;
}

ObjectApi Posted(const std::string& json, const datamodel::Mask* mask) {
  ObjectApi api;
  api.UnmarshalJSON(json);
  // The context is set by hand after parsing, because groupMode is copied from what the parser
  // found in "_id".
  api.context = std::make_shared<ObjectContext>();
  api.context->datamodel = M().dm;
  api.context->mask = mask;
  api.context->groupMode = api.GroupMode;
  return api;
}

// top holds members placed beside "_objecttype", level the object under "folder".
// Folder("\"_uuid\":\"u\"") gives {"_objecttype":"folder","_mask":"fm","_uuid":"u","folder":{}};
// an empty top adds no comma.
std::string Folder(const std::string& top, const std::string& level = "{}") {
  return R"({"_objecttype":"folder","_mask":"fm")" + (top.empty() ? "" : "," + top) +
         R"(,"folder":)" + level + "}";
}
std::string TagObject(const std::string& top, const std::string& level = "{}") {
  return R"({"_objecttype":"tag","_mask":"tm")" + (top.empty() ? "" : "," + top) + R"(,"tag":)" +
         level + "}";
}

// On failure obj stays null, so a test must check error before it uses obj. code is filled only
// for an HTTPError.
struct Result {
  std::shared_ptr<Object> obj;
  std::string error;
  std::string code;
};
Result Convert(const ObjectApi& api, const global::Context& ctx = global::Context(),
               const LoadContext& lc = {}) {
  Result r;
  try {
    r.obj = ApiToObject(api, ctx, lc);
  } catch (const verrors::HTTPError& e) {
    r.error = e.Message();
    r.code = e.ErrorCode();
  } catch (const base::Error& e) {
    r.error = e.Message();
  }
  return r;
}

TEST(ApiToObject, IdsOwnerAndFieldValues) {
  const auto r = Convert(
      Posted(Folder(R"("_uuid":"u","_system_object_id":9,"_comment":"c",
      "_owner":{"_basetype":"group","group":{"_id":3}})",
                    R"({"_id":5,"_version":2,"name":"n","_nested:folder__rows":[{"k":"a"}]})"),
             M().folder));
  ASSERT_EQ(r.error, "");
  const Object& o = *r.obj;
  EXPECT_EQ(o.ObjectId, 5);
  EXPECT_EQ(o.Version, 2);
  EXPECT_EQ(o.SystemObjectId, 9);
  EXPECT_EQ(o.Uuid, "u");
  EXPECT_EQ(o.Comment, "c");
  EXPECT_EQ(o.TableApiId, 1);
  EXPECT_EQ(o.Mask(), M().folder);
  ASSERT_TRUE(o.Owner);
  // The owner is posted as a group, so the id must arrive in GroupId.
  EXPECT_EQ(o.Owner->GroupId, 3);
  EXPECT_FALSE(o.RightListSent);
  ASSERT_EQ(o.Record->size(), 3u);  // name, rows and the empty link
  EXPECT_EQ((*o.Record)[0]->ValueText, "n");
  ASSERT_EQ((*o.Record)[1]->Nested.size(), 1u);
  // Each value's context leads back to the object that holds it; this must be the very object
  // returned.
  EXPECT_EQ((*o.Record)[0]->context_.Object, r.obj.get());

  // The record reader's refusal comes back unchanged.
  EXPECT_EQ(Convert(Posted(Folder("", R"({"_version:auto_increment":true})"), M().folder)).code,
            "FieldNotAllowed");
  // An empty "_acl" still counts as posted, which sets it apart from the first case above, where
  // the key is absent.
  EXPECT_EQ(
      ApiToObject(Posted(Folder(R"("_acl":[])"), M().folder), global::Context(), {})->RightListSent,
      true);

  // A missing mask is a programming fault, not bad input, hence base::Panic. ApiToObject is called
  // directly so that Convert plays no part.
  ObjectApi noMask = Posted(Folder(""), M().folder);
  noMask.context->mask = nullptr;
  EXPECT_THROW(ApiToObject(noMask, global::Context(), {}), base::Panic);
}

TEST(ApiToObject, GroupModeAndTags) {
  // The array in "_id" turns on group mode; "_tags:group_mode" is separate and says how the tags
  // are applied.
  const auto r = Convert(Posted(Folder(R"("_tags:group_mode":"tag_add","_tags":[{"_id":7}])",
                                       R"({"_id":[5],"name:search":"a"})"),
                                M().folder));
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.obj->context_.groupMode);
  EXPECT_EQ(r.obj->TagsGroupMode, "tag_add");
  EXPECT_TRUE(r.obj->TagsSent);
  ASSERT_EQ(r.obj->Tags.size(), 1u);
  // Only the field with a modifier is in the record.
  ASSERT_EQ(r.obj->Record->size(), 1u);
  EXPECT_EQ((*r.obj->Record)[0]->modifiers_->at("search").String, "a");

  EXPECT_FALSE(Convert(Posted(Folder(""), M().folder)).obj->TagsSent);
  // A tag id that is not a number fails the conversion instead of being dropped.
  EXPECT_NE(Convert(Posted(Folder(R"("_tags":[{"_id":"x"}])"), M().folder)).error, "");
}

TEST(ApiToObject, CreatorAndCreationTime) {
  // Owners may be groups, as the first test shows, but a creator may not.
  EXPECT_EQ(Convert(Posted(Folder(R"("_create_user":{"_basetype":"group","group":{"_id":3}})"),
                           M().folder))
                .error,
            "_create_user must be a user");
  const auto user = Convert(
      Posted(Folder(R"("_create_user":{"_basetype":"user","user":{"_id":8}})"), M().folder));
  ASSERT_EQ(user.error, "");
  EXPECT_EQ(user.obj->CreateUserId, 8);

  const auto bad = Convert(Posted(Folder(R"("_last_modified":"yesterday")"), M().folder));
  EXPECT_EQ(bad.code, "TimestampParse");
  EXPECT_EQ(bad.error, "Unable to parse timestamp yesterday");

  // Only a restore sets the creation time, cut to whole seconds; any other
  // caller's posted time is left to the clock.
  const std::string time = R"("_last_modified":"2021-03-04T05:06:07.890Z")";
  const auto restored =
      Convert(Posted(Folder(time), M().folder), global::WithSkipApiErrors(global::Context(), true));
  ASSERT_EQ(restored.error, "");
  // 2021-03-04 is day 18690 since the epoch, or 1614816000 seconds; 05:06:07 adds 18367, and the
  // .890 is dropped.
  EXPECT_EQ(restored.obj->CreatedAt.time_since_epoch(), std::chrono::seconds(1614834367));
  const auto other = Convert(Posted(Folder(time), M().folder));
  ASSERT_EQ(other.error, "");
  // Time{} is the epoch and means that no creation time was set; the posted text was parsed but
  // not used.
  EXPECT_EQ(other.obj->CreatedAt, Time{});
}

TEST(ApiToObject, PoolOfATypeWithoutPoolManagement) {
  const ObjectApi api = Posted(TagObject("", R"({"_pool":{"pool":{"_id":1}}})"), M().tag);
  // The record reader would refuse "_pool" for this type; the typed error
  // comes first.
  const auto r = Convert(api);
  EXPECT_EQ(r.code, "ObjecttypeHasNoPoolManagement");
  EXPECT_EQ(r.error, R"(Objecttype "tag" has no pool management, unable to accept _pool)");
}

TEST(ApiToObject, Hierarchy) {
  EXPECT_EQ(Convert(Posted(Folder("", R"({"_id_parent":-1})"), M().folder)).code,
            "IdsMustBePositive");
  EXPECT_EQ(Convert(Posted(Folder(R"("_system_object_id_parent":-2)"), M().folder)).code,
            "IdsMustBePositive");
  // Negative ids are refused, but 0 is accepted and simply means no parent.
  auto none = Convert(Posted(Folder("", R"({"_id_parent":0})"), M().folder));
  ASSERT_EQ(none.error, "");
  EXPECT_FALSE(none.obj->Parent);
  auto removed = Convert(Posted(Folder("", R"({"_id_parent":null})"), M().folder));
  ASSERT_EQ(removed.error, "");
  EXPECT_FALSE(removed.obj->Parent);
  // Both null and an absent key leave Parent empty; this flag keeps the request to remove the
  // parent visible.
  EXPECT_TRUE(removed.obj->idParentSent_);

  LoadContext lc;
  // With this list present, the conversion adds the parent to it, so that a later load can
  // complete the parents of many objects together.
  lc.parentObjects = std::make_shared<ObjectList>();
  auto child = Convert(
      Posted(Folder("", R"({"_id_parent":3,"_parent_child_idx":1,"_child_numbering":"abc"})"),
             M().folder),
      global::Context(), lc);
  ASSERT_EQ(child.error, "");
  ASSERT_TRUE(child.obj->Parent);
  EXPECT_EQ(child.obj->Parent->ObjectId, 3);
  // The posted JSON gives only the parent's id; its type and mask are those of the child.
  EXPECT_EQ(child.obj->Parent->TableApiId, 1);
  EXPECT_EQ(child.obj->Parent->Mask(), M().folder);
  EXPECT_EQ(child.obj->ParentChildIdx, 1);
  EXPECT_EQ(child.obj->ParentChildNumbering, "abc");
  ASSERT_EQ(lc.parentObjects->size(), 1u);
  // The list and the child share one object, so whatever fills the list entry also fills the
  // child's Parent.
  EXPECT_EQ((*lc.parentObjects)[0], child.obj->Parent);
}

TEST(ApiToObject, PolyParents) {
  // An empty array is a statement in itself: no parents, but sent. PolyParentsSent separates it
  // from an absent "_parents".
  auto empty = Convert(Posted(TagObject("", R"({"_parents":[]})"), M().tag));
  ASSERT_EQ(empty.error, "");
  EXPECT_TRUE(empty.obj->PolyParentsSent);
  EXPECT_EQ(empty.obj->PolyParents.size(), 0u);

  auto two = Convert(Posted(TagObject("", R"({"_parents":[{"_objecttype":"tag","tag":{"_id":4}},
                                                           {"_objecttype":"tag","tag":{"_id":6}}]})"),
                            M().tag));
  ASSERT_EQ(two.error, "");
  ASSERT_EQ(two.obj->PolyParents.size(), 2u);
  EXPECT_EQ(two.obj->PolyParents[1]->ObjectId, 6);

  auto bad = Convert(
      Posted(TagObject("", R"({"_parents":[{"_objecttype":"tag","tag":{"x":1}}]})"), M().tag));
  // Only the prefix is fixed; the reason from converting the parent itself follows it.
  EXPECT_EQ(bad.error.rfind("Loading \"_parents\" failed: ", 0), 0u) << bad.error;
}

TEST(ApiToObject, LookupsJoinTheLoadOrStayOnTheObject) {
  const std::string posted =
      Folder("", R"({"lookup:_id":{"_system_object_id":12},"_version:auto_increment":true})");
  // "_version:auto_increment" is refused in a plain context, as the first test shows, so this one
  // lets it through.
  const auto skip = global::WithSkipApiErrors(global::Context(), true);
  // Without a lookups list the lookup stays on the object, its number 12 kept as the text "12".
  auto kept = Convert(Posted(posted, M().folder), skip);
  ASSERT_EQ(kept.error, "");
  EXPECT_EQ(kept.obj->lookupId_.at("_system_object_id"), "12");

  LoadContext lc;
  lc.lookups = std::make_shared<Lookups>();
  auto joined = Convert(Posted(posted, M().folder), skip, lc);
  ASSERT_EQ(joined.error, "");
  ASSERT_EQ(lc.lookups->size(), 1u);
  // Once the lookup has joined the list, the object no longer carries it, so it is resolved in one
  // place only.
  EXPECT_TRUE(joined.obj->lookupId_.empty());
  // Plays the part of the load: AfterLoad receives the object found, whose version 4 becomes 5
  // through auto increment and whose UUID is copied over.
  auto found = std::make_shared<Object>();
  found->Version = 4;
  found->SystemObjectId = 12;
  found->Uuid = "f";
  (*lc.lookups)[0]->AfterLoad(found);
  EXPECT_EQ(joined.obj->Version, 5);
  EXPECT_EQ(joined.obj->Uuid, "f");

  EXPECT_EQ(Convert(Posted(Folder("", R"({"lookup:_id":{"nope":"x"}})"), M().folder),
                    global::Context(), lc)
                .error.rfind("lookup:_id: ", 0),
            0u);
}

TEST(ApiToObject, PluginAnswersReplaceTheHandedOutObject) {
  LoadContext lc;
  lc.UpdateObjectsPlugin = std::make_shared<ObjectList>();
  // Stands for an object handed to a plugin earlier; its hash is the key by which an answer finds
  // it again.
  auto handed = std::make_shared<Object>();
  handed->CallbackHash = "h1";
  handed->context_.groupMode = true;
  handed->Comment = "old";
  lc.UpdateObjectsPlugin->push_back(handed);

  EXPECT_EQ(
      Convert(Posted(Folder(R"("_callback_hash":"h2")"), M().folder), global::Context(), lc).error,
      R"(Unable to find callback hash "h2" in original object list)");
  auto answer = Convert(Posted(Folder(R"("_callback_hash":"h1","_comment":"new")"), M().folder),
                        global::Context(), lc);
  ASSERT_EQ(answer.error, "");
  // The same object is filled in, not replaced by a copy, so other holders of the pointer see the
  // answer.
  EXPECT_EQ(answer.obj, handed);
  EXPECT_EQ(handed->Comment, "new");
  // The answer itself is not in group mode, so the true value can only come from the handed-out
  // object: its group mode survives the update.
  EXPECT_TRUE(handed->context_.groupMode);
  // Without a hash the handed-out objects are not searched.
  auto fresh = Convert(Posted(Folder(""), M().folder), global::Context(), lc);
  ASSERT_EQ(fresh.error, "");
  EXPECT_NE(fresh.obj, handed);
}

}  // namespace
}  // namespace vyro::object::api_to_object_test
