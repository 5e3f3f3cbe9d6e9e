/*
 * Checks the parts of the webhook code that need no network: origin comparison, URL resolving, the
 * signature and the lookup by name.
 */
#include "api/webhook/webhook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "base/test_support.h"
#include "core/global/context.h"

namespace vyro::webhook {
namespace {

TEST(Webhook, OriginDecidesWhoGetsTheToken) {
  const std::string external = "https://repo.example.org/";
  struct Case {
    std::string url;
    bool same;
    std::string resolved;
  };
  // Each URL runs through both functions. The external URL has no port, so ":443" counts as the
  // same origin and ":8443" does not. Hosts are compared whole, so a longer name that begins with
  // the own host is foreign, and so is one that has it only in the query. URLs with a host come
  // back unchanged, capitals included.
  const std::vector<Case> cases = {
      {"/hook", true, "https://repo.example.org/hook"},
      {"hook", true, "https://repo.example.org/hook"},
      {"https://repo.example.org/x", true, "https://repo.example.org/x"},
      {"HTTPS://Repo.Example.org:443/x", true, "HTTPS://Repo.Example.org:443/x"},
      {"http://repo.example.org/x", false, "http://repo.example.org/x"},
      {"https://repo.example.org:8443/x", false, "https://repo.example.org:8443/x"},
      {"https://repo.example.org.evil.test/x", false, "https://repo.example.org.evil.test/x"},
      {"https://evil.test/?u=https://repo.example.org/", false,
       "https://evil.test/?u=https://repo.example.org/"},
      {"//evil.test/x", false, "//evil.test/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(c.url, external), c.same) << c.url;
    EXPECT_EQ(ResolveURL(c.url, external), c.resolved) << c.url;
  }
}

TEST(Webhook, SignatureAndUnknownName) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->TransitionWebhooks["a"] = {"a", "/a", "", 0};
  const global::Context ctx = global::Context().With(baseconfig::kBaseConfigKey, bc);
  EXPECT_EQ(Find(ctx, "a").URL, "/a");
  // The name is quoted in the message, and a missing entry throws instead of giving an empty
  // webhook.
  EXPECT_EQ(base::test::WhatOf([&] { Find(ctx, "b"); }), R"(unknown webhook "b")");
}

}  // namespace
}  // namespace vyro::webhook
