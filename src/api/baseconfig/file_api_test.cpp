/*
 * Checks how file records turn into their API form and back, on records built in memory without a
 * database. The builders make an original and hang versions on it, linked in both directions as
 * the conversion expects. ObjectToApi then runs under various ApiFlags, and the tests inspect
 * either the resulting struct or the JSON encoded from it. The last test goes the other way and
 * lets ApiToObject rebuild a record and its versions. Expected values are written out in full, so
 * a change of key order, URL form or date form shows up here.
 */
#include "api/baseconfig/file_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "json/codec.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

// The preview test derives its bad hashes from this one: the first lacks the final character, the
// second has a quote in place of the last but one.
constexpr std::string_view kHash = "LEHV6nWB2yk8pyo0adR*.7kCMdnj";

// Fills in by hand what a load would derive, above all the three URLs, which end in the id, the
// literal nohash and the version name. Hash, Filesize and the dates stay unset, so a test that
// wants them in the output must set them itself.
std::shared_ptr<File> Image(int64_t id, std::string status = "done") {
  auto f = std::make_shared<File>();
  f->Id = id;
  f->Class = "image";
  f->Extension = "jpg";
  f->Filename = "dir/photo.jpg";
  f->Status = std::move(status);
  f->LocalUrl = "http://vyro.test/api/v1/uxo/download/" + std::to_string(id) + "/nohash/original";
  f->ZoomUrl = "http://vyro.test/api/v1/uxo/zoom/" + std::to_string(id) + "/nohash/original";
  f->IIIFUrl = "http://vyro.test/api/v1/uxo/iiif/" + std::to_string(id) + "/nohash/original";
  return f;
}

// Links both ways: the child gets the parent's id and pointer, and the parent's Versions list gets
// the child. Versions keep the order of these calls, which ClassVersionStatus later reflects.
std::shared_ptr<File> Version(const std::shared_ptr<File>& parent, int64_t id, std::string name,
                              std::string status = "done") {
  auto v = Image(id, std::move(status));
  v->IsOriginal = false;
  v->VersionName = std::move(name);
  v->IdParent = parent->Id;
  v->Parent.SetHolder(parent);
  // Image ended the URL in original, so it is built again with the version's own name.
  v->LocalUrl = "http://vyro.test/api/v1/uxo/download/" + std::to_string(id) + "/nohash/" + v->VersionName;
  parent->Versions.push_back(v);
  return v;
}

// Compiling must come after the group is set, because the conversion reads the compiled form and
// not the raw group.
void SetTechnical(File& f, boost::json::object entries) {
  f.Metadata.Set(metadata::kGroupTechnical, metadata::MetadataGroup(std::move(entries)));
  f.CompileTechnicalMetadata();
}

boost::json::object Encoded(const File& f, const ApiFlags& flags) {
  return json::Encode(ObjectToApi(f, flags)).as_object();
}

TEST(FileApi, StatusesShowTheirApiFormWhileClassVersionStatusKeepsTheStoredOne) {
  struct Case {
    std::string stored, shown;
  } cases[] = {{"error", "failed"},
               {"sync", "processing"},
               {"pending_copy_internal", "processing"},
               {"pending_manual_produce_internal", "processing"},
               {"pending_original_produce_internal", "pending_original_produce_internal"},
               {"done", "done"}};
  for (const auto& c : cases) {
    auto f = Image(1, c.stored);
    Version(f, 2, "preview", c.stored);
    ApiFlags flags;
    flags.Versions = true;
    const FileApi api = ObjectToApi(*f, flags);
    EXPECT_EQ(api.Status, c.shown) << c.stored;
    EXPECT_EQ(api.Versions.at("preview").Status, c.shown) << c.stored;
    // The original comes first, then the versions in list order.
    EXPECT_EQ(api.ClassVersionStatus,
              (std::vector<std::string>{"image.original." + c.stored, "image.preview." + c.stored}))
        << c.stored;
  }
}

// The preview is optional output: a hash that fails to decode drops the image without failing the
// conversion. When there is one, it appears both in the file's technical metadata and on the
// original's version entry.
TEST(FileApi, BlurhashPreviewOnlyForAHashThatDecodes) {
  struct Case {
    std::string name, hash;
    bool img;
  } cases[] = {{"none", "", false}, {"undecodable", "LEHV6nWB2yk8pyo0adR*.7kCMdn", false},
               {"bad character", "LEHV6nWB2yk8pyo0adR*.7kCMd\"j", false},
               {"good", std::string(kHash), true}};
  for (const auto& c : cases) {
    auto f = Image(1);
    boost::json::object tm{{"width", 40}, {"height", 30}};
    if (!c.hash.empty()) tm["blurhash"] = c.hash;
    SetTechnical(*f, tm);
    ApiFlags flags;
    flags.Versions = true;
    const FileApi api = ObjectToApi(*f, flags);
    // if_contains gives null for an absent key, so the negative cases demand that the key is
    // missing, not merely blank.
    const auto* img = api.TechnicalMetadata.as_object().if_contains("blurhash_img");
    const FileApiVersion& v = api.Versions.at("original");
    if (c.img) {
      ASSERT_NE(img, nullptr) << c.name;
      // Only the start of the data URL is compared, so the test does not depend on the exact bytes
      // of the encoded picture.
      EXPECT_TRUE(img->as_string().starts_with("data:image/png;base64,iVBORw0KGgo")) << c.name;
      EXPECT_EQ(v.BlurhashImg, img->as_string()) << c.name;
    } else {
      EXPECT_EQ(img, nullptr) << c.name;
      EXPECT_EQ(v.BlurhashImg, "") << c.name;
    }
  }
}

// Two separate filters decide which versions appear. A version tied to object 7 shows for filter 7
// and for 0, which means no filter, but not for 8. A version without object ids shows for each of
// them, as does the original.
TEST(FileApi, VersionsFilteredByObjectAndShowRight) {
  auto f = Image(1);
  auto forSeven = Version(f, 2, "preview");
  forSeven->ObjectIds = base::IntArr({7});
  Version(f, 3, "small");
  struct Case {
    int64_t filter;
    bool preview;
  } cases[] = {{0, true}, {7, true}, {8, false}};
  for (const auto& c : cases) {
    ApiFlags flags;
    flags.Versions = true;
    flags.FilterObjectID = c.filter;
    const FileApi api = ObjectToApi(*f, flags);
    EXPECT_EQ(api.Versions.contains("preview"), c.preview) << c.filter;
    EXPECT_TRUE(api.Versions.contains("small")) << c.filter;
    EXPECT_TRUE(api.Versions.contains("original")) << c.filter;
  }

  std::vector<std::string> asked;
  ApiFlags flags;
  flags.Versions = true;
  // Logs each question as file id, class with version, and right, so the id tells whether the
  // original (1) or the version (3) was asked. It refuses a single combination, showing
  // image.preview.
  flags.HasRightFunc = [&](const File& file, std::string_view cv, std::string_view right) {
    asked.push_back(std::to_string(file.Id) + " " + std::string(cv) + " " + std::string(right));
    return !(cv == "image.preview" && right == "asset_show");
  };
  const FileApi api = ObjectToApi(*f, flags);
  EXPECT_FALSE(api.Versions.contains("preview"));
  // Stops the test here if the version is missing, since at() below would throw.
  ASSERT_TRUE(api.Versions.contains("small"));
  EXPECT_TRUE(api.Versions.at("small").DownloadAllowed);
  // A refused version leaves the Versions map but keeps its entry in ClassVersionStatus.
  EXPECT_EQ(api.ClassVersionStatus[1], "image.preview.done");
  // The download right of a version is asked for its original.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "1 image.small asset_download"), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "3 image.small asset_download"), asked.end());
}

// Pages come from a version named pages, not from the original. Its ZipInfo describes the single
// pages and its PageCount gives their number. The children are named after the original, so id 42
// with three pages yields 42/0, 42/1 and 42/2.
TEST(FileApi, PagesOfADonePagesZip) {
  auto f = Image(42);
  f->Extension = "pdf";
  f->Class = "office";
  auto zip = Version(f, 43, "pages");
  zip->Extension = "pages.zip";
  zip->LocalUrl = "http://vyro.test/api/v1/uxo/download/43/h/pages";
  boost::json::object info{
      {"Pages", boost::json::array{
                    boost::json::object{
                        {"Page", 0},
                        {"Versions",
                         boost::json::array{
                             boost::json::object{{"Version", "100"}, {"Path", "0/100.jpg"},
                                                 {"TechnicalMetadata", {{"width", 70}, {"height", 100}}}},
                             boost::json::object{{"Version", "800"}, {"Path", "0/800.jpg"},
                                                 {"TechnicalMetadata", {{"width", 560}, {"height", 800}}}}}}},
                    boost::json::object{{"Page", 1}},
                    boost::json::object{{"Page", 2}}}}};
  // ZipInfo holds JSON as text inside a string value, so it has to be parsed a second time on
  // reading; further down the test breaks exactly that step.
  zip->Metadata.Group(metadata::kGroupPages).Set("ZipInfo", boost::json::string(json::Write(info)));
  zip->Metadata.Group(metadata::kGroupPages).Set("PageCount", 3);
  zip->CompileTechnicalMetadata();

  // Default flags suffice: pages do not depend on the Versions flag.
  FileApi api = ObjectToApi(*f, {});
  EXPECT_TRUE(api.PagesAllowed);
  EXPECT_EQ(api.Children, (std::vector<std::string>{"42/0", "42/1", "42/2"}));
  ASSERT_EQ(api.Pages.size(), 3u);
  EXPECT_EQ(api.Pages[0].Status, "done");
  // A page URL is the ZIP's download URL, a slash and the Path from ZipInfo: .../43/h/pages plus
  // 0/800.jpg.
  EXPECT_EQ(api.Pages[0].Versions.at("800").URL,
            "http://vyro.test/api/v1/uxo/download/43/h/pages/0/800.jpg");
  EXPECT_EQ(api.Pages[0].Versions.at("800").Width, 560);
  // The page as a whole takes the measures of its 800 version, width 560, and not the 70 of the
  // smaller one.
  EXPECT_EQ(api.Pages[0].TechnicalMetadata.as_object().at("width").to_number<int64_t>(), 560);
  // Pages are there for C++ callers only; the JSON encoding leaves them out.
  EXPECT_FALSE(json::Encode(api).as_object().contains("pages"));

  // A pages ZIP still in production, or one whose information does not
  // read, gives no pages; the second still counts its children.
  zip->Status = "pending_produce_internal";
  EXPECT_FALSE(ObjectToApi(*f, {}).PagesAllowed);
  zip->Status = "done";
  zip->Metadata.Group(metadata::kGroupPages).Set("ZipInfo", "not json");
  // Children are counted from PageCount, which is still 3, while Pages needs a readable ZipInfo.
  api = ObjectToApi(*f, {});
  EXPECT_TRUE(api.PagesAllowed);
  EXPECT_EQ(api.Children.size(), 3u);
  EXPECT_TRUE(api.Pages.empty());
}

// Compares the whole JSON text, so both key order and omitted keys count. The time zone is set for
// the entire process and stays set after this test; date_uploaded and date_created are printed in
// local time and depend on it.
TEST(FileApi, JsonKeysOrderAndOmissions) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto f = Image(5);
  f->Hash = "abc";
  f->Filesize = 12;
  // This is 04:07:08 UTC. Berlin is on summer time in April, so date_uploaded reads 06:07:08+0200.
  f->CreatedAt = std::chrono::sys_days{std::chrono::year{2023} / 4 / 5} + std::chrono::hours{4} +
                 std::chrono::minutes{7} + std::chrono::seconds{8};
  // last_status_at is printed in UTC with trailing zeros cut from the fraction: 250 ms becomes
  // .25Z.
  f->LastStatusAt = f->CreatedAt + std::chrono::milliseconds{250};
  // This version gets no hash, size or creation date, and those keys vanish from its JSON, whereas
  // technical_metadata stays as null and watermark as false.
  auto v = Version(f, 6, "small");
  v->Extension = "webp";
  // Without a fraction of a second the decimal part disappears altogether, giving 04:07:08Z.
  v->LastStatusAt = f->CreatedAt;
  ApiFlags flags;
  flags.Versions = true;
  // The object's UUID makes the deep links appear. A version's link goes through the original's id
  // 5 and adds the version name, not its own id 6.
  flags.ObjectUUID = "u-1";
  // The template is filled in per version and ends up in the filename parameter of the URL:
  // photo-x.jpg for the original, photo-x.webp for small.
  flags.FilenameTemplate = "%_asset.original_filename_base%-x.%_asset.extension%";
  EXPECT_EQ(
      json::Write(json::Encode(ObjectToApi(*f, flags))),
      R"({"_id":5,"date_uploaded":"2023-04-05T06:07:08+0200","filesize":12,"status":"done",)"
      R"("last_status_at":"2023-04-05T04:07:08.25Z","extension":"jpg","is_original":true,"hash":"abc",)"
      R"("class_extension":"image.jpg","class_version_status":["image.original.done","image.small.done"],)"
      R"("technical_metadata":{},"versions":{"original":{"_id":5,"class":"image","class_extension":"image.jpg",)"
      R"("date_created":"2023-04-05T06:07:08+0200","_download_allowed":true,"extension":"jpg","filesize":12,)"
      R"("hash":"abc","last_status_at":"2023-04-05T04:07:08.25Z","status":"done",)"
      R"("url":"http://vyro.test/api/v1/uxo/download/5/nohash/original?filename=photo-x.jpg",)"
      R"("technical_metadata":null,"zoom_url":"http://vyro.test/api/v1/uxo/zoom/5/nohash/original",)"
      R"("iiif_url":"http://vyro.test/api/v1/uxo/iiif/5/nohash/original",)"
      R"("deep_link_url":"/api/v1/objects/uuid/u-1/file/id/5","watermark":false},)"
      R"("small":{"_id":6,"class":"image","class_extension":"image.webp","_download_allowed":true,)"
      R"("extension":"webp","last_status_at":"2023-04-05T04:07:08Z","status":"done",)"
      R"("url":"http://vyro.test/api/v1/uxo/download/6/nohash/small?filename=photo-x.webp",)"
      R"("technical_metadata":null,"deep_link_url":"/api/v1/objects/uuid/u-1/file/id/5/file_version/name/small",)"
      R"("watermark":false}},"class":"image","compiled":"JPG 12 B","original_filename":"photo.jpg",)"
      R"("original_filepath":"dir/photo.jpg","original_filename_basename":"photo","watermark":false})");

  // The lookup form holds the reference and nothing of the record.
  f->Reference = "ref-1";
  // The other flags remain set, which shows that the lookup form takes precedence over them.
  flags.LookupByReference = true;
  EXPECT_EQ(json::Write(json::Encode(ObjectToApi(*f, flags))),
            R"({"reference":"ref-1","technical_metadata":null,"compiled":"",)"
            R"("lookup:_id":{"reference":"ref-1"},"watermark":false})");
}

// Print is the readable form of a value: strings come without quotes, numbers and booleans as
// plain text, and arrays as JSON indented by four spaces.
TEST(FileApi, MetadataGroupsPrintTheirValues) {
  auto f = Image(1);
  f->Metadata.Group("EXIF").Set("Make", "Acme");
  f->Metadata.Group("EXIF").Set("ISO", 200);
  f->Metadata.Group("EXIF").Set("Flash", true);
  f->Metadata.Group("EXIF").Set("Ratio", 1.5);
  f->Metadata.Group("EXIF").Set("List", boost::json::array{1, "a"});
  ApiFlags flags;
  flags.Metadata = true;
  const FileApi api = ObjectToApi(*f, flags);
  ASSERT_TRUE(api.Metadata);
  EXPECT_EQ(api.Metadata->Groupnames, std::vector<std::string>{"EXIF"});
  // Collected in a sorted map, so the order of entries within the group does not matter.
  std::map<std::string, std::string> printed;
  for (const auto& e : api.Metadata->Groups.at("EXIF")) {
    EXPECT_EQ(e.Group, "EXIF");
    printed[e.Name] = e.Print;
  }
  EXPECT_EQ(printed, (std::map<std::string, std::string>{{"Make", "Acme"},
                                                          {"ISO", "200"},
                                                          {"Flash", "true"},
                                                          {"Ratio", "1.5"},
                                                          {"List", "[\n    1,\n    \"a\"\n]"}}));
}

// The original leads even with the smallest area, 100 against 800000. Images then go by area and
// not by bytes: large has 5 bytes and still precedes small with 9. Audio has no useful area and
// goes by Filesize, 30 before 10.
TEST(FileApi, NamesBySizeDescending) {
  auto version = [](std::string cls, int64_t w, int64_t h, int64_t size) {
    FileApiVersion v;
    v.Class = std::move(cls);
    v.TechnicalMetadata = boost::json::object{{"width", w}, {"height", h}};
    v.Filesize = size;
    return v;
  };
  struct Case {
    std::string name;
    FileApiVersionMap versions;
    std::vector<std::string> want;
  } cases[] = {
      {"by area",
       {{"original", version("image", 10, 10, 1)},
        {"small", version("image", 100, 100, 9)},
        {"large", version("image", 1000, 800, 5)}},
       {"original", "large", "small"}},
      {"classes by descending name",
       {{"img", version("image", 100, 100, 1)}, {"vid", version("video", 100, 100, 1)}},
       {"vid", "img"}},
      {"other classes by size",
       {{"a", version("audio", 0, 0, 10)}, {"b", version("audio", 0, 0, 30)}},
       {"b", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesBySizeDescending(c.versions), c.want) << c.name;
  // For audio only the size counts: equal sizes compare as equal although width and height differ.
  EXPECT_EQ(version("audio", 5, 5, 3).Compare(version("audio", 9, 9, 3)), 0);
}

// The version named original is not turned into a version record; its URL becomes the RemoteUrl of
// the file itself. That is why two API versions yield a single entry in Versions.
TEST(FileApi, ApiToObjectReadsTheFormBack) {
  FileApi api;
  api.Id = 9;
  api.OriginalFilepath = "a/b.png";
  api.Extension = "png";
  api.TechnicalMetadata = boost::json::object{{"width", 30}, {"height", 20}};
  api.Versions["original"].URL = "https://remote.test/b.png";
  api.Versions["small"].URL = "https://remote.test/b-small.png";
  // Width and height given directly on a version must arrive in its parsed technical metadata.
  api.Versions["small"].Width = 15;
  api.Versions["small"].Height = 10;
  struct Case {
    std::string date;
    // The first three spell the same instant, with an offset without colon, with colon, and as
    // UTC: 06:07:08 at +02:00 is 04:07:08Z. The last has no accepted form.
    bool ok;
  } dates[] = {{"2023-04-05T06:07:08+0200", true},
               {"2023-04-05T06:07:08+02:00", true},
               {"2023-04-05T04:07:08Z", true},
               {"05.04.2023 06:07", false}};
  for (const auto& c : dates) {
    api.DateUploaded = c.date;
    if (!c.ok) {
      try {
        ApiToObject(api);
        // Reached only if nothing was thrown. ADD_FAILURE records the failure without throwing, so
        // the handler below cannot swallow it.
        ADD_FAILURE() << c.date;
      } catch (const std::exception& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("ApiToObject failed to parse time: ")) << e.what();
      }
      continue;
    }
    auto f = ApiToObject(api);
    EXPECT_EQ(f->CreatedAt, std::chrono::sys_days{std::chrono::year{2023} / 4 / 5} +
                                std::chrono::hours{4} + std::chrono::minutes{7} +
                                std::chrono::seconds{8})
        << c.date;
    EXPECT_EQ(f->RemoteUrl->String(), "https://remote.test/b.png");
    EXPECT_EQ(f->TechnicalMetadata.Parsed.Width, 30);
    ASSERT_EQ(f->Versions.size(), 1u);
    const File& small = *f->Versions[0];
    EXPECT_EQ(small.VersionName, "small");
    EXPECT_EQ(small.IdParent, 9);
    EXPECT_EQ(small.Parent.get(), f.get());
    EXPECT_EQ(small.TechnicalMetadata.Parsed.Width, 15);
    EXPECT_EQ(small.TechnicalMetadata.Parsed.Height, 10);
  }

  // The loop ended on the unreadable date; clearing it leaves the URL as the only input that can
  // fail.
  api.DateUploaded.clear();
  // The bracket of the IPv6 host is never closed, so the URL cannot be parsed.
  api.Versions["small"].URL = "http://[::1";
  try {
    ApiToObject(api);
    ADD_FAILURE() << "bad url accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not parse version url: ")) << e.what();
  }

  FileApi lookup;
  lookup.LookupID = FileLookup("ref-7");
  FileLookups lookups;
  // A file given by lookup is also entered in the collector passed by the caller, with its
  // reference filled in.
  auto f = ApiToObject(lookup, &lookups);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups.Items().at(0)->Reference, "ref-7");
}

}  // namespace
}  // namespace vyro::baseconfig
