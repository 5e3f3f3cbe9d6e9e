// The chunked payload writer: chunk offsets per depth, the order of Done,
// the text between records, and every chunk file read back as one payload
// record by Python's json and gzip modules and by jq.
#include "backup/depthwriter/depthwriter.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "archive/gzip.h"
#include "backup/filewriter/filewriter.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/test_support.h"

namespace vyro::depthwriter {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

std::pair<std::string, int> Shell(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct Written {
  std::vector<std::string> done;  // base names, in call order
  Counts counts;
};

// Writes the records (depth of each) with the chunk size and level.
Written Write(const fs::path& dir, const std::vector<int64_t>& depths, int64_t chunk,
              int compression) {
  Writer w;
  w.Compression = compression;
  w.ChunkSize = chunk;
  w.Filename = [&](int64_t d, int64_t o) {
    return (dir / base::Sprintf("basetype_pool.depth-%d.offset-%d.json", d, o)).string();
  };
  w.Header = PayloadHeader("", "pool", "");
  w.Footer = PayloadFooter("");
  Written out;
  w.Done = [&](const std::string& file, const Counts& c) {
    out.done.push_back(fs::path(file).filename().string());
    out.counts = c;
  };
  int n = 0;
  for (const int64_t d : depths) {
    w.WriteJSON(d, bj::object{{"pool", bj::object{{"name", "p<" + std::to_string(n++) + ">"}}}});
  }
  w.Close();
  return out;
}

TEST(DepthWriter, ChunksByDepthAndOffset) {
  struct Case {
    const char* name;
    std::vector<int64_t> depths;
    int64_t chunk;
    int compression;
    std::vector<std::string> done;
  } cases[] = {
      {"no record, no file", {}, 100, 0, {}},
      {"250 at depth 0",
       std::vector<int64_t>(250, 0),
       100,
       0,
       {"basetype_pool.depth-0.offset-0.json", "basetype_pool.depth-0.offset-100.json",
        "basetype_pool.depth-0.offset-200.json"}},
      {"an exact multiple has no empty last file",
       std::vector<int64_t>(4, 0),
       2,
       0,
       {"basetype_pool.depth-0.offset-0.json", "basetype_pool.depth-0.offset-2.json"}},
      {"interleaved depths, depth 0 reported first",
       {1, 0, 1, 0, 1},
       2,
       1,
       {"basetype_pool.depth-0.offset-0.json.gz", "basetype_pool.depth-1.offset-0.json.gz",
        "basetype_pool.depth-1.offset-2.json.gz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::test::TempDir dir;
    const Written w = Write(dir.path(), c.depths, c.chunk, c.compression);
    EXPECT_EQ(w.done, c.done);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      files.push_back(e.path().filename().string());
      EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.done);
    int64_t total = 0;
    for (const auto& [d, n] : w.counts) total += n;
    EXPECT_EQ(total, static_cast<int64_t>(c.depths.size()));
    // Each file is one payload record: Python's json (through gzip when
    // compressed) and jq agree on the count, and it never exceeds a chunk.
    for (const std::string& f : c.done) {
      const std::string path = (dir.path() / f).string();
      const std::string py =
          "python3 -c 'import gzip,json,sys; p=sys.argv[1]; "
          "o=(gzip.open if p.endswith(\".gz\") else open)(p,\"rt\"); d=json.load(o); "
          "assert d[\"import_type\"]==\"pool\"; print(len(d[\"pools\"]))' " +
          path;
      const auto [count, status] = Shell(py);
      ASSERT_EQ(status, 0) << path;
      const std::string cat = c.compression != 0 ? "zcat " : "cat ";
      EXPECT_EQ(Shell(cat + path + " | jq '.pools | length'").first, count);
      EXPECT_LE(std::stoll(count), c.chunk);
    }
  }
}

TEST(DepthWriter, TextBetweenRecordsAndACallersCountsContinued) {
  base::test::TempDir dir;
  Writer w;
  w.ChunkSize = 3;
  w.CountByDepth = {{-1, 4}};  // a continued object backup: 4 written before
  w.Filename = [&](int64_t, int64_t o) {
    return (dir.path() / base::Sprintf("user_book.offset-%d.json", o)).string();
  };
  w.Header = PayloadHeader("", "db", "book");
  w.Footer = PayloadFooter("");
  std::vector<std::string> done;
  w.Done = [&](const std::string& f, const Counts&) { done.push_back(fs::path(f).filename()); };
  for (int i = 0; i < 3; ++i) w.WriteJSON(-1, bj::object{{"_id", i}});
  w.Close();
  // 4 -> offset 3 holds records 5 and 6, offset 6 record 7.
  EXPECT_EQ(done, (std::vector<std::string>{"user_book.offset-3.json", "user_book.offset-6.json"}));
  EXPECT_EQ(w.CountByDepth, (Counts{{-1, 7}}));
  EXPECT_EQ(base::test::ReadFile(dir.path() / "user_book.offset-3.json"),
            "{\n\t\t\t\t\"import_type\": \"db\",\n\t\t\t\t\"objecttype\": \"book\",\n\t\t\t\t"
            "\"objects\": [{\n   \"_id\": 0\n}\n,{\n   \"_id\": 1\n}\n]}");
}

// The test-tool layout: a chunk reads as one test case posting its records
// to the endpoint of the import type.
TEST(DepthWriter, TestToolChunksReadAsOneCase) {
  base::test::TempDir dir;
  struct Case {
    std::string importType, objecttype, endpoint;
  } cases[] = {{"db", "book", "db/book"}, {"pool", "", "pool"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Writer w;
    w.ChunkSize = 2;
    w.Filename = [&](int64_t, int64_t o) {
      return (dir.path() / base::Sprintf("%s.offset-%d.json", c.importType, o)).string();
    };
    w.Header = PayloadHeader("probata6", c.importType, c.objecttype);
    w.Footer = PayloadFooter("probata6");
    for (int i = 0; i < 3; ++i) w.WriteJSON(-1, bj::object{{"_id", i}});
    w.Close();
    const fs::path first = dir.path() / (c.importType + ".offset-0.json");
    EXPECT_EQ(base::test::ReadFile(first).substr(0, 100),
              ("{\n\t\t\t\t\"name\": \"POST " + c.endpoint +
               "\",\n\t\t\t\t\"request\": {\n\t\t\t\t\t\"method\": \"POST\",\n\t\t\t\t\t"
               "\"endpoint\": \"" +
               c.endpoint + "\",\n\t\t\t\t\t\"body\": [{")
                  .substr(0, 100));
    EXPECT_EQ(Shell("jq -c '[.name, .request.method, .request.endpoint, [.request.body[]._id]]' " +
                    (dir.path() / (c.importType + ".offset-2.json")).string())
                  .first,
              "[\"POST " + c.endpoint + "\",\"POST\",\"" + c.endpoint + "\",[2]]\n");
    EXPECT_EQ(Shell("jq -c '.request.body | length' " + first.string()).first, "2\n");
  }
  EXPECT_NE(base::test::WhatOf([] { PayloadHeader("xml", "db", "book"); }), "");
}

// A writer stopped after a flush (its process killed: files never closed)
// and a second one resuming from the records the first had flushed: the
// cut file is rewritten from its header, one finished earlier is adopted,
// and every file reads as the one payload an uninterrupted writer makes.
TEST(DepthWriter, ResumeFromAFlushedFileCutShort) {
  for (const int compression : {0, 1}) {
    SCOPED_TRACE(compression);
    base::test::TempDir dir;
    auto setUp = [&](Writer& w) {
      w.Compression = compression;
      w.ChunkSize = 3;
      w.Filename = [&](int64_t, int64_t o) {
        return (dir.path() / base::Sprintf("user_book.offset-%d.json", o)).string();
      };
      w.Header = PayloadHeader("", "db", "book");
      w.Footer = PayloadFooter("");
    };
    const std::string gz = compression != 0 ? ".gz" : "";
    std::vector<std::string> finished;
    {
      auto first = std::make_unique<Writer>();  // dropped below without Close
      setUp(*first);
      first->Finished = [&](const std::string& f) { finished.push_back(fs::path(f).filename()); };
      for (int i = 0; i < 5; ++i) first->WriteJSON(-1, bj::object{{"_id", i}});
      first->Flush();
      EXPECT_EQ(
          first->OpenFiles(),
          (std::vector<std::string>{(dir.path() / ("user_book.offset-3.json" + gz)).string()}));
      // Dropped without Close: the files keep what was flushed, with no
      // footer and no gzip end, as a killed process leaves them.
    }
    EXPECT_EQ(finished, (std::vector<std::string>{"user_book.offset-0.json" + gz}));
    const std::string cut = (dir.path() / ("user_book.offset-3.json" + gz)).string();
    const std::string text = filewriter::ReadWritten(cut);
    EXPECT_TRUE(text.ends_with("}\n,{\n   \"_id\": 4\n}\n")) << text;

    Writer second;
    setUp(second);
    second.CountByDepth = {{-1, 4}};
    std::vector<std::string> done;
    second.Done = [&](const std::string& f, const Counts&) {
      done.push_back(fs::path(f).filename());
    };
    second.Adopt(-1, 0);
    second.Resume(-1, {bj::object{{"_id", 3}}});
    EXPECT_THROW(second.Resume(-1, {}), base::Error);
    for (int i = 4; i < 7; ++i) second.WriteJSON(-1, bj::object{{"_id", i}});
    second.Close();
    EXPECT_EQ(done, (std::vector<std::string>{"user_book.offset-0.json" + gz,
                                              "user_book.offset-3.json" + gz,
                                              "user_book.offset-6.json" + gz}));
    const std::string cat = compression != 0 ? "zcat " : "cat ";
    std::string ids;
    for (const std::string& f : done) {
      ids += Shell(cat + (dir.path() / f).string() + " | jq -c '[.objects[]._id]'").first;
    }
    EXPECT_EQ(ids, "[0,1,2]\n[3,4,5]\n[6]\n");
  }
}

}  // namespace
}  // namespace vyro::depthwriter
