// OAI-PMH records of an "xslt:<name>" format from outside: the verb's
// whole element passes through the configured sheet on the exec server
// (xsltproc) and lands inside a well-formed answer.
#include <gtest/gtest.h>

#include <string>

#include "execserver_testing.h"
#include "fixture_testing.h"
#include "oai_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend::exportfiles_test {
namespace {

// Goes into both the exec server's own section and the section that calls it, so the two ends
// agree on it.
constexpr const char* kOAIExecSecret = "secret-of-the-oai-xslt-test";

// A copy of its input with each record's object XML replaced.
constexpr const char* kMarkingSheet = R"xsl(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:a="https://vyro.example.org/AMBREL/1.0/objects/" exclude-result-prefixes="a">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:template match="@*|node()"><xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy></xsl:template>
  <xsl:template match="a:objects"><transformed/></xsl:template>
</xsl:stylesheet>
)xsl";

// Sets the server up in an order that matters: exec-server settings first, then the start and the
// saved books, then the sheet as a stored file, and last the configuration that refers to that
// file by its id.
class OAIxslt : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    const uint16_t execPort = base::test::FreePort();
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort) +
                             "\"]\n    secret: \"" + kOAIExecSecret + "\"\n    parallel: 4\n";
    extraServicesConfig_ = ShippedExecserverSection(execPort, kOAIExecSecret, dir_);
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    // A fatal failure inside a helper only leaves that helper; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    ASSERT_NO_FATAL_FAILURE(BuildRights());
    ASSERT_NO_FATAL_FAILURE(SaveBooks());
    // The harvest below expects exact counts, so wait until root's search finds every book.
    WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks); });
    auto db = rowsmith::Open(GetParam().driver, dsn_);
    // Stays 0 when no location is named "local", which the assertion after the loop catches.
    int64_t local = 0;
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") local = Int(l, "id");
    }
    ASSERT_GT(local, 0);
    // The path below the storage directory, used both to write the file and as the row's
    // location_key, so that the row leads to the bytes.
    const std::string key = "originals/f900-sheet.xslt";
    base::test::WriteFile(dir_ / "storage" / key, kMarkingSheet);
    // The row is inserted directly, with no upload: status 'done' and no parent, and the size is
    // taken from the sheet itself. Its id 900 is the one the xslts entry below names.
    db->Exec(rowsmith::Context{},
             "INSERT INTO file (id, id_parent, created_at, upload_user_id, filename, filesize, "
             "extension, mimetype, hash, version_name, produce_hash, status, status_message, "
             "object_ids, metadata, is_original, location_id, location_key, remote_url) VALUES "
             "(900, NULL, '2023-04-05 06:07:08', 1, 'sheet.xslt', ?, 'xslt', "
             "'application/xslt+xml', 'h900', '', '', 'done', '', '', '{}', ?, ?, ?, NULL)",
             {static_cast<int64_t>(std::string(kMarkingSheet).size()), true, local, key});
    const Answer a = api_->Do("POST", "/api/v1/config", root_,
                              R"({"system": {"config": {
          "oai_pmh": {"enabled": true, "records_limit": 1000},
          "export": {"xslts": [{"oai_pmh_prefix": "marked", "xslt": {"_id": 900},
            "schema": "http://example.org/marked.xsd",
            "namespace": "http://example.org/marked"}]}}}})");
    ASSERT_EQ(a.status, 200) << a.body;
  }
};

TEST_P(OAIxslt, RecordsPassThroughTheSheet) {
  // The configured prefix "marked" is offered to clients as "xslt:marked".
  const oai::Page formats = oai::Get(dir_, port_, "verb=ListMetadataFormats", root_);
  EXPECT_NE(formats.body.find("<metadataPrefix>xslt:marked</metadataPrefix>"), std::string::npos)
      << formats.body;
  const oai::Harvest h =
      oai::Run(dir_, port_, "ListRecords", "metadataPrefix=xslt:marked&limit=120", root_);
  ASSERT_EQ(h.status, 200) << h.last.substr(0, 800);
  // At 120 items a page, three pages stand for 241 to 360 items when only the last is partly
  // filled.
  EXPECT_EQ(h.pages, 3);
  size_t live = 0;
  for (const oai::Item& it : h.items) {
    if (it.identifier.rfind("oai:", 0) != 0) ADD_FAILURE() << it.identifier;
    if (!it.deleted) ++live;
    // The marker shows that the sheet ran, and the missing objects element that it replaced the
    // XML instead of adding to it. Both hold for deleted records too.
    EXPECT_NE(it.record.find("<transformed/>"), std::string::npos) << it.record.substr(0, 400);
    EXPECT_EQ(it.record.find("<objects"), std::string::npos);
  }
  // Books and authors, each once.
  EXPECT_EQ(live, static_cast<size_t>(kBooks + kAuthors));

  const std::string id = h.items.front().identifier;
  const oai::Page one =
      oai::Get(dir_, port_, "verb=GetRecord&metadataPrefix=xslt:marked&identifier=" + id, root_);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.lint, "");
  // The sheet copies what it does not match, so the verb's element must survive around the
  // replaced record.
  EXPECT_NE(one.body.find("<GetRecord>"), std::string::npos) << one.body.substr(0, 600);
  EXPECT_NE(one.body.find("<transformed/>"), std::string::npos) << one.body.substr(0, 600);
}

// Runs the test once per database driver; SetUp opens its own connection with the same driver to
// insert the sheet's row.
INSTANTIATE_TEST_SUITE_P(Drivers, OAIxslt,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::exportfiles_test
