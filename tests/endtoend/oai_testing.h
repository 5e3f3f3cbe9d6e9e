// OAI-PMH harvests of the end-to-end suites: curl against the server's
// listener, every answer checked well-formed by xmllint, resumption tokens
// followed to the last page.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vyro::endtoend::oai {

// The command's output (standard error joined) and exit status.
inline std::pair<std::string, int> Shell(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = pclose(p);
  return {out, WEXITSTATUS(rc)};
}

struct Page {
  int status = 0;
  std::string body;
  std::string lint;  // xmllint's complaints; empty when well-formed
};

// One answer of "/api/v1/oai?<query>" (the token's session, anonymous
// without one); the body is kept in dir.
inline Page Get(const std::filesystem::path& dir, uint16_t port, const std::string& query,
                const std::string& token = "", const std::string& method = "GET") {
  static int n = 0;
  const std::string file = (dir / ("oai" + std::to_string(n++) + ".xml")).string();
  std::string cmd = "curl -s -g -o " + file + " -w '%{http_code}' " +
                    (method == "HEAD" ? std::string("-I ") : "-X " + method + " ");
  if (!token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
  cmd += "'http://127.0.0.1:" + std::to_string(port) + "/api/v1/oai?" + query + "'";
  Page p;
  p.status = std::atoi(Shell(cmd).first.c_str());
  std::ifstream in(file, std::ios::binary);
  p.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (method != "HEAD") {
    // Namespace errors leave xmllint's status at 0: any complaint counts.
    auto [out, rc] = Shell("xmllint --noout " + file);
    if (rc != 0 || !out.empty()) p.lint = out.empty() ? "xmllint failed" : out;
  }
  return p;
}

// The text of the first element <tag ...>text</tag> from pos on; "(none)".
inline std::string Inner(const std::string& body, const std::string& tag, size_t pos = 0) {
  const size_t open = body.find("<" + tag, pos);
  if (open == std::string::npos) return "(none)";
  const size_t close = body.find('>', open);
  if (body[close - 1] == '/') return "";
  const size_t end = body.find("</" + tag + ">", close);
  return body.substr(close + 1, end - close - 1);
}

struct Item {
  std::string identifier;
  std::string datestamp;
  bool deleted = false;
  std::vector<std::string> sets;
  bool metadata = false;
  std::string record;  // the whole record element (records only)
};

// The headers (and records) of one list answer, in order.
inline std::vector<Item> Items(const std::string& body) {
  std::vector<Item> out;
  for (size_t at = body.find("<header"); at != std::string::npos;
       at = body.find("<header", at + 1)) {
    const size_t end = body.find("</header>", at);
    const std::string h = body.substr(at, end - at);
    Item it;
    it.deleted = h.substr(0, h.find('>')).find("status=\"deleted\"") != std::string::npos;
    it.identifier = Inner(h, "identifier");
    it.datestamp = Inner(h, "datestamp");
    for (size_t s = h.find("<setSpec>"); s != std::string::npos; s = h.find("<setSpec>", s + 1)) {
      it.sets.push_back(Inner(h, "setSpec", s));
    }
    const size_t recordStart = body.rfind("<record>", at);
    const size_t recordEnd = body.find("</record>", at);
    const size_t previousEnd = body.rfind("</record>", at);
    if (recordStart != std::string::npos && recordEnd != std::string::npos &&
        (previousEnd == std::string::npos || previousEnd < recordStart)) {
      it.record = body.substr(recordStart, recordEnd - recordStart);
      it.metadata = it.record.find("<metadata>") != std::string::npos;
    }
    out.push_back(std::move(it));
  }
  return out;
}

struct Harvest {
  std::vector<Item> items;
  int pages = 0;
  std::vector<std::string> tokens;  // the token texts followed
  std::vector<std::string> cursors;  // each page's token cursor, "" without a token
  int status = 0;                   // of the last page
  std::string last;                 // the last page's body
};

// The whole list: the first page with the arguments, then each page of the
// token, with the arguments sent again; every page must be well-formed.
inline Harvest Run(const std::filesystem::path& dir, uint16_t port, const std::string& verb,
                   const std::string& args, const std::string& token = "") {
  Harvest h;
  std::string resume;
  for (int guard = 0; guard < 1000; ++guard) {
    const Page p = Get(dir, port,
                       "verb=" + verb + (args.empty() ? "" : "&" + args) +
                           (resume.empty() ? "" : "&resumptionToken=" + resume),
                       token);
    EXPECT_EQ(p.lint, "") << p.body.substr(0, 400);
    ++h.pages;
    h.status = p.status;
    h.last = p.body;
    if (p.status != 200) break;
    for (Item& it : Items(p.body)) h.items.push_back(std::move(it));
    const size_t t = p.body.find("<resumptionToken");
    if (t == std::string::npos) {
      h.cursors.emplace_back();
      break;
    }
    const size_t c = p.body.find("cursor=\"", t);
    h.cursors.push_back(c == std::string::npos
                            ? "?"
                            : p.body.substr(c + 8, p.body.find('"', c + 8) - c - 8));
    resume = Inner(p.body, "resumptionToken");
    if (resume.empty()) break;
    h.tokens.push_back(resume);
  }
  return h;
}

// The identifiers of the items that are not deleted.
inline std::set<std::string> Live(const Harvest& h) {
  std::set<std::string> out;
  for (const Item& it : h.items) {
    if (!it.deleted) out.insert(it.identifier);
  }
  return out;
}

}  // namespace vyro::endtoend::oai
