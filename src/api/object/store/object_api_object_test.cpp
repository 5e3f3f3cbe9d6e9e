/*
 * Tests how one posted JSON object becomes an Object. The ApiToObject tests need no database:
 * Model builds a small data model in memory, text helpers write JSON that fits it, Posted parses
 * that and fills the context, and Convert turns a thrown error into strings to compare. References
 * to other objects, users or pools are gathered in lists that the test hands in through a
 * LoadContext; where a result matters, the test calls AfterLoad itself with an object it made up.
 * The PostedObjectDB tests at the end run the real loads in a read transaction, per database
 * driver.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/errors.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_api.h"
#include "api/object/model/value.h"
#include "api/object/model/who_lookup.h"
#include "api/object/store/lookup_find.h"
#include "api/object/store/object_save.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_store.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "db/setup/schema_testing.h"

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
// (link to tag). tag (2): polyhierarchical, no pool; label. Mask "fx" of
// folder also shows up (link to folder), notes (the reverse of note.folder),
// children (reverse_hierarchical) and files. note (3): folder (link), body.
struct Model {
  // Owns the tables, columns and masks that the raw pointers below refer to, so those pointers are
  // good for as long as this model lives.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask *folder = nullptr, *tag = nullptr, *folderX = nullptr;
  datamodel::Field *notes = nullptr, *children = nullptr;
  Model() {
    dm->Id = 4;
    // The two tables carry different hierarchy and pool flags on purpose: the parent, _parents and
    // _pool tests rely on folder and tag being treated differently.
    datamodel::Table& f = AddTable(*dm, "folder", 1);
    f.Hierarchical = f.Pool = true;
    datamodel::Table& t = AddTable(*dm, "tag", 2);
    t.Polyhierarchical = true;
    AddColumn(f, "name", "text", 11);
    datamodel::Table& r = AddNested(f, "rows", 12, 5);
    AddColumn(r, "k", "string", 41);
    AddLink(f, "ref", t, 13);
    AddColumn(t, "label", "text", 21);
    folder = &AddMask(f, "fm", 101, true);
    AddField(*folder, *f.ColumnByApiId(11));
    // A nested column needs a sub-mask of its own: the field for rows goes into the mask, and the
    // field for k into the sub-mask hung below it.
    AddField(AddSubMask(AddField(*folder, *f.ColumnByApiId(12))), *r.ColumnByApiId(41));
    AddField(*folder, *f.ColumnByApiId(13));
    tag = &AddMask(t, "tm", 102, true);
    AddField(*tag, *t.ColumnByApiId(21));

    // Columns from here on join the folder table after mask fm got its fields, so fm does not show
    // them and tests that use them have to post with fx.
    AddLink(f, "up", f, 14);
    datamodel::Table& n = AddTable(*dm, "note", 3);
    datamodel::Column& noteFolder = AddLink(n, "folder", f, 31);
    AddColumn(n, "body", "text", 32);
    // The reverse column is built from note's link column, so the note table and its link have to
    // exist first.
    datamodel::Column& back = datamodel::testing::AddReverse(f, noteFolder, 15);
    datamodel::Column& kids = AddColumn(f, "children", "reverse_hierarchical", 16);
    // Set by hand because AddColumn takes no target table: the children of a folder are folders
    // themselves.
    kids.OtherTable = &f;
    AddColumn(f, "scans", "files", 17);
    folderX = &AddMask(f, "fx", 103);
    AddField(*folderX, *f.ColumnByApiId(11));
    AddField(*folderX, *f.ColumnByApiId(13));
    AddField(*folderX, *f.ColumnByApiId(14));
    notes = &AddField(*folderX, back);
    // The sub-mask shows body but not the link back to the folder, so a back link found on a
    // converted note comes from the conversion and not from the posted JSON.
    AddField(AddSubMask(*notes), *n.ColumnByApiId(32));
    children = &AddField(*folderX, kids);
    AddField(AddSubMask(*children), *f.ColumnByApiId(11));
    AddField(*folderX, *f.ColumnByApiId(17));
    AddMask(n, "nm", 104, true);
    AddField(*n.Masks[0], *n.ColumnByApiId(32));
    // Runs after the tables, columns and masks above are in place, since it works on the model as
    // a whole.
    dm->Enrich(global::Context());
  }
};
const Model& M() {
  // One model serves the whole test program, so masks can be compared by address between a
  // converted object and M(). It is built on first use and const from then on.
  static const Model m;
  return m;
}

// Stands in for the step that resolves an entry's context, setting the data model and mask
// directly. The mask is the one passed in, whatever name the JSON gives, so callers must keep the
// two in step. The context is new per call, and a test may change it without touching another
// entry.
ObjectApi Posted(const std::string& json, const datamodel::Mask* mask) {
  ObjectApi api;
  api.UnmarshalJSON(json);
  api.context = std::make_shared<ObjectContext>();
  api.context->datamodel = M().dm;
  api.context->mask = mask;
  api.context->groupMode = api.GroupMode;
  return api;
}

// The two arguments land at different depths: top is a bare list of members placed beside
// _objecttype, level is a whole JSON object placed under the type's name.
// Folder("\"_comment\":\"c\"") gives
// {"_objecttype":"folder","_mask":"fm","_comment":"c","folder":{}}.
std::string Folder(const std::string& top, const std::string& level = "{}") {
  return R"({"_objecttype":"folder","_mask":"fm")" + (top.empty() ? "" : "," + top) +
         R"(,"folder":)" + level + "}";
}
std::string TagObject(const std::string& top, const std::string& level = "{}") {
  return R"({"_objecttype":"tag","_mask":"tm")" + (top.empty() ? "" : "," + top) + R"(,"tag":)" +
         level + "}";
}

// Either obj is set and both strings are empty, or obj is null and error holds the message. A code
// is present just for typed errors, so an empty code next to a message means a plain base::Error.
struct Result {
  std::shared_ptr<Object> obj;
  std::string error;
  std::string code;
};
// Takes lc by const reference, yet a test still sees what the conversion collected, because the
// lists in it are held by shared pointers.
Result Convert(const ObjectApi& api, const global::Context& ctx = global::Context(),
               const LoadContext& lc = {}) {
  Result r;
  try {
    // The handler for HTTPError stands before the one for base::Error so that a typed error is
    // taken with its code. Other exceptions pass through and fail the test.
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
  EXPECT_EQ(o.Owner->GroupId, 3);
  // No _acl was posted. The flag separates this from a posted empty list, which sets it further
  // down although both leave no rights to read.
  EXPECT_FALSE(o.RightListSent);
  ASSERT_EQ(o.Record->size(), 3u);  // name, rows and the empty link
  EXPECT_EQ((*o.Record)[0]->ValueText, "n");
  ASSERT_EQ((*o.Record)[1]->Nested.size(), 1u);
  // Values point back to the object that holds them by raw address, so the object must outlive a
  // use of that pointer.
  EXPECT_EQ((*o.Record)[0]->context_.Object, r.obj.get());

  // The record reader's refusal comes back unchanged.
  EXPECT_EQ(Convert(Posted(Folder("", R"({"_version:auto_increment":true})"), M().folder)).code,
            "FieldNotAllowed");
  EXPECT_EQ(
      ApiToObject(Posted(Folder(R"("_acl":[])"), M().folder), global::Context(), {})->RightListSent,
      true);

  // The call goes to ApiToObject directly, as the exception type itself is expected here. A null
  // mask is a caller's mistake, hence a panic and not an error for the client.
  ObjectApi noMask = Posted(Folder(""), M().folder);
  noMask.context->mask = nullptr;
  EXPECT_THROW(ApiToObject(noMask, global::Context(), {}), base::Panic);
}

TEST(ApiToObject, GroupModeAndTags) {
  // The mode reaches the object by way of the context, into which Posted copies what the JSON
  // reader found. Here _id is a list, whereas a plain entry carries a single number.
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

  // Leaving _tags out must be distinguishable from posting them, so the flag stays false here.
  EXPECT_FALSE(Convert(Posted(Folder(""), M().folder)).obj->TagsSent);
  EXPECT_NE(Convert(Posted(Folder(R"("_tags":[{"_id":"x"}])"), M().folder)).error, "");
}

// A creator is posted in the same form as an owner, which may be a group; the conversion narrows
// it to users and refuses the group with a message of its own.
TEST(ApiToObject, CreatorAndCreationTime) {
  EXPECT_EQ(Convert(Posted(Folder(R"("_create_user":{"_basetype":"group","group":{"_id":3}})"),
                           M().folder))
                .error,
            "_create_user must be a user");
  const auto user = Convert(
      Posted(Folder(R"("_create_user":{"_basetype":"user","user":{"_id":8}})"), M().folder));
  ASSERT_EQ(user.error, "");
  EXPECT_EQ(user.obj->CreateUserId, 8);

  // This context is no restore, and still the malformed time fails: the text is parsed even where
  // a valid time would afterwards be dropped.
  const auto bad = Convert(Posted(Folder(R"("_last_modified":"yesterday")"), M().folder));
  EXPECT_EQ(bad.code, "TimestampParse");
  EXPECT_EQ(bad.error, "Unable to parse timestamp yesterday");

  // Only a restore sets the creation time, cut to whole seconds; any other
  // caller's posted time is left to the clock.
  const std::string time = R"("_last_modified":"2021-03-04T05:06:07.890Z")";
  const auto restored =
      Convert(Posted(Folder(time), M().folder), global::WithSkipApiErrors(global::Context(), true));
  ASSERT_EQ(restored.error, "");
  // 05:06:07 UTC on 4 March 2021 is second 1614834367 since the epoch; the posted .890 is cut off,
  // not rounded up to 1614834368.
  EXPECT_EQ(restored.obj->CreatedAt.time_since_epoch(), std::chrono::seconds(1614834367));
  const auto other = Convert(Posted(Folder(time), M().folder));
  ASSERT_EQ(other.error, "");
  EXPECT_EQ(other.obj->CreatedAt, Time{});
}

TEST(ApiToObject, PoolOfATypeWithoutPoolManagement) {
  // The model sets the pool flag on folder alone, so tag is the type to provoke this with. The
  // _pool member sits inside the type's level, not beside _objecttype.
  const ObjectApi api = Posted(TagObject("", R"({"_pool":{"pool":{"_id":1}}})"), M().tag);
  // The record reader would refuse "_pool" for this type; the typed error
  // comes first.
  const auto r = Convert(api);
  EXPECT_EQ(r.code, "ObjecttypeHasNoPoolManagement");
  EXPECT_EQ(r.error, R"(Objecttype "tag" has no pool management, unable to accept _pool)");
}

TEST(ApiToObject, Hierarchy) {
  // A negative parent id is refused for both ways of naming a parent, by object id inside the
  // level and by system object id at the top.
  EXPECT_EQ(Convert(Posted(Folder("", R"({"_id_parent":-1})"), M().folder)).code,
            "IdsMustBePositive");
  EXPECT_EQ(Convert(Posted(Folder(R"("_system_object_id_parent":-2)"), M().folder)).code,
            "IdsMustBePositive");
  // Zero counts as naming no parent and is no error, unlike -1 above.
  auto none = Convert(Posted(Folder("", R"({"_id_parent":0})"), M().folder));
  ASSERT_EQ(none.error, "");
  EXPECT_FALSE(none.obj->Parent);
  // Parent is empty after null just as after 0, so idParentSent_ has to carry the fact that the
  // client posted the member to remove the parent.
  auto removed = Convert(Posted(Folder("", R"({"_id_parent":null})"), M().folder));
  ASSERT_EQ(removed.error, "");
  EXPECT_FALSE(removed.obj->Parent);
  EXPECT_TRUE(removed.obj->idParentSent_);

  // With this list set, the conversion also registers the parent it creates, so that parents of
  // many objects can be loaded together.
  LoadContext lc;
  lc.parentObjects = std::make_shared<ObjectList>();
  auto child = Convert(
      Posted(Folder("", R"({"_id_parent":3,"_parent_child_idx":1,"_child_numbering":"abc"})"),
             M().folder),
      global::Context(), lc);
  ASSERT_EQ(child.error, "");
  ASSERT_TRUE(child.obj->Parent);
  // The parent is a stub made from the posted id alone; its table and mask are taken from the
  // child, since both belong to the same hierarchy.
  EXPECT_EQ(child.obj->Parent->ObjectId, 3);
  EXPECT_EQ(child.obj->Parent->TableApiId, 1);
  EXPECT_EQ(child.obj->Parent->Mask(), M().folder);
  EXPECT_EQ(child.obj->ParentChildIdx, 1);
  EXPECT_EQ(child.obj->ParentChildNumbering, "abc");
  ASSERT_EQ(lc.parentObjects->size(), 1u);
  // List and child share one object, so whatever a later load fills in through the list is visible
  // through child.obj->Parent as well.
  EXPECT_EQ((*lc.parentObjects)[0], child.obj->Parent);
}

TEST(ApiToObject, PolyParents) {
  // An empty list is a statement of its own, namely no parents, and is told apart from an absent
  // _parents by PolyParentsSent.
  auto empty = Convert(Posted(TagObject("", R"({"_parents":[]})"), M().tag));
  ASSERT_EQ(empty.error, "");
  EXPECT_TRUE(empty.obj->PolyParentsSent);
  EXPECT_EQ(empty.obj->PolyParents.size(), 0u);

  auto two = Convert(Posted(TagObject("", R"({"_parents":[{"_objecttype":"tag","tag":{"_id":4}},
                                                           {"_objecttype":"tag","tag":{"_id":6}}]})"),
                            M().tag));
  ASSERT_EQ(two.error, "");
  ASSERT_EQ(two.obj->PolyParents.size(), 2u);
  // Posted order is kept: ids 4 and 6 end up at positions 0 and 1.
  EXPECT_EQ(two.obj->PolyParents[1]->ObjectId, 6);

  auto bad = Convert(
      Posted(TagObject("", R"({"_parents":[{"_objecttype":"tag","tag":{"x":1}}]})"), M().tag));
  // rfind with start position 0 can match at the very beginning only, so this checks a prefix. The
  // same idiom is used in the tests below.
  EXPECT_EQ(bad.error.rfind("Loading \"_parents\" failed: ", 0), 0u) << bad.error;
}

TEST(ApiToObject, LookupsJoinTheLoadOrStayOnTheObject) {
  const std::string posted =
      Folder("", R"({"lookup:_id":{"_system_object_id":12},"_version:auto_increment":true})");
  // Without this flag the posted "_version:auto_increment" would be refused as FieldNotAllowed,
  // before anything about lookups could be checked.
  const auto skip = global::WithSkipApiErrors(global::Context(), true);
  auto kept = Convert(Posted(posted, M().folder), skip);
  ASSERT_EQ(kept.error, "");
  // No lookup list was handed in, so the lookup remains on the object as text; the posted number
  // 12 is kept as "12".
  EXPECT_EQ(kept.obj->lookupId_.at("_system_object_id"), "12");

  LoadContext lc;
  lc.lookups = std::make_shared<Lookups>();
  auto joined = Convert(Posted(posted, M().folder), skip, lc);
  ASSERT_EQ(joined.error, "");
  ASSERT_EQ(lc.lookups->size(), 1u);
  // The lookup has moved to the list, and the object no longer carries it; otherwise it would be
  // pending in two places.
  EXPECT_TRUE(joined.obj->lookupId_.empty());
  auto found = std::make_shared<Object>();
  found->Version = 4;
  found->SystemObjectId = 12;
  found->Uuid = "f";
  (*lc.lookups)[0]->AfterLoad(found);
  // The found version 4 plus the posted auto-increment gives 5. The sum can be made only once the
  // stored object is known, which is why it happens in AfterLoad.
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
  auto handed = std::make_shared<Object>();
  handed->CallbackHash = "h1";
  // Set so that the test can see it survive: the answer posted below is no group-mode entry, and
  // taking it over must not reset the mode.
  handed->context_.groupMode = true;
  handed->Comment = "old";
  lc.UpdateObjectsPlugin->push_back(handed);

  EXPECT_EQ(
      Convert(Posted(Folder(R"("_callback_hash":"h2")"), M().folder), global::Context(), lc).error,
      R"(Unable to find callback hash "h2" in original object list)");
  auto answer = Convert(Posted(Folder(R"("_callback_hash":"h1","_comment":"new")"), M().folder),
                        global::Context(), lc);
  ASSERT_EQ(answer.error, "");
  // Same pointer, not an equal copy: the answer is written into the handed-out object, so others
  // holding that object see the new comment.
  EXPECT_EQ(answer.obj, handed);
  EXPECT_EQ(handed->Comment, "new");
  EXPECT_TRUE(handed->context_.groupMode);
  // Without a hash the handed-out objects are not searched.
  auto fresh = Convert(Posted(Folder(""), M().folder), global::Context(), lc);
  ASSERT_EQ(fresh.error, "");
  EXPECT_NE(fresh.obj, handed);
}

// Like Folder, but for mask fx, which shows the link, reverse and file fields. Posted must then be
// given M().folderX.
std::string FolderX(const std::string& level) {
  return R"({"_objecttype":"folder","_mask":"fx","folder":)" + level + "}";
}
// The quoted API name of the field's column and a colon.
std::string Key(const datamodel::Field* f) { return "\"" + f->Column->ApiName + "\":"; }
// Finds a value by its column's API id, because positions in the record depend on which fields
// were posted. Returns null if there is none; the pointer belongs to the object's record and must
// not be used after the object is gone.
const Value* ValueOf(const Object& o, int64_t columnApiId) {
  for (const auto& v : *o.Record) {
    if (v->ColumnApiId == columnApiId) return v.get();
  }
  return nullptr;
}

TEST(ApiToObject, Links) {
  struct Case {
    const char* link;
    const char* error;  // "" passes; else a part of the message
  };
  // Column up links folder to folder, so the linked type must be folder. The cases go from an
  // empty link, through a wrong JSON kind and unusable type or mask, to errors raised inside a
  // well-formed linked object.
  const Case cases[] = {
      {"{}", ""},
      {"null", ""},
      {"5", "ValueLinked.UnmarshalAPI: Unable to unmarshal linked object: "},
      {R"({"_mask":"fx","folder":{}})",
       "ValueLinked.UnmarshalAPI: Unable to unmarshal linked object: ObjectApi.UnmarshalJSON: "
       "Objecttype must be set.\nData: "},
      {R"({"_objecttype":"tag","_mask":"fx","tag":{}})",
       R"(ValueLinked.UnmarshalAPI: Objecttype is wrong. Got: "tag". Want: "folder")"},
      {R"({"_objecttype":"folder","folder":{}})",
       "ValueLinked.UnmarshalAPI: Unable to find objecttype/mask: "},
      {R"({"_objecttype":"folder","_mask":"fx","folder":{"_id_parent":-1}})", "IdsMustBePositive"},
      {R"({"_objecttype":"folder","_mask":"fx","folder":{"lookup:_id":{"x":1}}})",
       "ValueLinked.UnmarshalAPI: Unable to interpret linked object: lookup:_id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // A fresh context per case, so that lookups gathered by one case cannot reach the next. The
    // list itself is needed since a lookup stays unresolved on its object without one.
    LoadContext lc;
    lc.lookups = std::make_shared<Lookups>();
    const auto r = Convert(Posted(FolderX(std::string(R"({"up":)") + c.link + "}"), M().folderX),
                           global::Context(), lc);
    if (*c.error == 0) {
      ASSERT_EQ(r.error, "");
      const Value* up = ValueOf(*r.obj, 14);
      ASSERT_NE(up, nullptr);
      // An empty object and null both leave a value in the record without a target, which is how a
      // cleared link differs from one that was not posted.
      EXPECT_FALSE(up->LinkedObject);
      EXPECT_FALSE(up->ValueLinkedSystemObjectId);
    } else if (std::string(c.error) == "IdsMustBePositive") {
      // The linked object's typed error reaches the client as it is.
      EXPECT_EQ(r.code, c.error);
    } else {
      // Plain errors get the path of the field and the posted data put in front on their way out;
      // a typed one is passed on unwrapped so that its code is not lost.
      EXPECT_EQ(r.code, "");
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      EXPECT_EQ(
          r.error.rfind("Record.UnmarshalAPI: folder.up: Type: LINKED Error reading value.", 0), 0u)
          << r.error;
    }
  }
}

TEST(ApiToObject, LinkedObjectsJoinTheLoadWithTheirLookups) {
  LoadContext lc;
  lc.lookups = std::make_shared<Lookups>();
  lc.linkedObjects = std::make_shared<ObjectList>();
  const auto r = Convert(Posted(FolderX(R"({"up":{"_objecttype":"folder","_mask":"fx",
                 "folder":{"lookup:_id":{"_system_object_id":12,"_allow_defer":true},"name":"n"}}})"),
                                M().folderX),
                         global::Context(), lc);
  ASSERT_EQ(r.error, "");
  const Value* up = ValueOf(*r.obj, 14);
  ASSERT_NE(up, nullptr);
  ASSERT_TRUE(up->LinkedObject);
  const Object& linked = *up->LinkedObject;
  EXPECT_EQ(linked.Mask(), M().folderX);
  // The linked object knows both the object and the very value it hangs in. These are raw pointers
  // back to their owners, valid while r.obj lives.
  EXPECT_EQ(linked.context_.linkedParent, r.obj.get());
  EXPECT_EQ(linked.context_.linkedParentValue, up);
  EXPECT_EQ(linked.context_.field->Column->ApiId, 14);
  EXPECT_EQ(ValueOf(linked, 11)->ValueText, "n");
  EXPECT_EQ(ValueOf(linked, 11)->context_.parentValue, up);
  ASSERT_EQ(lc.linkedObjects->size(), 1u);
  EXPECT_EQ((*lc.linkedObjects)[0], up->LinkedObject);

  // The link's lookup may be resolved after the save: a deferred target
  // keeps its lookup for the save to write.
  ASSERT_EQ(lc.lookups->size(), 1u);
  const Lookup& l = *(*lc.lookups)[0];
  EXPECT_TRUE(l.AllowDefer);
  // A lookup by system object id searches with a small Object that carries the id, here 12. A
  // lookup by a column's value carries a Value instead, as the reverse objects test shows.
  ASSERT_TRUE(l.Object);
  EXPECT_EQ(l.Object->SystemObjectId, 12);
  // Plays a load that found no stored object yet: the answer has just the system object id and the
  // deferred mark.
  auto deferred = std::make_shared<Object>();
  deferred->SystemObjectId = 12;
  deferred->context_.deferred = true;
  l.AfterLoad(deferred);
  EXPECT_TRUE(linked.context_.deferred);
  EXPECT_EQ(linked.lookupId_.at("_allow_defer"), "true");
  EXPECT_EQ(linked.SystemObjectId, 12);
}

TEST(ApiToObject, ReverseObjects) {
  // Reverse objects may be of another type than their holder, and their object types are looked up
  // in the context; so both folder (1) and note (3) have to be in it.
  objecttype::ObjecttypeList ots;
  for (int64_t api : {1, 3}) {
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = api;
    ots.push_back(ot);
  }
  const global::Context ctx = ots.Context(global::Context());
  LoadContext lc;
  lc.reverseObjects = std::make_shared<ObjectList>();
  lc.lookups = std::make_shared<Lookups>();
  // Key is used since a reverse field's API name is derived: children is addressed as
  // "_reverse_nested:folder:_id_parent". The first note names its type and the second does not,
  // and both are accepted.
  const auto r = Convert(
      Posted(
          FolderX("{" + Key(M().notes) + R"([{"body":"a","_objecttype":"note","_version":2,
                                             "lookup:_id":{"body":"b"}},{"body":"c"}],)" +
                  Key(M().children) + R"([{"name":"k","_child_numbering":"abc","_id_parent":7}]})"),
          M().folderX),
      ctx, lc);
  ASSERT_EQ(r.error, "");
  const Object& holder = *r.obj;

  const Value* rv = ValueOf(holder, 15);
  ASSERT_NE(rv, nullptr);
  ASSERT_EQ(rv->ReverseNested.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Object& n = *rv->ReverseNested[i];
    EXPECT_EQ(n.context_.reverseParent, &holder);
    EXPECT_EQ(n.GetReverseNestedDepth(), 1);
    EXPECT_EQ(n.TableApiId, 3);
    ASSERT_TRUE(n.Objecttype);
    EXPECT_EQ(n.Objecttype->ApiId, 3) << "the object type of the object's own table";
    // The back link is made here, at the posted position.
    const Value* link = ValueOf(n, 31);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->Type, datamodel::types::ValueType::kLinked);
    EXPECT_EQ(link->LinkedObject.get(), &holder);
    EXPECT_EQ(link->LinkedObjectChildIdx, int64_t(i));
    // The note keeps a shortcut to the back link, and that must be the value in its own record,
    // not a second copy; the next check ties the value to that record.
    EXPECT_EQ(n.context_.reverseUplink, link);
    EXPECT_EQ(link->context_.record, n.Record.get());
  }
  EXPECT_EQ(ValueOf(*rv->ReverseNested[0], 32)->ValueText, "a");
  EXPECT_EQ(rv->ReverseNested[0]->Version, 2);
  // A reverse object's id lookup goes through its table's all fields.
  ASSERT_EQ(lc.lookups->size(), 1u);
  ASSERT_TRUE((*lc.lookups)[0]->Value);
  // The lookup value is "b" while the note's own body is "a": the two are kept apart, so the note
  // can be found by its old text and then get the new one.
  EXPECT_EQ((*lc.lookups)[0]->Value->ValueText, "b");

  const Value* kids = ValueOf(holder, 16);
  ASSERT_NE(kids, nullptr);
  ASSERT_EQ(kids->ReverseNested.size(), 1u);
  // A hierarchical child has no link column to fill. Its tie to the holder is Parent together with
  // the index and numbering, where a note has a back link value.
  const Object& child = *kids->ReverseNested[0];
  EXPECT_EQ(child.Parent.get(), &holder) << "a posted parent of a child is not taken over";
  EXPECT_EQ(child.ParentChildIdx, 0);
  EXPECT_EQ(child.ParentChildNumbering, "abc");
  EXPECT_EQ(child.Objecttype, holder.Objecttype);
  EXPECT_EQ(ValueOf(child, 11)->ValueText, "k");
  // Two notes and one child: reverse objects from different fields land in the same list.
  EXPECT_EQ(lc.reverseObjects->size(), 3u);
}

TEST(ApiToObject, ReverseObjectErrors) {
  struct Case {
    std::string children;
    std::string error;  // a part of the message, or the code of a typed error
  };
  // Positions in the messages count from 0, so in the third case the valid {} is #0 and the bad id
  // is reported as #1. A _parents list is refused because folder is hierarchical, not
  // polyhierarchical.
  const Case cases[] = {
      {R"({})", "Value.ReverseNestedUnmarshalAPI: Reverse need to be an Array: "},
      {R"([5])", "ReverseNestedUnmarshalAPI: Unable to parse reverse object #0: "},
      {R"([{},{"_id":"x"}])", "ReverseNestedUnmarshalAPI: Unable to parse reverse object #1: "},
      {R"([{"_child_numbering":"xyz"}])", R"(StandardNumbering "xyz" unknown.)"},
      {R"([{"_parents":[]}])", "FieldNotAllowed"},
      {R"([{"lookup:_id":{"x":1}}])",
       R"(ReverseNestedUnmarshalAPI: Unable to interpret reverse object #0: "_reverse_nested:folder:_id_parent": lookup:_id: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.children);
    LoadContext lc;
    lc.lookups = std::make_shared<Lookups>();
    const auto r = Convert(Posted(FolderX("{" + Key(M().children) + c.children + "}"), M().folderX),
                           global::Context(), lc);
    // Tells the two kinds of expectation apart: an error code such as FieldNotAllowed is one word,
    // while a message part contains blanks.
    if (c.error.find(' ') == std::string::npos) {
      EXPECT_EQ(r.code, c.error) << r.error;
    } else {
      EXPECT_EQ(r.code, "");
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      // The message repeats the posted data, and it is compared with the text of the case as
      // written; so spacing and key order in the cases matter.
      EXPECT_EQ(
          r.error.rfind("Record.UnmarshalAPI: folder._reverse_nested:folder:_id_parent: Type: "
                        "REVERSE_NESTED Error reading value. Data: " +
                            c.children + ": ",
                        0),
          0u)
          << r.error;
    }
  }
}

TEST(ApiToObject, FilesAndNesting) {
  for (const char* empty : {"[]", "null"}) {
    const auto r = Convert(Posted(FolderX(std::string(R"({"scans":)") + empty + "}"), M().folderX));
    ASSERT_EQ(r.error, "") << empty;
    EXPECT_TRUE(ValueOf(*r.obj, 17)->Files.empty());
  }
  // A posted entry keeps only the id it names until the save resolves it.
  const auto one =
      Convert(Posted(FolderX(R"({"scans":[{"_id":3,"preferred":true}]})"), M().folderX));
  ASSERT_EQ(one.error, "");
  const ValueFiles& files = ValueOf(*one.obj, 17)->Files;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->Id, 3);
  EXPECT_TRUE(files[0]->Preferred);
  EXPECT_NE(
      Convert(
          Posted(FolderX(R"({"scans":[{"_id":3,"preferred":true},{"_id":4,"preferred":true}]})"),
                 M().folderX))
          .error.find(
              R"(FilesUnmarshalAPI: "folder.scans". Found 2 preferred, but exactly one expected)"),
      std::string::npos);

  // Links in links: the JSON reader admits deep documents, the conversion
  // stops at its bound.
  const auto chain = [](int depth) {
    std::string level = "{}";
    for (int i = 0; i < depth; ++i) {
      level = R"({"up":{"_objecttype":"folder","_mask":"fx","folder":)" + level + "}}";
    }
    boost::json::parse_options deep;
    // A link adds two JSON levels, so 32 links make 66. Boost.JSON stops at 32 by default and
    // would fail before the conversion's own bound is reached.
    deep.max_depth = 1000;
    ObjectApi api;
    api.UnmarshalJSON(boost::json::parse(FolderX(level), {}, deep));
    api.context = std::make_shared<ObjectContext>();
    api.context->datamodel = M().dm;
    api.context->mask = M().folderX;
    return Convert(api);
  };
  // The outermost object counts as a level: with the bound of 32, 31 links make 32 objects and
  // pass, while 32 links make 33 and fail.
  EXPECT_EQ(chain(kMaxPostedNesting - 1).error, "");
  EXPECT_NE(chain(kMaxPostedNesting).error.find("objects nested deeper than 32 levels"),
            std::string::npos);
}

// Principals and pools named by reference, resolved in the transaction.
class PostedObjectDB : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // The user comes first, as group and pool name it as their owner. The ids 1, 5 and 7 differ,
    // so a reference resolved in the wrong table would show up as a wrong number.
    db_->Exec(
        "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
        "owner_user_id, reference) VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', "
        "'u1', 'login1', 1, 'ref-u');"
        "INSERT INTO \"group\" (id, version, created_at, owner_user_id, reference) VALUES (5, 1, "
        "CURRENT_TIMESTAMP, 1, 'ref-g');"
        "INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool, "
        "owner_user_id, private_transitions, private_tags, private_acl, reference) VALUES (7, 1, "
        "CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, 1, FALSE, FALSE, FALSE, 'ref-p');");
  }
  std::unique_ptr<database::testing::TestDB> db_;
};

TEST_P(PostedObjectDB, ReferencesResolvedTogether) {
  // The same reference is posted twice, as owner and as creator, to show that a repeated principal
  // costs no further statement.
  const std::string user = R"({"_basetype":"user","user":{"lookup:_id":{"reference":"ref-u"}}})";
  const ObjectApi api = Posted(Folder(R"("_owner":)" + user + R"(,"_create_user":)" + user + R"(,
             "_acl":[{"who":{"_basetype":"group","group":{"lookup:_id":{"reference":"ref-g"}}},
                      "rights":{"read":{}}}])",
                                      R"({"_pool":{"pool":{"lookup:_id":{"reference":"ref-p"}}}})"),
                               M().folder);
  // Statements are counted on the handle the transaction begins on.
  int statements = 0;
  auto& db = *global::G().DB;
  db.DebugQuery = true;
  // The callback refers to a local counter but is set on the global database handle, so it has to
  // be taken off again before this test returns. A failed ASSERT inside the lambda leaves just the
  // lambda, and the reset below still runs.
  db.DebugLog = [&](std::string_view line) { statements += line.find(" SQL:\n ") != line.npos; };
  database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
    LoadContext lc;
    lc.tx = &tx;
    lc.whoLookups = std::make_shared<WhoLookups>();
    lc.poolLookups = std::make_shared<pool::PoolLookups>();
    const auto r = Convert(api, tx.Ctx(), lc);
    ASSERT_EQ(r.error, "");
    // Taken after the conversion, so the count covers Load alone. Three principals are waiting,
    // two users and a group, and they need two statements.
    const int before = statements;
    lc.whoLookups->Load(tx);
    EXPECT_EQ(statements - before, 2) << "one query per kind, owner and creator alike";
    // Until this call the pool is known by its reference only; the checks on the object's owner,
    // creator, rights and pool read what the two loads filled in.
    lc.poolLookups->Find(tx);
    EXPECT_EQ(r.obj->Owner->UserId, 1);
    EXPECT_EQ(r.obj->CreateUser->UserId, 1);
    ASSERT_EQ(r.obj->RightList.size(), 1u);
    EXPECT_EQ(r.obj->RightList[0]->Who->GroupId, 5);
    ASSERT_TRUE(r.obj->Pool);
    EXPECT_EQ(r.obj->Pool->Id, 7);

    // A pool posted by id is resolved during the conversion through lc.tx, so no Find follows
    // here, unlike for a reference.
    const auto byId =
        Convert(Posted(Folder("", R"({"_pool":{"pool":{"_id":7}}})"), M().folder), tx.Ctx(), lc);
    ASSERT_EQ(byId.error, "");
    EXPECT_EQ(byId.obj->Pool->Id, 7);

    // A separate list keeps the failing reference out of the lookups above. ApiToWho stands
    // outside the try block, since an unknown reference is expected to surface in Load and not
    // while parsing.
    WhoLookups missing;
    ApiToWho(boost::json::parse(R"({"_basetype":"user","user":{"lookup:_id":{"reference":"x"}}})"),
             &missing);
    try {
      missing.Load(tx);
      ADD_FAILURE() << "a reference without user was resolved";
    } catch (const base::Error& e) {
      EXPECT_TRUE(base::Is(e, "LookupNotFound")) << e.Message();
    }
  });
  db.DebugQuery = false;
  db.DebugLog = nullptr;

  // A posted pool is resolved in the request's transaction.
  const auto none =
      Convert(Posted(Folder("", R"({"_pool":{"pool":{"_id":7}}})"), M().folder), global::Context());
  EXPECT_EQ(none.error.rfind("Reading pool: ", 0), 0u) << none.error;
}

// Runs the database tests once per driver, so the lookup statements are proven on both SQL
// dialects; DriverName supplies the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Databases, PostedObjectDB, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::api_to_object_test
