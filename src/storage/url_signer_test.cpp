/*
 * Pins the exact text of a signed URL, then varies that URL, the time or the request's method case
 * by case to see what KeyFromURL accepts. A fixed time and key keep the results repeatable, so a
 * change to the escaping, the sort order or the signed fields shows up as a mismatch.
 */
#include "storage/url_signer.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "base/error.h"

namespace vyro::storage {
namespace {

using namespace std::chrono;

const system_clock::time_point kNow = system_clock::time_point(seconds(1700000000));

// The base has an escaped blank in its path and a parameter of its own, to show that both are
// kept.
UrlSigner Signer(std::string_view base = "http://backend:8081/fileblob/loc%20one?token=x") {
  return UrlSigner(boost::urls::url(*boost::urls::parse_uri(base)), "secret");
}

TEST(UrlSigner, ExactForm) {
  // The signature was computed independently (HMAC-SHA256 of the sorted
  // form encoding, URL-safe Base64 without padding).
  EXPECT_EQ(Signer().URLFromKey("p/a b/c", "GET", seconds(60), kNow),
            "http://backend:8081/fileblob/loc%20one?expiry=1700000060&method=GET&obj=p%2Fa+b%2Fc"
            "&signature=SEd2TLPp6jP2zmaEHmFFc5ccDrh1cnhiPrEL6W5_gvY&token=x");
}

TEST(UrlSigner, AcceptsOnlyUntamperedUrlsWithinTheirValidity) {
  UrlSigner s = Signer();
  std::string url = s.URLFromKey("p/a b/c", "GET", seconds(60), kNow);
  // The text to replace must occur in the URL: otherwise find gives npos and replace throws
  // std::out_of_range.
  auto replace = [&url](std::string_view from, std::string_view to) {
    std::string u = url;
    u.replace(u.find(from), from.size(), to);
    return u;
  };
  struct Case {
    const char* name;
    std::string url;
    const char* method;
    system_clock::time_point at;
    bool accepted;
  };
  // The two PUT cases fail at different checks: changed in the URL, the method equals the
  // request's and only the signature is wrong; the untouched URL has a matching signature but
  // another method.
  const Case cases[] = {
      {"within validity", url, "GET", kNow + seconds(30), true},
      {"in its expiry second", url, "GET", kNow + seconds(60) + milliseconds(999), true},
      {"after its expiry second", url, "GET", kNow + seconds(61), false},
      {"changed obj", replace("obj=p%2Fa", "obj=q%2Fa"), "GET", kNow, false},
      {"changed expiry", replace("expiry=1700000060", "expiry=1700000999"), "GET", kNow, false},
      {"expiry not a number", replace("expiry=1700000060", "expiry=17x"), "GET", kNow, false},
      {"changed method", replace("method=GET", "method=PUT"), "PUT", kNow, false},
      {"presented with PUT", url, "PUT", kNow, false},
      {"changed signature", replace("signature=SEd2", "signature=TEd2"), "GET", kNow, false},
      {"no signature", replace("&signature=SEd2TLPp6jP2zmaEHmFFc5ccDrh1cnhiPrEL6W5_gvY", ""), "GET",
       kNow, false},
  };
  for (const auto& c : cases) {
    auto u = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(u.has_value()) << c.name;
    if (c.accepted) {
      EXPECT_EQ(s.KeyFromURL(*u, c.method, c.at), "p/a b/c") << c.name;
    } else {
      // Caught by hand rather than with EXPECT_THROW, so that the text is compared too.
      try {
        s.KeyFromURL(*u, c.method, c.at);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const base::Error& e) {
        EXPECT_STREQ(e.what(), "retrieving blob key from URL: key cannot be retrieved") << c.name;
      }
    }
  }
  // Another key refuses every URL of this one.
  UrlSigner other(
      boost::urls::url(*boost::urls::parse_uri("http://backend:8081/fileblob/loc%20one")), "other");
  EXPECT_THROW(other.KeyFromURL(*boost::urls::parse_uri(url), "GET", kNow), base::Error);
}

TEST(UrlSigner, FormEscape) {
  // A literal plus must become %2B, since a bare one stands for a blank.
  EXPECT_EQ(FormEscape("a b/c?d=e&f+g~h.i_j-k"), "a+b%2Fc%3Fd%3De%26f%2Bg~h.i_j-k");
}

}  // namespace
}  // namespace vyro::storage
