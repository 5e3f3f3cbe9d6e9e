/*
 * Pins the shipped catalogue and the behaviour of its records. The first tests load the embedded
 * resource and compare every section, entry by entry and in order, using the compact text that the
 * Describe and CapsText helpers produce. The later ones cover the JSON and YAML forms, ignored
 * keys, the merge policy check, lookup by context and by name, and the appending of plugin rights.
 * A change to the resource therefore has to be repeated in the expected lists here.
 */
#include "api/acl/rights.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "base/error.h"
#include "fields/yaml.h"
#include "json/codec.h"

namespace vyro::acl {
namespace {

using right::RightContext;

// "name" or "name!" (grantable) with "(param:type,...)", members of a
// choice in braces.
std::string Describe(const right::Right& r) {
  // The "!" marks a grantable right, so a lost or added flag shows up as a text difference, as in
  // "read!" against "read".
  std::string out = r.Name + (r.HasGrantable ? "!" : "");
  // A choice prints its members through recursion and returns early, so parameters set on the
  // choice itself would not appear in the text.
  if (r.Type == "choice") {
    out = "choice " + out + " {";
    for (std::size_t i = 0; i < r.Rights.size(); ++i) {
      out += (i ? " " : "") + Describe(r.Rights[i]);
    }
    return out + "}";
  }
  if (!r.Parameters.empty()) {
    out += "(";
    for (std::size_t i = 0; i < r.Parameters.size(); ++i) {
      // Only name and type are printed. Choices and merge policies need checks of their own, which
      // the tests below make.
      out += (i ? "," : "") + r.Parameters[i].Name + ":" + r.Parameters[i].Type;
    }
    out += ")";
  }
  return out;
}

// The entries keep their catalogue order, so a comparison with an expected list also fails when
// two rights merely swap places.
std::vector<std::string> Describe(const RightInfo& section) {
  std::vector<std::string> out;
  for (const auto& r : section.Rights) out.push_back(Describe(r));
  return out;
}

// Serialized text shows which capabilities are present and in what order; an absent one leaves no
// key, and a section with none gives "{}".
std::string CapsText(const RightInfo& section) {
  return boost::json::serialize(json::Encode(section.Caps));
}

// Two names, so that a comparison with the filled class lists notices a lost entry as well as a
// wrong order.
const std::vector<std::string> kClasses = {"image", "video"};

constexpr const char* kVersions = "versions:preview-versions";
constexpr const char* kColumns = "column_ids:uxo-column-select";
// The full text is "(versions:preview-versions,column_ids:uxo-column-select)", shared by the show
// and download rights of several sections.
const std::string kShow = std::string("(") + kVersions + "," + kColumns + ")";

TEST(Rights, CatalogueSectionsAsShipped) {
  const Rights rights = LoadRights(kClasses);
  const std::string ot = "(objecttype_ids:objecttype-select)";
  // "%s" stands for the type of the limit parameter, the one part that differs between sections:
  // "text" for pools, "int" for object types without pool and for collections.
  const std::string upload = std::string("(") + kColumns +
                             ",limit:%s,classes:uxo-class-list,allow_update_and_remove:bool)";
  auto uploadWith = [&](const char* limitType) {
    // Works on a copy, so the pattern still holds its "%s" for the next section.
    std::string u = upload;
    u.replace(u.find("%s"), 2, limitType);
    return u;
  };
  struct Case {
    RightContext context;
    std::vector<std::string> entries;
    const char* caps;
  } const cases[] = {
      {RightContext::kPool,
       {"choice access! {read!" + ot + " write!" + ot + " delete!" + ot + "}", "acl" + ot,
        "create" + ot, "change_owner" + ot, "link" + ot, "unlink" + ot,
        "mask(mask_ids:mask-select)", "asset_show!" + kShow, "asset_download!" + kShow,
        "asset_upload!" + uploadWith("text"), "choice bag_access {bag_read bag_write bag_delete}",
        "bag_acl", "bag_create"},
       R"({"active":{},"tagfilter":{},"valid":{},"sticky":{}})"},
      {RightContext::kObjecttypeWithoutPool,
       {"choice access! {read! write! delete!}", "acl", "create", "change_owner",
        "mask(mask_ids:mask-select)", "asset_show!" + kShow, "asset_download!" + kShow,
        "asset_upload!" + uploadWith("int")},
       "{}"},
      {RightContext::kCollection,
       {"choice access {read write delete}",
        "link(objecttype_ids:objecttype-select,pool_ids:pool-select)",
        "unlink(objecttype_ids:objecttype-select,pool_ids:pool-select)", "create_in_collection",
        "asset_show" + kShow, "asset_download" + kShow, "asset_upload" + uploadWith("int"),
        "choice bag_access {bag_read bag_write bag_delete}", "bag_acl", "bag_create"},
       R"({"active":{},"preset":{},"valid":{},"sticky":{}})"},
      {RightContext::kUser, {"choice access {read write delete}"}, R"({"active":{},"valid":{}})"},
      {RightContext::kGroup,
       {"choice access {read write delete}", "choice bag_access {bag_read bag_write bag_delete}",
        "link", "unlink"},
       R"({"active":{},"valid":{}})"},
      {RightContext::kTag,
       {"choice access! {read! write! delete!}", "acl", "asset_show!" + kShow,
        "asset_download!" + kShow},
       R"({"active":{},"tagfilter":{},"valid":{}})"},
      {RightContext::kObject,
       {"choice access! {read! write! delete!}", "asset_show!" + kShow, "asset_download!" + kShow},
       R"({"active":{},"preset":{},"tagfilter":{},"valid":{}})"},
  };
  for (const auto& c : cases) {
    // Names the context in each failure message, since all sections run through the same
    // assertions.
    SCOPED_TRACE(std::string(right::String(c.context)));
    const RightInfo& section = rights.ByContext(c.context);
    EXPECT_EQ(Describe(section), c.entries);
    EXPECT_EQ(CapsText(section), c.caps);
    for (const auto& r : section.Rights) {
      for (const auto& p : r.Parameters) {
        // Confirms that LoadRights passed kClasses on to these parameters; the resource cannot
        // know the names, as they are supplied by the caller.
        if (p.Type == "uxo-class-list") {
          EXPECT_EQ(p.Choices, kClasses) << r.Name;
        }
      }
    }
  }
}

TEST(Rights, SystemSection) {
  // An empty class list is enough here, as this test looks at no class choices.
  const Rights rights = LoadRights({});
  const RightInfo& sys = rights.System;
  EXPECT_EQ(CapsText(sys), R"({"active":{},"valid":{}})");
  std::vector<std::string> names;
  for (const auto& r : sys.Rights) {
    // Holds for the whole section: system rights are plain entries, neither grantable nor choices.
    EXPECT_FALSE(r.HasGrantable) << r.Name;
    EXPECT_EQ(r.Type, "right") << r.Name;
    // Joining name and group checks both in one list, for example "system.api.event/api".
    names.push_back(r.Name + "/" + r.Group);
  }
  const std::vector<std::string> want = {
      "system.root/root",
      "system.user.write_self/user",
      "system.user.change_password/user",
      "system.search/functions",
      "system.search_collection_only/functions",
      "system.frontend_features/functions",
      "system.objectadmineditor/functions",
      "system.allow_custom_in_right_with_preset/functions",
      "system.config/main",
      "system.datamodel/main",
      "system.message/main",
      "system.profile/main",
      "system.docs/main",
      "system.user/rightsmanagement",
      "system.group/rightsmanagement",
      "system.objecttypemanager/rightsmanagement",
      "system.poolmanager/rightsmanagement",
      "system.tagmanager/rightsmanagement",
      "system.rightpresetmanager/rightsmanagement",
      "system.ignore_columnfilters/rightsmanagement",
      "system.api.publish/api",
      "system.api.event/api",
  };
  EXPECT_EQ(names, want);

  struct ParamCase {
    const char* right;
    std::vector<std::string> params;  // name:type, merge policy after "/"
  } const params[] = {
      {"system.user.write_self",
       {"first_name:bool", "last_name:bool", "displayname:bool", "company:bool", "department:bool",
        "phone:bool", "address:bool", "confirm_email:bool"}},
      {"system.search", {"show_fixed_searches:bool", "has_own_collections:bool"}},
      {"system.frontend_features",
       {"download:bool", "metadata_export:string-list-one-or-zero",
        "metadata_upload:string-list-one-or-zero", "export:bool", "json_importer:bool",
        "csv_importer:bool", "editor_bulk:bool", "editor_bulk_delete:bool",
        "asset_browser_metadata_tool:bool", "changelog:bool", "print:bool", "stored_searches:bool",
        "collection_presentation:bool", "script_runner:bool", "collection:string-list",
        "acl_manager:string-list", "deep_link_sharing:bool", "show_system_tags:bool"}},
      {"system.datamodel", {"level:string-list-one"}},
      {"system.user",
       {"create:bool", "create_acl:bool", "create_system_rights:bool", "edit_acl:bool",
        "edit_system_rights:bool", "hide_frontend_app:bool/less"}},
      {"system.group",
       {"create:bool", "create_acl:bool", "create_system_rights:bool", "edit_acl:bool",
        "edit_system_rights:bool", "hide_frontend_app:bool", "global_custom_bag_read:bool"}},
      {"system.api.publish", {"get:bool", "post:bool", "delete:bool"}},
      {"system.api.event", {"get:bool", "delete:bool"}},
      {"system.root", {}},
  };
  // The suffix appears only for a set merge policy. It thus tells apart the two hide_frontend_app
  // parameters: "bool/less" under system.user, plain "bool" under system.group.
  for (const auto& c : params) {
    const auto r = right::ByName(sys.Rights, c.right);
    // An ASSERT, because the lookup result is dereferenced right after it.
    ASSERT_TRUE(r) << c.right;
    std::vector<std::string> got;
    for (const auto& p : r->Parameters) {
      got.push_back(p.Name + ":" + p.Type + (p.MergePolicy.empty() ? "" : "/" + p.MergePolicy));
    }
    EXPECT_EQ(got, c.params) << c.right;
  }
  const auto features = right::ByName(sys.Rights, "system.frontend_features");
  // The order of the choices is part of the check: comparing and merging "one of" parameters rank
  // values by ChoiceIdx, so reordering a list could change which value wins.
  EXPECT_EQ(right::ByName(features->Parameters, "metadata_export")->Choices,
            (std::vector<std::string>{"standard_only", "standard", "keep", "remove"}));
  EXPECT_EQ(right::ByName(features->Parameters, "metadata_upload")->Choices,
            (std::vector<std::string>{"standard_only", "standard"}));
  EXPECT_EQ(right::ByName(features->Parameters, "collection")->Choices,
            std::vector<std::string>{"sharing"});
  EXPECT_EQ(right::ByName(features->Parameters, "acl_manager")->Choices,
            std::vector<std::string>{"create_email_user"});
  // For level the expected order runs from "current" over "development" to "commit".
  EXPECT_EQ(
      right::ByName(right::ByName(sys.Rights, "system.datamodel")->Parameters, "level")->Choices,
      (std::vector<std::string>{"current", "development", "commit"}));
}

TEST(Rights, JsonFormAndIgnoredKeys) {
  Rights rights = LoadRights({});
  const auto doc = json::Encode(rights);
  const auto& o = doc.as_object();
  // The keys are collected in the order they were written, so this also fixes the member order
  // that Rights::Fields declares.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "pool", "object", "collection", "tag", "user",
                                            "group", "objecttype-without-pool"}));
  // The resource names an "email" capability for collections; no record holds it.
  EXPECT_EQ(boost::json::serialize(o.at("collection").at("capabilities")),
            R"({"active":{},"preset":{},"valid":{},"sticky":{}})");
  // LoadRights sets no presets; without SetPresets the optional stays empty and the key is left
  // out altogether.
  EXPECT_FALSE(o.at("pool").as_object().contains("presets"));
  // Without file classes that produce versions the class lists have no choices.
  const auto upload = right::ByName(rights.Pool.Rights, "asset_upload");
  EXPECT_TRUE(right::ByName(upload->Parameters, "classes")->Choices.empty());
  // The complete text is compared, which also shows that rights without parameters carry no key
  // for them, while "has_grantable" is written even when false.
  EXPECT_EQ(
      boost::json::serialize(o.at("user").at("rights")),
      R"([{"type":"choice","comment":"The user","has_grantable":false,"name":"access","rights":[)"
      R"({"type":"right","comment":"Read the user","has_grantable":false,"name":"read"},)"
      R"({"type":"right","comment":"Write the user","has_grantable":false,"name":"write"},)"
      R"({"type":"right","comment":"Delete the user","has_grantable":false,"name":"delete"}]}])");
  // The policy is part of the JSON that clients get, so its key and value are pinned here.
  EXPECT_EQ(
      boost::json::serialize(json::Encode(*right::ByName(
          right::ByName(rights.System.Rights, "system.user")->Parameters, "hide_frontend_app"))),
      R"({"comment":"Hide the front-end application","name":"hide_frontend_app","type":"bool","merge_policy":"less"})");

  // Once the optional holds a list, the same section does write the key.
  rights.Object.Presets = boost::json::array{boost::json::object{{"_id", 7}}};
  EXPECT_EQ(boost::json::serialize(json::Encode(rights.Object).as_object().at("presets")),
            R"([{"_id":7}])");
}

// Goes from records to JSON to YAML and back. The two encodings are compared, so a value that YAML
// would reread with another type or lose makes the test fail. ParseRights does not call Check, so
// the class choices must survive in the text itself.
TEST(Rights, DumpedYamlReadsBackAsTheSameCatalogue) {
  const Rights rights = LoadRights(kClasses);
  const auto doc = json::Encode(rights);
  EXPECT_EQ(json::Encode(ParseRights(fields::JsonToYaml(doc))), doc);
}

TEST(Rights, ParsingIgnoresUndeclaredKeys) {
  // The capability "email", the right's "colour" and the parameter's "localization" have no field
  // in the records, one undeclared key for each level of nesting.
  const Rights r = ParseRights(R"(
pool:
  capabilities:
    tagfilter: {}
    email: {}
  rights:
    - type: right
      name: acl
      colour: red
      parameters:
        - name: objecttype_ids
          type: objecttype-select
          localization: false
)");
  // Stops here on a wrong size, because the next lines index the first element.
  ASSERT_EQ(r.Pool.Rights.size(), 1u);
  // The document gives no such key, so this is the default.
  EXPECT_FALSE(r.Pool.Rights[0].HasGrantable);
  EXPECT_EQ(r.Pool.Rights[0].Parameters[0].Type, "objecttype-select");
  EXPECT_EQ(CapsText(r.Pool), R"({"tagfilter":{}})");
  // Sections that the document leaves out stay empty instead of causing an error.
  EXPECT_TRUE(r.System.Rights.empty());
  // The flow sequence never ends, so the parser's failure must surface as base::Error.
  EXPECT_THROW(ParseRights("pool: [unclosed"), base::Error);
}

// Both halves of the condition are covered: the right policy on a wrong type, and a wrong policy
// on the right type.
TEST(Rights, CheckRefusesMergePoliciesOutsideBoolLess) {
  struct Case {
    const char* type;
    const char* policy;
    const char* error;  // nullptr: accepted
  } const cases[] = {
      {"bool", "less", nullptr},
      {"bool", "", nullptr},
      {"int", "less",
       R"(Right system.user.hide_frontend_app[int] has unknown merge policy "less")"},
      {"bool", "more",
       R"(Right system.user.hide_frontend_app[bool] has unknown merge policy "more")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.policy);
    // The catalogue is built by hand with a single parameter, so the outcome depends on nothing in
    // the resource.
    Rights r;
    r.System.Rights.push_back(
        {.Type = "right",
         .Name = "system.user",
         .Parameters = {{.Name = "hide_frontend_app", .Type = c.type, .MergePolicy = c.policy}}});
    if (c.error == nullptr) {
      EXPECT_NO_THROW(r.Check({}));
    } else {
      try {
        r.Check({});
        // ADD_FAILURE records the miss without throwing, so the remaining cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const base::Error& e) {
        // The whole message is compared, since it must lead a reader to the faulty entry: right,
        // parameter, type and policy.
        EXPECT_EQ(e.Message(), c.error);
      }
    }
  }
}

TEST(Rights, ByContextRefusesUnknown) {
  const Rights rights = LoadRights({});
  // Comparing addresses proves that ByContext refers to the member itself and does not hand out a
  // copy.
  EXPECT_EQ(&rights.ByContext(RightContext::kObjecttypeWithoutPool), &rights.ObjecttypeWithoutPool);
  try {
    (void)rights.ByContext(RightContext::kUnknown);
    FAIL() << "accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), R"(Right.ByContext: Unknown context "<unknown>")");
  }
}

// ByName looks inside choices: "write" is found as a member of "access" and points back to it
// through Choice. The choice's own name is not a right, so looking up "access" finds nothing.
TEST(Rights, LookupInASection) {
  const Rights rights = LoadRights({});
  const auto write = right::ByName(rights.Pool.Rights, "write");
  ASSERT_TRUE(write);
  ASSERT_NE(write->Choice, nullptr);
  EXPECT_EQ(write->Choice->Name, "access");
  EXPECT_FALSE(right::ByName(rights.Pool.Rights, "access"));
  // This right exists in the collection section only, and a lookup stays within the list it is
  // given.
  EXPECT_FALSE(right::ByName(rights.Pool.Rights, "create_in_collection"));
}

TEST(Rights, PluginSystemRightsAreAppendedUnderTheirPlugin) {
  Rights rights = LoadRights({});
  // The shipped count is read, not written down, so new system rights in the resource do not break
  // this test.
  const std::size_t before = rights.System.Rights.size();
  rights.AppendPluginSystemRights(
      "easy", {{.Type = "right", .Name = "export", .Parameters = {{.Name = "zip", .Type = "bool"}}},
               {.Type = "right", .Name = "import"}});
  ASSERT_EQ(rights.System.Rights.size(), before + 2);
  // Plugin "easy" and right "export" give "plugin.easy.export". The appended rights start at the
  // old end and keep their order, with their parameters intact.
  EXPECT_EQ(rights.System.Rights[before].Name, "plugin.easy.export");
  EXPECT_EQ(rights.System.Rights[before].Parameters[0].Name, "zip");
  EXPECT_EQ(rights.System.Rights[before + 1].Name, "plugin.easy.import");
}

}  // namespace
}  // namespace vyro::acl
