// Recipes resolved into exec definitions, and the decisions taken from the
// produce configuration for file names.
#include "api/filesync/filesync.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/typed.h"
#include "json/codec.h"
#include "json/json.h"
#include "storage/location.h"

namespace vyro::filesync {
namespace {

using base::test::WhatOf;

const char* kBook = R"(Name: book
Recipes:
  second:
    Class: image
    Execs:
      - service: never
        extension: x
        match: {all: [{type: nonzero, value: "%unset_is_empty%"}]}
        commands: [{prog: a}]
      - service: svc
        extension: "%ext%"
        timeoutSec: 9
        commands:
          - prog: skipped
            match: {all: [{type: zero, value: "1"}]}
          - prog: run
            timeoutSec: 3
            stdin: {type: body, url: "http://in/%ext%"}
            stdout: {url: "http://%host%/out"}
            args:
              - "%_exec.GOOS%/%_exec.GOARCH%"
              - {type: int, value: "%n%"}
              - {type: param, key: "-k", value: "%ext%"}
              - type: file_out
                file: {url: "s3:http://%host%/t", name: "out.%ext%", suffix: "[0]", cache: true}
              - type: value
                value: own
                match: {all: [{type: zero, value: "1"}]}
                select: [{type: value, value: never-looked-at}]
              - type: value
                value: base
                select:
                  - {type: value, value: first, match: {all: [{type: zero, value: "1"}]}}
                  - {type: value, value: second}
          - prog: file
            stdout: {type: file, file: "o.txt", url: "http://ignored/"}
            stdin: {type: http, url: "http://in/%ext%"}
  nomatch:
    Class: image
    Execs:
      - service: svc
        match: {all: [{type: zero, value: "1"}]}
        commands: [{prog: a}]
  empty:
    Class: image
    Execs:
      - {service: svc, extension: x, commands: []}
  allskipped:
    Class: image
    Execs:
      - service: svc
        extension: x
        commands: [{prog: a, match: {all: [{type: zero, value: "1"}]}}]
  badkind:
    Class: image
    Execs:
      - service: svc
        extension: x
        commands:
          - prog: a
            args: [{type: strange, select: [{type: value, value: v}]}]
  noservice:
    Class: image
    Params: {size: {Type: int, IntRange: {Max: 10}}}
    Execs:
      - {extension: x, commands: [{prog: a}]}
  noextension:
    Class: image
    Execs:
      - {service: svc, commands: [{prog: a}]}
)";

class FilesyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_ = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::Cookbooks books{baseconfig::unmarshalRecipe(kBook)};
    books.CheckAndSetDefaults();
    bc_->Cookbooks = std::make_shared<const baseconfig::Cookbooks>(books);
    baseconfig::ProduceConfig pc;
    json::Decode(json::ParseStrict(R"({"UploadMaxFilesize": 1000, "Classes": {
        "image": {"UploadEnabledExtensions": ["jpg", "tar.gz"], "UploadMaxFilesize": 50,
                  "Versions": [{"Name": "small", "Extensions": ["jpg"], "RecipeName": "book:x"},
                               {"Name": "original", "Extensions": ["jpg"], "RecipeName": "book:o"}]},
        "pdf": {"UploadEnabledExtensions": ["pdf"]}}})"),
                 pc);
    pc.Check();
    bc_->ProduceConfigCompiled = std::make_shared<const baseconfig::ProduceConfig>(pc);
    ctx_ = bc_->Context(global::Context().WithValue(
        global::kLoggerKey, logging::Logger(logging::NewJsonWriter(log_), logging::Level::kTrace)));
  }
  void TearDown() override { storage::StorageLocations().Replace({}); }

  const baseconfig::Recipe& R(const char* name) {
    return *bc_->Cookbooks->Recipe(std::string("book:") + name);
  }

  std::ostringstream log_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  global::Context ctx_;
};

TEST_F(FilesyncTest, FirstMatchingExecResolved) {
  auto s3 = std::make_shared<storage::Location>();
  s3->Kind = "s3";
  s3->Config.S3 = storage::S3Config{.Endpoint = "s3.local:9000"};
  storage::StorageLocations().Replace({s3});
  base::Replacer repl;
  repl.AddEmptyKeyReplacer("%unset_is_empty%");
  repl.Set("%ext%", "jpg");
  repl.Set("%n%", "12");
  repl.Set("%host%", "elsewhere:1");
  const fileexec::Exec e = createExec(ctx_, R("second"), repl);
  EXPECT_NE(log_.str().find(R"(Recipe \"book:second\": Skipping exec 0, not matching)"),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(e.Service, "svc");
  EXPECT_EQ(e.TimeoutSec, 9);
  EXPECT_EQ(e.Extension, "jpg");
  ASSERT_EQ(e.Commands->size(), 2u);
  const fileexec::Command& run = (*e.Commands)[0];
  EXPECT_EQ(run.Prog, "run");
  EXPECT_EQ(run.TimeoutSec, 3);
  EXPECT_EQ(run.Stdin.Type, "body");
  EXPECT_EQ(run.Stdin.URL, "") << "a body input has no address";
  EXPECT_EQ(run.Stdout.Type, "http");
  EXPECT_EQ(run.Stdout.URL, "http://elsewhere:1/out");
  std::vector<std::string> args;
  for (const auto& a : *run.Args) {
    args.push_back(a.Type + ":" + a.Key + ":" + a.Value + ":" + std::to_string(a.Int) +
                   (a.File ? ":" + a.File->Url + ":" + a.File->Name + a.File->Suffix +
                                 (a.File->Cache ? ":cache" : "")
                           : ""));
  }
  EXPECT_EQ(args, (std::vector<std::string>{"value::linux/amd64:0", "int::12:12", "param:-k:jpg:0",
                                            "file_out:::0:http://elsewhere:1/t:out.jpg[0]:cache",
                                            "value::second:0"}));
  EXPECT_EQ(repl.Replace("%_exec.GOOS%"), "linux");
  const fileexec::Command& file = (*e.Commands)[1];
  EXPECT_EQ(file.Stdout.Type, "file");
  EXPECT_EQ(file.Stdout.URL, "");
  EXPECT_EQ(file.Stdout.File, "o.txt");
  EXPECT_EQ(file.Stdin.URL, "http://in/jpg");

  // An address on the endpoint of a connected S3 location: kind "s3".
  repl.Set("%host%", "s3.local:9000");
  EXPECT_EQ((*createExec(ctx_, R("second"), repl).Commands)[0].Stdout.Type, "s3");
}

TEST_F(FilesyncTest, ResolutionFailures) {
  base::Replacer repl;
  struct Case {
    const char* recipe;
    std::string error;  // empty: resolves
  };
  for (const Case& c : std::vector<Case>{
           {"nomatch", "No exec found to produce"},
           {"empty", "Exec.Commands is empty: book:empty Exec #0 "},
           {"allskipped", ""},
           {"badkind", "Unable to match command parameter.: Unknown arg type: \"strange\""},
       }) {
    EXPECT_EQ(WhatOf([&] { createExec(ctx_, R(c.recipe), repl); }), c.error) << c.recipe;
  }
  EXPECT_TRUE(createExec(ctx_, R("allskipped"), repl).Commands->empty());

  auto produce = [&](const char* recipe, const char* params = "{}") {
    baseconfig::ProduceVersionConfig v;
    v.Base.RecipeName = recipe;
    json::Decode(json::ParseStrict(params), v.Base.Params);
    baseconfig::VersionReplacer vr;
    return CreateProduceExec(ctx_, vr, v);
  };
  try {
    produce("book:nomatch");
    ADD_FAILURE() << "resolved";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Error create exec: No exec found to produce");
    EXPECT_TRUE(IsNoExecFound(e));
  }
  EXPECT_FALSE(IsNoExecFound(base::Error("No exec found to produce")));
  for (const Case& c : std::vector<Case>{
           {"book:missing", R"(Recipe not found "book:missing")"},
           {"book:noservice", R"(No command matches for recipe: "noservice")"},
           {"book:noextension", R"(Extension not set in command declaration: "book:noextension")"},
       }) {
    EXPECT_EQ(WhatOf([&] { produce(c.recipe); }), c.error) << c.recipe;
  }
  EXPECT_EQ(WhatOf([&] { produce("book:noservice", R"({"size": 11})"); }),
            "Error filling replacers from recipe \"book:noservice\": Value '11' is higher than "
            "maximum allowed '10' in 'size' for type 'int'");
  const baseconfig::Recipe* reported = nullptr;
  baseconfig::ProduceVersionConfig v;
  v.Base.RecipeName = "book:empty";
  baseconfig::VersionReplacer vr;
  EXPECT_THROW(CreateProduceExec(ctx_, vr, v, &reported), base::Error);
  EXPECT_EQ(reported, &R("empty"));
}

TEST_F(FilesyncTest, ClassExtensionAndLimitOfAName) {
  struct Case {
    const char* name;
    const char* cls;
    const char* ext;
    int64_t max;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"  Photo.JPG ", "image", "jpg", 50, ""},
      {"backup.tar.gz", "image", "tar.gz", 50, ""},
      {"doc.pdf", "pdf", "pdf", 1000, ""},
      {"", "", "", 0, "Empty filename provided"},
      {".jpg", "", "", 0, "Empty filename provided"},
      {"noext", "", "", 0, "Invalid filename provided noext"},
      {"x.exe", "unknown", "exe", 1000, "Filetype \"exe\" is unknown and not allowed"},
  };
  for (const Case& c : cases) {
    try {
      const ClassExtensionMaxSize got = CompileClassExtensionMaxSize(ctx_, c.name);
      EXPECT_STREQ(c.error, "") << c.name;
      EXPECT_EQ(got.Class, c.cls) << c.name;
      EXPECT_EQ(got.Extension, c.ext) << c.name;
      EXPECT_EQ(got.MaxSize, c.max) << c.name;
    } catch (const UnknownFiletype& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
      EXPECT_EQ(e.Found.Class, c.cls);
      EXPECT_EQ(e.Found.Extension, c.ext);
      EXPECT_EQ(e.Found.MaxSize, c.max);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  // ".JPG" is not exactly "." and the extension found.
  EXPECT_EQ(CompileClassExtensionMaxSize(ctx_, ".JPG").Extension, "jpg");
  try {
    CompileClassExtensionMaxSize(ctx_, "noext");
  } catch (const verrors::HTTPError& e) {
    EXPECT_EQ(e.ErrorCode(), "UxoInvalidFilename");
  }
  auto pc = std::make_shared<baseconfig::ProduceConfig>(*bc_->ProduceConfigCompiled);
  pc->UploadAllowUnknown = true;
  bc_->ProduceConfigCompiled = pc;
  EXPECT_EQ(CompileClassExtensionMaxSize(bc_->Context(global::Context()), "x.exe").Class,
            "unknown");
}

TEST_F(FilesyncTest, OriginalVersionOfAFile) {
  auto original = [&](const char* name) {
    baseconfig::File f;
    f.Filename = name;
    auto v = getOriginalProduceConfig(ctx_, f);
    return v ? v->Base.RecipeName.Text() : std::string("none");
  };
  EXPECT_EQ(original("a.JPG"), "book:o");
  EXPECT_EQ(original("a.pdf"), "none");
  EXPECT_EQ(original("a.exe"), "none");
}

}  // namespace
}  // namespace vyro::filesync
