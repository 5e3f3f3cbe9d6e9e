// The API form of a page of search hits: ObjectToApi of 1,000 loaded files
// with 5 versions each, every record with its own BlurHash, then the JSON
// text, against writing the same prepared API records as JSON text with
// the project's writer (json::Encode, json::Write) in the same run.
//
// Two figures: "warm" renders the same page again (the preview images of
// its hashes are in the bounded map), "cold" gives every record a hash not
// seen before each call (untimed), so each preview is decoded and encoded.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "json/codec.h"
#include "json/json.h"
#include "paired.h"

namespace fileapi_bench {

using vyro::baseconfig::File;
using vyro::baseconfig::FileList;

constexpr int kFiles = 1000;
constexpr int kVersions = 5;
constexpr const char* kVersionNames[kVersions] = {"small", "preview", "big", "huge", "full"};
constexpr std::string_view kDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

std::mt19937 rng(20261230);

// A valid BlurHash of 4 by 3 components with random colours.
std::string Hash() {
  std::string h = "L";
  for (int i = 1; i < 28; ++i) h += kDigits[rng() % kDigits.size()];
  h[1] = kDigits[rng() % 20];  // a moderate AC maximum
  return h;
}

void SetTechnical(File& f, int64_t w, int64_t h) {
  f.Metadata.Set("_technical_metadata",
                 vyro::metadata::MetadataGroup(boost::json::object{
                     {"width", w}, {"height", h}, {"mime_type", "image/jpeg"}, {"dpi", 72},
                     {"colorspace", "sRGB"}, {"filesize", 4194304}, {"blurhash", Hash()}}));
  f.CompileTechnicalMetadata();
}

FileList Page() {
  FileList list;
  for (int i = 1; i <= kFiles; ++i) {
    auto f = std::make_shared<File>();
    f->Id = i;
    f->Class = "image";
    f->Extension = "jpg";
    f->Filename = "upload/photo-" + std::to_string(i) + ".jpg";
    f->Filesize = 4194304;
    f->Hash = "h" + std::to_string(i);
    f->Status = "done";
    f->CreatedAt = std::chrono::system_clock::now();
    f->LastStatusAt = f->CreatedAt;
    const std::string tail = std::to_string(i) + "/h" + std::to_string(i) + "/";
    f->LocalUrl = "https://vyro.example.org/api/v1/uxo/download/" + tail + "original";
    f->ZoomUrl = "https://vyro.example.org/api/v1/uxo/zoom/" + tail + "original";
    f->IIIFUrl = "https://vyro.example.org/api/v1/uxo/iiif/" + tail + "original";
    SetTechnical(*f, 4000, 3000);
    for (int v = 0; v < kVersions; ++v) {
      auto c = std::make_shared<File>(*f);
      c->Versions.clear();
      c->Id = kFiles + (i - 1) * kVersions + v + 1;
      c->IsOriginal = false;
      c->VersionName = kVersionNames[v];
      c->IdParent = i;
      c->Parent.SetHolder(f);
      c->LocalUrl = "https://vyro.example.org/api/v1/uxo/download/" + std::to_string(c->Id) + "/v/" +
                    c->VersionName;
      SetTechnical(*c, 250 << v, 187 << v);
      f->Versions.push_back(std::move(c));
    }
    list.push_back(std::move(f));
  }
  return list;
}

void Rehash(FileList& page) {
  for (auto& f : page) {
    SetTechnical(*f, 4000, 3000);
    for (auto& c : f->Versions) SetTechnical(*c, c->TechnicalMetadata.Parsed.Width, c->TechnicalMetadata.Parsed.Height);
  }
}

vyro::baseconfig::ApiFlags Flags() {
  vyro::baseconfig::ApiFlags flags;
  flags.Versions = true;
  flags.HasRightFunc = [](const File&, std::string_view, std::string_view) { return true; };
  return flags;
}

size_t Ours(const FileList& page) {
  const auto api = vyro::baseconfig::ObjectToApi(page, Flags());
  return json::Write(json::Encode(api)).size();
}

}  // namespace fileapi_bench

int main(int argc, char** argv) {
  using namespace fileapi_bench;
  benchmark::Initialize(&argc, argv);
  static FileList page = Page();
  static vyro::baseconfig::FileApiList prepared = vyro::baseconfig::ObjectToApi(page, Flags());
  std::printf("fileapi: %d files x %d versions, one page is %zu bytes of JSON\n", kFiles, kVersions,
              Ours(page));
  vyro::bench::Paired paired;
  auto base = [] { benchmark::DoNotOptimize(json::Write(json::Encode(prepared)).size()); };
  paired.Add("fileapi/warm/1000 files x 5 versions", kFiles, "file", 0.3,
             [] { benchmark::DoNotOptimize(Ours(page)); }, base);
  paired.Add("fileapi/cold/1000 files x 5 versions", kFiles, "file", 0.3,
             [] { benchmark::DoNotOptimize(Ours(page)); }, base, [] { Rehash(page); });
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
