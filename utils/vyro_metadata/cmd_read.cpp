#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "api/metadata/blurhash.h"
#include "api/metadata/compile.h"
#include "base/count_writer.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "json/json.h"
#include "mime/mime.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/process.h"
#include "utils/prog.h"
#include "vyro_metadata/helper.h"

namespace vyro::vyro_metadata {

namespace {

constexpr size_t kChunk = 1024 * 1024;
// Chunks read ahead of the slowest consumer.
constexpr size_t kSlots = 8;
// exiftool's input pipe: a larger buffer means fewer switches between the
// copy and the tool.
constexpr int kPipeSize = 1024 * 1024;

// An unbuffered in-memory stream from the copy to the BlurHash decoder: a
// write returns once the reader has taken every byte or has gone.
class SyncPipe {
 public:
  void Write(const char* data, size_t n) {
    std::unique_lock lock(mu_);
    if (readerGone_) return;
    data_ = data;
    left_ = n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return left_ == 0 || readerGone_; });
    data_ = nullptr;
    left_ = 0;
  }
  void CloseWrite() {
    std::lock_guard lock(mu_);
    writerDone_ = true;
    cv_.notify_all();
  }
  size_t Read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_ > 0 || writerDone_; });
    if (left_ == 0) return 0;
    const size_t k = std::min(n, left_);
    std::memcpy(buf, data_, k);
    data_ += k;
    left_ -= k;
    if (left_ == 0) cv_.notify_all();
    return k;
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    readerGone_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t left_ = 0;
  bool writerDone_ = false;
  bool readerGone_ = false;
};

// The copy's chunks in a ring of buffers, each chunk handed to every
// consumer on a thread of its own: the digest, the tool's pipe and the
// decoder each go at their own pace, and the reader fills a buffer as soon
// as every consumer is done with it.
class Fanout {
 public:
  using Consumer = std::function<void(const char*, size_t)>;
  Fanout(std::vector<Consumer> consumers, size_t slots, size_t slotSize)
      : consumers_(std::move(consumers)),
        bufs_(slots, std::vector<char>(slotSize)),
        lens_(slots, 0),
        consumed_(consumers_.size(), 0) {
    for (size_t i = 0; i < consumers_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
  }
  ~Fanout() { Close(); }
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // The buffer of the next chunk, once every consumer is done with it.
  std::vector<char>& Next() {
    std::unique_lock lock(mu_);
    spaceCv_.wait(lock, [&] { return slowest() + bufs_.size() > produced_; });
    return bufs_[produced_ % bufs_.size()];
  }
  // Hands the first n bytes of the buffer Next gave to the consumers.
  void Publish(size_t n) {
    std::lock_guard lock(mu_);
    lens_[produced_ % bufs_.size()] = n;
    ++produced_;
    workCv_.notify_all();
  }
  // Waits until every chunk is consumed and ends the consumers' threads.
  void Close() {
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      closed_ = true;
      workCv_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }

 private:
  uint64_t slowest() const { return *std::min_element(consumed_.begin(), consumed_.end()); }

  void run(size_t i) {
    for (;;) {
      const char* data = nullptr;
      size_t n = 0;
      {
        std::unique_lock lock(mu_);
        workCv_.wait(lock, [&] { return consumed_[i] < produced_ || closed_; });
        if (consumed_[i] == produced_) return;
        const size_t slot = consumed_[i] % bufs_.size();
        data = bufs_[slot].data();
        n = lens_[slot];
      }
      consumers_[i](data, n);
      std::lock_guard lock(mu_);
      ++consumed_[i];
      spaceCv_.notify_one();
    }
  }

  std::vector<Consumer> consumers_;
  std::vector<std::vector<char>> bufs_;
  std::vector<size_t> lens_;
  std::vector<uint64_t> consumed_;
  uint64_t produced_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable workCv_, spaceCv_;
  bool closed_ = false;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

[[noreturn]] void usageExit(const Options& o) {
  utils::Stderr(o.Usage);
  std::_Exit(1);
}

// Reads up to n bytes, retrying short reads, so that the head holds as much
// as the detector looks at. Returns the count; throws on a read failure.
size_t readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      throw base::Error(std::string("read: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

void CmdRead(const Options& o, int64_t blurhashLimit) {
  const auto& pos = o.Positional;
  if (pos.size() != 2 || pos[0].empty() || pos[1].empty()) usageExit(o);
  const std::string& input = pos[0];
  const std::string& output = pos[1];
  utils::Stderr(base::Sprintf("source: %q dest: %q\n", input, output));

  int in = -1;
  try {
    in = utils::OpenInput(input);
  } catch (const base::Error& e) {
    utils::Fatal(e.Message());
  }
  // The detector's head, handed on first by the copy.
  std::string head(mime::kMimeHeadSize, '\0');
  std::string mimeType;
  try {
    head.resize(readFull(in, head.data(), head.size()));
    mimeType = mime::MimeTypeWithCharsetOf(head);
  } catch (const std::exception& e) {
    utils::Fatal(e.what());
  }

  std::vector<std::string> args;
  if (o.Format == "xml") {
    args = {"-X", "-t", "-d", "%Y-%m-%dT%H:%M:%S%z", "-l", "-a", "-"};
  } else if (o.Format.empty() || o.Format == "json" || o.Format == "pretty") {
    args = {"-l", "-j", "-g", "-d", "%Y-%m-%dT%H:%M:%S%z", "-fast", "-"};
  } else {
    usageExit(o);
  }

  // The tool: its input from the copy, its output collected whole.
  const std::string prog = utils::ProgName("exiftool");
  utils::Stderr("exec: " + utils::CommandLine(prog, args) + "\n");
  utils::Child tool;
  utils::ChildSpec spec{.Prog = prog, .Args = args};
  spec.In.Mode = utils::StreamMode::kPipe;
  spec.Out.Mode = utils::StreamMode::kPipe;
  spec.Err.Mode = utils::StreamMode::kInherit;
  try {
    tool.Start(spec);
  } catch (const base::Error& e) {
    utils::LogLine(base::Sprintf("Exiftool error: %s Code: %d Ok: %t", e.Message(), 0, false));
    std::_Exit(1);
  }
  int toolIn = tool.TakeStdin();
  fcntl(toolIn, F_SETPIPE_SZ, kPipeSize);
  const int toolOut = tool.TakeStdout();
  std::string toolOutput;
  utils::ExitState toolState;
  std::thread toolTask([&] {
    utils::ReadAll(toolOut, toolOutput);
    close(toolOut);
    toolState = tool.Wait();
  });

  SyncPipe pipe;
  std::string blurhash, blurhashError;
  std::thread blurTask;
  if (blurhashLimit != kBlurhashOff) {
    blurTask = std::thread([&] {
      try {
        blurhash =
            metadata::Blurhash([&](char* b, size_t n) { return pipe.Read(b, n); }, blurhashLimit);
      } catch (const std::exception& e) {
        blurhashError = e.what();
      }
      pipe.CloseRead();
    });
  }

  // The copy: each chunk to the digest with the counter, to the tool and to
  // the decoder, side by side.
  Sha256 digest;
  base::CountWriter counter(0);
  std::vector<Fanout::Consumer> consumers;
  consumers.emplace_back([&](const char* data, size_t n) {
    digest.Update(data, n);
    counter.Write(std::string_view(data, n));
  });
  consumers.emplace_back([&](const char* data, size_t n) {
    if (toolIn >= 0 && !utils::WriteAll(toolIn, data, n)) {
      // The tool stopped reading (it has what it needs): the rest is its
      // loss, not the copy's failure.
      close(toolIn);
      toolIn = -1;
    }
  });
  if (blurhashLimit != kBlurhashOff) {
    consumers.emplace_back([&](const char* data, size_t n) { pipe.Write(data, n); });
  }
  {
    Fanout fanout(std::move(consumers), kSlots, kChunk);
    if (!head.empty()) {
      std::memcpy(fanout.Next().data(), head.data(), head.size());
      fanout.Publish(head.size());
    }
    if (head.size() == mime::kMimeHeadSize) {
      for (;;) {
        std::vector<char>& buf = fanout.Next();
        ssize_t r;
        do {
          r = read(in, buf.data(), buf.size());
        } while (r < 0 && errno == EINTR);
        if (r == 0) break;
        if (r < 0) {
          utils::LogLine(std::string("read ") + input + ": " + std::strerror(errno));
          break;
        }
        fanout.Publish(static_cast<size_t>(r));
      }
    }
    fanout.Close();
  }
  if (toolIn >= 0) close(toolIn);
  pipe.CloseWrite();
  toolTask.join();
  if (blurTask.joinable()) blurTask.join();

  if (!(toolState.Exited && (toolState.Code == 0 || toolState.Code == 1))) {
    utils::LogLine(base::Sprintf("Exiftool error: %s Code: %d Ok: %t", toolState.Error,
                                 toolState.Exited ? toolState.Code : -1, toolState.Exited));
    std::_Exit(toolState.Exited ? toolState.Code : 1);
  }
  if (blurhashLimit != kBlurhashOff) {
    utils::Stderr(blurhash.empty() ? blurhashError + "\n" : "blurhash: " + blurhash + "\n");
  }
  base::PrintMem({});

  int out = -1;
  try {
    out = utils::OpenOutput(output);
  } catch (const base::Error& e) {
    utils::Fatal(e.Message());
  }
  if (o.Format == "xml") {
    if (!utils::WriteAll(out, toolOutput.data(), toolOutput.size())) {
      utils::Fatal(std::string("write ") + output + ": " + std::strerror(errno));
    }
    utils::CloseFile(out);
    utils::CloseFile(in);
    std::_Exit(0);
  }

  boost::json::value doc;
  try {
    doc = json::ParseStrict(toolOutput);
    if (!doc.is_array()) throw base::Error("json: cannot unmarshal into an array");
  } catch (const base::Error& e) {
    utils::Stderr(toolOutput + "\n" +
                  base::Sprintf("Could not unmarshal exiftool output: %s", e.Message()));
    std::_Exit(1);
  }
  metadata::Metadata md;
  if (!doc.as_array().empty()) md = ExifMetadata(doc.as_array().front());
  metadata::MetadataGroup tech = metadata::CompileTechnicalMetadata(md).ToGroup();
  tech.Set("sha256_hash", boost::json::value(digest.Hex()));
  tech.Set("filesize", counter.Count());
  if (!blurhash.empty()) tech.Set("blurhash", boost::json::value(blurhash));
  if (!mimeType.empty()) tech.Set("mime_type", boost::json::value(mimeType));
  md.Set(metadata::kGroupTechnical, std::move(tech));

  boost::json::value record = md.ToJson();
  json::SortKeys(record);
  std::string text;
  try {
    text = json::Write(record, {.Indent = o.Format == "pretty" ? "    " : "", .EscapeHtml = false});
  } catch (const base::Error& e) {
    utils::Stderr(base::Sprintf("Could not marshal exiftool metadata to stdout: %s", e.Message()));
    std::_Exit(1);
  }
  text += '\n';
  if (!utils::WriteAll(out, text.data(), text.size())) {
    utils::Stderr(base::Sprintf("Could not marshal exiftool metadata to stdout: write %s: %s",
                                output, std::strerror(errno)));
    std::_Exit(1);
  }
  utils::CloseFile(out);
  utils::CloseFile(in);
  std::_Exit(0);
}

}  // namespace vyro::vyro_metadata
