/*
 * Checks ParseForm from outside, on requests built in memory. MakeRequest joins the request to a
 * PieceBody that hands its data out in small reads, and Values flattens the resulting form into
 * one string to compare. The first tests cover values, error messages and multipart content; the
 * last two watch the file system and the process's descriptors to see that temporary files are
 * removed and closed.
 */
#include "http/form.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.h"

namespace http {
namespace {

// A body handed out in small pieces, so that parsers meet every split.
class PieceBody : public http::BodyReader {
 public:
  PieceBody(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  size_t Read(char* buf, size_t n) override {
    // Returns at most piece_ bytes, however large the caller's buffer is, and 0 once the data is
    // used up.
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// req.Body points at the object body owns. That object is on the heap, so the pointer stays good
// when the Fixture is moved, but the Fixture must live as long as the request is parsed.
struct Fixture {
  http::Request req;
  std::unique_ptr<PieceBody> body;
};

Fixture MakeRequest(std::string method, std::string query, std::string contentType,
                    std::string body, size_t piece = 7) {
  Fixture f;
  f.req.Method = std::move(method);
  f.req.Path = "/page";
  f.req.RawQuery = std::move(query);
  if (!contentType.empty()) f.req.Headers.Set("Content-Type", std::move(contentType));
  f.body = std::make_unique<PieceBody>(std::move(body), piece);
  f.req.Body = f.body.get();
  return f;
}

// Writes each value as name=value; in the order of the container, so the expected strings depend
// both on the order of names and on the order of values within a name.
std::string Values(const Form& form) {
  std::string out;
  for (const auto& [k, vs] : form.Values) {
    for (const auto& v : vs) out += k + "=" + v + ";";
  }
  return out;
}

// The JSON case covers replacement and text forms: n=old gives way to 5, keep=1 stays as no member
// has its name, and null becomes the text "null". The number 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so it shows that integers are kept exactly. A body of null counts as an
// object without members.
TEST(ParseForm, BodiesAndQuery) {
  struct Case {
    const char* name;
    const char* method;
    const char* query;
    const char* contentType;
    const char* body;
    const char* want;
  } cases[] = {
      {"query only", "GET", "a=1&b=x+y", "", "ignored", "a=1;b=x y;"},
      {"url-encoded before query", "POST", "a=q", "application/x-www-form-urlencoded", "a=b1&c=%21",
       "a=b1;a=q;c=!;"},
      {"url-encoded body of a GET is not read", "GET", "", "application/x-www-form-urlencoded",
       "a=1", ""},
      {"json members", "POST", "n=old&keep=1", "application/json",
       R"({"n":5,"s":"x","t":true,"z":null,"l":[1,"<"],"o":{"b":1,"a":2},"big":9007199254740993})",
       "big=9007199254740993;keep=1;l=[1,\"\\u003c\"];n=5;o={\"a\":2,\"b\":1};s=x;t=true;z=null;"},
      {"json null body", "POST", "", "application/json", "null", ""},
      {"other type", "POST", "a=1", "text/plain", "a=2", "a=1;"},
  };
  for (const auto& c : cases) {
    auto f = MakeRequest(c.method, c.query, c.contentType, c.body);
    EXPECT_EQ(Values(ParseForm(f.req)), c.want) << c.name;
  }
}

// The full messages are compared, which also fixes who adds a prefix: multipart and JSON failures
// are wrapped, while those of the query and of the Content-Type come through bare.
TEST(ParseForm, Failures) {
  struct Case {
    const char* name;
    const char* query;
    const char* contentType;
    const char* body;
    const char* want;
  } cases[] = {
      {"json list", "", "application/json", "[1,2]",
       "ParseForm failed: json: cannot unmarshal array into value of type object"},
      {"json empty", "", "application/json", "", "ParseForm failed: EOF"},
      {"bad query", "a=%zz", "", "", "invalid URL escape \"%zz\""},
      {"bad content type", "", "text/", "", "mime: expected token after slash"},
      {"no boundary", "", "multipart/form-data", "",
       "Unable to parse form: no multipart boundary param in Content-Type"},
      {"cut multipart", "", "multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue",
       "Unable to parse form: multipart: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto f = MakeRequest("POST", c.query, c.contentType, c.body);
    try {
      ParseForm(f.req);
      // Reached only when parsing did not throw, which is a failure for these cases.
      ADD_FAILURE() << c.name;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), c.want) << c.name;
    }
  }
}

std::string ReadAll(std::istream& in) {
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ParseForm, Multipart) {
  // Above the 4096 bytes held in memory, so this file takes the path through a temporary file,
  // while "small file" with its 10 bytes stays in memory.
  std::string big(10000, 'B');
  big[5000] = '\r';  // a lone CR inside the content is data
  std::string body =
      "preamble\r\n"
      "--b0undary\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "Hello\r\n--not the boundary\r\n"
      "--b0undary  \r\n"
      "Content-Disposition: form-data; name=\"small\"; filename=\"C:/docs/a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "small file\r\n"
      "--b0undary\r\n"
      "Content-Disposition: form-data; name=\"big\"; filename=\"big.bin\"\r\n\r\n" +
      big +
      "\r\n--b0undary\r\n"
      "Content-Disposition: attachment; name=\"skipped\"\r\n\r\n"
      "x\r\n"
      "--b0undary--\r\n"
      "epilogue";
  // With one byte per read each delimiter arrives split at every position; the largest size offers
  // the whole body in one read.
  for (size_t piece : {1, 5, 4096, 1 << 20}) {
    auto f = MakeRequest("POST", "title=q", "multipart/form-data; boundary=b0undary", body, piece);
    Form form = ParseForm(f.req);
    // The query's value comes first. The line starting with "--" stays part of the value, as it is
    // not the boundary, and the attachment part adds nothing.
    EXPECT_EQ(Values(form), "title=q;title=Hello\r\n--not the boundary;") << piece;
    ASSERT_EQ(form.Files.size(), 2u) << piece;
    const auto& small = *form.Files.at("small").at(0);
    EXPECT_EQ(small.Filename, "a.txt");
    EXPECT_EQ(small.Header.Get("Content-Type"), "text/plain");
    EXPECT_EQ(small.Size, 10);
    EXPECT_EQ(ReadAll(*small.Open()), "small file");
    const auto& large = *form.Files.at("big").at(0);
    EXPECT_EQ(large.Size, 10000);
    EXPECT_EQ(ReadAll(*large.Open()), big) << piece;
  }
}

// Needs the FormFile to be alive for the first count and gone for the second, hence the inner
// block around the form.
TEST(ParseForm, LargeFileSpillsToTemporaryFile) {
  namespace fs = std::filesystem;
  // A temporary directory of this test's own, so that parallel tests do not
  // disturb the count.
  std::string dir = (fs::temp_directory_path() / "http-form-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const char* oldTmp = getenv("TMPDIR");
  // Copied, since the pointer from getenv may not survive the setenv below.
  std::string saved = oldTmp ? oldTmp : "";
  // temp_directory_path looks at TMPDIR, so the parser now creates its files in dir.
  setenv("TMPDIR", dir.c_str(), 1);
  auto countTemps = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("multipart-", 0) == 0) ++n;
    }
    return n;
  };
  // 5000 bytes exceed the 4096 held in memory, so exactly one temporary file is expected.
  std::string body = "--x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" +
                     std::string(5000, 'z') + "\r\n--x--";
  {
    auto f = MakeRequest("PUT", "", "multipart/form-data; boundary=x", body, 4096);
    Form form = ParseForm(f.req);
    EXPECT_EQ(countTemps(), 1);
    EXPECT_EQ(ReadAll(*form.Files.at("f").at(0)->Open()), std::string(5000, 'z'));
  }
  EXPECT_EQ(countTemps(), 0);
  // An unset variable is unset again instead of being left as an empty one.
  if (oldTmp) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  fs::remove_all(dir);
}

// The body ends without a closing delimiter after 20000 bytes, when the temporary file is already
// open, so the exception has to pass through the code that holds the descriptor.
TEST(ParseForm, CutLargeFileClosesTemporaryFile) {
  namespace fs = std::filesystem;
  // The iterator's own descriptor on the directory is counted too, but in both counts alike, so
  // comparing them still works.
  auto openFds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  std::string body = "--x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" +
                     std::string(20000, 'z');
  int before = openFds();
  auto f = MakeRequest("POST", "", "multipart/form-data; boundary=x", body, 4096);
  EXPECT_THROW(ParseForm(f.req), base::Error);
  EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace http
