// The compression middleware behind the real engine, read by curl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "http/compress.h"
#include "http/engine/server.h"

namespace http::engine {
namespace {

// Runs the command through the shell and collects its standard output until end of file. The exit
// status is dropped and a failed popen gives an empty text, so a failing command shows up only as
// a mismatch in the caller's comparison.
std::string Output(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[65536];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(CompressEngine, CurlReadsWhatIsStreamed) {
  ASSERT_EQ(std::system("command -v curl >/dev/null"), 0) << "curl is missing";
  std::string body;
  // The numbers repeat after 977 rows, so the text compresses well while being far larger than one
  // flush of the engine.
  for (int i = 0; i < 50000; ++i) body += "row " + std::to_string(i * 31 % 977) + "\n";
  char path[] = "/tmp/compress_engineXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));

  Server server(Options{}, Compress([&](Request& req, ResponseWriter& w) {
                  w.Header().Set("Content-Type", "text/plain");
                  // The exact length of the plain answer, 1000 + (size - 1000) + size. It is wrong
                  // once the body is compressed, hence the check below that the header is gone.
                  w.Header().Set("Content-Length", std::to_string(2 * body.size()));
                  w.Write(std::string_view(body).substr(0, 1000));
                  // Sends the header and the first bytes before the rest is written, so the
                  // compressed length cannot be known by then.
                  w.Flush();
                  w.Write(std::string_view(body).substr(1000));
                  if (req.Path == "/file") {
                    // The offset is explicit because the write above left the descriptor's
                    // position at the end of the file.
                    w.WriteFile(fd, 0, static_cast<int64_t>(body.size()));
                  } else {
                    w.Write(body);
                  }
                }));
  // Port 0 lets the system choose a free port, so Port() is asked only after Listen.
  server.Listen("127.0.0.1:0");
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());

  for (const char* target : {"/", "/file"}) {
    for (const char* enc : {"gzip", "deflate"}) {
      const std::string label = std::string(target) + " " + enc;
      std::string head =
          Output("curl -s -o /dev/null -D - -H 'Accept-Encoding: " + std::string(enc) + "' " + url +
                 target);
      EXPECT_NE(head.find(std::string("Content-Encoding: ") + enc), std::string::npos) << label;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << label << head;
      EXPECT_NE(head.find("Vary: Accept-Encoding"), std::string::npos) << label;
      // With --compressed curl decodes the answer, and the explicit header narrows the offer to
      // the one encoding under test.
      EXPECT_EQ(Output("curl -s --compressed -H 'Accept-Encoding: " + std::string(enc) + "' " +
                       url + target),
                body + body)
          << label;
    }
  }
  // Without an accepted encoding the answer is the plain body.
  EXPECT_EQ(Output("curl -s -H 'Accept-Encoding: identity' " + url + "/"), body + body);
  // Comes before the descriptor is closed, since handlers still running may send from it.
  server.Shutdown(std::chrono::seconds(5));
  close(fd);
  unlink(path);
}

}  // namespace
}  // namespace http::engine
