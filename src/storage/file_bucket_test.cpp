/*
 * Checks the file bucket both through its interface and on disk: the tests write and read keys
 * with the bucket and compare the result with the files found in its directory. A test that needs
 * a bucket opens it in or below a TempDir of its own, so tests share no state. An object counts as
 * stored once its writer was closed; the tests on replacing and aborting depend on that step. Key
 * escaping is tested apart from any bucket, in both directions.
 */
#include "storage/file_bucket.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/sprintf.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "json/json.h"

namespace vyro::storage {
namespace {

namespace fs = std::filesystem;

// Only picks a random name: the directory appears when OpenFileBucket or the test creates it.
// Removal uses the error_code overload, so a failed clean-up does not throw out of the destructor.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("vyro-filebucket-" + crypto::RandStr(10))) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A missing file reads as an empty string, so a comparison with non-empty content also proves that
// the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PutText(Bucket& b, std::string_view key, std::string_view text,
             std::map<std::string, std::string> meta = {}) {
  auto w = b.NewWriter(key, WriterOptions{std::move(meta)});
  w->Write(text);
  w->Close();
}

TEST(FileBucket, KeyEscapes) {
  struct Case {
    const char* key;
    const char* path;
  };
  // In "a//b" the first slash stays a directory level and only the second, which follows a slash,
  // is escaped. The last row holds an escape of "A", a character that EscapeKey leaves alone, so
  // UnescapeKey must give it back as plain text.
  const Case cases[] = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"a:b", "a__0x3a__b"},
      {"x\"*<>?|\\y", "x__0x22____0x2a____0x3c____0x3e____0x3f____0x7c____0x5c__y"},
      {"tab\there\n", "tab__0x9__here__0xa__"},
      {"a//b", "a/__0x2f__b"},
      {"../up", "..__0x2f__up"},
      {"a/../b", "a/..__0x2f__b"},
      {"dir/", "dir__0x2f__"},
      {"plain__0x41__text", "plain__0x41__text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeKey(c.key), c.path) << c.key;
    EXPECT_EQ(UnescapeKey(c.path), c.key) << c.key;
  }
}

TEST(FileBucket, LayoutOnDisk) {
  TempDir dir;
  auto b = OpenFileBucket(dir.path().string() + "/store", nullptr);
  ASSERT_TRUE(fs::is_directory(dir.path() / "store"));
  PutText(*b, "a/b:c", "hello", {{"FileID", "12"}});

  fs::path file = dir.path() / "store/a/b__0x3a__c";
  EXPECT_EQ(ReadFile(file), "hello");
  auto attrs = json::ParseStrict(ReadFile(file.string() + ".attrs")).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : attrs) keys.emplace_back(kv.key());
  // Comparing vectors fixes the order of the attributes as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"user.cache_control", "user.content_disposition",
                                            "user.content_encoding", "user.content_language",
                                            "user.content_type", "user.metadata", "md5"}));
  EXPECT_EQ(attrs["md5"], "XUFAKrxLKna5cZ2REBfFkg==");  // MD5("hello")
  // The name was given as "FileID": metadata names are stored in lower case.
  EXPECT_EQ(attrs["user.metadata"].as_object()["fileid"], "12");
  EXPECT_NE(attrs["user.content_type"].as_string().find("text/plain"), std::string::npos);
  // Only the file and its sidecar remain: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "store/a"), fs::directory_iterator()),
            2);

  // Replacing the key: a reader opened before keeps the old content, the
  // key holds the new one, and the old file goes (on a thread of its own).
  auto before = b->NewRangeReader("a/b:c", 0, -1, {});
  PutText(*b, "a/b:c", "hello again");
  EXPECT_EQ(ReadFile(file), "hello again");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*before), {}), "hello");
  EXPECT_EQ(b->Attributes("a/b:c").Size, 11);
  auto entries = [&] {
    return std::distance(fs::directory_iterator(dir.path() / "store/a"), fs::directory_iterator());
  };
  // Waits up to 200 times 10 ms, about two seconds, for the old file to go.
  for (int i = 0; i < 200 && entries() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(entries(), 2);

  // A file put there by hand, without sidecar, reads as octet-stream.
  std::ofstream(dir.path() / "store/bare") << "raw";
  BlobAttributes a = b->Attributes("bare");
  EXPECT_EQ(a.ContentType, "application/octet-stream");
  EXPECT_EQ(a.Size, 3);
  EXPECT_TRUE(a.Metadata.empty());

  // Readers tell the local file behind a key.
  std::string local;
  auto r = b->NewRangeReader("a/b:c", 1, 1,
                             ReaderOptions{[&local](const std::string& p) { local = p; }});
  EXPECT_EQ(fs::path(local), file);
  EXPECT_EQ(r->get(), 'e');
  // ... and where in it the range lies, for sending it without a copy.
  ASSERT_TRUE(r->Local().has_value());
  char byte = 0;
  // The offset counts from the start of the file, and pread leaves the position of the descriptor
  // alone.
  EXPECT_EQ(::pread(r->Local()->Fd, &byte, 1, r->Local()->Offset), 1);
  EXPECT_EQ(byte, 'e');

  // Keys come back unescaped, and sidecars are not listed as objects.
  ListPage page = b->List("", "", 0);
  std::vector<std::string> listed;
  for (const auto& o : page.Objects) listed.push_back(o.Key);
  EXPECT_EQ(listed, (std::vector<std::string>{"a/b:c", "bare"}));
}

TEST(FileBucket, DigestOfLargeWritesFollowsTheirOrder) {
  TempDir dir;
  auto b = OpenFileBucket(dir.path().string() + "/store", nullptr);
  std::string content;
  // Running numbers make the blocks differ, so pieces digested in the wrong order change the MD5.
  for (int i = 0; content.size() < (5 << 20); ++i) content += std::to_string(i) + ",";
  auto w = b->NewWriter("big", {});
  // Large pieces (digested beside their write) between small ones.
  const size_t cuts[] = {7, 1 << 20, 1 << 20, 100, 3 << 20};
  size_t at = 0;
  for (size_t n : cuts) {
    // The cuts add up to 5,242,987 bytes, the content to between 5,242,880 and 5,242,886: the last
    // cut is shortened to what is left, and the write after the loop passes an empty piece.
    n = std::min(n, content.size() - at);
    w->Write(std::string_view(content).substr(at, n));
    at += n;
  }
  w->Write(std::string_view(content).substr(at));
  w->Close();
  EXPECT_EQ(ReadFile(dir.path() / "store/big"), content);
  std::string hex;
  // The attribute holds the raw digest bytes, Md5Hex gives hex text.
  for (unsigned char c : b->Attributes("big").MD5) hex += base::Sprintf("%02x", int{c});
  EXPECT_EQ(hex, crypto::Md5Hex(content));
}

TEST(FileBucket, RefusesKeysOutsideTheDirectoryAndSidecarNames) {
  TempDir dir;
  fs::create_directories(dir.path() / "store");
  // The file really exists next to the bucket, so an unescaped "../secret" would be found below.
  std::ofstream(dir.path() / "secret") << "outside";
  auto b = OpenFileBucket((dir.path() / "store").string(), nullptr);
  // The first four name the directory itself or one above it; the last two would collide with the
  // sidecars of "x" and "a/b".
  for (const char* key : {"..", "a/..", ".", "", "x.attrs", "a/b.attrs"}) {
    EXPECT_THROW(b->NewWriter(key, {}), base::Error) << key;
    EXPECT_THROW(b->Exists(key), base::Error) << key;
  }
  // "../secret" is escaped into a name inside the directory.
  EXPECT_FALSE(b->Exists("../secret"));
}

TEST(FileBucket, AbortedWriterLeavesNothing) {
  TempDir dir;
  auto b = OpenFileBucket(dir.path().string(), nullptr);
  PutText(*b, "k", "old");
  {
    auto w = b->NewWriter("k", {});
    w->Write("new content");
    w->Abort();
  }
  { b->NewWriter("k", {})->Write("dropped without Close"); }
  // A writer that cannot start (its directory would be below a file) throws.
  EXPECT_THROW(b->NewWriter("k/below", {}), base::Error);
  EXPECT_EQ(ReadFile(dir.path() / "k"), "old");
  // The two entries are "k" and its sidecar.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(FileBucket, OpenRefusesAPlainFile) {
  TempDir dir;
  fs::create_directories(dir.path());
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_THROW(OpenFileBucket((dir.path() / "file").string(), nullptr), base::Error);
}

}  // namespace
}  // namespace vyro::storage
