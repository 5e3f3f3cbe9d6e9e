/*
 * Checks the output records and the collected fields against their expected contents. The flags of
 * a record are turned into a short text of letters, so a whole preset is compared in one string
 * and a mismatch shows which flag moved. Further tests cover the linked-object chains, the
 * independence of copies, the include and exclude rules, CSV header names, password hashes and the
 * JSON forms of the request structs. Each test builds its own records; the linked-object records
 * behind the constructors are shared by the whole process and are only read here.
 */
#include "api/vcontext/output.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/user/user.h"
#include "api/vcontext/collect_fields.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::vcontext {
namespace {

using base::test::ErrorText;

// Uses one language for the frontend and another for the database, so that a mix-up of the two
// lists in OutputIndex would show.
global::Context Ctx() {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->FrontendLanguages.push_back(loca::LanguageTag::Make("de-DE"));
  bc->DatabaseLanguages.push_back(
      baseconfig::LanguageConfig{loca::LanguageTag::Make("en-US"), "us", nullptr});
  return global::Context().With(baseconfig::kBaseConfigKey, bc);
}

// The flags that tell the formats apart, as one text: a letter per flag
// that is set.
std::string Flags(const Output& o) {
  // The order of this table fixes the order of the letters in the expected strings, so a new entry
  // in the middle changes them. Case matters: 'S' is SystemIds, 's' is Standard.
  const std::pair<char, bool> flags[] = {{'V', o.Values},
                                         {'Z', o.ZeroValues},
                                         {'G', o.GeneratedRights},
                                         {'S', o.SystemIds},
                                         {'O', o.ObjectIds},
                                         {'A', o.Acl},
                                         {'C', o.Collections},
                                         {'P', o.Published},
                                         {'T', o.Tags},
                                         {'s', o.Standard},
                                         {'e', o.StandardExtended},
                                         {'p', o.Path},
                                         {'l', o.PoolStandard},
                                         {'h', o.PoolShort},
                                         {'c', o.Changelog},
                                         {'o', o.Owner},
                                         {'i', o.ForIndexTopLevel},
                                         {'f', o.ForIndexFormat},
                                         {'x', o.ForExport},
                                         {'F', o.IndexFacets},
                                         {'I', o.Inheritance},
                                         {'N', o.StandardNoDuplicates}};
  std::string out;
  for (auto [c, on] : flags)
    if (on) out += c;
  return out;
}

TEST(Output, FormatsByName) {
  const global::Context ctx = Ctx();
  struct Case {
    std::string name, format, flags;
    std::string linked;  // Format and flags of LinkedObjectOutput, "" for none
    bool deep;
  } cases[] = {
      {"full", "full", "VZGSOACTsplco", "standard SOTspl", false},
      {"long", "long", "VGSOACPTsplo", "standard SOTspl", false},
      {"standard_extended", "standard_extended", "SOTseplI", "standard SOTspl", true},
      {"short", "short", "SO", "", false},
      {"standard", "standard", "SOTsplN", "", false},
      {"full_inheritance", "full_inheritance", "VZGSOACTsplcoI", "standard SOTspl", false},
      {"long_inheritance", "long_inheritance", "VGSOACPTsploI", "standard SOTspl", false},
  };
  // The inheritance formats have the letters of their base format with 'I' at the end. "short" and
  // "standard" have no linked options, so their text for the link is empty.
  for (const Case& c : cases) {
    const Output o = OutputByFormat(ctx, c.name);
    EXPECT_EQ(o.Format, c.format) << c.name;
    EXPECT_EQ(o.String(), c.format) << c.name;
    EXPECT_EQ(Flags(o), c.flags) << c.name;
    EXPECT_EQ(o.LinkedObjectOutput
                  ? o.LinkedObjectOutput->Format + " " + Flags(*o.LinkedObjectOutput)
                  : "",
              c.linked)
        << c.name;
    EXPECT_EQ(o.LinkedObjectOutputDeep != nullptr, c.deep) << c.name;
  }
  // The load presets map "" to "standard"; the output options refuse it.
  for (const char* bad : {"", "Standard", "index", "export", "reverse", "standard "}) {
    // The near misses "Standard" and "standard " show that names are neither case-folded nor
    // trimmed; the last three proper names belong to records that exist but cannot be requested by
    // name.
    EXPECT_EQ(ErrorText([&] { OutputByFormat(ctx, bad); }),
              std::string("Unknown format: \"") + bad + "\"");
  }
}

TEST(Output, ConstructorsAndLinkedChains) {
  const global::Context ctx = Ctx();
  const Output index = OutputIndex(ctx);
  // Compared with "full", the index record lacks 'Z' and 'A' and gains 'i', 'f' and 'I'.
  EXPECT_EQ(Flags(index), "VGSOCTsplcoifI");
  EXPECT_EQ(index.LinkedObjectOutput->Format, "index_standard");
  EXPECT_EQ(Flags(*index.LinkedObjectOutput), "SOsplfF");
  ASSERT_EQ(index.PrefLang.Frontend.size(), 1u);
  EXPECT_EQ(index.PrefLang.Frontend[0].String(), "de-DE");
  ASSERT_EQ(index.PrefLang.Data.size(), 1u);
  EXPECT_EQ(index.PrefLang.Data[0].Name(), "en-US");
  EXPECT_EQ(index.PrefLang.Search.size(), 1u);
  EXPECT_TRUE(index.PrefLang.FrontendConfig.empty());

  const Output exp = OutputExport(ctx);
  // There is no 'p' here: the main exported object carries no path.
  EXPECT_EQ(Flags(exp), "VSOTslox");
  const Output& expDeep = *exp.LinkedObjectOutputDeep;
  EXPECT_EQ(expDeep.Format, "export");
  EXPECT_TRUE(expDeep.Path);  // only the deep copy shows paths
  // Compares pointers, not contents: both records must refer to the one shared standard record.
  EXPECT_EQ(expDeep.LinkedObjectOutput, exp.LinkedObjectOutput);
  // The deep record has to point at itself, at the same address, or merging would lose its options
  // after one level.
  EXPECT_EQ(expDeep.LinkedObjectOutputDeep.get(), &expDeep);

  const Output se = OutputStandardExtended(ctx);
  const Output& seDeep = *se.LinkedObjectOutputDeep;
  EXPECT_EQ(Flags(seDeep), Flags(se));
  EXPECT_EQ(seDeep.LinkedObjectOutputDeep.get(), &seDeep);
  // Links below the maximum merge depth need shallow options there too.
  EXPECT_EQ(seDeep.LinkedObjectOutput, se.LinkedObjectOutput);

  // The standard record behind the links is not the "standard" format's.
  EXPECT_FALSE(OutputLong(ctx).LinkedObjectOutput->StandardNoDuplicates);
  // Shows that the flag set for the format by name did not leak into the shared record checked
  // above.
  EXPECT_TRUE(OutputByFormat(ctx, "standard").StandardNoDuplicates);

  for (bool forIndex : {false, true}) {
    const Output r = OutputReverse(ctx, forIndex);
    EXPECT_EQ(r.Format, "reverse");
    // The index variant differs from the plain one by 'f' alone, besides its linked record.
    EXPECT_EQ(Flags(r), forIndex ? "VSOTlf" : "VSOTl");
    EXPECT_EQ(r.LinkedObjectOutput->Format, forIndex ? "index_standard" : "standard");
  }
  EXPECT_EQ(String(nullptr), "<nil>");
}

TEST(Output, CopiesDoNotLeakUpwards) {
  Output top = OutputFull(Ctx());
  top.IncludeFields.Add("a");
  // A plain copy, as a renderer makes for each deeper level. Its sets must be values of their own:
  // "a" is carried down, while "b" must not come back up.
  Output deeper = top;
  deeper.IncludeFields.Add("b");
  deeper.IncludeColumns.Set("c", true);
  deeper.LinkedObjectDepth = 1;
  EXPECT_TRUE(deeper.IncludeFields.Contains("a"));
  EXPECT_FALSE(top.IncludeFields.Contains("b"));
  EXPECT_TRUE(top.IncludeColumns.empty());
  EXPECT_EQ(top.LinkedObjectDepth, 0);
}

TEST(Output, SetMergeDepth) {
  Output o;
  // A negative depth is cut to 0, and the mode is still taken.
  o.SetMergeDepth("all", -3);
  EXPECT_EQ(o.MaxLinkedObjectDepth, 0);
  EXPECT_EQ(o.LinkedObjectEmbedMode, "all");
  o.SetMergeDepth("", 2);
  EXPECT_EQ(o.MaxLinkedObjectDepth, 2);
  EXPECT_EQ(o.LinkedObjectEmbedMode, "");
  for (const char* mode : {"none", "not_in_main_search", "not_in_main_search_unless_reverse"}) {
    o.SetMergeDepth(mode, 4);
    EXPECT_EQ(o.LinkedObjectEmbedMode, mode);
  }
  // "All" differs from "all" by case only and is refused. The two checks after it expect the
  // values of the loop's last pass, depth 4 and its mode, which proves that the failed call wrote
  // nothing.
  EXPECT_EQ(ErrorText([&] { o.SetMergeDepth("All", 1); }),
            "ExportFile.outputContext: Unknown merge_linked_objects: \"All\"");
  EXPECT_EQ(o.MaxLinkedObjectDepth, 4);
  EXPECT_EQ(o.LinkedObjectEmbedMode, "not_in_main_search_unless_reverse");
}

TEST(Output, IncludeFieldAndColumn) {
  struct Case {
    const char* name;
    TextSet include, exclude;
    std::vector<std::pair<std::string, bool>> want;
  } cases[] = {
      {"no lists", {}, {}, {{"a", true}, {"_generated_rights", true}}},
      {"include only", {"a"}, {}, {{"a", true}, {"c", false}, {"_generated_rights", true}}},
      {"exclude only", {}, {"b"}, {{"b", false}, {"c", true}}},
      {"both: unlisted stays unless excluded",
       {"a"},
       {"b"},
       {{"a", true}, {"b", false}, {"c", true}, {"_generated_rights", true}}},
      {"both list a name", {"a"}, {"a"}, {{"a", true}}},
      {"rights even when excluded", {}, {"_generated_rights"}, {{"_generated_rights", true}}},
  };
  // Every case gets a new record, so no list carries over. The row with "a" included and "b"
  // excluded is the subtle one: "c" is in neither list and is kept, although with the include list
  // alone it is dropped.
  for (const Case& c : cases) {
    Output o;
    o.IncludeFields = c.include;
    o.ExcludeFields = c.exclude;
    EXPECT_EQ(o.HasIncludeField(), !c.include.empty() || !c.exclude.empty()) << c.name;
    for (const auto& [field, want] : c.want)
      EXPECT_EQ(o.IncludeField(field), want) << c.name << " " << field;
  }

  Output o;
  // No columns are listed yet, so any name passes even without prefix matching.
  EXPECT_TRUE(o.IncludeColumn("anything", false));
  // "t.off" is listed with false, which must count as not asked for rather than as merely present.
  o.IncludeColumns = ColumnFlags{{"t.n.c", true}, {"t.off", false}, {"t.m", true}};
  EXPECT_TRUE(o.IncludeColumn("t.n", true));
  EXPECT_FALSE(o.IncludeColumn("t.n", false));
  EXPECT_TRUE(o.IncludeColumn("t.m", false));
  EXPECT_FALSE(o.IncludeColumn("t.off", false));
  // The prefix test appends its own dot, so it would look for "t.n..", and no listed column begins
  // that way.
  EXPECT_FALSE(o.IncludeColumn("t.n.", true));
  EXPECT_FALSE(o.IncludeColumn("t", false));
  // "t" is not listed itself and passes only through its sub-columns, hence the false result just
  // above without prefix matching.
  EXPECT_TRUE(o.IncludeColumn("t", true));
  // Matching goes from a parent down to a listed column, not from a listed column to something
  // below it.
  EXPECT_FALSE(o.IncludeColumn("t.n.c.d", true));
}

TEST(Output, ExportToXMLorCSV) {
  Output o;
  // A default record has depth 0 and PoolShort off, so the three conditional keys pass together
  // with the fixed ones.
  for (const char* key :
       {"_mask", "_uuid", "_system_object_id_parent", "_tags", "_created", "_last_modified"}) {
    EXPECT_TRUE(o.ExportToXMLorCSV(key)) << key;
  }
  // The empty key and an ordinary field name are refused like the system keys that are not on the
  // list.
  for (const char* key : {"_acl", "_owner", "_pool", "title", ""}) {
    EXPECT_FALSE(o.ExportToXMLorCSV(key)) << key;
  }
  Output linked;
  linked.LinkedObjectDepth = 1;
  Output pathRecord = o.PathContext();
  // The two records lose "_tags" for different reasons: the first by its depth of 1, the second by
  // PoolShort, as its depth is still 0. "_uuid" depends on neither and stays.
  for (const Output* x : {&linked, &pathRecord}) {
    EXPECT_FALSE(x->ExportToXMLorCSV("_tags"));
    EXPECT_TRUE(x->ExportToXMLorCSV("_uuid"));
  }
}

TEST(Output, PathContextKeepsCallerState) {
  datamodel::Mask parentMask, mask;
  // Mask pointers are not owned by the record, so both masks must live as long as the records that
  // refer to them; here they are locals of the test.
  mask.ParentMask = &parentMask;
  Output o = OutputExport(Ctx());
  o.Mask = &mask;
  o.User = std::make_shared<user::User>();
  o.XML.ForOAIpmh = true;
  o.ForPlugin = true;
  o.ForIndexFormat = true;
  o.StandardVersions.Add("image.preview");
  o.PrefLang.Frontend.push_back(loca::LanguageTag::Make("fr-FR"));
  // Added only to be lost: the parents record must not take over the field lists.
  o.IncludeFields.Add("dropped");
  o.ExportFilesForObjectsFunc = [](const object::Value&) {
    return std::vector<std::shared_ptr<object::ExportFileForObject>>{};
  };

  const Output p = o.PathContext();
  EXPECT_EQ(p.Format, "standard");
  // 'S', 'O', 's' and 'h' come from the parents preset and 'f' from the caller. The export's 'V'
  // and 'x' are gone, since they are not among the copied options.
  EXPECT_EQ(Flags(p), "SOshf");  // with the copied index format
  EXPECT_EQ(p.Mask, &parentMask);
  EXPECT_EQ(p.User, o.User);
  EXPECT_TRUE(p.XML.ForOAIpmh);
  EXPECT_TRUE(p.ForPlugin);
  EXPECT_TRUE(p.StandardVersions.Contains("image.preview"));
  EXPECT_EQ(p.PrefLang.Frontend.size(), 1u);
  EXPECT_TRUE(p.ExportFilesForObjectsFunc != nullptr);
  EXPECT_TRUE(p.IncludeFields.empty());
  EXPECT_FALSE(p.ForPaths);
  // The export record does have linked options, so null here shows that the parents record starts
  // without them.
  EXPECT_EQ(p.LinkedObjectOutput, nullptr);
  EXPECT_TRUE(o.PathsContext().ForPaths);
}

TEST(Output, PasswordHashesOnlyForRoot) {
  auto plain = std::make_shared<user::User>();
  auto root = std::make_shared<user::User>();
  // This entry is the only difference between the two users, so it alone decides the results
  // below.
  root->SystemRights["system.root"] = acl::SystemRight{};
  struct Case {
    bool asked;
    std::shared_ptr<const user::User> user;
    bool want;
  } cases[] = {
      {true, root, true}, {true, plain, false}, {true, nullptr, false}, {false, root, false}};
  // Both conditions are needed: root without the request gets no hashes, and neither does a
  // request from an ordinary user or without any user.
  for (const Case& c : cases) {
    Output o;
    o.IncludePassword = c.asked;
    o.User = c.user;
    EXPECT_EQ(o.PasswordHashesAllowed(), c.want);
  }
}

TEST(Output, CSVName) {
  datamodel::Table table;
  auto col = std::make_shared<datamodel::Column>();
  col->Name = "title";
  col->ApiName = "title";
  col->NameLocalized.Set("de-DE", "Titel");
  col->NameLocalized.Set("en-US", "Title");
  table.Columns.push_back(col);

  Output o;
  o.PrefLang.Frontend = {loca::LanguageTag::Make("en-US")};
  EXPECT_EQ(o.CSVName("title", &table), "title");  // no CSV options
  // Kept as a pointer to a non-const struct, because the test changes an option after the record
  // has taken it. The record shares the struct, so the change is seen through it without a new
  // assignment.
  auto opts = std::make_shared<CSVExportOpts>();
  o.CSVExportOpts = opts;
  // CSV options alone change nothing; the localized name is used only once their flag is set.
  EXPECT_EQ(o.CSVName("title", &table), "title");
  opts->LocalizedColumnNames = true;
  EXPECT_EQ(o.CSVName("title", &table), "Title");
  o.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
  EXPECT_EQ(o.CSVName("title", &table), "Titel");
  // Neither an unknown column nor a missing table is an error; the raw name becomes the header.
  EXPECT_EQ(o.CSVName("other", &table), "other");
  EXPECT_EQ(o.CSVName("other", nullptr), "other");
  // Without the process's localization table the key shows.
  EXPECT_EQ(o.CSVName("_system_object_id", &table), "[!server.system_column._system_object_id]");
}

SearchRequestField F(std::string key, std::string mode = "", std::string sub = "") {
  SearchRequestField f;
  f.Key = std::move(key);
  f.Mode = std::move(mode);
  f.SubField = std::move(sub);
  return f;
}

TEST(CollectFields, ModesAndPrefixes) {
  CollectFields cf;
  cf["x"] = {F("k1", "text")};
  cf["x.y.z"] = {F("k2", "", "stale")};
  // "xy" shares the first letter but not the dot, so a search for the prefix "x" must leave it
  // out.
  cf["xy"] = {F("k3", "text")};
  cf["x.w"] = {F("k1", "text"), F("k4")};

  const std::vector<SearchRequestField> got = cf.ByKeyPrefix("x");
  std::vector<std::pair<std::string, std::string>> keysAndSubs;
  for (const auto& f : got) keysAndSubs.emplace_back(f.Key, f.SubField);
  // The exact key comes first, then the dotted keys in map order, so "w" stands before "y.z". The
  // "stale" sub-field is replaced by the rest of the key.
  EXPECT_EQ(keysAndSubs, (std::vector<std::pair<std::string, std::string>>{
                             {"k1", ""}, {"k1", "w"}, {"k4", "w"}, {"k2", "y.z"}}));

  // "k1" occurs twice with the same mode and gives one entry; "k2" and "k4" have no mode and are
  // left out.
  EXPECT_EQ(cf.ModeByKey(), (std::map<std::string, std::string>{{"k1", "text"}, {"k3", "text"}}));
  // The field under "x" is read first in map order, so its "text" is the mode already held, and
  // "path" is named as the one that differs.
  cf["x.w"].push_back(F("k1", "path"));
  EXPECT_EQ(ErrorText([&] { cf.ModeByKey(); }),
            "Mode \"text\" for key \"k1\" is different from \"path\".");

  EXPECT_FALSE(cf.IncludesChangelog());
  EXPECT_FALSE(cf.IncludesOwner());
  // The empty list does not matter, since only the key is looked at.
  cf["_changelog."] = {};
  EXPECT_TRUE(cf.IncludesChangelog());  // 11 characters
  // Without the final dot the changelog key does not count, whereas the owner key is matched
  // exactly.
  CollectFields bare{{"_changelog", {}}, {"_owner", {}}};
  EXPECT_FALSE(bare.IncludesChangelog());
  EXPECT_TRUE(bare.IncludesOwner());

  CollectFieldsData data;
  data.Append("a", std::string("t"));
  // The value is typed explicitly because the variant also has an int alternative; std::get below
  // throws unless the int64_t one is held.
  data.Append("a", int64_t{7});
  data.Append("b", std::vector<std::string>{"p", "q"});
  ASSERT_EQ(data["a"].size(), 2u);
  EXPECT_EQ(std::get<int64_t>(data["a"][1]), 7);
  EXPECT_EQ(data["b"].size(), 1u);
}

TEST(Output, RequestJsonForms) {
  SearchRequestField f;
  json::Decode(
      json::ParseStrict(R"({"key":"k","field":"asset.title","with_path":true,"mode":"text"})"), f,
      json::kStrict);
  EXPECT_EQ(f.Key, "k");
  EXPECT_EQ(f.Field, "asset.title");
  EXPECT_TRUE(f.WithPath);
  EXPECT_EQ(f.Mode, "text");
  // SubField is left out of the struct's Fields() description, so strict decoding treats it as an
  // unknown key. It is filled by the prefix lookup and not by a request.
  EXPECT_THROW(json::Decode(json::ParseStrict(R"({"sub_field":"x"})"), f, json::kStrict),
               base::Error);

  CSVExportOpts o;
  json::Decode(json::ParseStrict(R"({"delimiter":";","quote":"'","escape":"\\","use_bom":true,)"
                                 R"("localized_column_names":true,"hierarchy":"path"})"),
               o, json::kStrict);
  EXPECT_EQ(o.Delimiter, ";");
  EXPECT_EQ(o.Quote, "'");
  EXPECT_EQ(o.Escape, "\\");
  EXPECT_TRUE(o.UseBOM);
  EXPECT_TRUE(o.LocalizedColumnNames);
  // Hierarchy is optional: a given text fills it, and the default struct below writes it as null
  // rather than as an empty string.
  EXPECT_EQ(o.Hierarchy, "path");
  EXPECT_EQ(json::Write(json::Encode(CSVExportOpts{})),
            R"({"delimiter":"","quote":"","escape":"","use_bom":false,)"
            R"("localized_column_names":false,"hierarchy":null})");
}

}  // namespace
}  // namespace vyro::vcontext
