// The versions of uploaded originals that a book holds, produced by the
// shipped recipes through the exec server and checked with the tools that
// read them: sizes of previews, the format of full-size versions, the page
// archive of a PDF; a second save changes nothing. Files produced on
// request from produce options get their format and their own versions.
#include <gtest/gtest.h>

#include <algorithm>

#include "worker_testing.h"

namespace vyro::endtoend {
namespace {

class Versions : public HeldFiles {};

// "width height" of an image.
std::string Size(const fs::path& p) { return Tool({"identify", "-format", "%w %h", p.string()}); }

TEST_P(Versions, HeldOriginalsGetEveryConfiguredVersionOnce) {
  Tool({"convert", "-size", "1200x900", "gradient:red-blue", (files_ / "photo.jpg").string()});
  Tool({"convert", "-size", "600x400", "xc:green", (files_ / "scan.tif").string()});
  Tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
        "-sOutputFile=" + (files_ / "doc.pdf").string(), "-c",
        "/Helvetica findfont 72 scalefont setfont 100 400 moveto (one) show showpage "
        "/Helvetica findfont 72 scalefont setfont 100 400 moveto (two) show showpage"});
  ASSERT_EQ(PdfPages(files_ / "doc.pdf"), 2);
  const int64_t jpg = UploadProducing(files_ / "photo.jpg");
  const int64_t tif = UploadProducing(files_ / "scan.tif");
  const int64_t pdf = UploadProducing(files_ / "doc.pdf");
  ASSERT_TRUE(jpg > 0 && tif > 0 && pdf > 0);
  // Saved while the originals are still being processed.
  const int64_t book = SaveBook(0, 1, {jpg, tif, pdf});
  ASSERT_GT(book, 0);
  Settle({jpg, tif, pdf});

  struct Want {
    int64_t original;
    std::string version;
    std::string extension;
    std::string size;  // "width height", empty: not an image
  } wants[] = {
      {jpg, "preview", "jpg", "250 188"}, {jpg, "small", "jpg", "1000 750"},
      {tif, "preview", "jpg", "250 167"}, {tif, "small", "jpg", "600 400"},
      {tif, "full", "jpg", "600 400"},    {pdf, "preview", "jpg", ""},
      {pdf, "pages", "zip", ""},
  };
  std::map<int64_t, std::map<std::string, Stored>> first;
  for (int64_t id : {jpg, tif, pdf}) {
    first[id] = VersionsOf(id);
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM file WHERE status = 'done' AND id = " + std::to_string(id)), 1)
        << "original " << id;
  }
  for (const Want& w : wants) {
    SCOPED_TRACE(std::to_string(w.original) + " " + w.version);
    ASSERT_TRUE(first[w.original].count(w.version));
    const Stored& v = first[w.original][w.version];
    EXPECT_EQ(v.Status, "done") << v.StatusMessage;
    EXPECT_EQ(v.Extension, w.extension);
    const fs::path bytes = BytesOf(v);
    ASSERT_TRUE(fs::exists(bytes)) << bytes;
    if (!w.size.empty()) {
      EXPECT_EQ(Size(bytes), w.size);
    }
    if (w.version == "full") {
      EXPECT_EQ(Tool({"identify", "-format", "%m", bytes.string()}), "JPEG");
    }
  }
  EXPECT_EQ(first[jpg].size(), 2u);
  EXPECT_EQ(first[tif].size(), 3u);
  EXPECT_EQ(first[pdf].size(), 2u);
  // The PDF's preview is its first page, at most 250 pixels on its longer side.
  const std::string pdfPreview = Size(BytesOf(first[pdf]["preview"]));
  const int w = std::atoi(pdfPreview.c_str());
  const int h = std::atoi(pdfPreview.substr(pdfPreview.find(' ') + 1).c_str());
  EXPECT_EQ(std::max(w, h), 250) << pdfPreview;
  // The page archive: both pages in both heights, and its index.
  const std::string zip = BytesOf(first[pdf]["pages"]).string();
  std::string listing = Tool({"unzip", "-Z1", zip});
  for (const char* entry :
       {"info.json", "400/page-0.jpg", "400/page-1.jpg", "1200/page-0.jpg", "1200/page-1.jpg"}) {
    EXPECT_NE(listing.find(entry), std::string::npos) << entry << " in " << listing;
  }
  const bj::value index = bj::parse(Tool({"unzip", "-p", zip, "info.json"}));
  EXPECT_EQ(static_cast<int64_t>(Array(index, "Pages").size()), PdfPages(files_ / "doc.pdf"));

  // A second save of the book: every version is kept as it is.
  const int64_t files = Count("SELECT COUNT(*) FROM file");
  const int64_t syncs = Count("SELECT COUNT(*) FROM file_queue WHERE action = 'sync'");
  SaveBook(book, 2, {jpg, tif, pdf});
  EXPECT_GE(Count("SELECT COUNT(*) FROM file_queue WHERE action = 'sync'"), syncs);
  Settle({jpg, tif, pdf});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file"), files);
  for (int64_t id : {jpg, tif, pdf}) {
    const auto again = VersionsOf(id);
    ASSERT_EQ(again.size(), first[id].size());
    for (const auto& [name, v] : again) {
      EXPECT_EQ(v.Id, first[id][name].Id) << name;
      EXPECT_EQ(v.ProduceHash, first[id][name].ProduceHash) << name;
      EXPECT_EQ(v.Status, "done") << name;
    }
  }
}

// A file produced on request from another: the produce recipe writes it
// in the asked format and size, and it gets the versions of its class.
TEST_P(Versions, ProducedOnRequestTakesItsOptionsAndItsVersions) {
  Tool({"convert", "-size", "800x600", "xc:orange", (files_ / "base.jpg").string()});
  const int64_t base = UploadProducing(files_ / "base.jpg");
  ASSERT_GT(base, 0);
  Settle({base});
  const CurlAnswer a =
      Api("/uxo/produce", {"-X", "POST", "-H", "Content-Type: application/json", "--data",
                           R"({"uxo_parent_id": )" + std::to_string(base) +
                               R"(, "format": "png", "Size": "200x200"})"});
  ASSERT_EQ(a.status, 200) << a.body;
  const int64_t produced = Int(a.Json(), "_id");
  ASSERT_GT(produced, 0) << a.body;
  Settle({produced});
  std::vector<Stored> rows;
  db_->Query(rowsmith::Context{}, rows,
             "SELECT id, version_name, status, COALESCE(status_message, '') AS status_message, "
             "extension, COALESCE(location_key, '') AS location_key, produce_hash, object_ids "
             "FROM file WHERE id = ?",
             {produced});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "done") << rows[0].StatusMessage;
  EXPECT_EQ(rows[0].Extension, "png");
  const fs::path bytes = BytesOf(rows[0]);
  ASSERT_TRUE(fs::exists(bytes));
  EXPECT_EQ(Tool({"identify", "-format", "%m %w %h", bytes.string()}), "PNG 200 150");
  const auto versions = VersionsOf(produced);
  ASSERT_TRUE(versions.count("preview"));
  EXPECT_EQ(versions.at("preview").Status, "done");
  EXPECT_EQ(Size(BytesOf(versions.at("preview"))), "200 150");
}

// A plugin's recipes that read the holding object: one needs object data
// (the book's title), one a watermark of the book's pool, which has none.
constexpr const char* kHeldPluginVas = R"({"Cookbooks": [{"Name": "held:book", "Recipes": {
  "bytitle": {"Class": "image", "RequireObject": true, "Execs": [{"service": "imagemagick",
    "extension": "jpg", "commands": [{"prog": "convert", "args": ["%_source.url%", "%title%"]}]}]},
  "marked": {"Class": "image", "RequireWatermark": true, "Execs": [{"service": "imagemagick",
    "extension": "jpg", "commands": [{"prog": "convert", "args": ["%_source.url%",
    "%_pool.watermark.url%"]}]}]}}}],
  "ProduceConfig": {"Classes": {"image": {"UploadEnabledExtensions": ["jpg"], "Versions": [
    {"Name": "bytitle", "Extensions": ["jpg"], "RecipeName": "held:book:bytitle"},
    {"Name": "marked", "Extensions": ["jpg"], "RecipeName": "held:book:marked"}]}}}})";

// Versions of recipes that read the holding objects follow the objects:
// two books with the same title share one version, a book whose title
// changes gets one of its own; a recipe that needs a watermark makes none
// while the pool has no watermark.
TEST_P(Versions, ObjectDataVersionsFollowTheHoldingObjects) {
  db_->Exec(rowsmith::Context{},
            "INSERT INTO plugin (name, enabled, type, path, update_policy, created_at, "
            "updated_at, last_checked_at, manifest, build_info, vas_config, loca, chksum) VALUES "
            "('held', TRUE, 'disk', '/plugins/held/manifest.yml', 'never', CURRENT_TIMESTAMP, "
            "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, '{\"Plugin\":{\"name\":\"held\"}}', '{}', ?, "
            "NULL, 'c1')",
            {std::string(kHeldPluginVas)});
  db_->Exec(rowsmith::Context{},
            "UPDATE systemconfig SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) "
            "WHERE key = 'DB_CACHE_ID'");
  ASSERT_TRUE(Eventually([&] {
    return api_->Do("GET", "/api/v1/user/session", root_).body.find("bytitle") != std::string::npos;
  }));
  Tool({"convert", "-size", "320x240", "xc:navy", (files_ / "cover.jpg").string()});
  const int64_t jpg = UploadProducing(files_ / "cover.jpg");
  ASSERT_GT(jpg, 0);
  Settle({jpg});
  // Held by no object: neither version is made.
  EXPECT_FALSE(VersionsOf(jpg).count("bytitle"));

  const int64_t seven = SaveBook(0, 1, {jpg}, "same");
  const int64_t nine = SaveBook(0, 1, {jpg}, "same");
  ASSERT_TRUE(seven > 0 && nine > 0);
  Settle({jpg});
  const auto idsOf = [](const Stored& s) { return Array(bj::parse(s.ObjectIds), "").size(); };
  const auto byTitle = [&] {
    std::vector<Stored> rows;
    db_->Query(rowsmith::Context{}, rows,
               "SELECT id, version_name, status, COALESCE(status_message, '') AS status_message, "
               "extension, COALESCE(location_key, '') AS location_key, produce_hash, object_ids "
               "FROM file WHERE id_parent = ? AND version_name = 'bytitle' ORDER BY id",
               {jpg});
    return rows;
  };
  std::vector<Stored> shared = byTitle();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(idsOf(shared[0]), 2u) << shared[0].ObjectIds;
  EXPECT_NE(shared[0].ProduceHash, "");
  EXPECT_FALSE(VersionsOf(jpg).count("marked"));

  SaveBook(nine, 2, {jpg}, "other");
  Settle({jpg});
  std::vector<Stored> split = byTitle();
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].Id, shared[0].Id);
  EXPECT_EQ(split[0].ProduceHash, shared[0].ProduceHash);
  EXPECT_EQ(idsOf(split[1]), 1u) << split[1].ObjectIds;
  EXPECT_NE(split[1].ProduceHash, shared[0].ProduceHash);
  EXPECT_FALSE(VersionsOf(jpg).count("marked"));
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM file WHERE status = 'done' AND id = " + std::to_string(jpg)), 1);

  // The pool gets a watermark: the watermark version is made once, and
  // later syncs keep it, although each one signs the watermark's address
  // anew.
  Tool({"convert", "-size", "64x64", "xc:white", (files_ / "mark.png").string()});
  const int64_t mark = Upload(files_ / "mark.png");
  ASSERT_GT(mark, 0);
  Settle({mark});
  db_->Exec(rowsmith::Context{},
            "UPDATE pool SET watermark_image = ?, watermark_params = ? WHERE id = ?",
            {mark, std::string(R"({"gravity": "center", "size": "50%", "dissolve": 40})"),
             PoolId("shelf")});
  db_->Exec(rowsmith::Context{},
            "UPDATE systemconfig SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) "
            "WHERE key = 'DB_CACHE_ID'");
  int64_t version = 1;  // of book seven
  ASSERT_TRUE(Eventually([&] {
    SaveBook(seven, ++version, {jpg}, "same");
    Settle({jpg});
    return VersionsOf(jpg).count("marked") == 1;
  }));
  const Stored marked = VersionsOf(jpg).at("marked");
  EXPECT_NE(marked.ProduceHash, "");
  for (int i = 0; i < 2; ++i) {
    SaveBook(seven, ++version, {jpg}, "same");
    Settle({jpg});
  }
  const auto after = VersionsOf(jpg);
  ASSERT_TRUE(after.count("marked"));
  EXPECT_EQ(after.at("marked").Id, marked.Id);
  EXPECT_EQ(after.at("marked").ProduceHash, marked.ProduceHash);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Versions,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
