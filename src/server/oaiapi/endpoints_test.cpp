// The OAI-PMH endpoint from outside: a real listener asked by curl, on
// both databases; every XML answer is checked well-formed by xmllint.
#include "server/oaiapi/endpoints.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "api/baseconfig/base_config.h"
#include "core/global/context.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::oaiapi {
namespace {

namespace bbt = apiserver::testing;

// xmllint's verdict on the text: empty when it is well-formed.
std::string Lint(const std::string& xml) {
  // The process id keeps test processes that run at the same time from writing to one file; calls
  // within one process reuse the name and overwrite the text.
  const std::string path = ::testing::TempDir() + "/vyro_oai_" + std::to_string(getpid()) + ".xml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(path) << xml;
  // xmllint reports to standard error and popen reads standard output, hence the 2>&1. With
  // --noout the document is not echoed, so no output at all means well-formed.
  FILE* p = popen(("xmllint --noout " + path + " 2>&1").c_str(), "r");
  if (p == nullptr) return "xmllint did not start";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A nonzero exit that printed nothing would otherwise return the empty string, which the tests
  // take for success.
  if (pclose(p) != 0 && out.empty()) out = "xmllint failed";
  return out;
}

// Runs the endpoint on the blackbox server with a known OAI configuration and two users: a root
// user for logged-in calls and the system user that stands in for anonymous ones. The test
// parameter picks the database.
class OAIEndpoint : public bbt::ApiBlackBox {
 protected:
  // The route joins the same v1 router as the base's routes, which is why the tests ask for
  // "/api/v1/oai".
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    ApiBlackBox::AddRoutes(s, v1);
    RegisterOAIRoutes(v1);
  }
  // The base set-up must run first: the lines after it use server_ and add users.
  void SetUp() override {
    ApiBlackBox::SetUp();
    // The load reads enabled_ through the captured fixture each time it runs, not once here. A
    // test can therefore change the flag and have the loads run again, as RouteGuards does.
    server_->CacheLoads.push_back(
        {.name = "oai",
         .failureMessage = "",
         .load = [this](const global::Context& work, database::Tx&) {
           // The settings go into a new object made from the context's configuration, and the
           // returned context carries that one; the configuration found in work is not modified.
           auto bc = std::make_shared<baseconfig::BaseConfig>(work.Get(baseconfig::kBaseConfigKey));
           bc->OAIpmhConfig.Enabled = enabled_;
           bc->OAIpmhConfig.Limit = 1000;
           // Two addresses, so that Identify has to repeat the adminEmail element and keep their
           // order.
           bc->OAIpmhConfig.AdminEmail = {"admin@example.org", "second@example.org"};
           bc->General.Name = "vyro-test";
           auto sheet = std::make_shared<baseconfig::XSLTSheet>();
           // The sheet's name becomes part of a metadata prefix: IdentifyAndFormats expects
           // "xslt:mods".
           sheet->Name = "mods";
           sheet->SchemaOAIpmh = "http://www.loc.gov/standards/mods/v3/mods-3-7.xsd";
           sheet->NamespaceOAIpmh = "http://www.loc.gov/mods/v3";
           bc->XSLTSheets.push_back(sheet);
           return work.With(baseconfig::kBaseConfigKey, bc);
         }});
    AddUser("root", 1, R"({"system.root": {}})");
    // Requests without a session read as this user; MissingSystemUserIsAnApiError deletes its row
    // again.
    bbt::AddLoginUser(900002, "oai_pmh", "unused secret", {}, "system", "system:oai_pmh");
  }
  // GET (or the method) of "/api/v1/oai" with the query, anonymous.
  bbt::CurlAnswer Ask(const std::string& query, const std::string& method = "GET") {
    // An empty query also drops the "?", so the first error case asks for the bare path.
    return Curl(method, "/api/v1/oai" + (query.empty() ? "" : "?" + query));
  }
  bool enabled_ = true;
};

// The text between <tag ...> and </tag>, or "(none)".
std::string Inner(const std::string& body, const std::string& tag) {
  // The tag is matched without its closing bracket so that attributes may follow: for "error", the
  // element <error code="badVerb">text</error> gives "text". The first element whose name merely
  // begins with the tag would match too, so pass a name that no earlier element starts with.
  const size_t open = body.find("<" + tag);
  if (open == std::string::npos) return "(none)";
  const size_t start = body.find('>', open) + 1;
  // Without a closing tag the length is larger than what is left, and substr returns the rest of
  // the body.
  return body.substr(start, body.find("</" + tag + ">", start) - start);
}

// One table for refusals across the verbs. Several rows also fix the order of checks: a token with
// an unknown key is refused as a bad token although metadataPrefix is missing as well, while the
// plain number 1000 passes as a token and the request then fails on the missing prefix.
TEST_P(OAIEndpoint, ErrorsAnswerTheirCodeStatusAndMessage) {
  struct Case {
    const char* query;
    int status;
    const char* code;
    // A part of the error text as it stands in the XML, so quotes are written &quot;.
    const char* message;
  };
  const Case cases[] = {
      {"", 400, "badVerb", "OAI/PMH: bad verb &quot;&quot;"},
      {"verb=identify", 400, "badVerb", "OAI/PMH: bad verb &quot;identify&quot;"},
      {"verb=Identify&limit=abc", 400, "badArgument", "limit: abc"},
      {"verb=ListRecords", 400, "badArgument", "metadataPrefix missing"},
      {"verb=ListRecords&resumptionToken=1000", 400, "badArgument", "metadataPrefix missing"},
      {"verb=GetRecord&identifier=oai:x", 400, "badArgument", "metadataPrefix missing"},
      {"verb=ListIdentifiers&resumptionToken=abc", 400, "badResumptionToken",
       "Resumption token could not be parsed: &quot;Resumption token could not be decoded."},
      {"verb=ListIdentifiers&resumptionToken=1.5", 400, "badResumptionToken",
       "Resumption token could not be parsed"},
      {"verb=Identify&metadataPrefix=marc", 400, "cannotDisseminateFormat",
       "MetadataPrefix &quot;marc&quot; is unknown in this context"},
      {"verb=ListMetadataFormats&metadataPrefix=marc", 400, "cannotDisseminateFormat", "marc"},
      // Tokens with the list's arguments: the token's kind and arguments
      // are checked as if sent, and the arguments sent with one must be its.
      {"verb=ListRecords&resumptionToken=eyJhZnRlciI6NSwiY29sb3IiOiJyZWQifQ" /* {"after":5,"color":"red"} */, 400,
       "badResumptionToken", "unknown key &quot;color&quot;"},
      {"verb=ListIdentifiers&resumptionToken=eyJvZmZzZXQiOjR9" /* {"offset":4} */, 400, "badResumptionToken",
       "not a token of ListIdentifiers"},
      {"verb=ListSets&resumptionToken=eyJhZnRlciI6NX0" /* {"after":5} */, 400, "badResumptionToken",
       "not a token of ListSets"},
      {"verb=ListRecords&resumptionToken=eyJhZnRlciI6NSwibWV0YWRhdGFQcmVmaXgiOiJtYXJjIn0"
       /* {"after":5,"metadataPrefix":"marc"} */, 400,
       "cannotDisseminateFormat", "marc"},
      {"verb=ListRecords&resumptionToken=eyJhZnRlciI6NX0" /* {"after":5} */, 400, "badArgument",
       "metadataPrefix missing"},
      {"verb=ListRecords&metadataPrefix=ambrel&resumptionToken="
       "eyJhZnRlciI6NSwibWV0YWRhdGFQcmVmaXgiOiJvYWlfZGMifQ" /* {"after":5,"metadataPrefix":"oai_dc"} */,
       400, "badArgument", "metadataPrefix &quot;ambrel&quot; differs from the resumption token"},
      {"verb=ListIdentifiers&set=tagset:x&resumptionToken=eyJhZnRlciI6NX0" /* {"after":5} */, 400,
       "badArgument", "set &quot;tagset:x&quot; differs from the resumption token"},
      {"verb=ListSets&metadataPrefix=marc", 400, "cannotDisseminateFormat", "marc"},
      {"verb=ListRecords&metadataPrefix=marc", 400, "cannotDisseminateFormat", "marc"},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines; the trace names the query that failed.
    SCOPED_TRACE(c.query);
    const bbt::CurlAnswer a = Ask(c.query);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The search text runs to the closing bracket, so the code must match in full and be the
    // element's last attribute.
    EXPECT_TRUE(a.BodyHas(std::string("<error code=\"") + c.code + "\">")) << a.body;
    // When there is no error element Inner gives "(none)", which contains none of the messages, so
    // this fails too.
    EXPECT_NE(Inner(a.body, "error").find(c.message), std::string::npos) << a.body;
    EXPECT_EQ(Lint(a.body), "");
  }
}

TEST_P(OAIEndpoint, EnvelopeAndRequestElement) {
  // The request mixes arguments that the request element repeats (verb, set) with ones it must
  // leave out: limit, and a from value that is only a year.
  const bbt::CurlAnswer a = Ask("verb=Identify&limit=5&set=x&from=2020");
  ASSERT_EQ(a.status, 200) << a.body;
  // rfind with position 0 can match only at the start, so this tests a prefix: nothing may precede
  // the XML declaration.
  EXPECT_EQ(a.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<OAI-PMH ", 0), 0u) << a.body;
  EXPECT_TRUE(a.BodyHas(R"(xmlns="http://www.openarchives.org/OAI/2.0/")"));
  EXPECT_TRUE(a.BodyHas(R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"));
  EXPECT_TRUE(a.BodyHas(
      R"(xsi:schemaLocation="http://www.openarchives.org/OAI/2.0/ http://www.openarchives.org/OAI/2.0/OAI-PMH.xsd")"));
  EXPECT_TRUE(a.BodyHas("\n    <responseDate>")) << a.body;
  const std::string date = Inner(a.body, "responseDate");
  // YYYY-MM-DDThh:mm:ssZ has 20 characters, so fractions of a second or a numeric offset would
  // fail here.
  EXPECT_EQ(date.size(), 20u) << date;
  EXPECT_EQ(date.back(), 'Z');
  // A bare year is read by the searches but is no datestamp of the
  // protocol, which the element's attributes must be.
  EXPECT_TRUE(a.BodyHas(R"(<request verb="Identify" set="x">/api/v1/oai</request>)")) << a.body;
  // Day and second datestamps are both valid and are repeated exactly as sent.
  const bbt::CurlAnswer day = Ask("verb=Identify&from=2020-01-02&until=2020-01-03T04:05:06Z");
  EXPECT_TRUE(day.BodyHas(R"(<request verb="Identify" from="2020-01-02" )"
                          R"(until="2020-01-03T04:05:06Z">/api/v1/oai</request>)"))
      << day.body;
  EXPECT_NE(a.Header("Content-Type").find("text/xml"), std::string::npos);
  EXPECT_EQ(Lint(a.body), "");

  // A bad verb or argument keeps only the base URL in the request element.
  for (const char* q : {"verb=Nope&set=x", "verb=Identify&limit=zz&set=x",
                        "verb=ListIdentifiers&set=x&from=spring"}) {
    const bbt::CurlAnswer b = Ask(q);
    // The set argument is well-formed in these queries, so its absence shows that the attributes
    // are dropped together, not just the faulty one.
    EXPECT_TRUE(b.BodyHas("<request>/api/v1/oai</request>")) << q << "\n" << b.body;
  }
}

TEST_P(OAIEndpoint, IdentifyAndFormats) {
  const bbt::CurlAnswer id = Ask("verb=Identify");
  ASSERT_EQ(id.status, 200) << id.body;
  EXPECT_EQ(Inner(id.body, "repositoryName"), "vyro-test");
  EXPECT_NE(Inner(id.body, "baseURL").find("/api/v1/oai"), std::string::npos);
  EXPECT_EQ(Inner(id.body, "protocolVersion"), "2.0");
  EXPECT_TRUE(
      id.BodyHas("<adminEmail>admin@example.org</adminEmail>\n        "
                 "<adminEmail>second@example.org</adminEmail>"))
      << id.body;
  // An empty repository gives the current time.
  EXPECT_EQ(Inner(id.body, "earliestDatestamp").substr(0, 4),
            Inner(id.body, "responseDate").substr(0, 4));
  EXPECT_TRUE(id.BodyHas("<deletedRecord>persistent</deletedRecord>")) << id.body;
  EXPECT_EQ(Inner(id.body, "granularity"), "YYYY-MM-DDThh:mm:ssZ");
  EXPECT_EQ(Lint(id.body), "");

  // The identifier names no record, yet the formats are still listed.
  const bbt::CurlAnswer f = Ask("verb=ListMetadataFormats&identifier=ignored");
  ASSERT_EQ(f.status, 200) << f.body;
  const std::string list = Inner(f.body, "ListMetadataFormats");
  const size_t dc = list.find("<metadataPrefix>oai_dc</metadataPrefix>");
  const size_t ambrel = list.find("<metadataPrefix>ambrel</metadataPrefix>");
  const size_t xslt = list.find("<metadataPrefix>xslt:mods</metadataPrefix>");
  // npos is the largest size_t, so the rising order together with the last check proves that all
  // three prefixes were found.
  EXPECT_TRUE(dc < ambrel && ambrel < xslt && xslt != std::string::npos) << list;
  EXPECT_TRUE(f.BodyHas("<schema>http://www.openarchives.org/OAI/2.0/oai_dc.xsd</schema>"));
  EXPECT_TRUE(f.BodyHas(
      "<metadataNamespace>https://vyro.example.org/AMBREL/1.0/objects/</metadataNamespace>"));
  EXPECT_TRUE(f.BodyHas("<schema>https://vyro.example.org/AMBREL/1.0/objects.xsd</schema>"));
  EXPECT_TRUE(f.BodyHas("<metadataNamespace>http://www.loc.gov/mods/v3</metadataNamespace>"));
  EXPECT_EQ(Lint(f.body), "");
}

TEST_P(OAIEndpoint, LimitsAndHead) {
  // Limits out of range are brought into it and never refused.
  for (const char* q :
       {"verb=Identify&limit=0", "verb=Identify&limit=50000", "verb=Identify&limit=-3"}) {
    EXPECT_EQ(Ask(q).status, 200) << q;
  }
  // HEAD runs the same checks as GET.
  EXPECT_EQ(listener_->Curl("-I", "/api/v1/oai?verb=Identify").status, 200);
  // With -I curl sends HEAD, whose answer has no body, so the refusal shows in the status alone.
  EXPECT_EQ(listener_->Curl("-I", "/api/v1/oai?verb=Nope").status, 400);
}

TEST_P(OAIEndpoint, RouteGuards) {
  // With a slash the path is not this route.
  const bbt::CurlAnswer slash = Curl("GET", "/api/v1/oai/?verb=Identify");
  EXPECT_EQ(slash.Code(), "UnknownEndpointMethod") << slash.body;
  // Switched off: the API error, whatever the verb.
  enabled_ = false;
  // The flag is changed first; raising the cache id then makes the next request run the loads
  // again and see it.
  systemconfig::IncCacheID();
  // Nope would be a badVerb document if the endpoint were on; getting the same API error for both
  // shows that the switch is checked before the verb.
  for (const char* q : {"verb=Identify", "verb=Nope"}) {
    const bbt::CurlAnswer off = Ask(q);
    EXPECT_EQ(off.status, 400) << off.body;
    EXPECT_EQ(off.Code(), "OAIpmhNotEnabled") << off.body;
  }
}

TEST_P(OAIEndpoint, EventInfo) {
  // Decodes to {"a":"xxx..."} of 4108 characters: valid JSON, so only its size can get it refused.
  const std::string big = "event.info=%7B%22a%22%3A%22" + std::string(4100, 'x') + "%22%7D";
  // Anonymous harvesters add nothing to the events: the argument is not read.
  for (const std::string& q : {big, std::string("event.info=nojson")}) {
    EXPECT_EQ(Ask("verb=Identify&" + q).status, 200) << q.substr(0, 40);
  }
  // A logged-in caller's info is read, bounded, before the document starts.
  struct Case {
    std::string query;
    int status;
  };
  // The last two rows are text that is no JSON, and [1], which is JSON but not an object.
  const Case cases[] = {
      {"event.info=%7B%22a%22%3A1%7D", 200},
      {big, 400},
      {"event.info=nojson", 400},
      {"event.info=%5B1%5D", 400},
  };
  for (const Case& c : cases) {
    const bbt::CurlAnswer a = Curl("GET", "/api/v1/oai?verb=Identify&" + c.query, "root");
    EXPECT_EQ(a.status, c.status) << c.query.substr(0, 40) << "\n" << a.body.substr(0, 300);
    // Unlike the protocol errors, which also answer 400, these refusals must not contain an
    // OAI-PMH document.
    EXPECT_EQ(a.BodyHas("<OAI-PMH"), c.status == 200) << c.query.substr(0, 40);
  }
}

TEST_P(OAIEndpoint, MissingSystemUserIsAnApiError) {
  // Removes the row SetUp added, so an anonymous request has no user to read as.
  db_->Exec("DELETE FROM \"user\" WHERE reference = 'system:oai_pmh'");
  const bbt::CurlAnswer a = Ask("verb=Identify");
  EXPECT_EQ(a.Code(), "UserNotFound") << a.body;
}

// Each test runs once per database, and the lambda puts the driver's name into the test name in
// place of an index.
INSTANTIATE_TEST_SUITE_P(Drivers, OAIEndpoint, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::oaiapi
