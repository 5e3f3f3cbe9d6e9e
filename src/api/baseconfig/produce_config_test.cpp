#include "api/baseconfig/produce_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "core/config/config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

ProduceConfig ParsedProduceConfig(const char* json) {
  ProduceConfig pc;
  json::Decode(json::ParseStrict(json), pc);
  pc.CompileExtensions();
  return pc;
}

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
  EXPECT_EQ(pc.UploadMaxFilesize.Bytes(), 1000u);
  EXPECT_EQ(pc.Classes.at("image").Name, "image");
}

TEST(ProduceConfig, SystemFileNamesTheClassesOfTheShippedExtensions) {
  auto& cfg = global::G().Config;
  const std::string old = cfg.Vyro.Resources;
  cfg.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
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
  EXPECT_EQ(CompileClass(global::Context(), "a.jpg"), "unknown");
  EXPECT_EQ(CompileClass(bc->Context(global::Context()), "a.jpg"), "unknown");
  bc->ProduceConfigCompiled = std::make_shared<const ProduceConfig>(pc);
  EXPECT_EQ(CompileClass(bc->Context(global::Context()), "a.jpg"), "image");

  cfg.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/no such dir";
  try {
    ReadSystemProduceConfig(global::Context());
    ADD_FAILURE() << "read a missing file";
  } catch (const std::exception& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("Unable to read system produce config yml: Error in file: "
                                    "vas/produce_config_system.yml",
                                    0),
        0u)
        << e.what();
  }
  cfg.Vyro.Resources = old;
}

}  // namespace
}  // namespace vyro::baseconfig
