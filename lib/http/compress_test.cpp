/*
 * Runs handlers wrapped by Compress against a Recorder and checks the status, headers and body
 * that come out the far end. Compressed bodies are inflated again and compared with what the
 * handler wrote, so the tests depend on the content and not on exact compressed bytes. The cases
 * cover the choice of encoding, the 1024-byte threshold, flushes, files, answers passed through
 * unchanged, upgrades and failing handlers. A last test checks which status StatusWriter
 * remembers.
 */
#include "http/compress.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/recorder.h"
#include "http/status_writer.h"

namespace http {
namespace {

// Undoes the compression in 4096-byte steps. Adding 16 to the window bits makes zlib expect a gzip
// wrapper; plain 15 expects the zlib wrapper, which is what "deflate" means in HTTP. A stream cut
// short makes inflate report an error once it can make no progress, so the loop ends and the check
// for Z_STREAM_END fails.
std::string Inflate(const std::string& data, bool gzip) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, gzip ? 15 + 16 : 15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "the stream is incomplete";
  return out;
}

TEST(Compress, ChoosesEncoding) {
  // At equal weight gzip wins, whatever the order. A lone "*" has weight 1 and counts for gzip,
  // since neither encoding has a weight of its own. Names are trimmed and matched without regard
  // to case, and a weight that does not parse, such as "x", counts as 0 and so refuses the
  // encoding.
  const std::pair<const char*, std::string_view> cases[] = {
      {"", ""},
      {"gzip", "gzip"},
      {"deflate", "deflate"},
      {"deflate, gzip", "gzip"},
      {"deflate;q=1, gzip;q=0.5", "deflate"},
      {"gzip;q=0, deflate", "deflate"},
      {"gzip;q=0", ""},
      {"br, identity", ""},
      {"*", "gzip"},
      {"GZIP ; q=0.8", "gzip"},
      {"gzip;q=x", ""},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(ChooseEncoding(header), want) << header;
}

// A body larger than one output buffer, in several writes.
std::string BigBody() {
  std::string s;
  // The multiplication scatters the numbers, so neighbouring lines differ and the text is not one
  // trivially repeated string. The largest product, 19999 * 7919, still fits a 32-bit int. The
  // result is about 338,000 bytes.
  for (int i = 0; i < 20000; ++i) s += "<p>line " + std::to_string(i * 7919 % 10007) + "</p>\n";
  return s;
}

TEST(Compress, CompressesTheBodyAndDropsItsLength) {
  const std::string body = BigBody();
  Handler h = Compress([&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(201);
    // Five writes: four of 70000 bytes and a shorter rest. The first is already past the
    // threshold, so it starts the compression and drops the length set above.
    for (size_t i = 0; i < body.size(); i += 70000)
      w.Write(std::string_view(body).substr(i, 70000));
    w.Flush();
  });
  // One wrapped handler serves both requests, as each call builds its own compressing writer with
  // a fresh zlib stream.
  for (const char* enc : {"gzip", "deflate"}) {
    Request req;
    req.Method = "GET";
    req.Headers.Set("Accept-Encoding", enc);
    Recorder w;
    h(req, w);
    EXPECT_EQ(w.status, 201) << enc;
    EXPECT_EQ(w.headers.Get("Content-Encoding"), enc);
    EXPECT_FALSE(w.headers.Has("Content-Length")) << enc;
    EXPECT_EQ(w.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_LT(w.body.size(), body.size() / 3) << enc;
    EXPECT_EQ(Inflate(w.body, std::string(enc) == "gzip"), body) << enc;
    // Only the handler's own flush reaches the recorder; ending the stream afterwards writes the
    // trailing bytes without another one.
    EXPECT_EQ(w.flushes, 1);
  }
}

// Files are read through the compressor; a small body goes out as it is,
// with its type sniffed either way.
TEST(Compress, SniffsTheTypeAndReadsFiles) {
  const std::string small = "<!DOCTYPE html><html><body>hello</body></html>";
  const std::string big = "<!DOCTYPE html><html><body>" + BigBody() + "</body></html>";
  for (const std::string* body : {&small, &big}) {
    // mkstemp writes the chosen name into its argument, so this has to be a writable array, made
    // anew in each round.
    char path[] = "/tmp/compress_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, body->data(), body->size()), static_cast<ssize_t>(body->size()));
    // The handler sets neither status nor type: the first write settles on 200, and the type comes
    // from the leading bytes of the file.
    Handler h = Compress([&](Request&, ResponseWriter& w) { w.WriteFile(fd, 0, body->size()); });
    Request req;
    req.Method = "GET";
    req.Headers.Set("Accept-Encoding", "gzip");
    Recorder w;
    h(req, w);
    close(fd);
    unlink(path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
    // The small page has 46 bytes, so it is held until the handler returns and its type is sniffed
    // from the held bytes.
    if (body == &small) {
      EXPECT_FALSE(w.headers.Has("Content-Encoding"));
      EXPECT_EQ(w.body, small);
    } else {
      EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(Inflate(w.body, true), big);
    }
  }
}

// Below the threshold the answer keeps its length and goes out plain; the
// byte past it, or a flush, starts the compression with what was held.
TEST(Compress, SmallBodiesStayPlainUntilTheThresholdOrAFlush) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool flush;
    bool compressed;
  };
  // 1023 bytes are still held. With 1000 and then 24, the second write brings the total to 1024,
  // which is no longer below the threshold: the 1000 held bytes are compressed first, then the 24.
  // The four bytes of "tick" are compressed only because of the flush.
  const Case cases[] = {
      {"small", {"{\"ok\":true}"}, false, false},
      {"just below", {std::string(1023, 'a')}, false, false},
      {"crosses in the second write", {std::string(1000, 'a'), std::string(24, 'b')}, false, true},
      {"small but flushed", {"tick"}, true, true},
  };
  for (const Case& c : cases) {
    std::string body;
    for (const std::string& part : c.writes) body += part;
    Handler h = Compress([&](Request&, ResponseWriter& w) {
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(202);
      for (const std::string& part : c.writes) w.Write(part);
      if (c.flush) w.Flush();
    });
    Request req;
    req.Method = "GET";
    req.Headers.Set("Accept-Encoding", "gzip");
    Recorder w;
    h(req, w);
    EXPECT_EQ(w.status, 202) << c.name;
    if (c.compressed) {
      EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip") << c.name;
      EXPECT_FALSE(w.headers.Has("Content-Length")) << c.name;
      EXPECT_EQ(Inflate(w.body, true), body) << c.name;
    } else {
      EXPECT_FALSE(w.headers.Has("Content-Encoding")) << c.name;
      // The handler's length survives because it is removed only when compression starts.
      EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(body.size())) << c.name;
      EXPECT_EQ(w.body, body) << c.name;
    }
  }
}

TEST(Compress, LeavesSomeAnswersAlone) {
  struct Case {
    const char* name;
    const char* method;
    const char* acceptEncoding;
    int status;
    const char* ownEncoding;  // set by the handler
  };
  // With "br" alone no encoding is chosen and the handler writes straight to the recorder. The
  // other rows do get the compressing writer, which decides at WriteHeader, from the method,
  // status and headers set by then, to pass everything on.
  const Case cases[] = {
      {"no encoding accepted", "GET", "br", 200, ""},
      {"HEAD", "HEAD", "gzip", 200, ""},
      {"204", "GET", "gzip", 204, ""},
      {"304", "GET", "gzip", 304, ""},
      {"101", "GET", "gzip", 101, ""},
      {"already encoded", "GET", "gzip", 200, "br"},
  };
  for (const auto& c : cases) {
    Handler h = Compress([&](Request&, ResponseWriter& w) {
      w.Header().Set("Content-Length", "5");
      if (*c.ownEncoding) w.Header().Set("Content-Encoding", c.ownEncoding);
      w.WriteHeader(c.status);
      w.Write("plain");
    });
    Request req;
    req.Method = c.method;
    req.Headers.Set("Accept-Encoding", c.acceptEncoding);
    Recorder w;
    h(req, w);
    EXPECT_EQ(w.status, c.status) << c.name;
    // The body is expected even for HEAD, 204 and 304, since the middleware forwards what the
    // handler writes and does not drop it.
    EXPECT_EQ(w.body, "plain") << c.name;
    EXPECT_EQ(w.headers.Get("Content-Length"), "5") << c.name;
    EXPECT_EQ(w.headers.Get("Content-Encoding"), c.ownEncoding) << c.name;
    EXPECT_EQ(w.headers.Get("Vary"), "Accept-Encoding") << c.name;
  }
}

// The handler of an upgrade request gets the server's writer itself, which
// it takes the connection over from.
TEST(Compress, UpgradeRequestsGetTheServersWriter) {
  Recorder w;
  const ResponseWriter* seen = nullptr;
  Handler h = Compress([&](Request&, ResponseWriter& inner) { seen = &inner; });
  Request req;
  req.Method = "GET";
  req.Headers.Set("Connection", "Upgrade");
  req.Headers.Set("Upgrade", "websocket");
  req.Headers.Set("Accept-Encoding", "gzip, deflate, br, zstd");
  h(req, w);
  EXPECT_EQ(seen, &w);
  // Without this header the same request is wrapped again, although "Connection" still says
  // Upgrade. The wrapper is gone when the call returns, so its address is only compared.
  req.Headers.Del("Upgrade");
  h(req, w);
  EXPECT_NE(seen, &w);
}

TEST(Compress, AFailedHandlerLeavesNoEncodingBehind) {
  Handler h = Compress([](Request&, ResponseWriter& w) {
    w.WriteHeader(200);
    throw std::runtime_error("boom");
  });
  Request req;
  req.Method = "GET";
  req.Headers.Set("Accept-Encoding", "gzip");
  Recorder w;
  EXPECT_THROW(h(req, w), std::runtime_error);
  // WriteHeader only noted the status while waiting for a body, so nothing had reached the
  // recorder when the exception passed through, and an error answer can still be sent.
  EXPECT_EQ(w.status, 0);
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));
}

TEST(StatusWriter, CapturesTheFirstStatus) {
  // 0 stands for a handler that never calls WriteHeader: its first write then implies 200. In both
  // rounds the later 500 comes too late to change the code.
  for (int s : {0, 404}) {
    Recorder inner;
    StatusWriter w(inner);
    if (s != 0) w.WriteHeader(s);
    w.Write("x");
    w.WriteHeader(500);
    EXPECT_EQ(w.Code(), s == 0 ? 200 : s);
    EXPECT_EQ(inner.status, w.Code());
    EXPECT_GE(w.Elapsed().count(), 0);
  }
  Recorder inner;
  // With nothing written at all, the code still reads 200.
  EXPECT_EQ(StatusWriter(inner).Code(), 200);
}

}  // namespace
}  // namespace http
