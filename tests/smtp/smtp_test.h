// The SMTP peers of scripts/test-servers (tests/smtp/server.js) for the
// mail tests: their addresses, the messages they captured, and the two MIME
// parsers that read them back.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "crypto/random.h"
#include "json/json.h"

namespace vyro::smtptest {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set: start the test servers (scripts/test-servers)";
  return v == nullptr ? "" : v;
}

// A recipient no other test uses.
inline std::string UniqueAddress(const std::string& tag) {
  return tag + "-" + crypto::RandStr(12) + "@example.org";
}

struct Captured {
  std::filesystem::path eml;
  boost::json::object envelope;  // from, to, user, secure, hello
  std::string raw;
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The message of the set-up whose envelope names the recipient; waits up to
// two seconds for it (the peer writes it before it answers, so only a
// missing message waits).
inline std::optional<Captured> FindMessage(const std::string& setup, const std::string& rcpt,
                                           std::chrono::milliseconds wait = std::chrono::seconds(2)) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(Env("VYRO_TEST_SMTP_SPOOL")) / setup;
  const auto until = std::chrono::steady_clock::now() + wait;
  do {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      const std::string text = ReadAll(it->path());
      if (text.find("\"" + rcpt + "\"") == std::string::npos) continue;
      Captured c;
      c.envelope = json::ParseStrict(text).as_object();
      c.eml = it->path();
      c.eml.replace_extension(".eml");
      c.raw = ReadAll(c.eml);
      return c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

// The standard output of the command.
inline std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The message read back by mailparser (node) and by Python's email package.
inline boost::json::value ParseWithNode(const std::filesystem::path& eml) {
  const std::string out = Output("node " + std::string(VYRO_SOURCE_DIR) + "/tests/smtp/parse.js '" +
                                 eml.string() + "'");
  return out.empty() ? boost::json::value() : json::ParseStrict(out);
}
inline boost::json::value ParseWithPython(const std::filesystem::path& eml) {
  const std::string out = Output("python3 " + std::string(VYRO_SOURCE_DIR) +
                                 "/tests/smtp/parse.py '" + eml.string() + "'");
  return out.empty() ? boost::json::value() : json::ParseStrict(out);
}

}  // namespace vyro::smtptest
