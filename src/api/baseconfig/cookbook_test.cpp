// The typing of a version's parameter values into placeholders, and the
// source, target and asset placeholders of file production.
#include "api/baseconfig/cookbook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/version_replacer.h"
#include "base/test_support.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/typed.h"
#include "crypto/random.h"
#include "json/json.h"
#include "storage/location.h"

namespace vyro::baseconfig {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

const char* kParams = R"(Name: book
Recipes:
  r:
    Class: image
    Params:
      width:
        Type: int
        DefaultInt: -5
        IntRange: {Min: 10, Max: 100}
      height:
        Type: int
        IntRange: {Min: "%_asset.technical_metadata.width%"}
      free:
        Type: int
        IntRange: {Min: 0, Max: 0}
      unbounded:
        Type: int
      fmt:
        Type: select
        Options: [jpg, png]
        DefaultString: "%default_fmt%"
      pick:
        Type: select
        Options: [a]
      label:
        Type: string
        Regex: "^[a-z]+$"
        DefaultString: "def-%default_fmt%"
      broken:
        Type: string
        Regex: "("
      flag:
        Type: bool
)";

// Each case gives the values of some parameters (the others unset; a
// failure stops at the parameter that fails, in name order of the map) and
// the placeholders expected, or the error code with its parameters.
TEST(RecipeReplace, ParametersTypedAndChecked) {
  Cookbooks books{unmarshalRecipe(kParams)};
  books.CheckAndSetDefaults();
  Recipe all = *books.Recipe("book:r");
  struct Case {
    const char* name;
    std::vector<const char*> params;  // the recipe's parameters the case keeps
    const char* values;               // JSON object
    std::vector<std::pair<const char*, const char*>> want;
    const char* code;
    const char* errParams;
  };
  const std::vector<Case> cases = {
      {"empty text is 0 within no range", {"unbounded"}, R"({"unbounded": ""})",
       {{"%unbounded%", "0"}}, "", ""},
      {"a number is cut", {"width"}, R"({"width": 12.9})", {{"%width%", "12"}}, "", ""},
      {"a text is replaced and read", {"width"}, R"({"width": "%_asset.technical_metadata.width%"})",
       {{"%width%", "40"}}, "", ""},
      {"a flag is refused", {"width"}, R"({"width": true})", {}, "RecipeParamUnsupportedValue",
       R"({"param":"width","type":"int","value":true})"},
      {"an unreadable text", {"width"}, R"({"width": "12px"})", {}, "RecipeParamUnsupportedValue",
       R"({"param":"width","type":"int","value":"12px"})"},
      {"above the maximum", {"width"}, R"({"width": 101})", {}, "RecipeParamMaxIntValue",
       R"({"max":100,"param":"width","type":"int","value":101})"},
      {"the default is not checked", {"width"}, R"({"width": null})", {{"%width%", "-5"}}, "", ""},
      {"minimum from a placeholder", {"height"}, R"({"height": 39})", {}, "RecipeParamMinIntValue",
       R"({"min":40,"param":"height","type":"int","value":39})"},
      {"at the placeholder minimum", {"height"}, R"({"height": 40})", {{"%height%", "40"}}, "",
       ""},
      {"no minimum refuses negatives", {"unbounded"}, R"({"unbounded": -1})", {},
       "RecipeParamMinIntValue", R"({"min":0,"param":"unbounded","type":"int","value":-1})"},
      {"maximum 0 is no maximum", {"free"}, R"({"free": 1000000})", {{"%free%", "1000000"}}, "",
       ""},
      {"select among the options", {"fmt"}, R"({"fmt": "png"})", {{"%fmt%", "png"}}, "", ""},
      {"select default replaced", {"fmt"}, R"({})", {{"%fmt%", "jpg"}}, "", ""},
      {"select outside the options", {"fmt"}, R"({"fmt": "gif"})", {},
       "RecipeParamUnsupportedValue", R"({"param":"fmt","type":"select","value":"gif"})"},
      {"select null", {"fmt"}, R"({"fmt": null})", {}, "RecipeParamUnsupportedValue",
       R"({"param":"fmt","type":"select","value":null})"},
      {"select without default sets nothing", {"pick"}, R"({})", {{"%pick%", "%pick%"}}, "", ""},
      {"string matching", {"label"}, R"({"label": "abc"})", {{"%label%", "abc"}}, "", ""},
      {"string with a digit", {"label"}, R"({"label": "ab1"})", {}, "RecipeParamRegexMatch",
       R"({"param":"label","regex":"^[a-z]+$","type":"string","value":"ab1"})"},
      {"empty string takes the default unchecked", {"label"}, R"({"label": ""})",
       {{"%label%", "def-jpg"}}, "", ""},
      {"pattern that does not compile", {"broken"}, R"({"broken": "x"})", {},
       "RecipeParamRegexParse", R"({"param":"broken","type":"string","value":"x"})"},
      {"empty value with a broken pattern", {"broken"}, R"({"broken": ""})", {{"%broken%", ""}},
       "", ""},
      {"string given a number", {"label"}, R"({"label": 3})", {}, "RecipeParamUnsupportedValue",
       R"({"param":"label","type":"string","value":3})"},
      {"unknown type", {"flag"}, R"({"flag": true})", {}, "RecipeParamUnknownType",
       R"({"param":"flag","type":"bool"})"},
      {"undeclared values are ignored", {}, R"({"other": [1]})", {}, "", ""},
  };
  for (const Case& c : cases) {
    Recipe r = all;
    r.Params.clear();
    for (const char* p : c.params) r.Params[p] = all.Params.at(p);
    std::map<std::string, bj::value> values;
    const bj::value given = json::ParseStrict(c.values);
    for (const auto& kv : given.as_object()) {
      values[std::string(kv.key())] = kv.value();
    }
    VersionReplacer repl;
    repl.Set("%_asset.technical_metadata.width%", "40");
    repl.Set("%default_fmt%", "jpg");
    try {
      r.Replace(repl, values);
      EXPECT_STREQ(c.code, "") << c.name << ": passed";
      for (const auto& [key, want] : c.want) EXPECT_EQ(repl.Replace(key), want) << c.name;
    } catch (const verrors::HTTPError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
      bj::object params = e.Params();
      params.erase("realm");
      params.erase("statuscode");
      EXPECT_EQ(bj::value(params), json::ParseStrict(c.errParams)) << c.name;
    }
  }
}

// The asset placeholders compile file names: the default template names
// a version after its original, an original keeps its name as written.
TEST(VersionReplacer, AssetPlaceholdersNameFiles) {
  auto photo = std::make_shared<File>();
  photo->Id = 7;
  photo->Filename = "shots/Photo.TIF";
  photo->Extension = "tif";
  photo->TechnicalMetadata.Parsed.Width = 4000;
  photo->TechnicalMetadata.Parsed.Height = 3000;
  File preview;
  preview.Id = 8;
  preview.IsOriginal = false;
  preview.VersionName = "preview";
  preview.Filename = "x.jpg";
  preview.Extension = "jpg";
  preview.Parent = photo;
  const char* tmpl =
      "%_asset.original_filename_base%%_asset.append_version%%_asset.append_extension%";
  struct Case {
    const File* file;
    const char* text;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {photo.get(), tmpl, "Photo.TIF"},
           {&preview, tmpl, "Photo-preview.jpg"},
           {&preview, "%_asset.id% %_asset.version% %_asset.extension% %_asset.original_filename%",
            "7 preview jpg Photo.TIF"},
           {photo.get(), "%_asset.version% %_asset.technical_metadata.size%", "original 4000"},
       }) {
    VersionReplacer repl;
    EXPECT_EQ(AddToVersionReplacer(*c.file, repl).Replace(c.text), c.want) << c.text;
  }
  File bare;
  bare.Filename = "a.png";
  bare.Extension = "png";
  VersionReplacer repl;
  EXPECT_EQ(AddToVersionReplacer(bare, repl).Replace("[%_asset.technical_metadata.width%]"), "[]");
}

// Source and target placeholders: the download address, every stored
// metadata key (a missing one leaves nothing behind), the generated name;
// the upload address and the progress route on the backend's address.
TEST(VersionReplacer, SourceAndTargetPlaceholders) {
  File src;
  src.Id = 5;
  src.Filename = "scan.tif";
  src.Extension = "tif";
  src.Hash = "abc";
  src.RemoteUrl = url::URL::Parse("https://example.org/scan.tif");
  src.Metadata.Group("_technical_metadata").Set("width", 640);
  src.Metadata.Group("_technical_metadata").Set("format", "TIFF");
  src.Metadata.Group("EXIF").Set("list", bj::array{1, 2});
  VersionReplacer repl;
  repl.SetSource(global::Context(), nullptr);
  EXPECT_EQ(repl.Replace("%_source.url%"), "%_source.url%");
  repl.SetSource(global::Context(), &src);
  EXPECT_EQ(repl.Replace("%_source.url%|%_source.metadata._technical_metadata.width%|"
                         "%_source.metadata._technical_metadata.format%|"
                         "%_source.metadata.EXIF.missing%|%_source.generatedname%"),
            "https://example.org/scan.tif|640|TIFF||scan-abc.tif");
  EXPECT_EQ(repl.Replace("%_source.metadata.EXIF.list%"), "[\n    1,\n    2\n]");

  File nowhere;
  nowhere.Id = 6;
  EXPECT_EQ(base::test::WhatOf([&] { repl.SetSource(global::Context(), &nowhere); }),
            "Unable to get URL for file 6: Location not set in file 6");

  auto& cfg = global::G().Config;
  cfg.Vyro.URLSigningKey = "version-replacer-test-key";
  const std::string oldBackend = cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURL;
  cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURL =
      "http://127.0.0.1:9/backend?tenant=a";
  cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed =
      config::URL::Parse("http://127.0.0.1:9/backend?tenant=a");
  const fs::path dir = fs::temp_directory_path() / ("vyro-replacer-" + crypto::RandStr(8));
  auto loc = std::make_shared<storage::Location>();
  loc->ID = 4;
  loc->Kind = "file";
  loc->Name = "local";
  loc->Config.File = storage::FileConfig{dir.string()};
  storage::ConnectLocation(global::Context(), *loc);
  storage::StorageLocations().Replace({loc});
  File target;
  target.Id = 77;
  target.LocationID = 4;
  target.LocationKey = "versions/77";
  repl.SetTarget(global::Context(), target);
  EXPECT_EQ(repl.Replace("%_target.url%"), target.PUTUrl(global::Context(), std::chrono::hours(24)));
  // The progress URL is signed for POST of the file's progress; the
  // backend URL's own query stays.
  const std::string progress = repl.Replace("%_progress.url%");
  EXPECT_EQ(progress.rfind("http://127.0.0.1:9/file/77/progress?", 0), 0u) << progress;
  EXPECT_NE(progress.find("tenant=a"), std::string::npos) << progress;
  const auto progressUrl = boost::urls::parse_uri(progress);
  ASSERT_TRUE(progressUrl) << progress;
  EXPECT_EQ(storage::BackendURLObject(*progressUrl, "POST"), "file/77/progress");
  EXPECT_THROW(storage::BackendURLObject(*progressUrl, "GET"), base::Error);
  File unstored;
  unstored.Id = 78;
  EXPECT_EQ(base::test::WhatOf([&] { repl.SetTarget(global::Context(), unstored); }),
            "Unable to get S3 PUT URL for file 78: Put is only available for storage based files");
  storage::StorageLocations().Replace({});
  cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURL = oldBackend;
  cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyro::baseconfig
