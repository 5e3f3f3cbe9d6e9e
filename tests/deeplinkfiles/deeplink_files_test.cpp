// Deep links to files from outside: the vyro program of this build with
// its exec server producing the shipped versions, on SQLite with a local
// storage and on PostgreSQL with an s3rver bucket that allows redirects.
// An item holds a photograph and a diagram in one files field and a PDF in
// another; its files are fetched by id, by position, by column, from the
// standard display, by version name and by version group, as the users of
// the files fixture and anonymously as "system:deep_link", and read back
// with ImageMagick's identify; the object formats are read by jq, Python's
// csv module, xmllint (the "xslt" format through a sheet that the exec
// server's xsltproc runs), headless Chromium (the HTML answer, one
// screenshot) and @iiif/parser. The addresses the API writes
// for the files and the IIIF manifest are fetched as they stand.
#include <gtest/gtest.h>

#include <algorithm>

#include "files_testing.h"
#include "rowsmith/rowsmith.h"
#include "webdriver.h"

namespace vyro::endtoend {
namespace {

// The files fixture's masks with the photo field as the standard display's
// file slot.
const std::string& MasksWithStandardFile() {
  static const std::string masks = [] {
    std::string m = kMasks;
    const std::string photo =
        R"({"kind": "field", "column_id": 22, "edit": {"mode": "edit"}, "output": {"detail": true})";
    const size_t at = m.find(photo);
    if (at == std::string::npos) return std::string();
    m.insert(at + photo.size() - 1, R"(, "standard_uxo": {"order": 1})");
    return m;
  }();
  return masks;
}

class DeepLinkFiles : public FilesSuite {
 protected:
  void SetUp() override {
    FilesSuite::SetUp();
    ASSERT_FALSE(MasksWithStandardFile().empty()) << "the photo field left the files fixture";
    kMasks = MasksWithStandardFile().c_str();
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BuildFixture());
    Json("POST", "/config/system/config/deep_link_access", root_,
         R"({"enabled": true, "allow_access_by_id": true, "allow_access_by_column": true})");
    // The deep-link user reads the items of the pool and sees their
    // rights-managed version without the right to download it or the
    // original.
    int64_t deepLinkUser = 0;
    {
      std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam().driver, dsn_);
      db->Query(rowsmith::Context{}, deepLinkUser,
                R"(SELECT id FROM "user" WHERE reference = 'system:deep_link')", {});
    }
    ASSERT_GT(deepLinkUser, 0);
    const std::string pool = std::to_string(pool_);
    const bj::value cur = Json("GET", "/pool/" + pool, root_);
    std::string acl;
    for (const bj::value& e : Array(cur, "0._acl")) acl += json::Write(e) + ",";
    const std::string type = std::to_string(types_["item"]);
    acl += R"({"who": {"_basetype": "user", "user": {"_id": )" + std::to_string(deepLinkUser) +
           R"(}}, "rights": {"read": {"objecttype_ids": [)" + type +
           R"(]}, "mask": {"mask_ids": {")" + type + R"(": [)" +
           std::to_string(masks_["item_all"]) +
           R"(]}}, "asset_show": {"versions": ["image.full"]}}})";
    Json("POST", "/pool", root_,
         R"([{"pool": {"_id": )" + pool + R"(, "_version": )" +
             std::to_string(Int(cur, "0.pool._version") + 1) + R"(}, "_acl": [)" + acl + "]}]");
  }

  // The bytes at the URL as root reads them, redirects followed.
  std::string RootBytes(const std::string& url) {
    const Got g = Curl(url, root_, {"-L"});
    EXPECT_EQ(g.status, 200) << url;
    return g.body;
  }
  // "format longer-side portrait|landscape" of an image as identify reads it.
  std::string Identify(const std::string& bytes) {
    const fs::path p = files_ / "delivered";
    base::test::WriteFile(p, bytes);
    const std::string format = Tool({"identify", "-format", "%m", p.string() + "[0]"});
    const auto [w, h] = ImageSize(p);
    return format + " " + std::to_string(std::max(w, h)) + (w < h ? " portrait" : " landscape");
  }
};

TEST_P(DeepLinkFiles, FilesFormatsAndTheAddressesWrittenForThem) {
  const fs::path photo = Photo("photo.jpg", 1500, 1000, 6);
  Photo("diagram.png", 1200, 900, 0);
  const fs::path png = files_ / "diagram.png";
  const fs::path pdf = Pdf("manual.pdf", 2, "manual", false);
  const Got put = Put({photo, png, pdf}, users_["uploader"]);
  ASSERT_EQ(put.status, 200) << put.body;
  std::map<std::string, int64_t> ids;
  const bj::value putAnswer = put.Json();
  for (const auto& f : Array(putAnswer, "")) ids[Text(f, "original_filename")] = Int(f, "_id");
  ASSERT_EQ(ids.size(), 3u) << put.body;
  const bj::value saved = Json(
      "POST", "/db/item", users_["uploader"],
      Item(0, 1, "harbor-survey", {ids["photo.jpg"], ids["diagram.png"]}, {ids["manual.pdf"]}));
  const int64_t item = Int(saved, "0.item._id");
  ASSERT_GT(item, 0) << json::Write(saved);
  bj::object done = Finished({ids["photo.jpg"], ids["diagram.png"], ids["manual.pdf"]});
  const bj::value shown = Json("GET", "/db/item/item_all/" + std::to_string(item), root_);
  const std::string uuid = Text(shown, "0._uuid");
  ASSERT_FALSE(uuid.empty()) << json::Write(shown);

  // What root reads of each file's versions through the file API.
  const auto bytes = [&](const std::string& name, const std::string& version) {
    return RootBytes(Text(done[std::to_string(ids[name])], "versions." + version + ".url"));
  };
  const std::string photoId = std::to_string(ids["photo.jpg"]);
  const std::string link = "/objects/uuid/" + uuid;
  struct Case {
    std::string who;  // a login, "root", or "" for an anonymous link
    std::string path;
    int status;
    std::string file, version;  // what a success delivers
    std::string code;           // what a refusal names
  };
  const std::vector<Case> cases = {
      {"root", link + "/file/id/" + photoId, 200, "photo.jpg", "original", ""},
      {"viewer", link + "/file/id/" + photoId + "/file_version/name/full", 200, "photo.jpg", "full",
       ""},
      {"viewer", link + "/file/all/1/file_version/name/small", 200, "photo.jpg", "small", ""},
      {"viewer", link + "/file/all/1/file_browser/2/file_version/name/preview", 200, "diagram.png",
       "preview", ""},
      {"viewer", link + "/file/all/2/file_version/name/preview", 200, "manual.pdf", "preview", ""},
      {"viewer", link + "/file/column/manual/file_version/name/preview", 200, "manual.pdf",
       "preview", ""},
      {"viewer", link + "/file/column/photo/file_browser/preferred/file_version/name/small", 200,
       "photo.jpg", "small", ""},
      {"viewer",
       "/objects/column/item/title/harbor-survey/file/column/photo/file_version/name/small", 200,
       "photo.jpg", "small", ""},
      {"viewer", link + "/file/standard/1/file_version/name/preview", 200, "photo.jpg", "preview",
       ""},
      {"", link + "/file/all/1/file_version/name/small", 200, "photo.jpg", "small", ""},
      // The download right decides: a version seen but not downloadable,
      // and one not even seen.
      {"viewer", link + "/file/id/" + photoId, 403, "", "", "InsufficientRights"},
      {"", link + "/file/id/" + photoId, 403, "", "", "InsufficientRights"},
      {"", link + "/file/id/" + photoId + "/file_version/name/full", 403, "", "",
       "ObjectInsufficientRights"},
      {"viewer", link + "/file/standard/2", 400, "", "", "ApiObjectPath"},
      {"viewer", link + "/file/id/" + photoId + "/file_version/group/tiny", 400, "", "",
       "FileGroupNotAvailable"},
      {"viewer", link + "/file/id/" + photoId + "/file_version/name/nosuch", 400, "", "",
       "FileVersionNotAvailable"},
      {"viewer", link + "/file/all/3", 400, "", "", "ApiObjectPath"},
      {"viewer", link + "/file/all/1/file_browser/3", 400, "", "", "ApiObjectPath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.path);
    const Got g = Curl(c.path, c.who == "root" ? root_ : c.who.empty() ? "" : users_[c.who]);
    ASSERT_EQ(g.status, c.status) << g.body.substr(0, 400);
    // Always through the server: no redirect to the bucket.
    EXPECT_EQ(g.Header("location"), "");
    EXPECT_EQ(g.Header("cache-control"), "no-cache, must-revalidate");
    if (c.status != 200) {
      const bj::value answer = g.Json();
      EXPECT_EQ(Text(answer, "code"), c.code) << g.body;
      continue;
    }
    EXPECT_EQ(g.Header("content-disposition").rfind("inline", 0), 0u)
        << g.Header("content-disposition");
    EXPECT_EQ(g.Header("last-modified").find("1970"), std::string::npos)
        << g.Header("last-modified");
    EXPECT_TRUE(g.body == bytes(c.file, c.version)) << g.body.size();
  }

  // The refusals name what there is: the groups of the file's versions,
  // and its version names largest first; the standard display's count.
  const auto message = [&](const std::string& path) {
    const bj::value answer = Curl(path, users_["viewer"]).Json();
    return Text(answer, "error");
  };
  EXPECT_NE(message(link + "/file/id/" + photoId + "/file_version/group/tiny")
                .find(R"(Have: "preview".)"),
            std::string::npos);
  const std::string names = message(link + "/file/id/" + photoId + "/file_version/name/nosuch");
  EXPECT_NE(names.find(R"(small,preview".)"), std::string::npos) << names;
  EXPECT_NE(message(link + "/file/standard/2").find("file/standard 2 not found (have 1)."),
            std::string::npos);

  // The delivered versions are the images they claim to be, standing as
  // the photograph is shown.
  const std::string small = link + "/file/id/" + photoId + "/file_version/name/small";
  EXPECT_EQ(Identify(Curl(small, users_["viewer"]).body), "JPEG 1000 portrait");
  EXPECT_EQ(
      Identify(Curl(link + "/file/all/1/file_browser/2/file_version/name/preview", users_["viewer"])
                   .body),
      "JPEG 250 landscape");
  EXPECT_EQ(
      Identify(
          Curl(link + "/file/id/" + photoId + "/file_version/name/full", users_["viewer"]).body),
      "JPEG 1500 portrait");
  // Either version of the group "preview" (the order met is not fixed).
  const Got grouped = Curl(link + "/file/id/" + photoId + "/file_version/group/preview", "");
  EXPECT_EQ(grouped.status, 200) << grouped.body.substr(0, 300);
  EXPECT_TRUE(grouped.body == bytes("photo.jpg", "preview") ||
              grouped.body == bytes("photo.jpg", "small"))
      << grouped.body.size();

  // HEAD and an attachment.
  const Got head = Curl(small, users_["viewer"], {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("cache-control"), "no-cache, must-revalidate");
  EXPECT_EQ(head.body.find("\xff\xd8"), std::string::npos);  // curl -I keeps only headers
  // The type and length that GET sends.
  EXPECT_EQ(head.Header("content-type"), "image/jpeg");
  EXPECT_EQ(head.Header("content-length"), std::to_string(bytes("photo.jpg", "small").size()));
  const Got attached = Curl(small + "/disposition/attachment", users_["viewer"]);
  EXPECT_EQ(attached.status, 200);
  EXPECT_EQ(attached.Header("content-disposition").rfind("attachment", 0), 0u)
      << attached.Header("content-disposition");

  // The addresses the item's record and its manifest carry resolve.
  const bj::value viewed =
      Json("GET", "/db/item/item_all/" + std::to_string(item), users_["viewer"]);
  const std::string deep = Text(viewed, "0.item.photo.0.versions.small.deep_link_url");
  ASSERT_EQ(deep.rfind("/api/v1/objects/uuid/" + uuid + "/file/id/" + photoId, 0), 0u)
      << json::Write(At(viewed, "0.item.photo.0.versions.small"));
  const Got followed = Curl(deep, users_["viewer"]);
  EXPECT_EQ(followed.status, 200) << followed.body.substr(0, 300);
  EXPECT_TRUE(followed.body == bytes("photo.jpg", "small"));
  const Got manifest = Curl(link + "/format/iiif/v3/manifest.json", "");
  ASSERT_EQ(manifest.status, 200) << manifest.body.substr(0, 400);
  const bj::value manifestAnswer = manifest.Json();
  const std::string id = Text(manifestAnswer, "id");
  EXPECT_EQ(id, Url(link + "/format/iiif/v3/manifest.json")) << manifest.body.substr(0, 400);
  EXPECT_EQ(Curl(id, "").body, manifest.body);
  // @iiif/parser takes the manifest as it is, and its images resolve.
  base::test::WriteFile(files_ / "manifest.json", manifest.body);
  const bj::value read =
      bj::parse(Tool({"node", std::string(VYRO_SOURCE_DIR) + "/tests/iiif/read_manifest.js",
                      (files_ / "manifest.json").string()}));
  EXPECT_EQ(json::Write(At(read, "warnings")), "[]") << json::Write(read);
  EXPECT_EQ(At(read, "normalized"), bj::value(true)) << json::Write(read);
  ASSERT_FALSE(Array(read, "canvases").empty()) << json::Write(read);
  const std::string image = Text(read, "canvases.0.images.0.id");
  EXPECT_EQ(Curl(image, root_, {"-L"}).status, 200) << image;

  // The object formats, each read by its reader.
  {
    SCOPED_TRACE("formats");
    const auto fetched = [&](const std::string& format, const std::string& type) {
      const Got g = Curl(link + "/format/" + format, "");
      EXPECT_EQ(g.status, 200) << format << "\n" << g.body.substr(0, 400);
      EXPECT_EQ(g.Header("content-type"), type) << format;
      const fs::path p = files_ / ("answer." + format.substr(0, format.find('/')));
      base::test::WriteFile(p, g.body);
      return p.string();
    };
    EXPECT_EQ(Tool({"jq", "-r", R"((if type == "array" then .[0] else . end).item.title)",
                    fetched("json", "application/json; charset=utf-8")}),
              "harbor-survey\n");
    EXPECT_EQ(Tool({"python3", "-c", R"(import csv, sys
text = open(sys.argv[1], newline="", encoding="utf-8-sig").read()
rows = list(csv.DictReader(text.splitlines(), dialect=csv.Sniffer().sniff(text.splitlines()[0])))
print(len(rows), sum(sys.argv[2] in r.values() for r in rows), sum("harbor-survey" in r.values() for r in rows))
)",
                    fetched("csv", "text/csv; charset=utf-8"), uuid}),
              "1 1 1\n");
    const std::string xml = fetched("xml_ambrel", "text/xml; charset=utf-8");
    EXPECT_EQ(Tool({"xmllint", "--noout", xml}), "");
    EXPECT_EQ(Tool({"xmllint", "--xpath", "namespace-uri(/*)", xml}),
              "https://vyro.example.org/AMBREL/1.0/objects/\n");
    EXPECT_EQ(
        Tool({"xmllint", "--xpath", "count(//*[local-name()='title'][.='harbor-survey'])", xml}),
        "1\n");
    // Through a configured sheet, run by xsltproc on the exec server.
    {
      std::shared_ptr<rowsmith::DB> db = rowsmith::Open(GetParam().driver, dsn_);
      int64_t local = 0;
      db->Query(rowsmith::Context{}, local, "SELECT id FROM location WHERE name = 'local'", {});
      const std::string sheet = R"xsl(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="no"/>
  <xsl:template match="/"><titles><xsl:for-each select="//*[local-name()='title']"><t><xsl:value-of select="."/></t></xsl:for-each></titles></xsl:template>
</xsl:stylesheet>
)xsl";
      base::test::WriteFile(dir_ / "storage" / "sheets/titles.xslt", sheet);
      db->Exec(rowsmith::Context{},
               "INSERT INTO file (id, id_parent, created_at, upload_user_id, filename, filesize, "
               "extension, mimetype, hash, version_name, produce_hash, status, status_message, "
               "object_ids, metadata, is_original, location_id, location_key, remote_url) VALUES "
               "(900, NULL, '2023-04-05 06:07:08', 1, 'titles.xslt', ?, 'xslt', "
               "'application/xslt+xml', 'h900', '', '', 'done', '', '', '{}', ?, ?, "
               "'sheets/titles.xslt', NULL)",
               {static_cast<int64_t>(sheet.size()), true, local});
    }
    Json("POST", "/config/system/config/export", root_,
         R"({"xslts": [{"oai_pmh_prefix": "titles", "use_for_api_objects": true,
             "xslt": {"_id": 900}}]})");
    const std::string filtered = fetched("xslt/titles", "text/xml; charset=utf-8");
    EXPECT_EQ(Tool({"xmllint", "--xpath", "string(/titles/t[1])", filtered}), "harbor-survey\n");
    const Got unknown = Curl(link + "/format/xslt/nosuch", "");
    EXPECT_EQ(unknown.status, 400);
  }

  // The HTML answer in a browser: the item's title on the page, drawn.
  {
    SCOPED_TRACE("browser");
    browser_testing::WebDriver b(dir_.string());
    b.Go(Url(link + "/format/html"));
    const bj::value text = b.Script("return document.body.innerText;");
    ASSERT_TRUE(text.is_string()) << json::Write(text);
    EXPECT_NE(std::string(text.as_string()).find("harbor-survey"), std::string::npos)
        << text.as_string();
    const std::string shot = b.Screenshot();
    base::test::WriteFile(files_ / "html.png", shot);
    const browser_testing::BrowserPng png = browser_testing::BrowserPng::Decode(shot);
    const double dpr = b.Script("return devicePixelRatio;").to_number<double>();
    const boost::json::object box =
        b.Call("GET", b.S("/element/" + b.Find("article.object") + "/rect")).as_object();
    const browser_testing::Ink ink = browser_testing::InkIn(png, box, dpr);
    EXPECT_GT(ink.width, 0u) << "the object is drawn inside the page";
    EXPECT_GT(ink.share, 0.001) << "the object's box is blank";
  }

  // Each user's deep link shows the item as GET does, or refuses it.
  for (const std::string login : {"viewer", "uploader", "stranger"}) {
    SCOPED_TRACE(login);
    const Answer got =
        api_->Do("GET", "/api/v1/db/item/item_all/" + std::to_string(item), users_[login]);
    const bool reads = got.status == 200 && !Array(got.Json(), "").empty();
    const Got linked = Curl(link, users_[login]);
    EXPECT_EQ(linked.status == 200, reads) << linked.body.substr(0, 300);
    if (reads) {
      const bj::value answer = linked.Json(), read = got.Json();
      const bj::value one = answer.is_array() ? At(answer, "0") : answer;
      EXPECT_EQ(Text(one, "item.title"), Text(read, "0.item.title")) << linked.body;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, DeepLinkFiles,
                         testing::Values(Setup{"sqlite3", false, false},
                                         Setup{"postgres", true, false}),
                         SetupName);

}  // namespace
}  // namespace vyro::endtoend
