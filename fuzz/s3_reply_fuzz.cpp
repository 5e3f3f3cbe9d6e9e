// The S3 client's reading of the store's replies. The input is one reply:
// a first line with the status, header lines, an empty line and the body;
// a loopback listener sends it to every request of a round of client
// calls (head, list, multipart start and end, ranged read, delete). Each
// call either returns or throws s3::Error / base::Error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/engine/server.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "s3/client.h"

namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::mutex replyMutex;
Reply reply;

// Status, headers and body of the input; lines end in "\n" (a "\r" before
// it is dropped). The status line's number falls back to 200.
Reply ReadReply(std::string_view in) {
  Reply r;
  auto line = [&in]() {
    size_t nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::string_view status = line();
  int s = 0;
  for (char c : status.substr(0, 3)) {
    if (c < '0' || c > '9') break;
    s = s * 10 + (c - '0');
  }
  r.status = s >= 200 && s <= 599 ? s : 200;
  while (!in.empty()) {
    std::string_view l = line();
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name(l.substr(0, colon));
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::move(name), std::string(value));
  }
  r.body = std::string(in);
  return r;
}

bool OwnedByEngine(std::string_view name) {
  auto is = [name](std::string_view other) {
    if (name.size() != other.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if ((name[i] | 0x20) != (other[i] | 0x20)) return false;
    }
    return true;
  };
  return is("content-length") || is("transfer-encoding") || is("connection");
}

uint16_t StorePort() {
  static std::unique_ptr<http::engine::Server> server = [] {
    http::engine::Options o;
    o.IoThreads = 1;
    o.Workers = 2;
    o.LogError = [](std::string_view) {};
    auto s = std::make_unique<http::engine::Server>(
        std::move(o), [](http::Request& req, http::ResponseWriter& w) {
          try {
            (void)req.ReadBody(1 << 20);
          } catch (const base::Error&) {
          }
          Reply r;
          {
            std::lock_guard lock(replyMutex);
            r = reply;
          }
          for (const auto& [name, value] : r.headers) {
            if (!OwnedByEngine(name)) w.Header().Add(name, value);
          }
          w.WriteHeader(r.status);
          if (req.Method != "HEAD") w.Write(r.body);
        });
    s->Listen("127.0.0.1:0");
    s->Start();
    return s;
  }();
  return server->Port();
}

const s3::Client& TheClient() {
  static const s3::Client client = [] {
    s3::ClientOptions o;
    o.endpoint = "127.0.0.1:" + std::to_string(StorePort());
    o.ssl = false;
    o.credentials = {"fuzz-access", "fuzz-secret"};
    o.http.Timeout = 5s;
    return s3::Client(o);
  }();
  return client;
}

template <class F>
void Call(F f) {
  try {
    f();
  } catch (const base::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reply r = ReadReply(std::string_view(reinterpret_cast<const char*>(data), size));
  {
    std::lock_guard lock(replyMutex);
    reply = std::move(r);
  }
  const s3::Client& c = TheClient();
  Call([&] { (void)c.HeadBucket("bucket"); });
  Call([&] { (void)c.HeadObject("bucket", "a/key"); });
  Call([&] { (void)c.ListObjectsV2("bucket", "a/", "", 100); });
  Call([&] { (void)c.CreateMultipartUpload("bucket", "a/key", {}); });
  Call([&] { (void)c.UploadPart("bucket", "a/key", "up", 1, "part"); });
  Call([&] { c.CompleteMultipartUpload("bucket", "a/key", "up", {"\"e1\"", "\"e2\""}); });
  Call([&] { c.AbortMultipartUpload("bucket", "a/key", "up"); });
  Call([&] { (void)c.GetObjectRange("bucket", "a/key", 2, 10, "", [](std::string_view) {}); });
  Call(
      [&] { (void)c.GetObjectRange("bucket", "a/key", 0, -1, "\"e1\"", [](std::string_view) {}); });
  Call([&] { c.DeleteObject("bucket", "a/key"); });
  return 0;
}
