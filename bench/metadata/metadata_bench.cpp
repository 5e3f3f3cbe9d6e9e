// Metadata of job receipts: decoding, merging into the stored metadata and
// compiling the technical fields of 10,000 exiftool records, against
// parsing the same JSON texts with the JSON parser alone. The records are
// captured from fixtures that ImageMagick, exiftool and Ghostscript make at
// start (groups as the metadata helper writes them: printed value and
// numeric twin) and varied in their tags. Reads as our throughput's share
// of the bare parser's; target >= 0.25.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/metadata/compile.h"
#include "api/metadata/metadata.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "json/json.h"
#include "paired.h"

namespace md = vyro::metadata;

namespace metadata_bench {

std::string Tool(const std::vector<std::string>& argv) {
  auto r = base::test::Run(argv);
  if (r.exit != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(), r.out.c_str());
    std::exit(1);
  }
  return r.out;
}

// exiftool -l -j -g output as the helper's groups.
boost::json::object Groups(const std::string& text) {
  boost::json::object out;
  const auto doc = json::ParseStrict(text);
  for (const auto& [group, tags] : doc.as_array().at(0).as_object()) {
    if (!tags.is_object() || group == "ExifTool") continue;
    boost::json::object g;
    for (const auto& [tag, entry] : tags.as_object()) {
      const auto& e = entry.as_object();
      if (const auto* val = e.if_contains("val")) g[tag] = *val;
      if (const auto* num = e.if_contains("num")) g[std::string(tag) + "Num"] = *num;
    }
    out[group] = std::move(g);
  }
  return out;
}

std::vector<boost::json::object> Fixtures() {
  base::test::TempDir dir;
  auto p = [&](const std::string& n) { return (dir.path() / n).string(); };
  Tool({"convert", "-size", "400x300", "gradient:red-blue", "-units", "PixelsPerInch", "-density",
        "300", p("photo.jpg")});
  Tool({"convert", "-size", "64x48", "xc:orange", "-units", "PixelsPerCentimeter", "-density",
        "28.35", "PNG24:" + p("phys.png")});
  Tool({"convert", "-size", "32x24", "xc:red", "-colorspace", "CMYK", p("cmyk.tif")});
  Tool({"convert", "-size", "20x10", "gradient:", "-colorspace", "Gray", p("grey.png")});
  std::filesystem::copy_file(p("photo.jpg"), p("rotated.jpg"));
  Tool({"exiftool", "-q", "-overwrite_original", "-Orientation#=6", "-GPSLatitude=52.5",
        "-GPSLatitudeRef=N", "-GPSLongitude=13.4", "-GPSLongitudeRef=E", "-GPSAltitude=120",
        "-DateTimeOriginal=2021:03:04 05:06:07", "-Model=Camera", p("rotated.jpg")});
  Tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
        "-sOutputFile=" + p("doc.pdf"), "-c", "showpage showpage showpage"});
  std::vector<boost::json::object> out;
  for (const char* f :
       {"photo.jpg", "phys.png", "cmyk.tif", "grey.png", "rotated.jpg", "doc.pdf"}) {
    out.push_back(Groups(Tool({"exiftool", "-l", "-j", "-g", "-fast", p(f)})));
  }
  return out;
}

// 10,000 records: each a fixture with its sizes, resolution, model and one
// extra tag varied, so that no two texts are alike.
std::vector<std::string> Records(const std::vector<boost::json::object>& fixtures) {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  out.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    boost::json::object o = fixtures[static_cast<size_t>(i) % fixtures.size()];
    const int64_t w = 100 + static_cast<int64_t>(rng() % 8000),
                  h = 100 + static_cast<int64_t>(rng() % 8000);
    if (auto* file = o.if_contains("File")) {
      auto& f = file->as_object();
      if (f.contains("ImageWidth")) f["ImageWidth"] = w, f["ImageHeight"] = h;
      f["FileSize"] = std::to_string(rng() % 100000) + " kB";
    }
    if (auto* c = o.if_contains("Composite")) {
      c->as_object()["ImageSize"] = std::to_string(w) + "x" + std::to_string(h);
    }
    if (auto* e = o.if_contains("EXIF")) {
      auto& x = e->as_object();
      x["XResolution"] = static_cast<int64_t>(72 + rng() % 600);
      x["Model"] = "Model " + std::to_string(rng() % 50);
    }
    o["XMP"].emplace_object()["Description"] = "record " + std::to_string(i);
    out.push_back(json::Write(o));
  }
  return out;
}

}  // namespace metadata_bench

int main(int argc, char** argv) {
  using namespace metadata_bench;
  benchmark::Initialize(&argc, argv);
  const auto records = Records(Fixtures());
  size_t bytes = 0;
  for (const auto& r : records) bytes += r.size();
  std::printf("%zu records, %.1f kB of JSON\n", records.size(), bytes / 1024.0);

  // The stored metadata each record is merged into: a file's earlier read,
  // with its fulltext and technical metadata.
  const md::Metadata stored = md::Metadata::Parse(
      R"({"_fulltext":{"text":["an earlier text"],"string":["photo.jpg"],"l10ntext":null},)"
      R"("_technical_metadata":{"width":10,"height":10,"extension":"jpg"},"EXIF":{"Model":"old"}})");

  vyro::bench::Paired paired;
  paired.Add(
      "decode, merge, compile", double(records.size()), "rec", 0.25,
      [&] {
        for (const auto& text : records) {
          md::Metadata read = md::Metadata::Parse(text);
          md::TechnicalMetadataParsed parsed = md::CompileTechnicalMetadata(read);
          read.Set(md::kGroupTechnical, parsed.ToGroup());
          md::Metadata merged = stored;
          merged.Merge(std::move(read));
          md::TechnicalMetadata tm =
              md::TechnicalMetadata::FromGroup(*merged.Find(md::kGroupTechnical));
          benchmark::DoNotOptimize(tm);
        }
      },
      [&] {
        for (const auto& text : records) {
          auto doc = json::ParseStrict(text);
          benchmark::DoNotOptimize(doc);
        }
      });
  paired.Run();
  return 0;
}
