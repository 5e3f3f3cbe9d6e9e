// The result files of metadata jobs mapped into metadata groups: fulltext
// paragraphs and chunks, JSON path mappings, metadata JSON, and the files
// that are missing or do not decode.
#include "api/filesync/metadata_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/test_support.h"
#include "core/global/context.h"
#include "json/json.h"

namespace vyro::filesync {
namespace {

namespace bj = boost::json;
using baseconfig::MetadataFileMapping;

// Without gjson the MapGJSON map stays empty, and unless fulltext is set the file is then treated
// as metadata JSON. The gjson text must be a JSON object, since as_object throws for anything
// else.
MetadataFileMapping Mapping(std::string file, bool fulltext = false, std::string gjson = "") {
  MetadataFileMapping m;
  m.File = std::move(file);
  m.Fulltext = fulltext;
  if (!gjson.empty()) {
    const bj::value spec = json::ParseStrict(gjson);
    for (const auto& kv : spec.as_object()) m.MapGJSON[kv.key()] = kv.value();
  }
  return m;
}

// A missing group or "text" key gives an empty list, so a test sees a plain mismatch instead of a
// null dereference.
std::vector<std::string> Texts(const metadata::Metadata& md) {
  std::vector<std::string> out;
  const metadata::MetadataGroup* g = md.Find("_fulltext");
  if (g == nullptr || g->Find("text") == nullptr) return out;
  for (const bj::value& v : g->Find("text")->as_array()) out.emplace_back(v.as_string());
  return out;
}

TEST(ReadBackMetadata, FulltextParagraphsAndChunks) {
  // 70000 one-byte characters without a blank line form a single piece, cut into 32000 + 32000 +
  // 6000 bytes.
  const std::string para(70000, 'a');
  std::string umlauts;
  for (int i = 0; i < 20000; ++i) umlauts += "\xc3\xa4";  // 40000 bytes of two-byte characters
  struct Case {
    const char* name;
    std::string content;
    // A case fills in either sizes or texts; the loop skips whichever is empty, so long pieces are
    // compared by length alone.
    std::vector<size_t> sizes;
    std::vector<std::string> texts;  // checked when not empty
  } cases[] = {
      {"blank lines separate, pieces trimmed",
       "first para\nsame para\n\nsecond\n\n\n\n   third with blanks  \n", {},
       {"first para\nsame para", "second", "third with blanks"}},
      {"one-byte characters", para, {32000, 32000, 6000}, {}},
      {"two-byte characters are never cut", umlauts, {32000, 8000}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const metadata::Metadata md =
        ReadBackMetadata(global::Context(), {Mapping("text.txt", true)},
                         ResultFiles{{"text.txt", c.content}});
    const std::vector<std::string> texts = Texts(md);
    if (!c.texts.empty()) {
      EXPECT_EQ(texts, c.texts);
    }
    // For the umlauts 32000 bytes hold 16000 characters, and the remaining 4000 characters make up
    // the 8000 bytes of the second chunk.
    if (!c.sizes.empty()) {
      std::vector<size_t> sizes;
      for (const auto& t : texts) sizes.push_back(t.size());
      EXPECT_EQ(sizes, c.sizes);
    }
    // The ASSERT has to come first, because the two checks below dereference the group. They also
    // rely on both keys being present with the value null, not absent.
    const metadata::MetadataGroup* g = md.Find("_fulltext");
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->Find("string")->is_null());
    EXPECT_TRUE(g->Find("l10ntext")->is_null());
  }
}

TEST(ReadBackMetadata, MappingsOfJsonAndMetadataFiles) {
  // Each value exercises one rule of mapGJSONMetaValue: "12.5" turns into a number, "007" does not
  // because of its leading zeros, and the tags sort by bytes as 10, "C", "a", "b", with digits
  // before capitals before small letters.
  const std::string content =
      R"({"title": "Sunset", "size": "12.5", "count": "007", "tags": ["b", "a", 10, "C"],
          "n": 3, "nested": {"k": "v"}, "empty": null})";
  struct Case {
    const char* name;
    std::vector<MetadataFileMapping> mappings;
    // A file that a mapping names but this map lacks, such as gone.json in the last case, stands
    // for output the command did not write.
    ResultFiles files;
    std::string want;  // the groups as JSON
  } cases[] = {
      {"a mapping of two keys: a text and a number string",
       {Mapping("a.json", false, R"({"Doc": {"Title": "title", "Size": "size"}})")},
       {{"a.json", content}},
       R"({"Doc": {"Size": 12.5, "Title": "Sunset"}})"},
      {"paths: no JSON number, sorted arrays, missing and null values, nested mappings",
       {Mapping("a.json", false,
                R"({"Doc": {"Count": "count", "Tags": "tags", "N": "n", "Gone": "nothing",
                            "Empty": "empty", "Inner": {"K": "nested.k"}}})")},
       {{"a.json", content}},
       R"({"Doc": {"Count": "007", "Empty": null, "Gone": null, "Inner": {"K": "v"}, "N": 3,
                   "Tags": [10, "C", "a", "b"]}})"},
      {"\".\" takes the whole object; over an array an empty group",
       {Mapping("a.json", false, R"({"All": ".", "Top": "title"})"),
        Mapping("b.json", false, R"({"Arr": "."})")},
       {{"a.json", R"({"x": 1})"}, {"b.json", "[1, 2]"}},
       R"({"All": {"x": 1}, "Arr": {}})"},
      {"metadata JSON merged key by key; missing and empty files skipped",
       {Mapping("m1.json"), Mapping("m2.json"), Mapping("gone.json"), Mapping("empty.json")},
       {{"m1.json", R"({"File": {"A": 1, "B": 2}})"},
        {"m2.json", R"({"File": {"B": 3, "C": 4}, "EXIF": {"Make": "Acme"}})"},
        {"empty.json", ""}},
       R"({"EXIF": {"Make": "Acme"}, "File": {"A": 1, "B": 3, "C": 4}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const metadata::Metadata md = ReadBackMetadata(global::Context(), c.mappings, c.files);
    // The wanted text is parsed and written again, so its line breaks and spacing do not matter to
    // the comparison.
    EXPECT_EQ(json::Write(md.ToJson()), json::Write(json::ParseStrict(c.want)));
  }
}

TEST(ReadBackMetadata, ContentThatDoesNotDecodeFailsWithWhatWasGathered) {
  try {
    // The order of the mappings matters: ok.json is mapped first, so its group has already been
    // gathered when bad.json fails.
    ReadBackMetadata(global::Context(), {Mapping("ok.json"), Mapping("bad.json")},
                     ResultFiles{{"ok.json", R"({"File": {"A": 1}})"}, {"bad.json", "{nope"}});
    // FAIL returns from the test at once, so a call that does not throw ends here and skips the
    // last check.
    FAIL() << "no failure";
  } catch (const ReadBackError& e) {
    // Searches for the message instead of comparing the whole text, so whatever else what()
    // contains does not matter.
    EXPECT_NE(std::string(e.what()).find("Unable to decode metadata file \"bad.json\""),
              std::string::npos)
        << e.what();
    // The error must bring along the File group of ok.json.
    ASSERT_NE(e.Gathered.Find("File"), nullptr);
  }
  // No files at all (a failed command): no groups, no failure.
  EXPECT_TRUE(ReadBackMetadata(global::Context(), {Mapping("ok.json")}, std::nullopt).Empty());
}

}  // namespace
}  // namespace vyro::filesync
