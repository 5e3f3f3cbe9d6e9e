/*
 * Checks JSON reading and output, gzip decompression, MIME sniffing and unique file names against
 * small tables of inputs and exact results. Fixed inputs come from the directory in kData; damaged
 * or generated files are written with WriteFile into a TempDir that is removed when the test ends.
 * Expected failures are mostly compared by their message, so rewording an error in the libraries
 * breaks these tests.
 */
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/filepath.h"
#include "archive/gzip.h"
#include "json/files.h"
#include "mime/sniff.h"
#include "base/unique_filename.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path(VYRO_SOURCE_DIR) / "lib/archive/testdata";

struct Doc {
  std::string name;
  int64_t count = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &Doc::name), Field("count", &Doc::count)};
  }
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "thlib-files-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller reads it back.
  std::ofstream(p, std::ios::binary) << data;
}

TEST(JsonReadFile, PlainAndGzip) {
  // The .gz suffix is matched by case: data.json.GZ reaches the JSON parser still compressed, and
  // the parser stops at offset 0 on 0x1f, the first byte of a gzip header.
  struct Case {
    const char* file;
    const char* wantName;  // empty: fails
    const char* err;
  } cases[] = {
      {"plain.json", "plain", ""},
      {"data.json.gz", "gz", ""},  // unknown key "extra" ignored
      {"data.json.GZ", "", "json.Decode io.reader error: invalid character '\\x1f' at offset 0"},
      {"missing.json", "", "open "},
  };
  for (const auto& c : cases) {
    Doc d;
    std::string err;
    try {
      json::JsonReadFile((kData / c.file).string(), d);
    } catch (const base::Error& e) {
      err = e.Message();
    }
    if (*c.wantName) {
      EXPECT_EQ(err, "") << c.file;
      EXPECT_EQ(d.name, c.wantName) << c.file;
    } else {
      // Only the start is compared, because an open failure goes on with a path that differs
      // between machines. If nothing was thrown, err is empty and the check fails as well.
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.file << ": " << err;
    }
  }
  TempDir dir;
  WriteFile(dir.path() / "bad.gz", "not gzip at all");
  Doc d;
  try {
    json::JsonReadFile((dir.path() / "bad.gz").string(), d);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), "gzip: invalid header");  // not wrapped
  }
}

TEST(JsonReader, ReadCloserClosesOnEveryWay) {
  // Both files are parsed as plain JSON: the first succeeds and the second, being compressed,
  // throws. The stream has to be closed either way.
  for (const char* file : {"plain.json", "data.json.GZ"}) {
    std::ifstream in(kData / file, std::ios::binary);
    Doc d;
    try {
      json::JsonUnmarshalReadCloser(in, d);
    } catch (const base::Error&) {
    }
    EXPECT_FALSE(in.is_open()) << file;
  }
  std::istringstream lenient(R"({"name":"n","unknown":1})");
  Doc d;
  json::JsonUnmarshalReader(lenient, d);
  EXPECT_EQ(d.name, "n");
}

TEST(JsonString, EscapesAndIndents) {
  EXPECT_EQ(json::JsonString(std::string("a<b")), "\"a\\u003cb\"");
  EXPECT_EQ(json::JsonString(boost::json::value()), "");
  EXPECT_EQ(json::JsonString(Doc{"x&y", 2}), "{\n    \"name\": \"x\\u0026y\",\n    \"count\": 2\n}");
}

TEST(Gzip, ReadFileAndFailures) {
  EXPECT_EQ(ReadGzipFile((kData / "data.json.gz").string()),
            R"({"name":"gz","count":3,"extra":true})");
  // Two members in a row read as one stream.
  std::ifstream one(kData / "data.json.gz", std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::string member((std::istreambuf_iterator<char>(one)), std::istreambuf_iterator<char>());
  TempDir dir;
  WriteFile(dir.path() / "two.gz", member + member);
  EXPECT_EQ(ReadGzipFile((dir.path() / "two.gz").string()),
            R"({"name":"gz","count":3,"extra":true}{"name":"gz","count":3,"extra":true})");

  // A gzip member ends with eight bytes, the CRC-32 and then the length. Cutting five leaves three
  // bytes of the CRC, so the input ends early; writing XXXX over the first four keeps the length
  // intact and spoils just the checksum.
  struct Case {
    std::string content;
    const char* want;
  } cases[] = {
      {"", "EOF"},
      {"PK\x03\x04", "gzip: invalid header"},
      {member.substr(0, member.size() - 5), "unexpected EOF"},
      {member.substr(0, member.size() - 8) + "XXXX" + member.substr(member.size() - 4),
       "gzip: invalid checksum"},
  };
  for (const auto& c : cases) {
    WriteFile(dir.path() / "f.gz", c.content);
    try {
      ReadGzipFile((dir.path() / "f.gz").string());
      ADD_FAILURE() << c.want;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), c.want);
    }
  }
  try {
    ReadGzipFile((dir.path() / "none.gz").string());
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(),
              "open " + (dir.path() / "none.gz").string() + ": no such file or directory");
  }
}

TEST(MimeSniff, Signatures) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NUL bytes, at which a plain literal would be cut. The MP4 literal
  // is split after \x18 because the f of ftyp is a hex digit and would be drawn into the escape.
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not a listed tag
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFF\xFE\x00\x00"s, "text/plain; charset=utf-16le"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "mp42isom"s,
       "video/mp4"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"wOF2", "font/woff2"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"bin\x00\x01"s, "application/octet-stream"},
      {std::string(600, 'a') + "\x00"s, "text/plain; charset=utf-8"},  // past 512 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(mime::DetectContentType(c.data), c.want) << c.data;
}

TEST(MimeSniff, FileMimeType) {
  EXPECT_EQ(mime::FileMimeType((kData / "ten.txt").string()), "text/plain; charset=utf-8");
  EXPECT_EQ(mime::FileMimeType((kData / "pixel.png").string()), "image/png");
  TempDir dir;
  WriteFile(dir.path() / "empty", "");
  // An empty file is an error, not a file of some default type.
  try {
    mime::FileMimeType((dir.path() / "empty").string());
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), "EOF");
  }
  EXPECT_THROW(mime::FileMimeType((dir.path() / "missing").string()), base::Error);
}

TEST(UniqueFilename, Counters) {
  // One object serves all steps, so their order matters. Names are compared without regard to
  // case, also for non-ASCII letters, and the number goes before the last extension. The last step
  // collides with a_00001.TXT, which an earlier step generated, so generated names count as used
  // too.
  base::UniqueFilename u;
  struct Step {
    const char* in;
    const char* want;
  } steps[] = {
      {"Report.PDF", "Report.PDF"},
      {"report.pdf", "report_00001.pdf"},
      {"Report.PDF", "Report_00002.PDF"},
      {"A.txt", "A.txt"},
      {"a.TXT", "a_00001.TXT"},
      {"a.txt", "a_00002.txt"},
      {"a.tar.gz", "a.tar.gz"},
      {"a.tar.gz", "a.tar_00001.gz"},
      {".profile", ".profile"},
      {".profile", "_00001.profile"},
      {"dir.d/file", "dir.d/file"},
      {"dir.d/FILE", "dir.d/FILE_00001"},
      {"\xC3\x84rger", "\xC3\x84rger"},
      {"\xC3\xA4rger", "\xC3\xA4rger_00001"},
      {"a_00001.txt", "a_00001_00001.txt"},
  };
  for (const auto& s : steps) EXPECT_EQ(u.Add(s.in), s.want) << s.in;
}


}  // namespace
}  // namespace archive
