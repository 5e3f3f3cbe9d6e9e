// Search index mappings of a small model, and their acceptance by the
// embedded search engine.
#include "api/datamodel/mapping.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/elastic_config.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/codec.h"
#include "json/json.h"
#include "searchdb/engine.h"

namespace vyro::datamodel {
namespace {

using global::Context;
using indexer::FieldMapping;

// Fixture that points the process-wide resource directory at the source tree, so the tests read
// the real templates. The configuration is global, so whatever a test changes in it has to be put
// back in the destructor.
class MappingTest : public ::testing::Test {
 protected:
  MappingTest() {
    old_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = kResources;
  }
  // Runs after a failed assertion too, so neither a temporary resource directory nor the field
  // data setting switched on by one test reaches the next.
  ~MappingTest() override {
    global::G().Config.Vyro.Resources = old_;
    global::G().Config.Section(indexer::kElasticSection).Fielddata = false;
  }

  // The example model with a localized text column, under two languages.
  Context ModelContext(std::shared_ptr<Datamodel> dm = testing::BookModel()) {
    // The column is added to the model passed in, not to a copy, so a test that keeps its own
    // pointer sees "summary" as well. Call this once per model.
    Table& book = *dm->Tables.ByName("book");
    testing::AddColumn(book, "summary", "text_l10n", 15).ApiName = "summary";
    baseconfig::BaseConfig bc;
    // Two languages, so each localized mapping must come out with exactly two properties.
    for (const char* code : {"de-DE", "en-US"}) {
      baseconfig::LanguageConfig l;
      l.Language = loca::LanguageTag::Parse(code);
      bc.DatabaseLanguages.push_back(l);
    }
    return ContextCurrent(Context(), dm).WithValue(baseconfig::kBaseConfigKey, std::move(bc));
  }

  static inline const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";
  std::string old_;
};

// Compares the mapping with the stored text and then creates an index from it, because equal text
// alone does not show that the engine takes it.
TEST_F(MappingTest, ObjectIndexMappingIsAcceptedByTheEngine) {
  const Context ctx = ModelContext();
  const boost::json::value mapping = json::Encode(ObjectMappings(ctx));
  const std::string text = testing::Indented(mapping);
  EXPECT_EQ(text, testing::Golden("object_mappings.json", text));

  // The mapping names analyzers such as "icu_text", so the index is created with the real index
  // settings beside it.
  std::ifstream in(kResources + "/indexer/index_settings.json");
  const boost::json::value settings = json::ParseStrict(base::test::ReadAll(in));
  // Declared before the engine, so the folder outlives it: locals are destroyed in reverse order.
  base::test::TempDir dir;
  auto engine = searchdb::Engine::Open(dir.path());
  const boost::json::object create{{"settings", settings}, {"mappings", mapping}};
  const auto objects = engine->Handle("PUT", "/objects", json::Write(create));
  EXPECT_EQ(objects.status, 200) << objects.body;

  // Reads the base template directly, without going through ObjectMappings, and creates a second
  // index from it alone.
  const FieldMapping base = readFieldMapping(ctx, "base_mapping");
  EXPECT_EQ(base.Properties.at("__who_bag_read").Type, "keyword");
  EXPECT_EQ(base.Properties.at("__who_preset").Type, "keyword");
  const boost::json::object createBase{{"settings", settings}, {"mappings", json::Encode(base)}};
  const auto baseIndex = engine->Handle("PUT", "/base", json::Write(createBase));
  EXPECT_EQ(baseIndex.status, 200) << baseIndex.body;
}

// Checks the mapping of single fields for localized, nested, linked and inherited values, then the
// effect of a mask's nested search and of the global field data setting.
TEST_F(MappingTest, FieldsOfMasks) {
  auto dm = testing::BookModel();
  // Has to come before AllFieldsMask is called on the book table, since this call adds the
  // "summary" column that is looked up below.
  const Context ctx = ModelContext(dm);
  const Table& book = *dm->Tables.ByName("book");
  // The keys are plain column API names such as "place", not dotted full names such as
  // "book.place".
  auto fields = ElasticMappingForMask(ctx, book.AllFieldsMask());
  // Localized texts: per language a keyword with "text" and "sort".
  const FieldMapping& summary = fields.at("summary");
  // An assertion rather than an expectation: without the two language entries the lookups that
  // follow would throw.
  ASSERT_EQ(summary.Properties.size(), 2u);
  const FieldMapping& de = summary.Properties.at("de-DE");
  EXPECT_EQ(de.Type, "keyword");
  EXPECT_EQ(de.SubFields.at("text").Analyzer, "icu_text");
  EXPECT_FALSE(de.SubFields.at("text").Fielddata);
  EXPECT_EQ(json::Write(json::Encode(de.SubFields.at("sort"))),
            R"({"type":"icu_collation_keyword"})");
  // A nested table that no mask searches as nested is a plain object, with
  // its sort entry beside it.
  const FieldMapping& authors = fields.at("_nested:book__authors");
  EXPECT_EQ(authors.Type, "");
  EXPECT_TRUE(authors.Properties.contains("name"));
  EXPECT_TRUE(fields.contains("_nested:book__authors:sort"));
  // The link to the hierarchical place: the path mapping, no "_paths".
  const FieldMapping& place = fields.at("place");
  EXPECT_TRUE(place.Properties.contains("_standard_1_with_path"));
  EXPECT_TRUE(place.Properties.contains("_path"));
  EXPECT_FALSE(place.Properties.contains("_paths"));
  EXPECT_TRUE(place.Properties.contains("place"));
  // Every field of a hierarchical table has its inherited flag.
  auto placeFields = ElasticMappingForMask(ctx, dm->Tables.ByName("place")->AllFieldsMask());
  EXPECT_EQ(placeFields.at("name:inherited").Type, "boolean");
  EXPECT_FALSE(fields.contains("title:inherited"));

  // Searched as nested by a mask: nested, included in the root.
  auto nestedModel = testing::BookModel();
  // The flag is set on a stored mask, while the mapping below is made for the generated all-fields
  // mask, so the flag must carry over from one to the other. A fresh model keeps the first one
  // unchanged.
  nestedModel->MaskByApiId(101)->Fields[1]->SearchNested = true;
  const Context nestedCtx = ModelContext(nestedModel);
  auto nested =
      ElasticMappingForMask(nestedCtx, nestedModel->Tables.ByName("book")->AllFieldsMask());
  EXPECT_EQ(nested.at("_nested:book__authors").Type, "nested");
  EXPECT_TRUE(nested.at("_nested:book__authors").IncludeInRoot);

  // Field data on the text sub-fields follows the search-engine setting.
  global::G().Config.Section(indexer::kElasticSection).Fielddata = true;
  // The context is the same as in the first call; only the global setting differs, so the mapping
  // must take it at the time of the call.
  auto withFielddata = ElasticMappingForMask(ctx, book.AllFieldsMask());
  EXPECT_TRUE(withFielddata.at("summary").Properties.at("en-US").SubFields.at("text").Fielddata);
}

// Goes through the ways a template can fail one after another: shared file absent, template text
// broken, rendered text not JSON.
TEST_F(MappingTest, TemplateFailures) {
  const Context ctx = ModelContext();
  base::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "datamodel");
  global::G().Config.Vyro.Resources = dir.path().string();
  // The unnamed stream is destroyed at the end of the statement, which closes the file before the
  // template is read.
  std::ofstream(dir.path() / "datamodel" / "field_mapping_text.json") << R"({"type": "text"})";
  // Gives the message of a base::Error or "no failure". An exception of another type is not caught
  // and fails the test.
  auto fault = [&](std::string_view name) {
    try {
      readFieldMapping(ctx, name);
    } catch (const base::Error& e) {
      return e.Message();
    }
    return std::string("no failure");
  };
  // Without the shared file no template reads, even one that exists.
  EXPECT_NE(fault("field_mapping_text")
                .find("Error reading \"" + dir.path().string() + "/datamodel/templates.json\""),
            std::string::npos)
      << fault("field_mapping_text");
  // An empty shared file is enough; it only has to be readable.
  std::ofstream(dir.path() / "datamodel" / "templates.json") << "";
  EXPECT_EQ(fault("field_mapping_text"), "no failure");
  // The action is closed by one brace instead of two, so the failure comes before any JSON is
  // decoded.
  std::ofstream(dir.path() / "datamodel" / "bad.json") << "{{ .Nope.Deeper }";
  EXPECT_NE(fault("bad").find("Error reading base mapping"), std::string::npos) << fault("bad");
  // Plain text for the template step but cut off as JSON, so this one fails while decoding.
  std::ofstream(dir.path() / "datamodel" / "nojson.json") << "{\"type\": ";
  EXPECT_NE(fault("nojson").find("Error unmarshal mapping \"nojson\""), std::string::npos)
      << fault("nojson");
}

}  // namespace
}  // namespace vyro::datamodel
