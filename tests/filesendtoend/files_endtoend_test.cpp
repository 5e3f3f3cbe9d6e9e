// The files road of the vyro program of this build as a client sees it,
// on SQLite and PostgreSQL, into a local directory and into an s3rver
// bucket, with the exec server in the same process and in a second one:
// uploads (multipart and remote), an object holding the files, every
// configured version produced and read back with the tools that read
// them, the rights on a version, downloads with ranges, redirects, caching,
// events and resizing, IIIF tiles, searches by the files' metadata, later
// saves, and a restart while versions are being produced.
#include <gtest/gtest.h>

#include <algorithm>

#include "files_testing.h"

namespace vyro::endtoend {
namespace {

// The PDF's name: the fulltext of a preferred file holds its name, and its
// extracted text only where a configured recipe extracts one (no shipped
// recipe does).
constexpr const char* kPdfWord = "quillfeather.pdf";

class FilesEndToEnd : public FilesSuite {};

// The version names each original gets, by the name of its file.
const std::map<std::string, std::set<std::string>> kVersions = {
    {"photo.jpg", {"preview", "small", "full"}},
    {"diagram.png", {"preview", "small"}},
    {"quillfeather.pdf", {"preview", "pages"}},
    {"letter.docx", {"pdf", "preview"}},
};

std::set<std::string> VersionNames(const bj::value& file) {
  std::set<std::string> out;
  const bj::value& v = At(file, "versions");
  if (!v.is_object()) return out;
  for (const auto& [name, _] : v.as_object()) {
    if (name != "original") out.insert(std::string(name));
  }
  return out;
}

TEST_P(FilesEndToEnd, FilesTravelFromUploadToSearch) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildFixture());
  const std::string& uploader = users_["uploader"];
  const std::string& viewer = users_["viewer"];

  // Over the uploader's limit: refused, and nothing of it is kept.
  {
    SCOPED_TRACE("over the limit");
    const fs::path big = files_ / "big.jpg";
    {
      std::mt19937_64 rng(124);
      std::string bytes(static_cast<size_t>(kUploadLimit + 1024 * 1024), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      base::test::WriteFile(big, bytes);
    }
    const Got refused = Put({big}, uploader);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Text(refused.Json(), "code"), "FileLimitExceeded") << refused.body;
    fs::remove(big);
    bj::value errors;
    ASSERT_TRUE(Eventually(
        [&] {
          errors = Json("GET", "/event/list?type=FILE_UPLOAD_ERROR&basetype=file", root_);
          return Array(errors, "objects").size() == 1;
        },
        std::chrono::seconds(20)))
        << json::Write(errors);
    const int64_t gone = Int(errors, "objects.0.event.object_id");
    ASSERT_GT(gone, 0) << json::Write(errors);
    const Answer lookup =
        api_->Do("GET", "/api/v1/uxo?ids=%5B" + std::to_string(gone) + "%5D", root_);
    EXPECT_EQ(lookup.status, 400) << lookup.body;
    EXPECT_NE(lookup.body.find("Not all files found"), std::string::npos) << lookup.body;
    EXPECT_EQ(StoredKeys(), std::vector<std::string>{});
  }

  // The uploads: three files in one multipart body, one from a web server.
  // The 24 MP photograph and the letter pages on one setup; the others,
  // which share their code paths, take small ones of the same shapes to
  // keep the suite short.
  const bool large = GetParam().driver == "sqlite3" && !GetParam().s3 && !GetParam().execProcess;
  const int pixelsWide = large ? 6000 : 1500, pixelsHigh = large ? 4000 : 1000;
  const fs::path photo = Photo("photo.jpg", pixelsWide, pixelsHigh, 6);
  // Twenty letter pages at 300 dpi are more than ImageMagick's pixel cache
  // holds under the system's policy in one command.
  const fs::path pdf = Pdf("quillfeather.pdf", 20, kPdfWord, large);
  const fs::path docx = Docx("letter.docx", "A letter about lighthouses");
  const std::string origin = ServeFiles();
  Photo("diagram.png", 1200, 900, 0);
  fs::rename(files_ / "diagram.png", served_ / "diagram.png");
  const fs::path png = served_ / "diagram.png";

  std::map<std::string, int64_t> ids;  // file name → id
  std::map<std::string, fs::path> uploaded;
  const Got put = Put({photo, pdf, docx}, uploader);
  ASSERT_EQ(put.status, 200) << put.body;
  const bj::value putAnswer = put.Json();
  ASSERT_EQ(Array(putAnswer, "").size(), 3u) << put.body;
  for (const auto& f : Array(putAnswer, "")) {
    const std::string name = Text(f, "original_filename");
    ids[name] = Int(f, "_id");
    const std::string status = Text(f, "status");
    EXPECT_TRUE(status == "pending_metadata_internal" || status == "processing")
        << name << ": " << status;
  }
  const Got rput =
      Curl("/uxo/rput?url=" + Escape(origin + "/diagram.png"), uploader, {"-X", "POST"});
  ASSERT_EQ(rput.status, 200) << rput.body;
  const bj::value rputAnswer = rput.Json();
  const bj::value remote = rputAnswer.is_array() ? At(rputAnswer, "0") : rputAnswer;
  ids["diagram.png"] = Int(remote, "_id");
  EXPECT_TRUE(Text(remote, "status") == "pending_metadata_internal" ||
              Text(remote, "status") == "processing")
      << rput.body;
  uploaded = {
      {"photo.jpg", photo}, {"quillfeather.pdf", pdf}, {"letter.docx", docx}, {"diagram.png", png}};
  for (const auto& [name, _] : kVersions) ASSERT_GT(ids[name], 0) << name << " " << put.body;

  // The item holds all four, saved while they are still being processed.
  const bj::value saved =
      Json("POST", "/db/item", uploader,
           Item(0, 1, "harbor survey", {ids["photo.jpg"], ids["diagram.png"], ids["letter.docx"]},
                {ids["quillfeather.pdf"]}));
  const int64_t item = Int(saved, "0.item._id");
  ASSERT_GT(item, 0) << json::Write(saved);

  std::vector<int64_t> originals;
  for (const auto& [_, id] : ids) originals.push_back(id);
  bj::object done = Finished(originals);
  std::map<std::string, std::map<std::string, int64_t>> versionIds;  // name → version → id
  const fs::path got = files_ / "got";
  for (const auto& [name, want] : kVersions) {
    SCOPED_TRACE(name);
    const bj::value& f = done[std::to_string(ids[name])];
    EXPECT_EQ(Text(f, "status"), "done") << json::Write(f);
    EXPECT_EQ(Text(f, "hash"), Sha256(uploaded[name]));
    EXPECT_EQ(VersionNames(f), want) << json::Write(At(f, "versions"));
    for (const std::string& v : want) {
      SCOPED_TRACE(v);
      const bj::value& version = At(f, "versions." + v);
      EXPECT_EQ(Text(version, "status"), "done") << json::Write(version);
      versionIds[name][v] = Int(version, "_id");
      const Got bytes = Curl(Text(version, "url"), root_, {"-L"});
      ASSERT_EQ(bytes.status, 200) << bytes.body.substr(0, 300);
      base::test::WriteFile(got, bytes.body);
      if (v == "pdf") {
        EXPECT_GE(PdfPagesOf(got), 1);
        continue;
      }
      if (v == "pages") {
        const std::string listing = Tool({"unzip", "-Z1", got.string()});
        for (const char* height : {"400", "1200"}) {
          for (int page = 0; page < 20; ++page) {
            const std::string entry =
                std::string(height) + "/page-" + std::to_string(page) + ".jpg";
            EXPECT_NE(listing.find(entry), std::string::npos) << entry << " in " << listing;
          }
          EXPECT_EQ(listing.find(std::string(height) + "/page-20.jpg"), std::string::npos);
        }
        continue;
      }
      const auto [w, h] = ImageSize(got);
      const int longer = v == "preview" ? 250 : v == "small" ? 1000 : pixelsWide;
      EXPECT_EQ(std::max(w, h), longer) << w << "x" << h;
      // The photograph's versions stand as it is shown: portrait.
      if (name == "photo.jpg") {
        EXPECT_LT(w, h) << w << "x" << h;
      } else if (name == "diagram.png") {
        EXPECT_GT(w, h) << w << "x" << h;
      }
    }
  }
  EXPECT_EQ(Int(done[std::to_string(ids["quillfeather.pdf"])], "technical_metadata.pages"), 20)
      << json::Write(At(done[std::to_string(ids["quillfeather.pdf"])], "technical_metadata"));

  // The item renders its files with their versions; the uploader sees
  // the full-size version without the right to download it, which a
  // delivery does not ask for: seeing the version on an item suffices.
  // Who cannot read the item gets none of its versions.
  const std::string photoId = std::to_string(ids["photo.jpg"]);
  struct Reader {
    std::string login;
    bool allowed;
  } readers[] = {{"uploader", false}, {"viewer", true}};
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.login);
    const bj::value shown =
        Json("GET", "/db/item/item_all/" + std::to_string(item), users_[r.login]);
    ASSERT_EQ(Int(shown, "0.item.photo.0._id"), ids["photo.jpg"]) << json::Write(shown);
    EXPECT_EQ(Int(shown, "0.item.manual.0._id"), ids["quillfeather.pdf"]);
    EXPECT_EQ(VersionNames(At(shown, "0.item.photo.0")), kVersions.at("photo.jpg"));
    const bj::value& full = At(shown, "0.item.photo.0.versions.full");
    ASSERT_TRUE(full.is_object()) << json::Write(shown);
    EXPECT_EQ(At(full, "_download_allowed"), bj::value(r.allowed)) << json::Write(full);
    EXPECT_EQ(At(shown, "0.item.photo.0.versions.small._download_allowed"), bj::value(true));
    EXPECT_EQ(Curl(Text(full, "url"), users_[r.login], {"-L"}).status, 200);
  }
  // Who reads no item holding the photograph gets neither its original
  // nor its rights-managed version; the viewer, without a right on the
  // original, gets only the version.
  struct Refusal {
    std::string version;
    int stranger, viewer;
  } refusals[] = {{"original", 403, 403}, {"full", 403, 200}};
  for (const Refusal& r : refusals) {
    const std::string url = Text(done[photoId], "versions." + r.version + ".url");
    EXPECT_EQ(Curl(url, users_["stranger"], {"-L"}).status, r.stranger) << r.version;
    EXPECT_EQ(Curl(url, viewer, {"-L"}).status, r.viewer) << r.version;
  }

  // Downloads of the photograph's original.
  const std::string original = Text(done[photoId], "versions.original.url");
  const std::string photoBytes = base::test::ReadFile(photo);
  {
    SCOPED_TRACE("downloads");
    const Got range = Curl(original, uploader, {"-L", "--range", "1000-1999"});
    EXPECT_EQ(range.status, 206);
    EXPECT_TRUE(range.body == photoBytes.substr(1000, 1000)) << range.body.size();
    const Got plain = Curl(original, uploader);
    if (GetParam().s3) {
      // The bucket sends the bytes: curl follows the signed address.
      ASSERT_EQ(plain.status, 308) << plain.body;
      const std::string signedUrl = plain.Header("location");
      EXPECT_NE(signedUrl.find("X-Amz-Signature="), std::string::npos) << signedUrl;
      const Got fetched = Curl(signedUrl, "");
      EXPECT_EQ(fetched.status, 200);
      EXPECT_TRUE(fetched.body == photoBytes) << fetched.body.size();
    } else {
      EXPECT_EQ(plain.status, 200);
      EXPECT_TRUE(plain.body == photoBytes) << plain.body.size();
    }
    const Got named = Curl(original + "?filename=survey.jpg", uploader);
    EXPECT_EQ(named.status, 200);
    EXPECT_TRUE(named.body == photoBytes) << named.body.size();
    EXPECT_EQ(named.Header("cache-control"), "max-age=2592000, private");
    EXPECT_EQ(named.Header("content-disposition").rfind("inline", 0), 0u)
        << named.Header("content-disposition");

    const Got attached = Curl(original + "?disposition=attachment", uploader);
    EXPECT_EQ(attached.status, 200);
    EXPECT_EQ(attached.Header("content-disposition").rfind("attachment", 0), 0u);
    const auto downloads = [&] {
      int n = 0;
      const bj::value events = Json("GET", "/event/list?type=FILE_DOWNLOAD&basetype=file", root_);
      for (const auto& e : Array(events, "objects")) {
        n += Int(e, "event.object_id") == ids["photo.jpg"];
      }
      return n;
    };
    EXPECT_TRUE(Eventually([&] { return downloads() == 1; }, std::chrono::seconds(20)))
        << downloads();

    const Got resized = Curl(original + "?size=300", uploader, {"-L"});
    ASSERT_EQ(resized.status, 200) << resized.body.substr(0, 300);
    base::test::WriteFile(got, resized.body);
    EXPECT_EQ(Tool({"identify", "-format", "%m", got.string()}), "JPEG");
    const auto [w, h] = ImageSize(got);
    EXPECT_EQ(std::max(w, h), 300) << w << "x" << h;
  }

  // IIIF on the photograph's largest version.
  {
    SCOPED_TRACE("IIIF");
    const bj::value& full = At(done[photoId], "versions.full");
    std::string iiif = Text(full, "iiif_url");
    ASSERT_FALSE(iiif.empty()) << json::Write(full);
    if (iiif.size() > 10 && iiif.ends_with("/info.json")) iiif.resize(iiif.size() - 10);
    const Got info = Curl(iiif + "/info.json", viewer);
    ASSERT_EQ(info.status, 200) << info.body;
    // Shown portrait: the stored pixels' sides swapped.
    EXPECT_EQ(Int(info.Json(), "width"), pixelsHigh) << info.body;
    EXPECT_EQ(Int(info.Json(), "height"), pixelsWide) << info.body;
    struct Tile {
      std::string path, identified;
    } tiles[] = {
        {"/0,0,256,256/256,/0/default.jpg", "JPEG 256x256"},
        {"/" + std::to_string(pixelsHigh - 160) + "," + std::to_string(pixelsWide - 112) +
             ",160,112/160,/0/default.jpg",
         "JPEG 160x112"},
        {"/full/256,/0/default.png", "PNG 256x384"},
    };
    std::string etag;
    for (const Tile& t : tiles) {
      SCOPED_TRACE(t.path);
      const Got tile = Curl(iiif + t.path, viewer);
      ASSERT_EQ(tile.status, 200) << tile.body.substr(0, 300);
      base::test::WriteFile(got, tile.body);
      EXPECT_EQ(Tool({"identify", "-format", "%m %wx%h", got.string()}), t.identified);
      if (etag.empty()) etag = tile.Header("etag");
    }
    ASSERT_FALSE(etag.empty());
    const Got again = Curl(iiif + tiles[0].path, viewer, {"-H", "If-None-Match: " + etag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    const std::string zoom = Text(full, "zoom_url");
    ASSERT_FALSE(zoom.empty()) << json::Write(full);
    const Got part = Curl(zoom + "/zoom1000/part0x0.jpg", viewer);
    ASSERT_EQ(part.status, 200) << part.body.substr(0, 300);
    base::test::WriteFile(got, part.body);
    EXPECT_EQ(Tool({"identify", "-format", "%m", got.string()}), "JPEG");
  }

  // Searches by the files' metadata, each under the user's read rights.
  ASSERT_TRUE(Eventually([&] { return Backlog() == 0; })) << "backlog " << Backlog();
  const std::set<int64_t> just{item};
  ASSERT_TRUE(Eventually([&] { return FoundByWord(uploader, kPdfWord) == just; }))
      << "the PDF's fulltext never became searchable";
  const std::string wide =
      R"("search": [{"type": "range", "field": "item.photo.technical_metadata.width",
                     "from": 1000}])";
  const std::string facet =
      R"("aggregations": {"classes": {"type": "term", "field": "item.photo.class",
                                      "limit": 10}})";
  for (const auto& [login, want] : {std::pair{"uploader", just}, std::pair{"viewer", just},
                                    std::pair{"stranger", std::set<int64_t>{}}}) {
    SCOPED_TRACE(login);
    EXPECT_EQ(FoundByWord(users_[login], kPdfWord), want);
    EXPECT_EQ(Found(users_[login], wide), want);
    const bj::value a = Json("POST", "/search", users_[login],
                             R"({"objecttypes": ["item"], "limit": 0, )" + facet + "}");
    std::map<std::string, int64_t> counts;
    for (const auto& t : Array(a, "aggregations.classes.terms")) {
      counts[Text(t, "term")] = Int(t, "count");
    }
    std::map<std::string, int64_t> expected;
    if (!want.empty()) expected["image"] = 1;
    EXPECT_EQ(counts, expected) << json::Write(a);
  }

  // A save that changes only the title: the sync it queues makes nothing
  // new. Then the manual is taken out: its record stays for the janitor and
  // its text no longer finds the item.
  Json("POST", "/db/item", uploader,
       Item(item, 2, "harbor survey revised",
            {ids["photo.jpg"], ids["diagram.png"], ids["letter.docx"]}, {ids["quillfeather.pdf"]}));
  ASSERT_TRUE(Eventually([&] { return FoundByWord(uploader, "revised") == just; }));
  done = Finished(originals);
  for (const auto& [name, want] : kVersions) {
    const bj::value& f = done[std::to_string(ids[name])];
    EXPECT_EQ(Text(f, "status"), "done") << name;
    for (const auto& [v, id] : versionIds[name]) {
      EXPECT_EQ(Int(f, "versions." + v + "._id"), id) << name << " " << v;
    }
  }
  Json("POST", "/db/item", uploader,
       Item(item, 3, "harbor survey revised",
            {ids["photo.jpg"], ids["diagram.png"], ids["letter.docx"]}, {}));
  ASSERT_TRUE(Eventually([&] { return FoundByWord(uploader, kPdfWord).empty(); }))
      << "the removed PDF still finds the item";
  EXPECT_EQ(FoundByWord(uploader, "revised"), just);
  EXPECT_TRUE(
      Files({ids["quillfeather.pdf"]}, root_).contains(std::to_string(ids["quillfeather.pdf"])));
}

// A stop of the server while versions are produced: the rows its workers
// had claimed come back after the lease, every original still reaches
// "done", and no version is made twice.
class FilesEndToEndRestart : public FilesSuite {};

TEST_P(FilesEndToEndRestart, ProduceGoesOnAfterAStopInTheMiddle) {
  extraExecserver_ = "    leaseSec: 15\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(BuildFixture());
  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(Photo("photo" + std::to_string(i) + ".jpg", 4000 + 40 * i, 3000, 0));
  }
  paths.push_back(Pdf("quillfeather.pdf", 6, kPdfWord, false));
  const Got put = Put(paths, root_);
  ASSERT_EQ(put.status, 200) << put.body;
  const bj::value answer = put.Json();
  std::vector<int64_t> photos;
  int64_t pdf = 0;
  for (const auto& f : Array(answer, "")) {
    (Text(f, "extension") == "pdf" ? pdf : photos.emplace_back()) = Int(f, "_id");
  }
  ASSERT_EQ(photos.size(), 4u) << put.body;
  ASSERT_GT(pdf, 0) << put.body;
  Json("POST", "/db/item", root_, Item(0, 1, "restarted", photos, {pdf}));
  std::vector<int64_t> originals = photos;
  originals.push_back(pdf);

  // Stopped once a version is being produced.
  ASSERT_TRUE(Eventually(
      [&] {
        const bj::object files = Files(originals, root_);
        for (const auto& [_, f] : files) {
          const bj::value& versions = At(f, "versions");
          if (!versions.is_object()) continue;
          for (const auto& [name, v] : versions.as_object()) {
            if (name != "original" && Text(v, "status") == "processing") return true;
          }
        }
        return false;
      },
      std::chrono::seconds(120)))
      << "no version was ever in production";
  server_->Signal(SIGKILL);
  server_->Wait();
  server_.reset();
  ASSERT_NO_FATAL_FAILURE(StartServer());

  const bj::object done = Finished(originals, std::chrono::seconds(300));
  int64_t highest = 0;
  for (int64_t id : originals) {
    const bj::value& f = done.at(std::to_string(id));
    const std::set<std::string> want = id == pdf
                                           ? kVersions.at("quillfeather.pdf")
                                           : std::set<std::string>{"preview", "small", "full"};
    EXPECT_EQ(Text(f, "status"), "done") << id;
    EXPECT_EQ(VersionNames(f), want) << json::Write(f);
    for (const auto& [name, v] : At(f, "versions").as_object()) {
      EXPECT_EQ(Text(v, "status"), "done") << id << " " << name;
      highest = std::max(highest, Int(v, "_id"));
    }
  }
  // Every record above the originals belongs to one of their versions:
  // no original has more children than versions.
  std::map<int64_t, int> children;
  for (int64_t id = *std::min_element(originals.begin(), originals.end()); id <= highest + 10;
       ++id) {
    const Answer a = api_->Do("GET", "/api/v1/uxo?ids=%5B" + std::to_string(id) + "%5D", root_);
    if (a.status != 200) continue;
    const int64_t parent = Int(a.Json(), std::to_string(id) + ".uxo_parent_id");
    if (parent > 0) ++children[parent];
  }
  for (int64_t id : originals) {
    EXPECT_EQ(children[id], id == pdf ? 2 : 3) << "versions of " << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, FilesEndToEndRestart,
                         testing::Values(Setup{"sqlite3", false, false},
                                         Setup{"postgres", false, false}),
                         SetupName);

INSTANTIATE_TEST_SUITE_P(Setups, FilesEndToEnd,
                         testing::Values(Setup{"sqlite3", false, false},
                                         Setup{"sqlite3", true, false},
                                         Setup{"postgres", false, false},
                                         Setup{"postgres", true, false},
                                         Setup{"sqlite3", false, true}),
                         SetupName);

}  // namespace
}  // namespace vyro::endtoend
