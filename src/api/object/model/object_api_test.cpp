#include "api/object/model/object_api.h"

#include <string>

#include <gtest/gtest.h>

#include "api/object/model/errors.h"
#include "base/error.h"

namespace vyro::object {
namespace {

// The message of the error reading fails with, or "" when it passes.
std::string ReadError(const std::string& text, ObjectApi* out = nullptr) {
  ObjectApi api;
  try {
    api.UnmarshalJSON(text);
  } catch (const base::Error& e) {
    return e.Message();
  }
  if (out) *out = std::move(api);
  return "";
}

std::string WithLevel(const std::string& top, const std::string& level) {
  return R"({"_objecttype":"ot",)" + top + (top.empty() ? "" : ",") + R"("ot":)" + level + "}";
}

TEST(ObjectApiRead, TopLevelKeys) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"_format", R"("long")", true},
      {"_collections", R"([{"_id":3}])", true},
      {"_published", "[]", true},
      {"_generated_rights", R"({"read":true})", true},
      {"_changelog", "[]", true},
      {"_standard", "{}", true},
      {"_created", R"("2020-01-01T00:00:00Z")", true},
      {"_objecttype_display_name", R"({"und":"ot"})", true},
      {"_system_tags", "[]", true},
      {"_current", "null", true},
      {"_level", "2", true},
      {"_parents", "[]", true},
      {"_latest_version_deleted_at", R"("x")", true},
      {"_sort", "[1]", false},
      {"_score", "1.5", false},
      {"_values", "[]", false},
      {"_fields", "{}", false},
      {"_mapped_metadata_created", "true", false},
      {"_pool", "{}", false},
      {"_fulltext", "{}", false},
      {"__who_read", "[]", false},
      {"_standard_1_with_path", R"("x")", false},
      {"other", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string err = ReadError(WithLevel(std::string("\"") + c.key + "\":" + c.value, "{}"));
    EXPECT_EQ(err,
              c.accepted ? "" : std::string("Key: \"") + c.key + "\" in top level not supported");
  }
}

TEST(ObjectApiRead, ObjecttypeAndObjectLevel) {
  EXPECT_EQ(ReadError(R"({"ot":{"_id":1}})"), "ObjectApi.UnmarshalJSON: Objecttype must be set.");
  EXPECT_EQ(ReadError(R"({"_objecttype":"","ot":{}})"),
            "ObjectApi.UnmarshalJSON: Objecttype must be set.");
  EXPECT_EQ(ReadError(R"({"_objecttype":"ot","_mask":"m"})"),
            "Unable to unmarshal ObjectApi missing: ot");
  EXPECT_EQ(ReadError(R"({"_objecttype":"ot","_mask":5,"ot":{}})")
                .rfind("Unable to unmarshal ObjectApi: ", 0),
            0u);
  EXPECT_EQ(ReadError(WithLevel("", R"("text")")).rfind("Unable to scan object data[ot]: ", 0), 0u);
  EXPECT_EQ(ReadError(WithLevel("", "7")).rfind("Unable to scan object data[ot]: ", 0), 0u);

  ObjectApi api;
  ASSERT_EQ(ReadError(WithLevel(R"("_mask":"m","_comment":"c","_uuid":"u","_system_object_id":9)",
                                "null"),
                      &api),
            "");
  EXPECT_EQ(api.Mask, "m");
  EXPECT_EQ(api.Comment, "c");
  EXPECT_EQ(api.Uuid, "u");
  EXPECT_FALSE(api.GroupMode);
  EXPECT_TRUE(api.ObjectIds.empty());
  EXPECT_TRUE(api.ObjectRaw.empty());
  EXPECT_EQ(api.String(), "sid: 9 id: 0 [v0]");
}

TEST(ObjectApiRead, SingleAgainstGroupMode) {
  const std::string text = ReadError(WithLevel("", R"({"_id":"5"})"));
  EXPECT_EQ(text.rfind("Unable to scan object data \"ot\": ", 0), 0u) << text;
  const std::string none = ReadError(WithLevel("", R"({"_id":[]})"));
  EXPECT_EQ(none.rfind("Possible group mode needs at least one ID. None given: ", 0), 0u) << none;
  EXPECT_NE(text, none);

  ObjectApi api;
  ASSERT_EQ(ReadError(WithLevel("", R"({"_id":[5,7],"_id_parent":3,"_version":4,"a":"x"})"), &api),
            "");
  EXPECT_TRUE(api.GroupMode);
  EXPECT_EQ(api.ObjectIds, (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(api.ObjectIdParent, 3);
  EXPECT_EQ(api.Version, 0);  // group mode reads no version
  EXPECT_EQ(api.ObjectRaw.at("a").as_string(), "x");

  ASSERT_EQ(
      ReadError(WithLevel("", R"({"_id":5,"_version":2,"_version:auto_increment":true})"), &api),
      "");
  EXPECT_FALSE(api.GroupMode);
  EXPECT_EQ(api.ObjectId, 5);
  EXPECT_EQ(api.Version, 2);
  EXPECT_TRUE(api.VersionAutoInc);
}

TEST(ObjectApiRead, GroupModeOfTagsAndAcl) {
  struct Case {
    const char* top;
    const char* error;  // "" passes; "typed:<code>" a typed error
  };
  const Case cases[] = {
      {R"("_tags:group_mode":"tag_remove_all","_tags":[])", ""},
      {R"("_tags:group_mode":"tag_remove_all")", ""},
      {R"("_tags:group_mode":"tag_remove_all","_tags":[{"_id":1}])",
       "typed:TagsRemoveAllNotSupportedWithTags"},
      {R"("_tags:group_mode":"tag_add")", "_tags:group_mode not supported without _tags"},
      {R"("_tags:group_mode":"tag_add","_tags":null)",
       "_tags:group_mode not supported without _tags"},
      {R"("_tags:group_mode":"tag_add","_tags":[])", ""},
      {R"("_tags:group_mode":"add","_tags":[])", R"(_tags:group_mode "add" not supported)"},
      {R"("_acl:group_mode":"acl_remove_all","_acl":[])", ""},
      {R"("_acl:group_mode":"acl_remove_all","_acl":[{}])",
       "typed:AclRemoveAllNotSupportedWithAcl"},
      {R"("_acl:group_mode":"acl_replace")", "_acl:group_mode not supported without _acl"},
      {R"("_acl:group_mode":"acl_add","_acl":[])", ""},
      {R"("_acl:group_mode":"add","_acl":[])", R"(_acl:group_mode "add" not supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    const std::string text = WithLevel(c.top, R"({"_id":[1]})");
    const std::string want = c.error;
    if (want.rfind("typed:", 0) == 0) {
      ObjectApi api;
      try {
        api.UnmarshalJSON(text);
        ADD_FAILURE() << "passed";
      } catch (const verrors::HTTPError& e) {
        EXPECT_EQ(e.ErrorCode(), want.substr(6));
      }
    } else {
      EXPECT_EQ(ReadError(text), want);
    }
  }
  ObjectApi api;
  ASSERT_EQ(
      ReadError(WithLevel(R"("_tags:group_mode":"tag_add","_tags":[])", R"({"_id":[1]})"), &api),
      "");
  EXPECT_EQ(api.TagsGroupMode, "tag_add");

  EXPECT_EQ(ReadError(WithLevel(R"("_tags:group_mode":"tag_add","_acl:group_mode":"acl_add")",
                                R"({"_id":1})")),
            "_tags:group_mode not supported in single mode");
  EXPECT_EQ(ReadError(WithLevel(R"("_acl:group_mode":"acl_add")", R"({"_id":1})")),
            "_acl:group_mode not supported in single mode");
}

TEST(ObjectApiRead, HierarchyKeys) {
  EXPECT_EQ(ReadError(WithLevel("", R"({"_child_numbering":"ABC"})")),
            R"(StandardNumbering "ABC" unknown.)");
  ObjectApi api;
  ASSERT_EQ(ReadError(WithLevel("", R"({"_child_numbering":""})"), &api), "");

  const std::string path =
      R"("_path":[{"_system_object_id":1},{"_system_object_id":2},{"_system_object_id":3}])";
  ASSERT_EQ(ReadError(WithLevel(path, "{}"), &api), "");
  EXPECT_EQ(api.SystemObjectIdParent, 2);
  EXPECT_EQ(api.BackupLevel, 3);
  EXPECT_FALSE(api.ObjectIdParentSent);
  ASSERT_EQ(ReadError(WithLevel(path + R"(,"_system_object_id_parent":8)", "{}"), &api), "");
  EXPECT_EQ(api.SystemObjectIdParent, 8);
  EXPECT_EQ(api.BackupLevel, 3);
  ASSERT_EQ(ReadError(WithLevel(R"("_path":[{"_system_object_id":1}])", "{}"), &api), "");
  EXPECT_FALSE(api.SystemObjectIdParent);
  EXPECT_EQ(ReadError(WithLevel(R"("_path":[{"_system_object_id":"x"}])", "{}"))
                .rfind("Unable to scan _path for parent's system object id: ", 0),
            0u);

  ASSERT_EQ(ReadError(WithLevel("", R"({"_id_parent":null})"), &api), "");
  EXPECT_TRUE(api.ObjectIdParentSent);
  EXPECT_FALSE(api.ObjectIdParent);

  // The position among siblings is dropped when both parent ids are posted.
  ASSERT_EQ(ReadError(WithLevel(R"("_system_object_id_parent":4)",
                                R"({"_id_parent":3,"_parent_child_idx":2})"),
                      &api),
            "");
  EXPECT_FALSE(api.ParentChildIdx);
  ASSERT_EQ(ReadError(WithLevel("", R"({"_id_parent":3,"_parent_child_idx":2})"), &api), "");
  EXPECT_EQ(api.ParentChildIdx, 2);
  ASSERT_EQ(
      ReadError(WithLevel(R"("_system_object_id_parent":4)", R"({"_parent_child_idx":2})"), &api),
      "");
  EXPECT_EQ(api.ParentChildIdx, 2);
  EXPECT_TRUE(api.ObjectIdParentSent);
}

TEST(ObjectApiRead, PolyParentsAreReadInTheSameForm) {
  ObjectApi api;
  ASSERT_EQ(ReadError(WithLevel("", R"({"_parents":[{"_objecttype":"ot","ot":{"_id":4}}]})"), &api),
            "");
  ASSERT_TRUE(api.PolyParents);
  ASSERT_EQ(api.PolyParents->size(), 1u);
  EXPECT_EQ((*api.PolyParents)[0].ObjectId, 4);
  EXPECT_EQ(ReadError(WithLevel("", R"({"_parents":[{"ot":{}}]})")),
            "ObjectApi.UnmarshalJSON: Objecttype must be set.");
}

}  // namespace
}  // namespace vyro::object
