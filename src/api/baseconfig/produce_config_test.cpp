/*
 * Exercises the produce configuration and the base-configuration compile built on it, mostly by
 * decoding small JSON and YAML texts and comparing lookups with expected tables. The first group
 * of tests works on single configurations: decode, compile or check, then query. The VASconfig
 * tests run the whole compile against the shipped resources or an altered copy and inspect the
 * resulting base configuration. The resources path is process-wide state, so a test that points it
 * elsewhere has to put it back before the next one runs. Log assertions read a stream that the
 * test's context writes to.
 */
#include "api/baseconfig/produce_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/errors.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/plugin.h"
#include "base/test_support.h"
#include "core/config/config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/api_error.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

namespace fs = std::filesystem;
using base::test::WhatOf;

// Points the resources at a folder for the test's lifetime.
class Resources {
 public:
  // The initialiser list copies the present path before the body overwrites it; in the other order
  // the destructor would restore the test's folder instead of the earlier one.
  explicit Resources(std::string dir) : old_(global::G().Config.Vyro.Resources) {
    global::G().Config.Vyro.Resources = std::move(dir);
  }
  // Runs also when an ASSERT_ macro returns from the test early or an exception leaves it, so
  // later tests see the old path again.
  ~Resources() { global::G().Config.Vyro.Resources = old_; }

 private:
  std::string old_;
};
std::string SourceResources() { return std::string(VYRO_SOURCE_DIR) + "/resources"; }

// A context whose log lines land in out.
global::Context LoggingTo(std::ostringstream& out) {
  // Trace level lets the debug lines through as well as warnings. The lines are written as JSON,
  // so a quote inside a message arrives as \" and the expected texts must contain that backslash.
  // The stream has to outlive every use of the context.
  return global::Context().WithValue(
      global::kLoggerKey, logging::Logger(logging::NewJsonWriter(out), logging::Level::kTrace));
}

// Decodes and compiles but does not call Check, so a test can build configurations that Check
// would refuse, such as one listing jpg twice for the version "preview".
ProduceConfig ParsedProduceConfig(const char* json) {
  ProduceConfig pc;
  json::Decode(json::ParseStrict(json), pc);
  // Needed before any ClassExtension call, and it also copies the map keys into the class names.
  pc.CompileExtensions();
  return pc;
}

// The order of the compiled list decides the result: "backup.TAR.GZ" becomes "backup.tar.gz",
// which ends in both ".tar.gz" and ".gz", and the longer one is tried first although the JSON
// lists "gz" before it.
TEST(ProduceConfig, ClassExtensionLongestExtensionFirstAndLowerCase) {
  // Keys in any letter case, unknown keys ignored.
  const ProduceConfig compiled = ParsedProduceConfig(R"({"classes": {
      "archive": {"uploadEnabledExtensions": ["gz", "tar.gz"], "UploadMaxFilesize": "10MB"},
      "image": {"UploadEnabledExtensions": ["jpg", "png"], "Versions": []}},
      "UploadMaxFilesize": 1000, "somethingElse": true})");
  // A copy keeps the compiled list.
  const ProduceConfig pc = compiled;
  struct Case {
    const char* name;
    const char* cls;
    const char* ext;
    uint64_t limit;
  };
  // "10MB" counts in powers of two: 10 << 20 is 10485760 bytes. In "a.b/file" the last dot lies
  // before the last slash, so it belongs to the folder and the extension is empty; in
  // "dir.d/x.Abc" the dot follows the slash and gives "abc" in lower case, still without a class.
  const std::vector<Case> cases = {
      {"photo.JPG", "image", "jpg", 0},
      {"dir/x.png", "image", "png", 0},
      {"backup.TAR.GZ", "archive", "tar.gz", 10 << 20},
      {"notes.gz", "archive", "gz", 10 << 20},
      {"a.b/file", "unknown", "", 0},
      {"dir.d/x.Abc", "unknown", "abc", 0},
      {"noext", "unknown", "", 0},
      {"", "unknown", "", 0},
      // A name that is only the extension's letters has no dot to match.
      {"jpg", "unknown", "", 0},
  };
  for (const Case& c : cases) {
    const FileClass got = pc.ClassExtension(c.name);
    EXPECT_EQ(got.Class, c.cls) << c.name;
    EXPECT_EQ(got.Extension, c.ext) << c.name;
    EXPECT_EQ(got.MaxFilesize.Bytes(), c.limit) << c.name;
  }
  // A bare number is taken as bytes. The image class sets no limit and reported 0 above, not this
  // 1000: ClassExtension does not apply the general limit, so a caller has to fall back to it.
  EXPECT_EQ(pc.UploadMaxFilesize.Bytes(), 1000u);
  // The JSON gives the class no Name; it comes from the key "image".
  EXPECT_EQ(pc.Classes.at("image").Name, "image");
}

TEST(ProduceConfig, SystemFileNamesTheClassesOfTheShippedExtensions) {
  auto& cfg = global::G().Config;
  // Kept by hand because the path changes twice here, first to the shipped resources and later to
  // a folder that does not exist.
  const std::string old = cfg.Vyro.Resources;
  cfg.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  // The result answers ClassExtension directly below with no compile call in between, so reading
  // must hand back a configuration whose extension list is already built.
  const ProduceConfig pc = ReadSystemProduceConfig(global::Context());
  struct Case {
    const char* name;
    const char* cls;
  };
  for (const Case& c : std::vector<Case>{{"a.jpg", "image"},
                                         {"a.jpeg", "image"},
                                         {"a.png", "image"},
                                         {"a.tif", "image"},
                                         {"a.TIFF", "image"},
                                         {"a.gif", "image"},
                                         {"a.webp", "image"},
                                         {"a.pdf", "pdf"},
                                         {"a.docx", "office"},
                                         {"a.odt", "office"},
                                         {"a.mp3", "audio"},
                                         {"a.mp4", "video"}}) {
    EXPECT_EQ(pc.ClassExtension(c.name).Class, c.cls) << c.name;
  }

  // The class of a loaded file comes from the context's base configuration.
  auto bc = std::make_shared<BaseConfig>();
  // Three stages of the same question: no base configuration in the context, one whose compiled
  // produce configuration is still null, and one that has it. The first two must answer "unknown"
  // rather than fail.
  EXPECT_EQ(CompileClass(global::Context(), "a.jpg"), "unknown");
  EXPECT_EQ(CompileClass(bc->Context(global::Context()), "a.jpg"), "unknown");
  bc->ProduceConfigCompiled = std::make_shared<const ProduceConfig>(pc);
  EXPECT_EQ(CompileClass(bc->Context(global::Context()), "a.jpg"), "image");

  cfg.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/no such dir";
  try {
    ReadSystemProduceConfig(global::Context());
    ADD_FAILURE() << "read a missing file";
  } catch (const std::exception& e) {
    // rfind with position 0 can match at the very start only, so this is a prefix test; the rest
    // of the message is the reason why the file could not be read and is left open.
    EXPECT_EQ(
        std::string(e.what()).rfind("Unable to read system produce config yml: Error in file: "
                                    "vas/produce_config_system.yml",
                                    0),
        0u)
        << e.what();
  }
  cfg.Vyro.Resources = old;
}

// The check's five refusals with their parameters, and what passes: two
// entries of one version for different extensions that agree, an empty
// extension, the version without upload extension of its own.
TEST(ProduceConfig, CheckRefusesInconsistentClasses) {
  // The params column is JSON text that is parsed before comparing.
  struct Case {
    const char* name;
    const char* json;
    const char* code;  // empty: passes
    const char* params;
  };
  // Each refused case is built to trip one rule alone. In "watermark differs" the extensions jpg
  // and png do not overlap, so just the differing flag can refuse it; in "jpg twice for one name"
  // the settings agree and the repeated extension is what counts. Where two classes share jpg,
  // "image" precedes "photo" in key order, so it is reported as the class and "photo" as the
  // offending one; a repeat inside one class names that class in both places.
  const std::vector<Case> cases = {
      {"agreeing entries", R"({"Classes": {"image": {"UploadEnabledExtensions": ["jpg", "png"],
         "Versions": [{"Name": "preview", "Extensions": ["jpg", ""], "Group": "g"},
                      {"Name": "preview", "Extensions": ["png"], "Group": "g"}]}}})",
       "", ""},
      {"empty name", R"({"Classes": {"image": {"UploadEnabledExtensions": ["jpg"],
         "Versions": [{"Name": "", "Extensions": ["jpg"]}]}}})",
       "ProduceConfigVersionNameInvalid", R"({"class":"image","name":""})"},
      {"watermark differs", R"({"Classes": {"image": {"UploadEnabledExtensions": ["jpg", "png"],
         "Versions": [{"Name": "preview", "Extensions": ["jpg"]},
                      {"Name": "preview", "Extensions": ["png"], "Watermark": true}]}}})",
       "ProduceConfigVersionSettingsContradict", R"({"class":"image","name":"preview"})"},
      {"jpg twice for one name", R"({"Classes": {"image": {"UploadEnabledExtensions": ["jpg"],
         "Versions": [{"Name": "preview", "Extensions": ["jpg"]},
                      {"Name": "preview", "Extensions": ["jpg"]}]}}})",
       "ProduceConfigDuplicateExtension", R"({"class":"image","ext":"jpg"})"},
      {"version extension not uploadable", R"({"Classes": {"image": {
         "UploadEnabledExtensions": ["jpg"], "Versions": [{"Name": "small", "Extensions": ["png"]}]}}})",
       "ProduceConfigMissingUploadEnabledExtension",
       R"({"class":"image","ext":"png","version":"small"})"},
      {"jpg in two classes", R"({"Classes": {"image": {"UploadEnabledExtensions": ["jpg"]},
         "photo": {"UploadEnabledExtensions": ["tif", "jpg"]}}})",
       "ProduceConfigExtensionNotUnique",
       R"({"class":"image","ext":"jpg","offendingclass":"photo"})"},
      {"jpg twice in one class", R"({"Classes": {"image": {"UploadEnabledExtensions": ["jpg", "jpg"]}}})",
       "ProduceConfigExtensionNotUnique",
       R"({"class":"image","ext":"jpg","offendingclass":"image"})"},
  };
  for (const Case& c : cases) {
    ProduceConfig pc;
    // Decoded without CompileExtensions, so the class name tested after the check can come only
    // from Check itself.
    json::Decode(json::ParseStrict(c.json), pc);
    try {
      pc.Check();
      // Reached when nothing was thrown; a case that expects a code fails here.
      EXPECT_STREQ(c.code, "") << c.name << ": passed";
      EXPECT_EQ(pc.Classes.at("image").Name, "image");
    } catch (const verrors::HTTPError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
      // A copy, since entries are removed from it and the caught error is const.
      boost::json::object params = e.Params();
      // The realm and the status code are not part of the table's expectation, so they are taken
      // out before the whole objects are compared.
      params.erase("realm");
      params.erase("statuscode");
      // Object equality in Boost.JSON ignores the order of keys, so the table need not follow the
      // order in which the error fills its parameters.
      EXPECT_EQ(boost::json::value(params), json::ParseStrict(c.params)) << c.name;
      EXPECT_EQ(verrors::NewAPIerror(e).StatusCode, 400) << c.name;
    }
  }
}

// The administrator's part replaces the upload settings, also with false
// and 0; a plugin's never does. Extensions are added once, versions and
// custom metadata steps appended; the special entries stay the system's.
TEST(ProduceConfig, MergeTakesUploadSettingsOnlyWithOverwrite) {
  const char* system = R"({"UploadAllowUnknown": true, "UploadMaxFilesize": "1GB",
      "IIIF": {"Name": "iiif", "RecipeName": "iiif:tile"},
      "CustomMetadata": [{"RecipeName": "m:a"}],
      "Classes": {"image": {"UploadEnabledExtensions": ["jpg"], "UploadMaxFilesize": 500,
                            "Versions": [{"Name": "preview", "RecipeName": "c:r"}]}}})";
  // UploadAllowUnknown is left out and so decodes as false, while both 0 limits are written out.
  // With overwrite such values must still win over true, 1GB and 500, which shows that Merge does
  // not treat them as "not set".
  const char* other = R"({"UploadMaxFilesize": 0,
      "IIIF": {"Name": "iiif", "RecipeName": "plugin:iiif:other"},
      "CustomMetadata": [{"RecipeName": "m:b"}],
      "Classes": {"image": {"UploadEnabledExtensions": ["png", "jpg"], "UploadMaxFilesize": 0,
                            "Versions": [{"Name": "small", "RecipeName": "c:s"}]},
                  "vector": {"UploadEnabledExtensions": ["eps"], "UploadMaxFilesize": 99}}})";
  // Merged in both rounds of the loop, while the target is parsed afresh each time so that the
  // first round leaves no trace in the second.
  ProduceConfig o = ParsedProduceConfig(other);
  for (const bool overwrite : {true, false}) {
    ProduceConfig pc = ParsedProduceConfig(system);
    pc.Merge(global::Context(), overwrite, o);
    const ClassProduceConfig& image = pc.Classes.at("image");
    // The present "jpg" keeps its place, "png" is added behind it, and the second "jpg" is
    // dropped. Repeating it would make Check refuse the class.
    EXPECT_EQ(image.UploadEnabledExtensions, (std::vector<std::string>{"jpg", "png"}));
    EXPECT_EQ(image.Versions.Names(), (std::vector<std::string>{"preview", "small"}));
    EXPECT_EQ(pc.CustomMetadata.size(), 2u);
    EXPECT_EQ(pc.IIIF->Base.RecipeName.Text(), "iiif:tile");
    EXPECT_EQ(pc.ClassExtension("a.png").Class, "image") << "the merge compiles the extensions";
    // The target starts with true and the other part holds false: overwrite gives false, no
    // overwrite leaves true.
    EXPECT_EQ(pc.UploadAllowUnknown, !overwrite);
    EXPECT_EQ(pc.UploadMaxFilesize.Bytes(), overwrite ? 0u : uint64_t(1) << 30);
    EXPECT_EQ(image.UploadMaxFilesize.Bytes(), overwrite ? 0u : 500u);
    // A class only the other part defines keeps the limit 0 without overwrite.
    EXPECT_EQ(pc.Classes.at("vector").UploadMaxFilesize.Bytes(), overwrite ? 99u : 0u);
    EXPECT_EQ(pc.Classes.at("vector").Name, "vector");
  }
}

// What the file machinery looks up: the versions to produce for an
// extension, the per-class entries, the names by rights management.
TEST(ProduceConfig, LookupsOfClassesAndVersions) {
  // Entries for jpg are "preview" with c:a, "never" without a recipe and "preview" with c:b; for
  // png they are "preview" with c:b and "big". Check would refuse this class, because "preview"
  // lists jpg twice and differs in rights management, but the lookups have to cope with it.
  const ProduceConfig pc = ParsedProduceConfig(R"({"Classes": {"image": {
      "UploadEnabledExtensions": ["jpg", "png"],
      "Versions": [{"Name": "preview", "Extensions": ["jpg"], "RecipeName": "c:a"},
                   {"Name": "never", "Extensions": ["jpg"], "RecipeName": ""},
                   {"Name": "preview", "Extensions": ["jpg", "png"], "RecipeName": "c:b",
                    "Rightsmanagement": true},
                   {"Name": "big", "Extensions": ["png"], "RecipeName": "c:c"}]}}})");
  std::ostringstream log;
  const global::Context ctx = LoggingTo(log);
  const ClassProduceConfig* image = &pc.Classes.at("image");
  // Joins the version and its recipe, as in "preview=c:a", because two entries share a name and
  // the recipe tells which of them was picked.
  auto names = [](const ProduceVersionConfigs& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.Name + "=" + v.Base.RecipeName.Text());
    return out;
  };
  // "never" falls out for its empty recipe and the second "preview" because the name is already
  // taken, so one entry remains.
  EXPECT_EQ(names(ClassProduceConfig::ProduceVersions(ctx, image, "jpg")),
            (std::vector<std::string>{"preview=c:a"}));
  EXPECT_NE(log.str().find(R"(ProduceVersions: image.jpg Version \"preview\" already exists, skipping)"),
            std::string::npos)
      << log.str();
  // The extension is tested before names are compared: the first "preview" does not list png, so
  // it does not block the second one and c:b is taken.
  EXPECT_EQ(names(ClassProduceConfig::ProduceVersions(ctx, image, "png")),
            (std::vector<std::string>{"preview=c:b", "big=c:c"}));
  // A null class is an allowed argument with an empty result, which spares callers a test of their
  // own.
  EXPECT_TRUE(ClassProduceConfig::ProduceVersions(ctx, nullptr, "jpg").empty());
  EXPECT_NE(log.str().find(R"(ProduceVersions: \"jpg\" will not be produced)"), std::string::npos);

  EXPECT_TRUE(pc.ProduceClass(ctx, "image", "png").has_value());
  EXPECT_FALSE(pc.ProduceClass(ctx, "image", "gif").has_value());
  EXPECT_FALSE(pc.ProduceClass(ctx, "video", "jpg").has_value());
  // ByName and ClsVersions resolve a repeated name in opposite ways: ByName stops at the first
  // entry and gives c:a, whereas the map below is overwritten by the later entry and gives c:b.
  EXPECT_EQ(image->Versions.ByName("preview")->Base.RecipeName.Text(), "c:a");
  EXPECT_EQ(image->Versions.ByName("none"), nullptr);
  EXPECT_EQ(image->Versions.Names(),
            (std::vector<std::string>{"big", "never", "preview", "preview"}));
  EXPECT_EQ(pc.ClsVersions().at("image.preview").Base.RecipeName.Text(), "c:b");
  // Sorted before comparing, so the test does not depend on the order of the result.
  std::vector<std::string> open = pc.ClsVersionWithNoRights();
  std::sort(open.begin(), open.end());
  // Entries are judged one by one: "image.preview" is listed because of its first entry, although
  // the second has rights management, and "image.never" is listed although it has no recipe.
  EXPECT_EQ(open, (std::vector<std::string>{"image.big", "image.never", "image.preview"}));

  // The JSON form writes the names as declared, the base fields in place.
  const boost::json::value v = json::Encode(image->Versions[0]);
  // RecipeName and Extensions belong to the embedded Base, yet they are read at the top level of
  // the object; there is no nested "Base" in the written form.
  EXPECT_EQ(v.at("RecipeName"), "c:a");
  EXPECT_EQ(v.at("Extensions").at(0), "jpg");
  EXPECT_TRUE(v.as_object().contains("Rightsmanagement"));
}

TEST(ProduceConfig, RecipeNamesAndDottedVersionNames) {
  struct Parts {
    const char* name;
    const char* plugin;
    const char* cookbook;
    const char* recipe;
  };
  // In "a:b:c:d" the fourth part is ignored. The cookbook part keeps the plugin prefix, as in
  // "plug:book", because that is the name under which a plugin's cookbook is stored.
  for (const Parts& c : std::vector<Parts>{{"plug:book:small", "plug", "plug:book", "small"},
                                           {"book:small", "", "book", "small"},
                                           {"book", "", "book", ""},
                                           {"a:b:c:d", "a", "a:b", "c"}}) {
    const RecipeName n(c.name);
    EXPECT_EQ(n.Plugin(), c.plugin) << c.name;
    EXPECT_EQ(n.Cookbook(), c.cookbook) << c.name;
    EXPECT_EQ(n.Recipe(), c.recipe) << c.name;
  }
  // Two books with a recipe "small" each; just the full book name separates them. The keys are
  // spelled "Recipes" and "recipes" on purpose, since both must decode.
  Cookbooks books{unmarshalRecipe("Name: book\nRecipes:\n  small: {Class: image}\n"),
                  unmarshalRecipe("Name: plug:book\nrecipes:\n  small: {class: image}\n")};
  // Fills each recipe's Name and full RecipeName, which the expectations below read; it has to run
  // before they do.
  books.CheckAndSetDefaults();
  EXPECT_EQ(books.Recipe("book:small")->RecipeName, "book:small");
  EXPECT_EQ(books.Recipe("plug:book:small")->RecipeName, "plug:book:small");
  EXPECT_EQ(books.Recipe("book:small")->Name, "small");
  EXPECT_EQ(books.Recipe("book"), nullptr);
  EXPECT_EQ(books.Recipe("book:large"), nullptr);
  EXPECT_EQ(books.Recipe("other:small"), nullptr);

  ConfigUxoMap uxo;
  uxo.Classes["image"] = std::make_shared<ConfigUxo>();
  ConfigUxoVersion preview;
  preview.Version = "preview";
  preview.Group = "g";
  uxo.Classes["image"]->Versions.push_back(preview);
  struct Dot {
    const char* dotName;
    const char* version;  // empty: none
    bool rights;
  };
  // "original" is not among the versions added above and still resolves for a known class, but not
  // for the unknown "video". "image" has no dot and "image.preview.x" has two, so neither names a
  // version.
  for (const Dot& d : std::vector<Dot>{{"image.original", "original", true},
                                       {"image.preview", "preview", false},
                                       {"image.small", "", false},
                                       {"video.original", "", false},
                                       {"image", "", false},
                                       {"image.preview.x", "", false}}) {
    const std::optional<ConfigUxoVersion> v = uxo.ByDotName(d.dotName);
    // The first character tells whether the expected version is the empty text, which stands for
    // no result.
    EXPECT_EQ(v.has_value(), *d.version != '\0') << d.dotName;
    if (!v) continue;
    EXPECT_EQ(v->Version, d.version);
    EXPECT_EQ(v->Class, "image");
    EXPECT_EQ(v->Rightsmanagement, d.rights) << d.dotName;
  }
  EXPECT_EQ(uxo.ByDotName("image.preview")->Group, "g");

  // A recipe without class refuses the cookbooks.
  Cookbooks bad{unmarshalRecipe("Name: book\nRecipes:\n  odd: {Description: x}\n")};
  // The message carries the full name "book:odd", although the text gives just the key "odd"
  // within the book.
  EXPECT_EQ(WhatOf([&] { bad.CheckAndSetDefaults(); }), R"(Recipe: "book:odd" must define a class)");
  // Two separate stages can refuse a recipe text. The unclosed bracket is not valid YAML and fails
  // in the parser; the next text is valid YAML but has a number where Params needs another type,
  // so it fails when the tree is decoded and gets the other prefix.
  EXPECT_EQ(WhatOf([] { unmarshalRecipe("Recipes: ["); }).rfind("Unable to unmarshal recipe yaml: ", 0),
            0u);
  EXPECT_EQ(WhatOf([] { unmarshalRecipe("Recipes: {a: {Params: 3}}"); })
                .rfind("Unable to unmarshal recipe json: ", 0),
            0u);
}

// The metadata steps of a stored file: the Read step unless its producing
// job delivered the metadata, then its own version's steps and the
// configuration's (for versions only those that include versions), each
// kept when it and its recipe allow the extension.
TEST(ProduceConfig, CustomMetadataOfAFile) {
  auto bc = std::make_shared<BaseConfig>();
  // Each step stands for one rule: "pdftext" is limited by its own extensions, "onlytif" by those
  // of its recipe, "gone" has no recipe in the cookbook, and "versions" alone among them may run
  // on a version.
  ProduceConfig pc = ParsedProduceConfig(R"({
      "Metadata": {"read": {"RecipeName": "meta:read"}},
      "CustomMetadata": [{"RecipeName": "meta:pdftext", "Extensions": ["pdf"]},
                         {"RecipeName": "meta:any"},
                         {"RecipeName": "meta:versions", "IncludeVersions": true},
                         {"RecipeName": "meta:gone"},
                         {"RecipeName": "meta:onlytif"}]})");
  bc->ProduceConfigCompiled = std::make_shared<const ProduceConfig>(pc);
  Cookbooks books{unmarshalRecipe(R"(Name: meta
Recipes:
  read: {Class: _metadata}
  pdftext: {Class: _metadata}
  any: {Class: _metadata}
  versions: {Class: _metadata}
  own: {Class: _metadata, Extensions: [jpg]}
  onlytif: {Class: _metadata, Extensions: [tif]}
)")};
  books.CheckAndSetDefaults();
  bc->Cookbooks = std::make_shared<const Cookbooks>(books);
  std::ostringstream log;
  const global::Context ctx = bc->Context(LoggingTo(log));
  auto steps = [&](const File& f) {
    std::vector<std::string> out;
    for (const auto& m : CompileCustomMetadata(ctx, f)) out.push_back(m.Base.RecipeName.Text());
    return out;
  };
  File jpg;
  jpg.Extension = "jpg";
  // The order is part of the contract: Read first, then the configured steps as listed. For jpg,
  // "pdftext" and "onlytif" drop out by extension and "gone" is logged and dropped without
  // stopping the steps after it.
  EXPECT_EQ(steps(jpg), (std::vector<std::string>{"meta:read", "meta:any", "meta:versions"}));
  EXPECT_NE(log.str().find(R"(Custom metadata recipe not found \"meta:gone\")"), std::string::npos);
  File pdf;
  pdf.Extension = "pdf";
  // This entry in the technical metadata marks the metadata as already delivered by the producing
  // job, so "meta:read" is missing from the next result.
  pdf.Metadata.Group("_technical_metadata").Set("_version_produced_metadata", true);
  EXPECT_EQ(steps(pdf), (std::vector<std::string>{"meta:pdftext", "meta:any", "meta:versions"}));
  File version = jpg;
  // A default File counts as an original, as the steps of the jpg above show, so a version has to
  // be marked as one.
  version.IsOriginal = false;
  version.ProduceVersionConfig =
      json::ParseStrict(R"({"Name": "small", "CustomMetadata": [{"RecipeName": "meta:own"}]})");
  // The file's own step "meta:own" comes between Read and the configuration's steps, and it needs
  // no IncludeVersions because it belongs to this version. "meta:any" lacks that flag and drops
  // out.
  EXPECT_EQ(steps(version), (std::vector<std::string>{"meta:read", "meta:own", "meta:versions"}));
}

// The shipped files compile: the system classes with their versions, the
// ten cookbooks with every recipe the configuration names; the per-class
// view offers the versions and the recipes of the classes.
TEST(VASconfig, ShippedFilesCompile) {
  const Resources res(SourceResources());
  BaseConfig bc;
  bc.CompileVASconfig(global::Context());
  // An ASSERT_, since both pointers are dereferenced right below and going on with a null one
  // would crash the test program.
  ASSERT_TRUE(bc.ProduceConfigCompiled && bc.Cookbooks);
  const ProduceConfig& pc = *bc.ProduceConfigCompiled;
  std::vector<std::string> books;
  for (const Cookbook& b : *bc.Cookbooks) books.push_back(b.Name);
  // The order is that of compilation, not of the alphabet; the next test relies on it to tell how
  // far a broken compile came.
  EXPECT_EQ(books, (std::vector<std::string>{"xslt", "iiif", "copy", "metadata", "imageconverter",
                                             "video", "audio", "pdfconverter", "produce",
                                             "office"}));
  std::vector<RecipeName> named = {pc.IIIF->Base.RecipeName, pc.Copy->Base.RecipeName,
                                   pc.Metadata.Read.Base.RecipeName,
                                   pc.Metadata.ExifRead.Base.RecipeName,
                                   pc.Metadata.ExifWrite.Base.RecipeName,
                                   pc.Metadata.ExifList.Base.RecipeName,
                                   pc.Produce->Base.RecipeName, pc.XSLT->Base.RecipeName};
  // Every version of the shipped configuration must name a recipe that exists. One with an empty
  // recipe name would fail here too, because an empty name finds no recipe.
  for (const auto& [name, cls] : pc.Classes) {
    for (const auto& v : cls.Versions) named.push_back(v.Base.RecipeName);
  }
  for (const RecipeName& n : named) {
    EXPECT_NE(bc.Cookbooks->Recipe(n), nullptr) << n.Text();
  }
  EXPECT_EQ(pc.ClassExtension("scan.TIFF").Class, "image");
  const ConfigUxoMap uxo = bc.UXOConfig();
  ASSERT_TRUE(uxo.Classes.contains("image"));
  std::vector<std::string> versions;
  for (const auto& v : uxo.Classes.at("image")->Versions) versions.push_back(v.Version);
  // Each name appears once and in the order of the configuration, even where several entries of
  // one name serve different extensions.
  EXPECT_EQ(versions, (std::vector<std::string>{"preview", "small", "full"}));
  EXPECT_TRUE(uxo.ByDotName("image.full")->Rightsmanagement);
  EXPECT_TRUE(uxo.ByDotName("video.original").has_value());
  EXPECT_TRUE(uxo.Classes.contains("_metadata"));
  EXPECT_FALSE(uxo.Classes.contains("_iiif"));
  const boost::json::value j = uxo.JSON();
  EXPECT_EQ(j.at("image").at("versions").at(0).at("displayname").at("en-US"), "Preview");
  EXPECT_FALSE(j.at("image").at("versions").at(0).as_object().contains("Class"));
}

// The compile's failures: each is reported with its step's text and the
// record keeps what was compiled before it; an enabled plugin's part is
// merged without its size limits and brings its cookbooks, a disabled one
// brings nothing.
TEST(VASconfig, CompileStepsAndPlugins) {
  // Declared before the Resources object, so it is destroyed after it and the path is restored
  // before the folder goes away.
  base::test::TempDir dir;
  const fs::path vas = dir.path() / "baseconfig" / "vas";
  fs::create_directories(vas);
  fs::copy(SourceResources() + "/baseconfig/vas", vas, fs::copy_options::recursive);
  // Without this file the compile stops in the middle of the cookbooks: those listed before
  // "video" are read and those after it are not.
  fs::remove(vas / "cookbooks" / "video.yml");
  const Resources res(dir.path().string());

  // Both plugins bring the same class and extension and differ in their name and the enabled flag.
  // Which one took part shows in the cookbook name, "on:vector" or "off:vector".
  auto plugin = [](const char* name, bool enabled) {
    auto p = std::make_shared<Plugin>();
    p->Name = name;
    p->Enabled = enabled;
    auto vas = std::make_shared<VASconfig>();
    json::Decode(json::ParseStrict(R"({"Classes": {"vector": {"UploadEnabledExtensions": ["eps"],
        "UploadMaxFilesize": 5000}}})"),
                 vas->ProduceConfig);
    vas->Cookbooks.push_back(unmarshalRecipe(std::string("Name: ") + name +
                                             ":vector\nRecipes:\n  r: {Class: vector}\n"));
    p->VASconfig = vas;
    return p;
  };
  const global::Context ctx =
      PluginList{plugin("off", false), plugin("on", true)}.Context(global::Context());
  BaseConfig bc;
  auto user = std::make_shared<ProduceConfig>();
  user->UploadMaxFilesize = datasize::ByteSize(42);
  // The pointer is shared, not copied, so the later decode into *user changes this same object.
  bc.userProduceConfig = user;
  EXPECT_EQ(WhatOf([&] { bc.CompileVASconfig(ctx); }).rfind(
                R"(Unable to read cookbook "video.yml": )", 0),
            0u);
  std::vector<std::string> books;
  for (const Cookbook& b : *bc.Cookbooks) books.push_back(b.Name);
  // The enabled plugin's book stands before the system ones, and the list ends with the last book
  // ahead of the missing file.
  EXPECT_EQ(books, (std::vector<std::string>{"on:vector", "xslt", "iiif", "copy", "metadata",
                                             "imageconverter"}));
  // The full names are set by the last step, which did not run.
  EXPECT_EQ(bc.Cookbooks->Recipe("iiif:tile")->RecipeName, "");
  const ProduceConfig& pc = *bc.ProduceConfigCompiled;
  // The administrator's 42 replaces the system's limit, and its untouched UploadAllowUnknown
  // replaces the system's setting with false.
  EXPECT_EQ(pc.UploadMaxFilesize.Bytes(), 42u);
  EXPECT_FALSE(pc.UploadAllowUnknown);
  EXPECT_EQ(pc.ClassExtension("x.eps").Class, "vector");
  // The plugin asked for 5000; it is merged without overwrite, so the new class keeps 0 and the
  // general limit applies to it.
  EXPECT_EQ(pc.Classes.at("vector").UploadMaxFilesize.Bytes(), 0u);

  // An administrator's part that claims a system extension fails the check.
  fs::copy_file(SourceResources() + "/baseconfig/vas/cookbooks/video.yml",
                vas / "cookbooks" / "video.yml");
  // "photo" now claims jpg, which the shipped "image" class already holds. The cookbook file was
  // put back first, so the compile can fail for this reason alone.
  json::Decode(json::ParseStrict(R"({"Classes": {"photo": {"UploadEnabledExtensions": ["jpg"]}}})"),
               *user);
  BaseConfig clash;
  clash.userProduceConfig = user;
  EXPECT_EQ(WhatOf([&] { clash.CompileVASconfig(global::Context()); }).rfind(
                "Problem in produce config: Produce config for class ", 0),
            0u);
  // The produce configuration is checked before cookbooks are taken over, so a refusal leaves the
  // list empty, though the pointer is set and may be dereferenced.
  EXPECT_TRUE(clash.Cookbooks->empty());
  BaseConfig good;
  good.CompileVASconfig(global::Context());
  // The same folder compiles once the administrator's part is gone, which shows that the clash
  // caused the failure above. The context has no plugins, hence the ten system books and no
  // "on:vector".
  EXPECT_EQ(good.Cookbooks->size(), 10u);
}

// The per-class view: the first of two versions named alike, a version's
// name under "und" without display name, "_metadata" recipes listed under
// their class, other "_" classes left out, "_" recipes making their class
// without being listed.
TEST(VASconfig, UXOConfigRules) {
  BaseConfig bc;
  ProduceConfig pc = ParsedProduceConfig(R"({"Classes": {"image": {
      "UploadEnabledExtensions": ["jpg", "png"],
      "Versions": [{"Name": "preview", "Extensions": ["jpg"], "Group": "first"},
                   {"Name": "preview", "Extensions": ["png"], "Group": "second"},
                   {"Name": "small", "Displayname": {"en-US": "Small"}}]}}})");
  bc.ProduceConfigCompiled = std::make_shared<const ProduceConfig>(pc);
  // One recipe per rule: "meta" is listed under "_metadata", "tile" creates no class, "_hidden"
  // creates "audio" but stays unlisted, and "big" is listed under "image".
  Cookbooks books{unmarshalRecipe(R"(Name: book
Recipes:
  meta: {Class: _metadata}
  tile: {Class: _iiif}
  _hidden: {Class: audio}
  big: {Class: image}
)")};
  books.CheckAndSetDefaults();
  bc.Cookbooks = std::make_shared<const Cookbooks>(books);
  const ConfigUxoMap uxo = bc.UXOConfig();
  std::vector<std::string> classes;
  for (const auto& [name, u] : uxo.Classes) classes.push_back(name);
  // The map sorts by character code, where "_" comes before the lower-case letters.
  EXPECT_EQ(classes, (std::vector<std::string>{"_metadata", "audio", "image"}));
  const ConfigUxo& image = *uxo.Classes.at("image");
  // Stops the test before the indexed reads below if an entry is missing.
  ASSERT_EQ(image.Versions.size(), 2u);
  EXPECT_EQ(image.Versions[0].Group, "first");
  EXPECT_EQ(*image.Versions[0].Displayname.Get("und"), "preview");
  EXPECT_EQ(*image.Versions[1].Displayname.Get("en-US"), "Small");
  ASSERT_EQ(image.Recipes.size(), 1u);
  // The full name is there because CheckAndSetDefaults ran on the books before they were shared as
  // const.
  EXPECT_EQ(image.Recipes[0]->RecipeName, "book:big");
  EXPECT_TRUE(uxo.Classes.at("audio")->Recipes.empty());
  EXPECT_EQ(uxo.Classes.at("_metadata")->Recipes.size(), 1u);
}

}  // namespace
}  // namespace vyro::baseconfig
