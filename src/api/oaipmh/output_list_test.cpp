// The list element's paging: which items are written and which token ends
// the page.
#include "api/oaipmh/output_list.h"

#include <gtest/gtest.h>

#include <string>

#include "api/object/codec/codec.h"
#include "base/error.h"
#include "crypto/base64.h"

namespace vyro::oaipmh {
namespace {

// Runs outputList on a fresh encoder without the optional callbacks and returns the XML. The count
// is the number of items handed in, which may be one more than the limit, as after a search that
// asked for the extra item.
std::string Page(size_t count, int64_t offset, int64_t limit, int64_t total) {
  Request r;
  r.offset = offset;
  r.limit = limit;
  object::XmlEncoder enc;
  outputList(
      enc, "ListIdentifiers", count,
      [&](size_t i) {
        // The index i counts within the page, so adding the offset makes each item show its
        // position in the complete list.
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
  // No key function is passed, so the next cursor is offset + limit: 0 + 2 = 2 in the second case
  // and 2 + 2 = 4 in the third. The cursor attribute stays the start of the page itself. The last
  // case has fewer items than the limit but an offset above 0, hence the empty token.
  const Case cases[] = {
      {"single page, no token", 2, 0, 3, 2, "<ListIdentifiers><i>0</i><i>1</i></ListIdentifiers>"},
      {"first page with the extra item", 3, 0, 2, 5,
       R"(<ListIdentifiers><i>0</i><i>1</i><resumptionToken cursor="0" completeListSize="5">eyJvZmZzZXQiOjJ9</resumptionToken></ListIdentifiers>)"},
      {"middle page", 3, 2, 2, 5,
       R"(<ListIdentifiers><i>2</i><i>3</i><resumptionToken cursor="2" completeListSize="5">eyJvZmZzZXQiOjR9</resumptionToken></ListIdentifiers>)"},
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
  // An offset above 0 would end a page with an empty token; the error has to come first here too.
  r.offset = 40;
  object::XmlEncoder enc;
  for (const char* name : {"ListRecords", "ListSets"}) {
    try {
      outputList(
          enc, name, 0, [](size_t) {}, r, 0);
      // Reached only if outputList returned, as the error should have left the try block.
      ADD_FAILURE() << name << ": no error";
    } catch (const oaiErr& e) {
      EXPECT_EQ(e.Code, std::string(name) == "ListSets" ? "noSetHierarchy" : "noRecordsMatch");
      EXPECT_EQ(e.StatusCode, 404);
    }
  }
  // Both names used the same encoder, so its empty text shows that neither call wrote a start tag
  // before throwing.
  EXPECT_EQ(enc.Text(), "");
}

TEST(ResumptionToken, CarriesTheListsArguments) {
  // Every field gets a value other than its default, so one lost on the way through the text would
  // show up below.
  TokenState full;
  full.Position = 1234;
  full.Keyed = true;
  full.MetadataPrefix = "xslt:mods";
  full.Set = "objecttype:book:pool:1:2";
  full.From = "2020-01-01";
  full.Until = "2021-05-03T10:00:00Z";
  const std::string text = EncodeResumptionToken(full);
  // Safe as it is in a URL query and in XML text.
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << text;
  const TokenState back = NewResumptionToken(text);
  // Carried marks a token that brought the list's arguments along, unlike the bare integer at the
  // end of this test.
  EXPECT_TRUE(back.Carried);
  EXPECT_TRUE(back.Keyed);
  EXPECT_EQ(back.Position, 1234);
  EXPECT_EQ(back.MetadataPrefix, full.MetadataPrefix);
  EXPECT_EQ(back.Set, full.Set);
  EXPECT_EQ(back.From, full.From);
  EXPECT_EQ(back.Until, full.Until);
  // A position alone, not keyed: the arguments left empty have to come back empty, and the token
  // still counts as carrying them.
  TokenState eight;
  eight.Position = 8;
  const TokenState sets = NewResumptionToken(EncodeResumptionToken(eight));
  EXPECT_TRUE(sets.Carried);
  EXPECT_FALSE(sets.Keyed);
  EXPECT_EQ(sets.Position, 8);
  EXPECT_EQ(sets.Set, "");

  // A bare integer is the position alone.
  const TokenState bare = NewResumptionToken("1000");
  EXPECT_EQ(bare.Position, 1000);
  // Carried is what tells this form from an encoded token that has the same position and no
  // arguments.
  EXPECT_FALSE(bare.Carried);
}

TEST(ResumptionToken, BadTokensAreRefusedWithTheirReason) {
  // Wraps the JSON in the URL form of Base64, so that these cases pass the alphabet check and fail
  // on their content.
  const auto encoded = [](const std::string& json) { return crypto::Base64Url(json); };
  TokenState longSet;
  longSet.Position = 1;
  // Base64 turns 3 bytes into 4 characters, so a set of 1600 bytes alone needs more than 2133
  // characters and passes the limit of 2048. The encoder itself does not refuse it; reading the
  // token does.
  longSet.Set = std::string(1600, 's');
  struct Case {
    std::string text;
    const char* reason;
  };
  // The reason is a part of the expected message. The empty reason of the first case is found in
  // any message, so that case checks only that an error is thrown. 18446744073709551615 is 2^64 -
  // 1, more than a signed 64-bit position can hold, and 5.0 is refused because it is written as a
  // fraction although its value is whole.
  const Case cases[] = {
      {"", ""},
      {"1.5", "not an integer"},
      {"-5", "negative offset"},
      {"18446744073709551615", "out of range"},
      {"\"10\"", "not a token"},
      {"abc", "not a token"},
      {"eyJvZmZzZXQiOjJ9=", "not a token"},   // padded
      {"eyJvZmZzZXQiOjJ9\n", "not a token"},  // a line break
      {"eyJvZmZzZXQiOjJ+", "not a token"},    // the standard alphabet
      {encoded("[1]"), "no JSON object"},
      {encoded("{\"after\":5"), "not a token"},
      {encoded("{}"), "neither \"after\" nor \"offset\""},
      {encoded(R"({"after":5,"offset":5})"), "both"},
      {encoded(R"({"after":"5"})"), "\"after\" is no positive integer"},
      {encoded(R"({"after":0})"), "no positive integer"},
      {encoded(R"({"after":-3})"), "no positive integer"},
      {encoded(R"({"after":5.0})"), "no positive integer"},
      {encoded(R"({"offset":18446744073709551615})"), "no positive integer"},
      {encoded(R"({"after":5,"set":3})"), "\"set\" is no text"},
      {encoded(R"({"after":5,"set":""})"), "\"set\" is no text"},
      {encoded(R"({"after":5,"limit":"10"})"), "unknown key \"limit\""},
      // Not the encoder's own form: spacing, order, a repeated key.
      {encoded(R"({"after": 5})"), "not a token of this server"},
      {encoded(R"({"set":"a","after":5})"), "not a token of this server"},
      {encoded(R"({"after":5,"set":"a","set":"b"})"), "not a token of this server"},
      {std::string(kMaxResumptionToken + 1, 'e'), "longer than 2048 bytes"},
      {EncodeResumptionToken(longSet), "longer than"},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes, since two of the tokens are longer than 2048.
    SCOPED_TRACE(c.text.substr(0, 80));
    try {
      (void)NewResumptionToken(c.text);
      ADD_FAILURE() << "read";
    } catch (const base::Error& e) {
      // A search for a part of the text, so the rest of the message may change without breaking
      // the test.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vyro::oaipmh
