// The files of a chunk of objects and the watermarks of pools against the
// client's stub server: which version is taken and which files are
// stripped, the ranges of parallel uploads, failures with and without
// ignoring them, the bulk put and its answer matched to what was sent, the
// versions of one file, and method none.
#include "backup/jsonimport/file_uploads.h"

#include <iostream>
#include <regex>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/baseconfig/file_api.h"
#include "client/client.h"
#include "client/stub_testing.h"
#include "core/database/db_testing.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "url/url.h"

namespace vyro::jsonimport {
namespace {

namespace bj = boost::json;
using baseconfig::File;

// Each test gets its own stub server, which plays both sides: the source files lie under its "src"
// paths and the target API under "v61". Checks on what was sent therefore go through Uploads(),
// which tells the two apart.
class FileUploadsTest : public ::testing::Test {
 protected:
  FileUploadsTest()
      : conn_(client::Connection::NewConnection(stub_.Url("v61"), std::cout, std::cerr)) {
    // Reading the recorded requests also empties the list, so whatever connecting has sent does
    // not show up in a test's first Uploads().
    stub_.Requests();
  }
  std::string Src(const std::string& name) const { return stub_.Url("src") + "/files/" + name; }

  // A file record as a backup holds it: the original's URL and versions
  // by name (status "done" unless given as "name:status").
  bj::object FileJson(int64_t id, const std::string& name, std::vector<std::string> versions = {},
                      bool preferred = false) {
    bj::object v;
    // The original always exists and is finished. An empty name still gives it a URL ending in
    // noname.jpg, while original_filepath stays empty, so a test can reach the fallback for
    // missing names without losing the URL.
    v["original"] =
        bj::object{{"url", Src(name.empty() ? "noname.jpg" : name)}, {"status", "done"}};
    for (const std::string& spec : versions) {
      // "small:pending" gives version small with status pending. "preview" has no colon, so substr
      // up to npos keeps the whole text and the status becomes done.
      const size_t colon = spec.find(':');
      const std::string vn = spec.substr(0, colon);
      std::string status = colon == std::string::npos ? "done" : spec.substr(colon + 1);
      // "nourl": finished, without URL.
      const bool noUrl = status == "nourl";
      if (noUrl) status = "done";
      bj::object ver{{"status", status}, {"extension", "jpg"}};
      // The version name comes first: "preview" of "a.jpg" is served as preview-a.jpg, so a sent
      // URL shows which version was chosen.
      if (!noUrl) ver["url"] = Src(vn + "-" + (name.empty() ? "x" : name));
      v[vn] = std::move(ver);
    }
    return bj::object{{"_id", id},
                      {"original_filepath", name},
                      {"extension", "jpg"},
                      {"preferred", preferred},
                      {"versions", std::move(v)}};
  }
  static bj::value Book(int64_t id, bj::array files) {
    return bj::object{{"_objecttype", "book"},
                      {"book", bj::object{{"_id", id}, {"cover", std::move(files)}}}};
  }
  // The reference points into the chunk, which the upload changes in place. Take it after the
  // upload, and do not keep it over another one.
  static const bj::array& Cover(const bj::value& book) {
    return book.at("book").at("cover").as_array();
  }
  // The uploads the stub saw: path and decoded query.
  std::vector<std::pair<std::string, std::string>> Uploads() {
    std::vector<std::pair<std::string, std::string>> out;
    // Requests() hands out what came in since the last call, so each call of Uploads() covers only
    // the steps after the previous one. Call it once per step and keep the result.
    for (const bj::value& r : stub_.Requests()) {
      const std::string path(r.at("path").as_string());
      // Downloads of source files reach the same server and are not uploads.
      if (path.starts_with("/src/")) continue;
      std::string q(r.at("query").as_string()), d;
      for (size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '%' && i + 2 < q.size()) {
          d += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          d += q[i] == '+' ? ' ' : q[i];
        }
      }
      // A bulk put carries its file records in the JSON body, not in the query, so for that path
      // the body is returned undecoded and the test parses it.
      out.emplace_back(path, path == "/v61/uxo" ? std::string(r.at("body").as_string()) : d);
    }
    return out;
  }
  PayloadImportOpts Opts(const std::string& api, const std::string& version = "original") {
    PayloadImportOpts o;
    o.FileApi = api;
    o.FileVersion = version;
    // With 100 the small uxo chunks fit into one range and so into one bulk put; a test that wants
    // several ranges lowers it. The other kinds get 4.
    o.MaxParallelFiles = api == "uxo" ? 100 : 4;
    return o;
  }

  // Must stay declared before conn_: members are built in this order, and conn_ takes its address
  // from the running stub.
  client::testing::StubServer stub_;
  client::Connection conn_;
  // No test puts a data model into it, so "cover" is recognised as a file column only by its
  // records having "versions".
  global::Context ctx_;
};

TEST_F(FileUploadsTest, TheChosenVersionOrAStrippedFile) {
  struct Case {
    std::string version;
    bj::object file;
    std::string warning;  // empty: uploaded
    // The name under the source path that the upload must refer to; left empty in the cases that
    // strip the file.
    std::string sentUrl;
  } cases[] = {
      {"preview", FileJson(5, "a.jpg", {"preview:pending"}),
       "Version \"preview\" for file \"book _id:1 _uuid:\" has status \"pending\", skipping file "
       "\"a.jpg\"."},
      {"preview", FileJson(5, "d/a.jpg", {"small"}),
       "Version \"preview\" for file \"book _id:1 _uuid:\" not found, skipping file \"a.jpg\"."},
      {"preview", FileJson(5, "a.jpg", {"preview:nourl"}), "has no URL, skipping file \"a.jpg\"."},
      {"preview", FileJson(5, "a.jpg", {"preview"}), "", "preview-a.jpg"},
      {"original", FileJson(5, "a.jpg", {"preview"}), "", "a.jpg"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.version + " " + bj::serialize(c.file));
    database::testing::ScopedLogCapture logs;
    // b.jpg is good in every case. It shows that stripping its neighbour leaves it alone, and it
    // keeps cover[0] present for the checks at the end.
    bj::array chunk{Book(1, bj::array{c.file, FileJson(6, "b.jpg", {"preview"})})};
    uploadChunkFiles(ctx_, conn_, "book", chunk, Opts("rput", c.version));
    const bj::array& cover = Cover(chunk[0]);
    const auto uploads = Uploads();
    int warned = 0;
    // An empty warning is found in every message, so the count means something only in the cases
    // that expect a warning.
    for (const std::string& m : logs->Messages()) warned += m.find(c.warning) != std::string::npos;
    if (c.warning.empty()) {
      ASSERT_EQ(cover.size(), 2u);
      ASSERT_EQ(uploads.size(), 2u);
      // The two run in parallel: the upload of a.jpg by its file name (the
      // entry's, not the version's).
      const auto& a = uploads[0].second.find("filename=a.jpg") != std::string::npos
                          ? uploads[0].second
                          : uploads[1].second;
      EXPECT_NE(a.find("filename=a.jpg"), std::string::npos) << a;
      EXPECT_NE(a.find("url=" + Src(c.sentUrl)), std::string::npos) << a;
      // Without linked versions the target produces them.
      EXPECT_EQ(a.find("produce_versions"), std::string::npos);
    } else {
      EXPECT_EQ(warned, 1);
      ASSERT_EQ(cover.size(), 1u);
      EXPECT_EQ(uploads.size(), 1u);
    }
    // The stub stores every upload as file 41; the value refers to it.
    EXPECT_EQ(cover[0].at("_id"), 41);
    // None was preferred: the first one is now.
    EXPECT_EQ(cover[0].at("preferred"), true);
    // Only the first file becomes preferred; a second one must stay as it was, since a value has
    // exactly one.
    if (cover.size() == 2) {
      EXPECT_EQ(cover[1].at("preferred"), false);
    }
  }
}

TEST_F(FileUploadsTest, OriginalWithoutUrlAndFallbackNames) {
  database::testing::ScopedLogCapture logs;
  bj::object noUrl = FileJson(5, "a.jpg");
  // Three files, one survivor: the first has no URL to upload from, the second gets a made-up name
  // with its extension, and the third has neither a name nor an extension to build one from.
  noUrl["versions"].as_object()["original"].as_object().erase("url");
  bj::object noName = FileJson(6, "");
  bj::object noExt = FileJson(7, "");
  noExt["extension"] = "";
  bj::array chunk{Book(1, bj::array{noUrl, noName, noExt})};
  uploadChunkFiles(ctx_, conn_, "book", chunk, Opts("rput"));
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The made-up name is 32 hex digits plus the record's extension. It differs from run to run, so
  // only its form is checked.
  static const std::regex name("filename=[0-9a-f]{32}\\.jpg(&|$)");
  EXPECT_TRUE(std::regex_search(uploads[0].second, name)) << uploads[0].second;
  EXPECT_EQ(Cover(chunk[0]).size(), 1u);
  EXPECT_EQ(logs->Count("Could not find extension for fallback for filename, skipping file 7"), 1);
  EXPECT_EQ(logs->Count("Version \"original\" for file \"book _id:1 _uuid:\" has no URL, "
                        "skipping file \"a.jpg\"."),
            1);
}

// Each range of uploads is done before the next one starts.
TEST_F(FileUploadsTest, TenFilesInRangesOfFour) {
  database::testing::ScopedLogCapture logs;
  bj::array chunk;
  // One file per object, so the ranges have to be formed over the whole chunk and not within each
  // object.
  for (int i = 0; i < 10; ++i) {
    chunk.push_back(Book(i + 1, bj::array{FileJson(i + 1, "f" + std::to_string(i) + ".jpg")}));
  }
  uploadChunkFiles(ctx_, conn_, "book", chunk, Opts("rput_leave"));
  std::vector<std::string> seen;
  // Uploads of one range finish in any order, so each is noted as a plain "up". A range that
  // started too early would put its line between the ups of the one before.
  for (const std::string& m : logs->Messages()) {
    if (m.starts_with("Uploading range")) seen.push_back(m);
    if (m.starts_with("Uploaded 1 file(s)")) seen.push_back("up");
  }
  const std::vector<std::string> want{
      "Uploading range [0 : 4] files, version \"original\"",  "up", "up", "up", "up",
      "Uploading range [4 : 8] files, version \"original\"",  "up", "up", "up", "up",
      "Uploading range [8 : 10] files, version \"original\"", "up", "up"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(logs->Count("Uploading 10 files"), 1);
  for (const auto& [path, query] : Uploads())
    EXPECT_NE(query.find("leave=true"), std::string::npos);
}

TEST_F(FileUploadsTest, AFailedFileWithAndWithoutIgnoringErrors) {
  for (const bool ignore : {true, false}) {
    SCOPED_TRACE(ignore);
    // The file that fails is the preferred one. Once it is stripped, b.jpg has to take over the
    // mark although it came with false.
    bj::array chunk{
        Book(1, bj::array{FileJson(5, "missing.jpg", {}, true), FileJson(6, "b.jpg", {}, false)})};
    // The put kind's download of the first fails.
    PayloadImportOpts o = Opts("put");
    o.UploadIgnoreFilesWithErrors = ignore;
    std::string error;
    // An empty error afterwards means that nothing was thrown, which is what the ignoring run
    // expects.
    try {
      uploadChunkFiles(ctx_, conn_, "book", chunk, o);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (ignore) {
      EXPECT_EQ(error, "");
      const bj::array& cover = Cover(chunk[0]);
      ASSERT_EQ(cover.size(), 1u);
      EXPECT_EQ(cover[0].at("_id"), 41);
      EXPECT_EQ(cover[0].at("preferred"), true);
    } else {
      EXPECT_TRUE(error.starts_with("Error uploading files: ")) << error;
    }
  }
}

TEST_F(FileUploadsTest, UxoBulkAndItsAnswer) {
  // 1: every original answered, versions parented and sent in batches.
  {
    database::testing::ScopedLogCapture logs;
    bj::array chunk{Book(1, bj::array{FileJson(5, "a.jpg", {"preview", "small:pending"})}),
                    Book(2, bj::array{FileJson(6, "b.jpg", {"preview"})})};
    PayloadImportOpts o = Opts("uxo");
    o.UploadVersions = true;
    // Each file becomes a range of its own, so the puts come in a fixed order: a.jpg, its preview,
    // b.jpg, its preview.
    o.MaxParallelFiles = 1;
    uploadChunkFiles(ctx_, conn_, "book", chunk, o);
    // Both files get 100 because the stub numbers records by their place in a request, and here
    // each original is alone in its put.
    EXPECT_EQ(Cover(chunk[0]).at(0).at("_id"), 100);
    EXPECT_EQ(Cover(chunk[1]).at(0).at("_id"), 100);
    const auto uploads = Uploads();
    // Per range of one: the original, then its one finished version.
    ASSERT_EQ(uploads.size(), 4u);
    const bj::value version = bj::parse(uploads[1].second);
    const bj::object& v = version.at("files").at(0).as_object();
    EXPECT_EQ(v.at("version_name"), "preview");
    EXPECT_EQ(v.at("uxo_parent_id"), 100);
    // The version's name goes between stem and extension: a.jpg with preview becomes
    // a-preview.jpg.
    EXPECT_EQ(v.at("original_filepath"), "a-preview.jpg");
    EXPECT_FALSE(v.contains("produce_versions"));
    EXPECT_EQ(bj::parse(uploads[0].second).at("files").at(0).as_object().count("produce_versions"),
              0u);
    EXPECT_EQ(logs->Count("Version \"small\" has status \"pending\", skipping file"), 1);
  }
  // 2: an answer with fewer records than sent: matched by URL, the one
  // not stored stripped.
  {
    // All three go out in one put and two records come back. Going by position would give b.jpg's
    // record 101 to drop.jpg; the URL puts it where it belongs.
    bj::array chunk{Book(1, bj::array{FileJson(5, "drop.jpg")}),
                    Book(2, bj::array{FileJson(6, "b.jpg")}),
                    Book(3, bj::array{FileJson(7, "c.jpg")})};
    uploadChunkFiles(ctx_, conn_, "book", chunk, Opts("uxo"));
    EXPECT_EQ(Cover(chunk[0]).size(), 0u);
    // The stub numbers the stored records by their place in the request.
    EXPECT_EQ(Cover(chunk[1]).at(0).at("_id"), 101);
    EXPECT_EQ(Cover(chunk[2]).at(0).at("_id"), 102);
  }
  // 3: a failing bulk put with ignoring errors strips the range.
  {
    database::testing::ScopedLogCapture logs;
    // One bad record fails the whole put, so b.jpg is lost along with it.
    bj::array chunk{Book(1, bj::array{FileJson(5, "fail.jpg", {"preview"})}),
                    Book(2, bj::array{FileJson(6, "b.jpg", {"preview"})})};
    PayloadImportOpts o = Opts("uxo");
    o.UploadIgnoreFilesWithErrors = true;
    o.UploadVersions = true;
    uploadChunkFiles(ctx_, conn_, "book", chunk, o);
    EXPECT_EQ(Cover(chunk[0]).size(), 0u);
    EXPECT_EQ(Cover(chunk[1]).size(), 0u);
    EXPECT_EQ(logs->Count("Uploaded 0 out of 2 originals"), 1);
    // Zero out of zero: with no stored original there is no parent, so no versions were gathered
    // at all.
    EXPECT_EQ(logs->Count("Uploaded 0 out of 0 versions"), 1);
    o.UploadIgnoreFilesWithErrors = false;
    // A fresh chunk is needed, as the run before has stripped the files from the first one.
    bj::array again{Book(1, bj::array{FileJson(5, "fail.jpg")})};
    EXPECT_THROW(uploadChunkFiles(ctx_, conn_, "book", again, o), std::exception);
  }
}

TEST(MatchUploaded, ByPlaceOnlyWhenAllCameBack) {
  // The file name is derived from the hash, so records built with the same hash agree in both and
  // can match even without a URL.
  const auto file = [](const std::string& u, const std::string& hash, int64_t id = 0) {
    auto f = std::make_shared<File>();
    if (!u.empty()) f->RemoteUrl = url::URL::Parse("http://src/" + u);
    f->Hash = hash;
    f->Filename = hash + ".jpg";
    f->Id = id;
    return f;
  };
  const std::vector<std::shared_ptr<File>> sent{file("a", "ha"), file("b", "hb"), file("c", "hc")};
  // An unmatched place shows as 0, so answered records in these checks need ids other than 0.
  const auto ids = [](const std::vector<std::shared_ptr<File>>& m) {
    std::vector<int64_t> out;
    for (const auto& f : m) out.push_back(f ? f->Id : 0);
    return out;
  };
  // All came back: by place, whatever they show.
  EXPECT_EQ(ids(matchUploaded(sent, {file("x", "", 1), file("y", "", 2), file("z", "", 3)})),
            (std::vector<int64_t>{1, 2, 3}));
  // Fewer: by URL, else by hash and name; the rest none.
  EXPECT_EQ(ids(matchUploaded(sent, {file("c", "", 3), file("", "ha", 1)})),
            (std::vector<int64_t>{1, 0, 3}));
  // An empty answer is shorter than what was sent, so it is matched and not read by position, and
  // every place stays empty.
  EXPECT_EQ(ids(matchUploaded(sent, {})), (std::vector<int64_t>{0, 0, 0}));
}

TEST_F(FileUploadsTest, VersionsOfOneFile) {
  // One version of each sort: one that uploads, one unfinished, one without URL, and one whose
  // upload the stub refuses.
  const bj::value api = FileJson(5, "a.jpg", {"preview", "small:pending", "big:nourl", "fail"});
  baseconfig::FileApi parsed;
  json::Decode(api, parsed);
  const auto original = baseconfig::ApiToObject(parsed);
  auto uploaded = std::make_shared<File>();
  // The id becomes the parent of each version, and the file name is the base for the versions'
  // names.
  uploaded->Id = 77;
  uploaded->Filename = "a.jpg";
  uploaded->Extension = "jpg";
  std::vector<std::shared_ptr<File>> collected;
  // Without a reference record, rput has no parent to attach the versions to, so the call must
  // throw.
  EXPECT_THROW(uploadFileVersions(conn_, *original, nullptr,
                                  client::FileUploadMethod::FileUploadRput, collected, "", 4),
               std::exception);
  std::string error;
  try {
    uploadFileVersions(conn_, *original, uploaded, client::FileUploadMethod::FileUploadRput,
                       collected, "", 4);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("Error received: 500"), std::string::npos) << error;
  // Only uxo fills the list; rput sends the versions itself and leaves it alone.
  EXPECT_TRUE(collected.empty());
  const auto uploads = Uploads();
  // "fail" fails; "preview" goes with its parent and the version's name.
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& [path, q] : uploads) {
    // The two ran in parallel and may come in either order, so the preview is picked by its name.
    if (q.find("version_name=preview") == std::string::npos) continue;
    EXPECT_NE(q.find("id_parent=77"), std::string::npos);
    EXPECT_NE(q.find("filename=a-preview.jpg"), std::string::npos);
    EXPECT_NE(q.find("produce_versions=false"), std::string::npos);
  }
  // uxo collects the finished versions, parented.
  uploadFileVersions(conn_, *original, uploaded, client::FileUploadMethod::FileUploadUxo, collected,
                     "", 4);
  // These are preview and fail. Collecting sends nothing, so the version that was refused above
  // causes no error here.
  ASSERT_EQ(collected.size(), 2u);
  for (const auto& v : collected) EXPECT_EQ(v->IdParent.value_or(0), 77);
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(FileUploadsTest, PoolWatermarksAndMethodNone) {
  const auto pool = [&](const std::string& name, bool url) {
    // The image has no file name of its own; the upload is named after the pool's reference
    // instead.
    bj::object image = FileJson(9, "", {"preview"});
    if (!url) image["versions"].as_object()["original"].as_object().erase("url");
    return bj::value(bj::object{{"_basetype", "pool"},
                                {"pool", bj::object{{"name", name},
                                                    {"reference", "ref-" + name},
                                                    {"watermark", bj::object{{"image", image}}}}}});
  };
  {
    database::testing::ScopedLogCapture logs;
    bj::array chunk{pool("with", true), pool("without", false)};
    PayloadImportOpts o = Opts("rput");
    o.UploadVersions = true;
    uploadPoolWatermarks(ctx_, conn_, chunk, o);
    EXPECT_EQ(chunk[0].at("pool").at("watermark").at("image").at("_id"), 41);
    // The whole watermark goes, not just its image, so no empty shell is posted with the pool.
    EXPECT_FALSE(chunk[1].at("pool").as_object().contains("watermark"));
    EXPECT_EQ(logs->Count("Error in watermark file for pool without: No URL. Skipping"), 1);
    EXPECT_EQ(logs->Count("Uploaded watermark 41 for pool with"), 1);
    const auto uploads = Uploads();
    // The order is fixed here, since the version needs the id of the stored watermark as its
    // parent.
    ASSERT_EQ(uploads.size(), 2u);  // the watermark and its one version
    EXPECT_NE(uploads[0].second.find("filename=ref-with:watermark"), std::string::npos);
  }
  // Method none: no file values, no watermarks, nothing sent.
  bj::array pools{pool("with", true)};
  bj::array books{Book(1, bj::array{FileJson(5, "a.jpg")})};
  uploadPoolWatermarks(ctx_, conn_, pools, Opts(""));
  uploadChunkFiles(ctx_, conn_, "book", books, Opts(""));
  EXPECT_FALSE(pools[0].at("pool").as_object().contains("watermark"));
  // The column stays in place as an empty list, unlike the watermark, which is removed.
  EXPECT_EQ(Cover(books[0]).size(), 0u);
  EXPECT_TRUE(Uploads().empty());
  // A file API without a version is refused before anything is sent.
  std::string error;
  try {
    // The books have no files left by now, so this also shows that the options are checked even
    // when there is nothing to upload.
    uploadChunkFiles(ctx_, conn_, "book", books, Opts("rput", ""));
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "opts.FileApi requires opts.FileVersion to be set");
}

}  // namespace
}  // namespace vyro::jsonimport
