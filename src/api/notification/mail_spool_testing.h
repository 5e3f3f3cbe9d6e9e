// Test support: the mails that the SMTP peer of scripts/test-servers
// received, read from its spool folder (a JSON envelope and the raw
// message beside it for every mail).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vyro::notification::testing {

// The raw messages of the set-up (the peer's "plain", "starttls", …) sent
// to the address, in no particular order.
inline std::vector<std::string> SpooledMailsTo(const std::string& addr,
                                               const std::string& setup = "plain") {
  namespace fs = std::filesystem;
  const char* spool = std::getenv("VYRO_TEST_SMTP_SPOOL");
  EXPECT_NE(spool, nullptr) << "VYRO_TEST_SMTP_SPOOL is not set: start the test servers "
                               "(scripts/test-servers)";
  std::vector<std::string> out;
  if (spool == nullptr) return out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(spool) / setup, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::ifstream env(it->path());
    std::stringstream e;
    e << env.rdbuf();
    if (e.str().find("\"" + addr + "\"") == std::string::npos) continue;
    fs::path eml = it->path();
    std::ifstream raw(eml.replace_extension(".eml"), std::ios::binary);
    std::stringstream r;
    r << raw.rdbuf();
    out.push_back(r.str());
  }
  return out;
}

}  // namespace vyro::notification::testing
