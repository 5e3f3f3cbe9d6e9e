// The exports part of the road, on SQLite and PostgreSQL: objects with
// uploaded photographs, and exports defined over the API (CSV, XML in the
// object format, XML through a mapping profile, XML through an XSLT
// sheet, JSON, the photographs in two versions and a custom one, a file
// name template, a schedule of every minute, an e-mail transport to a
// group). One runs by hand, the scheduler runs another; single files, the
// index page and the ZIP and tar.gz archives (unpacked by unzip, bsdtar
// and tar and compared with the single files) are fetched; the
// transport's link from the mail opens without a login; one object and
// one file are fetched by deep link. A harvester then takes the repository
// over OAI-PMH.
#include <gtest/gtest.h>

#include <ctime>

#include "road_testing.h"

namespace vyro::endtoend {
namespace {

constexpr const char* kSheet = R"xsl(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="no"/>
  <xsl:template match="/"><titles><xsl:for-each select="//*[local-name()='title']"><t><xsl:value-of select="."/></t></xsl:for-each></titles></xsl:template>
</xsl:stylesheet>
)xsl";

class RoadExport : public RoadSuite {
 protected:
  // A new export of the items (the members of "export" and of the record
  // given); its id.
  int64_t NewExport(const std::string& members, const std::string& record = "") {
    const bj::value e = Json("POST", "/export", root_,
                             R"({"export": {"_version": 1, "type": "export",
                                 "search": {"objecttypes": ["item"]}, )" +
                                 members + "}" + record + "}");
    const int64_t id = Int(e, "export._id");
    EXPECT_GT(id, 0) << json::Write(e);
    return id;
  }
  // Waits until the export's run has ended; the export then.
  bj::value Ended(int64_t id, std::chrono::seconds limit = std::chrono::seconds(90)) {
    bj::value e;
    EXPECT_TRUE(Eventually(
        [&] {
          e = api_->Do("GET", "/api/v1/export/" + std::to_string(id), root_).Json();
          const std::string state = Text(e, "_state");
          return !Text(e, "_last_run_at").empty() && state != "pending" && state != "processing" &&
                 state != "new";
        },
        limit))
        << json::Write(e);
    return e;
  }
  // What must match between two fetches of one export file: the bytes,
  // but for a CSV file without the time of its export (its first cell of
  // each row) and for a custom version, made anew on each fetch, the
  // pixels and the size.
  std::string Comparable(const std::string& path, const std::string& bytes) {
    if (path.ends_with(".csv")) {
      return std::regex_replace(bytes, std::regex("(^|\n)\"[0-9T:.Z-]+\","), "$1\"\",");
    }
    if (path.ends_with("-custom.png")) {
      return Tool({"identify", "-format", "%m %w %h %#", Save("custom.png", bytes).string()});
    }
    return bytes;
  }
  static std::vector<std::string> Paths(const bj::value& e) {
    std::vector<std::string> out;
    for (const auto& f : Array(e, "_files")) out.push_back(Text(f, "path"));
    return out;
  }
  // Every regular file below the folder by its path relative to it, with
  // its bytes.
  static std::map<std::string, std::string> Unpacked(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) {
        out[fs::relative(e.path(), dir).string()] = base::test::ReadFile(e.path());
      }
    }
    return out;
  }
};

TEST_P(RoadExport, ExportsRunRepeatAndArriveByArchiveMailAndDeepLink) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(ConfigureMail());
  Json("POST", "/config/system/config/export_scheduler", root_, R"({"active": true})");
  Json("POST", "/config/system/config/deep_link_access", root_,
       R"({"enabled": true, "allow_access_by_id": true})");
  Json("POST", "/config/system/config/oai_pmh", root_,
       R"({"enabled": true, "namespace_identifier": "road.example.org", "records_limit": 100})");
  ASSERT_NO_FATAL_FAILURE(BuildModel());
  ASSERT_NO_FATAL_FAILURE(SavePerson());
  const int64_t readers = NewGroup("readers");
  const std::string tara = smtptest::UniqueAddress("tara"), tom = smtptest::UniqueAddress("tom");
  NewUser("tara", tara, {readers});
  NewUser("tom", tom, {readers});
  const int64_t media = NewPool("media", ItemReader(Who("group", readers)));

  const int64_t photo1 = UploadPhoto("harbor.jpg", 800, 600),
                photo2 = UploadPhoto("lighthouse.jpg", 600, 800);
  std::vector<int64_t> items;
  const std::vector<std::string> titles = {"harbor", "lighthouse", "quay"};
  for (size_t i = 0; i < titles.size(); ++i) {
    items.push_back(SaveItem(media, titles[i], {i == 1 ? photo2 : photo1}));
  }
  // The pool's watermark: a magenta square over the middle of each image.
  const fs::path mark = dir_ / "files" / "mark.png";
  Tool({"convert", "-size", "60x60", "xc:magenta", mark.string()});
  const Got markPut = Curl("/uxo/put", root_, {"-X", "POST", "-F", "files[]=@" + mark.string()});
  ASSERT_EQ(markPut.status, 200) << markPut.body;
  const int64_t watermark = Int(markPut.Json(), "0._id");
  ASSERT_NO_FATAL_FAILURE(FilesDone({photo1, photo2, watermark}));
  // Deep links are read as the user "system:deep_link", who reads the pool
  // too.
  const bj::value deepLinkUser = Json("POST", "/search", root_,
                                      R"({"type": "user", "search": [{"type": "in",
      "fields": ["user.reference"], "in": ["system:deep_link"]}]})");
  ASSERT_GT(Int(deepLinkUser, "objects.0.user._id"), 0) << json::Write(deepLinkUser);
  {
    const bj::value pool = Json("GET", "/pool/" + std::to_string(media), root_);
    Json("POST", "/pool", root_,
         R"([{"pool": {"_id": )" + std::to_string(media) + R"(, "_version": )" +
             std::to_string(Int(pool, "0.pool._version") + 1) +
             R"(, "watermark": {"gravity": "c", "size": "", "tile": false, "dissolve": 100,
                "image": {"_id": )" +
             std::to_string(watermark) + R"(}}}, "_acl": [)" +
             ItemReader(Who("group", readers)) + "," +
             ItemReader(Who("user", Int(deepLinkUser, "objects.0.user._id"))) + "]}]");
  }
  ASSERT_TRUE(Eventually([&] {
    const bj::value a = Json("POST", "/search", root_, R"({"objecttypes": ["item"], "limit": 0})");
    return Int(a, "count") == static_cast<int64_t>(items.size()) && Backlog() == 0;
  }));

  // The scheduled export first, so that its minute comes while the rest
  // runs: XML through the sheet, every minute, mailed to the group.
  const fs::path sheetFile = Save("titles.xslt", kSheet);
  const Got sheetPut =
      Curl("/uxo/put", root_, {"-X", "POST", "-F", "files[]=@" + sheetFile.string()});
  ASSERT_EQ(sheetPut.status, 200) << sheetPut.body;
  const int64_t sheet = Int(sheetPut.Json(), "0._id");
  ASSERT_NO_FATAL_FAILURE(FilesDone({sheet}));
  std::string everyMinute;
  for (int i = 0; i < 60; ++i) everyMinute += (i ? "," : "") + std::to_string(i);
  const int64_t weekly =
      NewExport(R"("name": "Road weekly", "xml": true, "batch_size": 0,
                   "xslt_xml_post_processing": {"_id": )" +
                    std::to_string(sheet) + "}",
                R"(, "_schedules": [{"minutes": [)" + everyMinute +
                    R"(]}], "_transports": [{"email": {"message": "Fresh items inside.",
                    "recipients": [)" +
                    Who("group", readers) + "]}}]");

  // By hand: CSV, XML in the object format, JSON, and the photographs in
  // two versions and a custom one with the pool's watermark, named by a
  // template.
  const int64_t byHand = NewExport(
      R"("name": "Road by hand", "csv": {}, "xml": true, "json": true, "batch_size": 0,
         "uxo_fields": {"item.photo": {"files": true}},
         "classes": {"image": [{"type": "version", "version": "preview"},
                               {"type": "version", "version": "small"},
                               {"type": "custom", "custom": {"watermark": true, "format": "png",
                                "size": "custom", "custom_size": "width",
                                "custom_size_pixel": 120}}]},
         "filename_template": "item-%_system_object_id%%_asset.append_version%%_asset.append_extension%")");
  // A profile of records with the title mapped into Dublin Core, its
  // namespace declared on the element, for the mapped XML.
  Json("POST", "/config/system/config/xmlmapping", root_,
       R"({"value": {"profiles": [{"profile": "dc", "displayname": {"en-US": "DC"},
           "profile_type": {"dc_export": true}, "xml_base": "/record",
           "tabs": [{"tab": "main", "fields": [{"_id": "title", "type": "Text"}]}]}]}})");
  const bj::value m = Json("PUT", "/xmlmapping/mapping", root_,
                           R"({"id": 0, "idTable": )" + std::to_string(types_["item"]) +
                               R"(, "displayname": {"en-US": "dc"}, "profile": "dc",
      "profile_type": {"dc_export": true}, "xml_base": "/record", "fields": [
        {"_id": "title", "type": "Text", "strategy_import": "", "xml_import": [],
         "xml_export": [{"path": "dc:title", "attributes":
                         {"xmlns:dc": "http://purl.org/dc/elements/1.1/"}}],
         "ambrel": [{"type": "text", "field": "item.title"}]}]})");
  ASSERT_GT(Int(m, "id"), 0) << json::Write(m);
  const int64_t mapped = NewExport(R"("name": "Road mapped", "xml": true, "batch_size": 0,
                                      "mapping": )" +
                                   std::to_string(Int(m, "id")));
  for (int64_t id : {byHand, mapped}) {
    EXPECT_EQ(Text(Json("POST", "/export/" + std::to_string(id) + "/start", root_), "_state"),
              "pending");
  }

  // The export run by hand: its files one by one, each read by its reader.
  const bj::value e = Ended(byHand);
  ASSERT_EQ(Text(e, "_state"), "done") << json::Write(e);
  const std::string base = "/export/" + std::to_string(byHand);
  std::map<std::string, std::string> single;  // path → bytes
  for (const std::string& path : Paths(e)) {
    const Got g = Curl(base + "/file/" + path, root_);
    EXPECT_EQ(g.status, 200) << path << " " << g.body.substr(0, 300);
    single[path] = g.body;
  }
  ASSERT_TRUE(single.contains("1-3.csv")) << json::Write(At(e, "_files"));
  ASSERT_TRUE(single.contains("1-3.xml"));
  ASSERT_TRUE(single.contains("1-3.json"));
  EXPECT_EQ(Tool({"python3", "-c",
                  "import csv, sys\n"
                  "rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8-sig')))\n"
                  "print(len(rows), sorted(r['title'] for r in rows))",
                  Save("data.csv", single["1-3.csv"]).string()}),
            "3 ['harbor', 'lighthouse', 'quay']\n");
  const fs::path xml = Save("data.xml", single["1-3.xml"]);
  EXPECT_EQ(Tool({"xmllint", "--noout", xml.string()}), "");
  EXPECT_EQ(Tool({"xmllint", "--xpath", "count(//*[local-name()='title'])", xml.string()}), "3\n");
  EXPECT_EQ(Tool({"jq", "-c", "[.[].item.title] | sort", Save("data.json", single["1-3.json"]).string()}),
            "[\"harbor\",\"lighthouse\",\"quay\"]\n");
  // Asset files: each item's photograph in the preview, small and custom
  // version, named by the template.
  std::map<std::string, std::string> images;  // path → "format width height"
  for (const auto& [path, bytes] : single) {
    if (!path.starts_with("files/")) continue;
    const fs::path p = Save("asset", bytes);
    images[path] = Tool({"identify", "-format", "%m %w %h", p.string() + "[0]"});
  }
  EXPECT_EQ(images.size(), 9u) << json::Write(At(e, "_files"));
  int custom = 0;
  const std::regex named(R"(files/item-[0-9]+-(preview\.jpg|small\.jpg|custom\.png))");
  for (const auto& [path, identified] : images) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(std::regex_match(path, named));
    if (identified.starts_with("PNG")) {
      ++custom;
      EXPECT_TRUE(identified.starts_with("PNG 120 ")) << identified;
      // The watermark covers the middle.
      EXPECT_EQ(Tool({"convert", Save("custom.png", single[path]).string(), "-gravity", "center",
                      "-crop", "1x1+0+0", "-format", "%[hex:p{0,0}]", "info:"})
                    .substr(0, 6),
                "FF00FF");
    } else {
      EXPECT_TRUE(identified.starts_with("JPEG")) << identified;
    }
  }
  EXPECT_EQ(custom, 3);

  // The index page lists the files; the archives hold the same bytes.
  const Got index = Curl(base + "/file/", root_);
  ASSERT_EQ(index.status, 200) << index.body.substr(0, 300);
  for (const char* shown : {"1-3.csv</a>", "1-3.xml</a>", "1-3.json</a>", "files/</a>"}) {
    EXPECT_NE(index.body.find(shown), std::string::npos) << shown << "\n" << index.body;
  }
  const std::string folder = "Road by hand";
  {
    SCOPED_TRACE("archives");
    const Got zip = Curl(base + "/zip/", root_);
    ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 300);
    EXPECT_EQ(zip.Header("content-type"), "application/zip");
    const fs::path zipFile = Save("export.zip", zip.body);
    const Got tgz = Curl(base + "/tar_gz/", root_);
    ASSERT_EQ(tgz.status, 200) << tgz.body.substr(0, 300);
    const fs::path tgzFile = Save("export.tar.gz", tgz.body);
    const fs::path byUnzip = dir_ / "unzip", byBsdtar = dir_ / "bsdtar", byTar = dir_ / "tar";
    for (const fs::path& d : {byUnzip, byBsdtar, byTar}) fs::create_directories(d);
    Tool({"unzip", "-q", zipFile.string(), "-d", byUnzip.string()});
    Tool({"bsdtar", "-xf", zipFile.string(), "-C", byBsdtar.string()});
    Tool({"tar", "xzf", tgzFile.string(), "-C", byTar.string()});
    std::map<std::string, std::string> want;
    for (const auto& [path, bytes] : single) want[folder + "/" + path] = bytes;
    for (const fs::path& d : {byUnzip, byBsdtar, byTar}) {
      SCOPED_TRACE(d.filename().string());
      const std::map<std::string, std::string> got = Unpacked(d);
      std::vector<std::string> names, wanted;
      for (const auto& [n, _] : got) names.push_back(n);
      for (const auto& [n, _] : want) wanted.push_back(n);
      ASSERT_EQ(names, wanted);
      for (const auto& [n, bytes] : want) {
        EXPECT_TRUE(Comparable(n, got.at(n)) == Comparable(n, bytes)) << n;
      }
    }
  }

  // The mapped export: a record of each item with its Dublin Core title.
  {
    const bj::value done = Ended(mapped);
    ASSERT_EQ(Paths(done), std::vector<std::string>{"1-3.xml"}) << json::Write(done);
    const Got g = Curl("/export/" + std::to_string(mapped) + "/file/1-3.xml", root_);
    ASSERT_EQ(g.status, 200) << g.body.substr(0, 300);
    const fs::path p = Save("mapped.xml", g.body);
    EXPECT_EQ(Tool({"xmllint", "--noout", p.string()}), "");
    for (const std::string& t : titles) {
      EXPECT_EQ(Tool({"xmllint", "--xpath",
                      "count(/objects/record/*[local-name()='title'][namespace-uri()="
                      "'http://purl.org/dc/elements/1.1/'][.='" + t + "'])",
                      p.string()}),
                "1\n")
          << g.body;
    }
  }

  // Deep links without a login: one object as HTML and one file's
  // version.
  {
    SCOPED_TRACE("deep links");
    const bj::value shown = Json("GET", "/db/item/item_all/" + std::to_string(items[1]), root_);
    const std::string uuid = Text(shown, "0._uuid");
    ASSERT_FALSE(uuid.empty()) << json::Write(shown);
    const Got html = Curl("/objects/uuid/" + uuid + "/format/html", "");
    EXPECT_EQ(html.status, 200) << html.body.substr(0, 300);
    EXPECT_EQ(html.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(html.body.find("lighthouse"), std::string::npos) << html.body.substr(0, 2000);
    const Got small = Curl("/objects/uuid/" + uuid + "/file/id/" + std::to_string(photo2) +
                               "/file_version/name/small",
                           "");
    ASSERT_EQ(small.status, 200) << small.body.substr(0, 300);
    EXPECT_EQ(Tool({"identify", "-format", "%m %w %h", Save("deep.jpg", small.body).string()}),
              "JPEG 600 800");
  }

  // The scheduled export ran without being started, and mailed the group
  // its link; the link opens the files without a login.
  const bj::value ran = Ended(weekly, std::chrono::seconds(150));
  EXPECT_EQ(Text(ran, "_state"), "done") << json::Write(ran);
  EXPECT_FALSE(Text(ran, "_next_run_at").empty()) << json::Write(ran);
  ASSERT_EQ(Paths(ran), std::vector<std::string>{"1-3.xml"}) << json::Write(ran);
  const std::string uuid = Text(Array(ran, "_transports").at(0), "uuid");
  ASSERT_EQ(uuid.size(), 36u) << json::Write(ran);
  const std::string link = Url("/api/v1/export/" + std::to_string(weekly) + "/uuid/" + uuid);
  for (const std::string& addr : {tara, tom}) {
    SCOPED_TRACE(addr);
    const std::vector<Mail> mails = Await(addr, 1, std::chrono::seconds(60));
    ASSERT_GE(mails.size(), 1u);
    EXPECT_NE(mails[0].Subject().find("Road weekly"), std::string::npos) << mails[0].Subject();
    EXPECT_NE(mails[0].Body().find("Fresh items inside."), std::string::npos) << mails[0].Body();
    const std::vector<std::string> links = Links(mails[0].Body());
    EXPECT_NE(std::find(links.begin(), links.end(), link + "/file/"), links.end())
        << mails[0].Body();
  }
  const Got opened = Curl(link + "/file/", "");
  ASSERT_EQ(opened.status, 200) << opened.body.substr(0, 300);
  EXPECT_NE(opened.body.find("/uuid/" + uuid + "/file/1-3.xml"), std::string::npos) << opened.body;
  const Got filtered = Curl(link + "/file/1-3.xml", "");
  ASSERT_EQ(filtered.status, 200) << filtered.body.substr(0, 300);
  const fs::path p = Save("filtered.xml", filtered.body);
  EXPECT_EQ(Tool({"xmllint", "--xpath", "count(/titles/t)", p.string()}), "3\n") << filtered.body;
  EXPECT_TRUE(filtered.body == Curl("/export/" + std::to_string(weekly) + "/file/1-3.xml", root_).body);
  EXPECT_EQ(Curl("/export/" + std::to_string(weekly) + "/file/1-3.xml", "").status, 403);

  // Harvesting: a real harvester (tests/oai/perl_harvest.pl) takes the
  // repository in Dublin Core and in the object XML format, two records a
  // page with its resumption tokens, by the pool's set and by date; every
  // answer it got validates against the protocol's schemas.
  const Got identify = Curl("/oai?verb=Identify", root_);
  ASSERT_EQ(identify.status, 200) << identify.body.substr(0, 300);
  EXPECT_EQ(Tool({"xmllint", "--xpath", "string(//*[local-name()='baseURL'])",
                  Save("identify.xml", identify.body).string()}),
            Url("/api/v1/oai") + "\n");
  const fs::path oai = fs::path(VYRO_SOURCE_DIR) / "tests" / "oai";
  int harvests = 0;
  const auto harvest = [&](const std::string& verb, const std::vector<std::string>& args) {
    const fs::path pages = dir_ / ("harvest" + std::to_string(harvests++));
    fs::create_directories(pages);
    std::vector<std::string> argv = {"perl",    (oai / "perl_harvest.pl").string(),
                                     "--save",  pages.string(),
                                     "--token", root_,
                                     Url("/api/v1/oai"), verb};
    argv.insert(argv.end(), args.begin(), args.end());
    const base::test::Result r = base::test::Run(argv);
    EXPECT_EQ(r.exit, 0) << r.out;
    const size_t line = r.out.rfind("\n{");
    bj::value got = json::ParseStrict(line == std::string::npos ? r.out : r.out.substr(line + 1));
    std::vector<std::string> check = {(oai / "validate.sh").string()};
    const bj::value* pageList = got.is_object() ? got.as_object().if_contains("pages") : nullptr;
    EXPECT_TRUE(pageList != nullptr && pageList->is_array()) << r.out;
    if (pageList != nullptr && pageList->is_array()) {
      for (const auto& f : pageList->as_array()) check.emplace_back(f.as_string());
    }
    if (check.size() > 1) {
      const base::test::Result valid = base::test::Run(check);
      EXPECT_EQ(valid.exit, 0) << valid.out;
    }
    return got;
  };
  const auto count = [](const bj::value& got, const char* key) -> size_t {
    const bj::value* v = got.is_object() ? got.as_object().if_contains(key) : nullptr;
    if (v == nullptr || !v->is_array()) {
      ADD_FAILURE() << key << " is not a list in " << json::Write(got);
      return 0;
    }
    return v->as_array().size();
  };
  const bj::value sets = harvest("ListSets", {});
  std::string mediaSet;
  if (count(sets, "identifiers") > 0) {
    for (const auto& spec : sets.at("identifiers").as_array()) {
      const std::string text(spec.as_string());
      if (text.ends_with(":" + std::to_string(media))) mediaSet = text;
    }
  }
  ASSERT_FALSE(mediaSet.empty()) << json::Write(sets);
  for (const char* prefix : {"oai_dc", "ambrel"}) {
    SCOPED_TRACE(prefix);
    const std::string format = std::string("metadataPrefix=") + prefix;
    const bj::value all = harvest("ListRecords", {format, "limit=2"});
    EXPECT_EQ(json::Write(all.at("error")), "\"\"") << json::Write(all);
    EXPECT_GE(count(all, "identifiers"), items.size());
    EXPECT_GE(count(all, "requests"), 2u) << "the resumption token followed";
    EXPECT_EQ(count(all, "pages"), count(all, "requests")) << "every page validated";
    const bj::value bySet = harvest("ListRecords", {format, "limit=2", "set=" + mediaSet});
    EXPECT_EQ(count(bySet, "identifiers"), items.size()) << json::Write(bySet);
    EXPECT_EQ(json::Write(bySet.at("metadata")), std::to_string(items.size())) << "with metadata";
    EXPECT_EQ(count(bySet, "requests"), 2u);
  }
  // By date: everything is from today; nothing is older than yesterday.
  const std::time_t now = std::time(nullptr);
  char today[16], yesterday[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
  const std::time_t before = now - 86400;
  std::strftime(yesterday, sizeof yesterday, "%Y-%m-%d", std::gmtime(&before));
  const bj::value fromToday = harvest(
      "ListIdentifiers", {"metadataPrefix=oai_dc", "set=" + mediaSet, std::string("from=") + today});
  EXPECT_EQ(count(fromToday, "identifiers"), items.size()) << json::Write(fromToday);
  const bj::value untilYesterday = harvest(
      "ListIdentifiers", {"metadataPrefix=oai_dc", std::string("until=") + yesterday});
  EXPECT_EQ(count(untilYesterday, "identifiers"), 0u);
  EXPECT_EQ(json::Write(untilYesterday.at("status")), "404") << "noRecordsMatch";
}

INSTANTIATE_TEST_SUITE_P(RoadExports, RoadExport, testing::Values("sqlite3", "postgres"),
                         DriverName);

}  // namespace
}  // namespace vyro::endtoend
