// The list element's paging: which items are written and which token ends
// the page.
#include "api/oaipmh/output_list.h"

#include <gtest/gtest.h>

#include <string>

#include "api/object/codec/codec.h"

namespace vyro::oaipmh {
namespace {

std::string Page(size_t count, int64_t offset, int64_t limit, int64_t total) {
  Request r;
  r.offset = offset;
  r.limit = limit;
  object::XmlEncoder enc;
  outputList(
      enc, "ListIdentifiers", count,
      [&](size_t i) {
        enc.Element(base::XmlStartElement{{{}, "i"}, {}}, std::to_string(offset + i));
      },
      r, total);
  return enc.Text();
}

TEST(OutputList, PagesAndTokens) {
  struct Case {
    const char* name;
    size_t count;
    int64_t offset, limit, total;
    const char* want;
  };
  const Case cases[] = {
      {"single page, no token", 2, 0, 3, 2, "<ListIdentifiers><i>0</i><i>1</i></ListIdentifiers>"},
      {"first page with the extra item", 3, 0, 2, 5,
       R"(<ListIdentifiers><i>0</i><i>1</i><resumptionToken cursor="0" completeListSize="5">2</resumptionToken></ListIdentifiers>)"},
      {"middle page", 3, 2, 2, 5,
       R"(<ListIdentifiers><i>2</i><i>3</i><resumptionToken cursor="2" completeListSize="5">4</resumptionToken></ListIdentifiers>)"},
      {"last page: empty token", 1, 4, 2, 5,
       R"(<ListIdentifiers><i>4</i><resumptionToken cursor="4" completeListSize="5"></resumptionToken></ListIdentifiers>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Page(c.count, c.offset, c.limit, c.total), c.want) << c.name;
  }
}

TEST(OutputList, EmptyListIsAProtocolError) {
  Request r;
  r.limit = 10;
  r.offset = 40;
  object::XmlEncoder enc;
  for (const char* name : {"ListRecords", "ListSets"}) {
    try {
      outputList(
          enc, name, 0, [](size_t) {}, r, 0);
      ADD_FAILURE() << name << ": no error";
    } catch (const oaiErr& e) {
      EXPECT_EQ(e.Code, std::string(name) == "ListSets" ? "noSetHierarchy" : "noRecordsMatch");
      EXPECT_EQ(e.StatusCode, 404);
    }
  }
  EXPECT_EQ(enc.Text(), "");
}

TEST(ResumptionToken, Decoding) {
  EXPECT_EQ(NewResumptionToken("1000"), 1000);
  for (const char* bad : {"", "abc", "1.5", "\"10\"", "-5", "18446744073709551616"}) {
    EXPECT_THROW(NewResumptionToken(bad), std::exception) << bad;
  }
}

}  // namespace
}  // namespace vyro::oaipmh
