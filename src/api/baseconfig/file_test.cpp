/*
 * Checks the file record and the file list purely in memory, with no database and no store. The
 * cases build records by hand, link them through Parent, Versions and their ids, and compare what
 * the methods derive: names, the place in the version tree, technical metadata, list lookups and
 * the printed table. Several cases change one record step by step, so the order of the lines
 * within a case matters.
 */
#include "api/baseconfig/file.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/baseconfig/file_lookup.h"
#include "base/error.h"
#include "base/test_support.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

// The other fields keep their defaults, with which a file counts as an original. A case that needs
// a version clears IsOriginal and sets VersionName itself.
std::shared_ptr<File> NamedFile(int64_t id, std::string filename, std::string ext) {
  auto f = std::make_shared<File>();
  f->Id = id;
  f->Filename = std::move(filename);
  f->Extension = std::move(ext);
  return f;
}

TEST(FileRecord, NamingCutsCountBytes) {
  struct Case {
    std::string filename, ext, base, without, baseExt, filenameWithout;
  };
  // The cut goes by the length of the extension plus one byte for the dot, not by its text.
  // "photo.JPG" with "jpg" loses 4 bytes and gives "photo", while "x.jpeg" with "jpg" also loses 4
  // and leaves "x.". A name shorter than the cut becomes empty. Both kinds of slash separate
  // folders in the base name, but FilenameWithoutExt keeps the path.
  const std::vector<Case> cases = {
      {"photo.JPG", "jpg", "photo.JPG", "photo", "JPG", "photo"},
      {"a/b\\c.png", "png", "c.png", "c", "png", "a/b\\c"},
      {"x.jpeg", "jpg", "x.jpeg", "x.", "peg", "x."},
      {"jpg", "jpg", "jpg", "", "jpg", ""},
      {"dir/", "jpg", ".", "", ".", ""},
      {"", "", ".", "", ".", ""},
  };
  for (const auto& c : cases) {
    const auto f = NamedFile(1, c.filename, c.ext);
    EXPECT_EQ(f->BaseFilename(), c.base) << c.filename;
    EXPECT_EQ(f->BaseFilenameWithoutExt(), c.without) << c.filename;
    EXPECT_EQ(f->BaseFilenameExt(), c.baseExt) << c.filename;
    EXPECT_EQ(f->FilenameWithoutExt(), c.filenameWithout) << c.filename;
  }
  auto f = NamedFile(7, "scan.tif", "tif");
  f->Hash = "abc";
  f->Filesize = 12;
  f->Status = "done";
  EXPECT_EQ(f->GeneratedName(), "scan-abc.tif");
  // The version is empty here, which leaves two spaces between "Version:" and "Status:".
  EXPECT_EQ(f->String(), "FILE: Id: 7 Name: \"scan.tif\" Ext: tif Size: 12 Version:  Status: done");
  EXPECT_EQ(f->GetHash("none"), "abc");
  // The argument is the fallback for a file without a hash.
  EXPECT_EQ(NamedFile(1, "", "")->GetHash("none"), "none");
}

TEST(FileRecord, VersionNamesAndTree) {
  auto scan = NamedFile(1, "up/scan.tif", "tif");
  auto preview = NamedFile(2, "", "jpg");
  preview->IsOriginal = false;
  preview->VersionName = "preview";
  preview->Parent = scan;
  preview->IdParent = 1;
  // The name comes from the parent, without folder and extension: "up/scan.tif" gives "scan", then
  // come the version name and the version's own extension. Without an extension the dot goes as
  // well.
  EXPECT_EQ(preview->VersionFilename(), "scan-preview.jpg");
  preview->Extension = "";
  EXPECT_EQ(preview->VersionFilename(), "scan-preview");
  // A bare parent has no name.
  preview->Parent = std::make_shared<File>();
  EXPECT_EQ(preview->VersionFilename(), "-preview");
  preview->Parent.reset();
  EXPECT_THROW(preview->VersionFilename(), base::Panic);  // parent id, no record
  EXPECT_THROW(scan->VersionFilename(), base::Panic);     // not a version

  // Original -> small -> tile, attached as records.
  auto small = NamedFile(3, "", "png");
  small->IsOriginal = false;
  small->VersionName = "small";
  small->Parent = scan;
  auto tile = NamedFile(4, "", "png");
  tile->IsOriginal = false;
  tile->VersionName = "tile";
  tile->Parent = small;
  // The links here are the Parent records alone; no IdParent is set on these two. Depth counts the
  // steps up, from tile to small to scan, which makes 2.
  EXPECT_EQ(tile->Depth(), 2);
  EXPECT_EQ(tile->RootID(), 1);
  EXPECT_EQ(scan->RootID(), 1);
  // The path runs from the root down to the file itself, so it has one entry more than Parents.
  // ASSERT guards the front and back calls below.
  ASSERT_EQ(tile->Path().size(), 3u);
  EXPECT_EQ(tile->Path().front()->Id, 1);
  EXPECT_EQ(tile->Path().back()->Id, 4);
  EXPECT_EQ(tile->Parents().size(), 2u);
  // Original goes up a single step: for tile it is small, not the scan at the top. RootID is the
  // one that climbs all the way.
  EXPECT_EQ(tile->Original(), small.get());
  EXPECT_EQ(scan->Original(), scan.get());
  EXPECT_TRUE(tile->IsVersion());
  EXPECT_FALSE(scan->IsVersion());
  EXPECT_EQ(tile->GetVersionName(), "tile");
  EXPECT_EQ(scan->GetVersionName(), "original");
  EXPECT_EQ(scan->StorageLocation(), "originals");
  EXPECT_EQ(tile->StorageLocation(), "versions");

  // Produced on request: an original with parent and source set.
  auto produced = NamedFile(5, "", "png");
  produced->IdParent = 1;
  produced->IdSource = 1;
  produced->Parent = scan;
  // IsOriginal decides, not the presence of a parent.
  EXPECT_FALSE(produced->IsVersion());

  struct Match {
    std::string name;
    std::vector<int64_t> given, own;
    bool matches;
  };
  // The name has to be equal. Object ids then rule a file out just when both lists are filled and
  // share nothing: {1,2} and {2,3} meet in 2, {1} and {3} do not. The last row fails by its name
  // alone.
  for (const Match& m : std::vector<Match>{{"tile", {}, {1}, true},
                                           {"tile", {1}, {}, true},
                                           {"tile", {1, 2}, {2, 3}, true},
                                           {"tile", {1}, {3}, false},
                                           {"small", {}, {}, false}}) {
    tile->ObjectIds = base::IntArr(m.own);
    EXPECT_EQ(tile->VersionMatches(m.name, m.given), m.matches) << m.name;
  }

  // The largest child a browser shows; the first on a tie.
  scan->Class = "image";
  scan->Status = "done";
  auto a = NamedFile(10, "", "jpg"), b = NamedFile(11, "", "png"), c = NamedFile(12, "", "tif");
  // The largest file, c, is a tif with an error and also comes first in Versions, so a choice by
  // size or by position alone would pick it. Of the two with 50 bytes, a is listed before b and
  // wins.
  a->Filesize = 50, b->Filesize = 50, c->Filesize = 900;
  for (auto& v : {a, b, c}) {
    v->Class = "image";
    v->IsOriginal = false;
    v->VersionName = "v" + std::to_string(v->Id);
    v->Status = v == c ? "error" : "done";
  }
  scan->Versions = {c, a, b};
  EXPECT_EQ(scan->BestBrowserVersion(), a.get());
  EXPECT_EQ(NamedFile(1, "", "")->BestBrowserVersion(), nullptr);
  // The file's own status comes first, then the versions in list order.
  EXPECT_EQ(scan->ClassVersionStatuses(),
            (std::vector<std::string>{"image.original.done", "image.v12.error", "image.v10.done",
                                      "image.v11.done"}));
  EXPECT_EQ(scan->ClassExtension(), "image.tif");
  EXPECT_TRUE(a->BrowserDisplayable());
  EXPECT_FALSE(c->BrowserDisplayable());
}

TEST(FileRecord, TechnicalMetadataInfoAndPages) {
  auto f = NamedFile(1, "clip.mp4", "mp4");
  f->Filesize = 2500000;
  f->Metadata = metadata::Metadata::Parse(
      R"({"QuickTime":{"DurationNum":90.5},"File":{"ImageWidth":640,"ImageHeight":360}})");
  // Compiling fills the typed values and also writes a "_technical_metadata" group back into
  // Metadata, to which the file extension is added.
  EXPECT_TRUE(f->CompileTechnicalMetadata());
  EXPECT_EQ(f->TechnicalMetadata.Parsed.Width, 640);
  EXPECT_EQ(f->Metadata.Find("_technical_metadata")->GetStr("extension"), "mp4");
  // 90.5 seconds become 1m30.5s, and 2500000 bytes become 2.5 MB, counted in units of 1000.
  EXPECT_EQ(f->CompileInfo(), "MP4 640x360 1m30.5s 2.5 MB");

  // Here the metadata already holds a compiled group, and its duration of 0.75 seconds is used. A
  // width of 0 drops the size from the text, and the page count is read but not shown for this
  // file.
  f->Metadata = metadata::Metadata::Parse(
      R"({"_technical_metadata":{"duration":0.75,"width":0},"Pages":{"PageCount":4}})");
  EXPECT_TRUE(f->CompileTechnicalMetadata());
  EXPECT_EQ(f->TechnicalMetadata.Parsed.Pages, 4);
  EXPECT_EQ(f->CompileInfo(), "MP4 750ms 2.5 MB");

  // A group that does not type keeps its raw form and does not stop the load.
  f->Metadata =
      metadata::Metadata::Parse(R"({"_technical_metadata":{"gps_location":"x","width":5}})");
  EXPECT_FALSE(f->CompileTechnicalMetadata());
  // The width of 5 would be valid, but one value of the wrong type discards the typed form as a
  // whole.
  EXPECT_EQ(f->TechnicalMetadata.Parsed.Width, 0);
  EXPECT_EQ(f->TechnicalMetadata.Metadata.GetStr("gps_location"), "x");

  f->Extension = "pdf";
  // The extension is checked before the metadata, so a pdf is refused whatever its metadata holds.
  EXPECT_EQ(base::test::ErrorText([&] { f->PagesZipInfo(); }),
            "PagesZipInfo: Wrong extension: pdf");
  f->Extension = "pages.zip";
  EXPECT_EQ(base::test::ErrorText([&] { f->PagesZipInfo(); }),
            "PagesZipInfo: No ZipInfo in Metadata of pages.zip");
  // ZipInfo is a string that itself contains JSON, which PagesZipInfo parses.
  f->Metadata.Group("Pages").Set("ZipInfo", R"({"Source":"a.pdf","Pages":[{"Page":1}]})");
  EXPECT_EQ(f->PagesZipInfo().Source, "a.pdf");
}

TEST(FileRecord, ListOperationsAndDump) {
  auto original = NamedFile(1, "a-file-name-longer-than-twenty.tif", "tif");
  original->Reference = "ref";
  auto p1 = NamedFile(2, "", "jpg"), p2 = NamedFile(3, "", "jpg"), small = NamedFile(4, "", "png");
  for (auto& v : {p1, p2, small}) {
    v->IsOriginal = false;
    v->IdParent = 1;
    v->Parent = original;
  }
  p1->VersionName = p2->VersionName = "preview";
  small->VersionName = "small";
  // p1 belongs to object 7, small to 8 and 9. p2 has no object ids and therefore fits a request
  // for any object.
  p1->ObjectIds = base::IntArr({7});
  small->ObjectIds = base::IntArr({8, 9});
  p1->ProduceHash = "ph1";
  FileList list{original, p1, p2, small};

  auto ids = [](const FileList& l) { return l.Ids(); };
  struct Case {
    std::string version;
    std::vector<int64_t> objectIds, want;
  };
  // Asking for "preview" with 8 drops p1 and keeps p2, which is bound to no object. An empty
  // request does not restrict. "original" finds nothing, although VersionNames below lists the
  // original under that name.
  for (const Case& c : std::vector<Case>{{"preview", {7}, {2, 3}},
                                         {"preview", {8}, {3}},
                                         {"small", {9, 1}, {4}},
                                         {"small", {}, {4}},
                                         {"small", {1}, {}},
                                         {"original", {}, {}}}) {
    EXPECT_EQ(ids(list.ByVersionName(c.version, c.objectIds)), c.want) << c.version;
  }
  // With two previews in the list, the first one is returned.
  EXPECT_EQ(list.ByVersionNameOnly("preview"), p1);
  EXPECT_EQ(list.ByVersionNameOnly("tile"), nullptr);
  EXPECT_EQ(list.ByProduceHash("ph1"), p1);
  EXPECT_EQ(list.ByProduceHash("ph2"), nullptr);
  EXPECT_EQ(list.ById(3), p2);
  EXPECT_EQ(list.ById(9), nullptr);
  // A null filter keeps every file.
  EXPECT_EQ(ids(list.Filter(nullptr)), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(ids(list.Filter([](const File& f) { return f.Extension == "jpg"; })),
            (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(list.FileIds(), base::IntArr({1, 2, 3, 4}));
  EXPECT_EQ(list.VersionNames(),
            (std::vector<std::string>{"original", "preview", "preview", "small"}));

  std::stringstream out;
  list.Dump(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << out.str();
  EXPECT_EQ(lines[0].rfind("id | id parent | id source | reference | version | status", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("| hash | produce hash | url | ptr"), std::string::npos) << lines[0];
  // The long name is cut after 20 characters and marked with three dots.
  EXPECT_NE(lines[2].find("a-file-name-longer-t... "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" <nil> "), std::string::npos) << lines[2];  // no parent, no ids
  EXPECT_NE(lines[5].find(" [8 9] "), std::string::npos) << lines[5];
  EXPECT_NE(lines[5].find(" <nil> "), std::string::npos) << lines[5];  // no reference
}

TEST(FileRecord, KnownStatusesSorted) {
  // The list is alphabetical and includes the internal statuses, so a new status has to be added
  // here at its sorted place.
  EXPECT_EQ(GetDistinctStatus(),
            (std::vector<std::string>{"deferred", "done", "error", "new", "pending",
                                      "pending_copy_internal", "pending_manual_produce_internal",
                                      "pending_metadata_internal", "pending_produce_internal",
                                      "processing", "queued", "started", "sync"}));
}

}  // namespace
}  // namespace vyro::baseconfig
