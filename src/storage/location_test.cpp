// The operations on the content of a location, run once per kind of
// location: a local directory and an S3 bucket on the test s3rver.
#include "storage/location.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/url/parse.hpp>

#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"

extern char** environ;

namespace vyro::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string Md5(std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string ReadAll(std::istream& in) {
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with an argument vector; returns its exit code and output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return {-1, args[0] + ": cannot start"};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Yields `size` bytes of a fixed pseudo-random sequence, then fails when
// failAt is reached. With tellsSize it tells its length as a file does
// (seeking to the end and back where it is).
class GenBuf : public std::streambuf {
 public:
  GenBuf(int64_t size, int64_t failAt = -1, bool tellsSize = false)
      : left_(size), failAt_(failAt), tellsSize_(tellsSize) {}

 protected:
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
    const int64_t at = pos_ - (egptr() - gptr());
    if (!tellsSize_ || off != 0) return pos_type(off_type(-1));
    if (dir == std::ios::cur) return at;
    if (dir == std::ios::end) return pos_ + left_;
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type p, std::ios::openmode) override {
    const int64_t at = pos_ - (egptr() - gptr());
    return tellsSize_ && p == at ? p : pos_type(off_type(-1));
  }

  int_type underflow() override {
    if (left_ <= 0) return traits_type::eof();
    if (failAt_ >= 0 && pos_ >= failAt_) throw base::Error("the client went away");
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, sizeof buf_));
    for (size_t i = 0; i < n; ++i)
      buf_[i] = static_cast<char>((pos_ + static_cast<int64_t>(i)) * 131 % 251);
    pos_ += static_cast<int64_t>(n);
    left_ -= static_cast<int64_t>(n);
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  int64_t left_;
  int64_t failAt_;
  bool tellsSize_;
  int64_t pos_ = 0;
  char buf_[32 * 1024];
};

std::string Gen(int64_t size) {
  GenBuf b(size);
  std::istream in(&b);
  return ReadAll(in);
}

class LocationContent : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto& cfg = global::G().Config;
    cfg.Vyro.URLSigningKey = "test-signing-key";
    cfg.Section(config::kExecserverClientSection).CallbackBackendInternalURLParsed =
        config::URL::Parse("http://127.0.0.1:9/internal");
    loc_.Kind = GetParam();
    if (loc_.Kind == "file") {
      dir_ = fs::temp_directory_path() / ("vyro-location-" + crypto::RandStr(10));
      loc_.Name = "local files";
      loc_.Prefix = "p/";
      loc_.Config.File = FileConfig{(dir_ / "not yet there").string()};
    } else {
      ASSERT_FALSE(Env("VYRO_TEST_S3_ENDPOINT").empty())
          << "VYRO_TEST_S3_ENDPOINT is not set (scripts/test-servers start)";
      loc_.Name = "s3";
      loc_.Prefix = "storage-test-" + crypto::RandStr(10) + "/";
      loc_.Config.S3 = S3Config{.Bucket = Env("VYRO_TEST_S3_BUCKET"),
                                .Endpoint = Env("VYRO_TEST_S3_ENDPOINT"),
                                .AccessKey = Env("VYRO_TEST_S3_ACCESS_KEY"),
                                .SecretKey = Env("VYRO_TEST_S3_SECRET_KEY"),
                                .SecretKeyEncrypted = "",
                                .Region = Env("VYRO_TEST_S3_REGION"),
                                .SSL = false};
    }
    ConnectLocation(ctx_, loc_);
    ASSERT_EQ(loc_.Status, kStatusConnected);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  std::string Put(const std::string& key, const std::string& content,
                  std::map<std::string, std::string> meta = {}) {
    std::istringstream in(content);
    return loc_.Put(ctx_, key, in, &meta);
  }
  std::string Read(const std::string& key, int64_t offset = 0, int64_t length = -1) {
    auto r = loc_.NewRangeReader(ctx_, key, offset, length);
    std::string s = ReadAll(*r);
    EXPECT_EQ(r->Size(), static_cast<int64_t>(s.size())) << key << " " << offset << " " << length;
    return s;
  }
  bool IsS3() const { return loc_.Kind == "s3"; }

  global::Context ctx_;
  Location loc_;
  fs::path dir_;
};

TEST_P(LocationContent, PutStoresContentMetadataAndRanges) {
  std::string mime = Put("a/b.txt", "hello world", {{"Filename", "my  file\n"}, {"FileID", "7"}});
  EXPECT_EQ(mime.substr(0, 10), "text/plain");

  BlobAttributes a = loc_.Attributes(ctx_, "a/b.txt");
  EXPECT_EQ(a.Size, 11);
  EXPECT_EQ(a.MD5, Md5("hello world"));
  EXPECT_EQ(a.ContentType.substr(0, 10), "text/plain");
  // HTTP drops the blank at the end of a header value, so S3 metadata
  // loses it on the way.
  EXPECT_EQ(a.Metadata["filename"], IsS3() ? "my file" : "my file ");
  EXPECT_EQ(a.Metadata["fileid"], "7");
  EXPECT_TRUE(
      std::regex_match(a.Metadata["addedat"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << a.Metadata["addedat"];
  EXPECT_LT(abs(duration_cast<seconds>(system_clock::now() - a.ModTime).count()), 120);

  struct Range {
    int64_t offset, length;
    const char* want;
  };
  const Range ranges[] = {{0, -1, "hello world"}, {6, 5, "world"}, {6, -1, "world"}, {4, 3, "o w"},
                          {10, 50, "d"},          {11, -1, ""},    {20, -1, ""},     {0, 0, ""}};
  for (const auto& r : ranges) {
    EXPECT_EQ(Read("a/b.txt", r.offset, r.length), r.want) << r.offset << "+" << r.length;
  }
}

TEST_P(LocationContent, LargeContentStreamsAcrossParts) {
  // More S3 parts and read chunks than a writer uploads, or a reader
  // fetches, at once.
  const int64_t size = (33 << 20) + 123;
  GenBuf gen(size);
  std::istream in(&gen);
  loc_.Put(ctx_, "big", in, nullptr);
  std::string want = Gen(size);
  const BlobAttributes attrs = loc_.Attributes(ctx_, "big");
  EXPECT_EQ(attrs.Size, size);
  // A local put digests each block after handing it over: the digest is of
  // the content, not of a block read into the buffer afterwards.
  if (loc_.Kind == "file") {
    EXPECT_EQ(attrs.MD5, Md5(want));
  }
  std::string got = Read("big");
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  for (int64_t boundary : {8 << 20, 24 << 20, 32 << 20}) {
    EXPECT_TRUE(Read("big", boundary - 10, 20) == want.substr(boundary - 10, 20)) << boundary;
  }
}

TEST_P(LocationContent, FailedUploadKeepsWhatWasStored) {
  Put("k", "old");
  // Fails within the first part, and after a part was uploaded.
  GenBuf early(1 << 20, 200 * 1024);
  std::istream earlyIn(&early);
  EXPECT_THROW(loc_.Put(ctx_, "k", earlyIn, nullptr), std::exception);
  GenBuf late(20 << 20, 9 << 20);
  std::istream lateIn(&late);
  EXPECT_THROW(loc_.Put(ctx_, "new", lateIn, nullptr), std::exception);
  EXPECT_EQ(Read("k"), "old");
  EXPECT_FALSE(loc_.BlobBucket->Exists("new"));
}

TEST_P(LocationContent, ContentOfKnownLengthStreamsInOnePut) {
  // Above a part, below the multipart threshold: on S3 one PUT, whose ETag
  // is the content's MD5 (a multipart upload's is not).
  const int64_t size = (20 << 20) + 7;
  GenBuf gen(size, -1, true);
  std::istream in(&gen);
  loc_.Put(ctx_, "known", in, nullptr);
  const std::string want = Gen(size);
  BlobAttributes attrs = loc_.Attributes(ctx_, "known");
  // Under heavy load the test server now and then answers the HEAD right
  // after a PUT with an empty ETag, while the size is already right; ask
  // again before judging the digest.
  for (int i = 0; i < 5 && IsS3() && attrs.MD5.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    attrs = loc_.Attributes(ctx_, "known");
  }
  EXPECT_EQ(attrs.Size, size);
  EXPECT_EQ(attrs.MD5, Md5(want));
  EXPECT_TRUE(Read("known") == want);

  // A stream failing halfway ends the PUT before its announced length, so
  // the store refuses it and keeps the old content. The test server keeps
  // what arrived instead: there the object is at least never complete.
  Put("kept", "old");
  GenBuf failing(12 << 20, 9 << 20, true);
  std::istream failingIn(&failing);
  EXPECT_THROW(loc_.Put(ctx_, "kept", failingIn, nullptr), std::exception);
  if (IsS3()) {
    EXPECT_LT(loc_.Attributes(ctx_, "kept").Size, 12 << 20);
  } else {
    EXPECT_EQ(Read("kept"), "old");
  }

  if (!IsS3()) return;
  // Content other than announced fails and stores nothing.
  auto w = loc_.BlobBucket->NewWriter("wrong", WriterOptions{{}, 10});
  w->Write("12345");
  EXPECT_THROW(w->Write("1234567"), std::exception);
  w->Abort();
  w = loc_.BlobBucket->NewWriter("wrong", WriterOptions{{}, 10});
  w->Write("12345");
  EXPECT_THROW(w->Close(), std::exception);
  w = loc_.BlobBucket->NewWriter("empty", WriterOptions{{}, 0});
  w->Close();
  EXPECT_FALSE(loc_.BlobBucket->Exists("wrong"));
  EXPECT_EQ(loc_.BlobBucket->Attributes("empty").Size, 0);
}

TEST_P(LocationContent, ExistsAndDelete) {
  loc_.Delete(ctx_, "never/stored");
  Put("gone", "x");
  EXPECT_TRUE(loc_.BlobBucket->Exists("gone"));
  loc_.Delete(ctx_, "gone");
  EXPECT_FALSE(loc_.BlobBucket->Exists("gone"));
  try {
    loc_.Attributes(ctx_, "gone");
    ADD_FAILURE() << "attributes of a deleted key";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsNotFound(e)) << e.what();
  }
  try {
    loc_.NewRangeReader(ctx_, "gone", 0, -1);
    ADD_FAILURE() << "reader of a deleted key";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsNotFound(e)) << e.what();
  }
}

TEST_P(LocationContent, ListsPagesAndPurgesOnlyThePrefix) {
  for (const char* k : {"vyro-x/a", "vyro-x/b/c", "vyro-x/b/d", "vyro-xy", "other/e"}) Put(k, k);
  std::vector<std::string> seen;
  std::string token;
  do {
    ListPage p = loc_.BlobBucket->List("vyro-x/", token, 2);
    EXPECT_LE(p.Objects.size(), 2u);
    for (const auto& o : p.Objects) seen.push_back(o.Key);
    token = p.NextPageToken;
  } while (!token.empty() && seen.size() < 10);
  EXPECT_EQ(seen, (std::vector<std::string>{"vyro-x/a", "vyro-x/b/c", "vyro-x/b/d"}));

  loc_.AllowPurge = false;
  PurgeLocation(ctx_, loc_, "vyro-x/");
  EXPECT_TRUE(loc_.BlobBucket->Exists("vyro-x/a"));

  loc_.AllowPurge = true;
  PurgeLocation(ctx_, loc_, "vyro-x/");
  for (const char* k : {"vyro-x/a", "vyro-x/b/c", "vyro-x/b/d"})
    EXPECT_FALSE(loc_.BlobBucket->Exists(k)) << k;
  EXPECT_TRUE(loc_.BlobBucket->Exists("vyro-xy"));
  EXPECT_TRUE(loc_.BlobBucket->Exists("other/e"));
}

TEST_P(LocationContent, SignedUrls) {
  const std::string key = "signed/a b.txt";
  Put(key, "signed content");
  // Presents a URL as a client would: to the S3 server with curl, to the fileblob
  // check (KeyFromURL) and the location for local directories.
  auto present = [&](const std::string& url, const std::string& method, const std::string& body) {
    if (IsS3()) {
      // An independent client: the curl program, with the URL as it is.
      std::vector<std::string> args{"curl", "-s", "-g", "-X", method, "-w", "\n%{http_code}"};
      if (method == "PUT") args.insert(args.end(), {"--data-binary", body});
      args.push_back(url);
      auto [rc, out] = RunProgram(args);
      EXPECT_EQ(rc, 0) << "curl " << url;
      const size_t nl = out.rfind('\n');
      const int status = nl == std::string::npos ? 0 : std::stoi(out.substr(nl + 1));
      return std::pair<int, std::string>(status, status == 200 ? out.substr(0, nl) : "");
    }
    std::string k;
    try {
      k = loc_.KeyFromURL(ctx_, *boost::urls::parse_uri(url), method);
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "retrieving blob key from URL: key cannot be retrieved");
      return std::pair<int, std::string>(403, "");
    }
    if (method == "PUT") {
      Put(k, body);
      return std::pair<int, std::string>(200, "");
    }
    return std::pair<int, std::string>(200, Read(k));
  };

  std::string get = loc_.GetURL(ctx_, key, minutes(5));
  std::string put = loc_.PutURL(ctx_, "signed/uploaded", minutes(5));
  std::string shortGet = loc_.GetURL(ctx_, key, seconds(1));
  if (!IsS3()) {
    EXPECT_EQ(get.rfind("http://127.0.0.1:9/fileblob/local%20files?", 0), 0u) << get;
    EXPECT_NE(get.find("obj=p%2Fsigned%2Fa+b.txt"), std::string::npos) << get;
  }
  std::string tampered = get;
  tampered.replace(tampered.find("a+b.txt") != std::string::npos ? tampered.find("a+b.txt")
                                                                 : tampered.find("a%20b.txt"),
                   1, "A");

  EXPECT_EQ(present(get, "GET", ""), (std::pair<int, std::string>(200, "signed content")));
  EXPECT_EQ(present(put, "PUT", "uploaded").first, 200);
  EXPECT_EQ(Read("signed/uploaded"), "uploaded");
  // s3rver checks the expiry of pre-signed URLs but not their signatures.
  if (!IsS3()) {
    EXPECT_EQ(present(tampered, "GET", "").first, 403) << "tampered";
    EXPECT_EQ(present(get, "PUT", "x").first, 403) << "GET URL used to PUT";
  }
  std::this_thread::sleep_until(system_clock::time_point(ceil<seconds>(system_clock::now())) +
                                seconds(1));
  EXPECT_EQ(present(shortGet, "GET", "").first, 403) << "expired";
}

TEST_P(LocationContent, AnotherClientReadsWhatWasWritten) {
  if (!IsS3()) {
    // The files are plain files at the escaped key paths.
    Put("x:y/z", "plain");
    std::ifstream in(fs::path(loc_.Config.File->Dir) / "p/x__0x3a__y/z");
    EXPECT_EQ(ReadAll(in), "plain");
    return;
  }
  GenBuf gen((8 << 20) + 5);
  std::istream in(&gen);
  loc_.Put(ctx_, "cross/multi", in, nullptr);
  Put("cross/single", "single part", {{"FileID", "9"}});
  const std::string ep = Env("VYRO_TEST_S3_ENDPOINT");
  fs::path tmp = fs::temp_directory_path() / ("vyro-s3cmd-" + crypto::RandStr(8));
  fs::create_directories(tmp);
  std::ofstream(tmp / "s3cmd.cfg").close();
  auto s3cmd = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"s3cmd",
                                 "-c",
                                 (tmp / "s3cmd.cfg").string(),
                                 "--access_key=" + Env("VYRO_TEST_S3_ACCESS_KEY"),
                                 "--secret_key=" + Env("VYRO_TEST_S3_SECRET_KEY"),
                                 "--host=" + ep,
                                 "--host-bucket=" + ep,
                                 "--no-ssl",
                                 "--region=" + Env("VYRO_TEST_S3_REGION")};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all);
  };
  const std::string base = "s3://" + loc_.Config.S3->Bucket + "/" + loc_.Prefix;
  for (const char* k : {"cross/multi", "cross/single"}) {
    auto [rc, out] = s3cmd({"--force", "get", base + k, (tmp / "got").string()});
    ASSERT_EQ(rc, 0) << out;
    std::ifstream got(tmp / "got", std::ios::binary);
    EXPECT_TRUE(ReadAll(got) ==
                (std::string(k) == "cross/multi" ? Gen((8 << 20) + 5) : "single part"))
        << k;
  }
  auto [rc, out] = s3cmd({"ls", "--recursive", base + "cross/"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(std::to_string((8 << 20) + 5) + "  " + base + "cross/multi"),
            std::string::npos)
      << out;
  // And ours reads what s3cmd wrote.
  std::ofstream(tmp / "theirs") << "written by s3cmd";
  std::tie(rc, out) = s3cmd({"put", (tmp / "theirs").string(), base + "cross/theirs"});
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(Read("cross/theirs"), "written by s3cmd");
  fs::remove_all(tmp);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LocationContent, ::testing::Values("file", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::storage
