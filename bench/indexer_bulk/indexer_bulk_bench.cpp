// Bulk indexing of 100,000 documents into the embedded engine: the batch
// sender bounded by maxMem handing batches to the bulk send (per-item
// outcomes, parallel requests of about 5 MB), against one plain stream of
// _bulk requests of the same documents. Also the peak memory that a run of
// ours adds, beside maxMem.
#include <sys/resource.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/indexer/bulk.h"
#include "api/indexer/client.h"
#include "core/global/context.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "paired.h"

namespace indexer_bulk_bench {

using vyro::global::Context;
namespace ix = vyro::indexer;

constexpr int kDocs = 100'000;
constexpr uint64_t kMaxMem = 16 << 20;
const std::string kIndex = "bench-base-1";

// A pool-like document of about 600 bytes.
std::string PoolDoc(int i) {
  // The text must stay on one line, because the bulk format ends each document at a line break.
  const std::string n = std::to_string(i);
  return R"({"_id":)" + n + R"(,"_version":3,"reference":"pool-)" + n +
         R"(","name":{"en-US":"Pool )" + n + R"( of the archive","de-DE":"Pool )" + n +
         R"( des Archivs"},"description":{"en-US":"Photographs, scans and documents )"
         R"(collected for the yearly report, sorted by department and year"},)"
         R"("_id_parent":1,"_level":2,"_path":[{"_id":1,"reference":"system:root"}],)"
         R"("_created":"2026-12-18T07:00:00Z","_last_modified":"2026-12-18T07:00:00Z",)"
         R"("__who_read":["u:1","g:2","g:3"],"__who_preset":["u:1"],"tags":[1,2,3]})";
}

// Built on the first call and shared by both sides, which therefore send identical documents.
std::vector<std::shared_ptr<ix::IndexDoc>>& Docs() {
  static std::vector<std::shared_ptr<ix::IndexDoc>> docs = [] {
    std::vector<std::shared_ptr<ix::IndexDoc>> out;
    for (int i = 1; i <= kDocs; ++i) {
      auto d = std::make_shared<ix::IndexDoc>();
      d->Table = "pool";
      d->ID = i;
      // Called once Table and ID are set, as it takes no arguments and has only the document's
      // fields to work from.
      d->DocID = d->CompileDocID();
      d->Doc = PoolDoc(i);
      out.push_back(std::move(d));
    }
    return out;
  }();
  return docs;
}

// A "VmHWM:" / "VmRSS:" figure of the process, in KiB.
long StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key includes the colon and must stand at the start of the line. stol skips the blanks
    // and stops at the unit, so "VmRSS:   20480 kB" gives 20480. A missing key ends in the 0
    // below.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}
// Writing 5 makes Linux reset the peak (VmHWM) to the current resident size. Without it a run
// would report the peak of an earlier one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace indexer_bulk_bench

int main(int argc, char** argv) {
  using namespace indexer_bulk_bench;
  benchmark::Initialize(&argc, argv);
  const auto dir =
      std::filesystem::temp_directory_path() / ("vyro_ixbulk_" + std::to_string(getpid()));
  elastic::TransportOptions t;
  t.addresses = {"embedded:" + dir.string()};
  auto transport = std::make_shared<elastic::Transport>(t);
  ix::ESClient es(transport);
  vyro::systemconfig::Config sc;
  const Context ctx = sc.Context(Context());
  // Builds the documents ahead of the first run, so neither its time nor its memory figure
  // includes them.
  Docs();
  long added = 0;
  // Atomic because requests run in parallel. It adds up over all runs of ours, so the printed
  // number is a multiple of 100,000 if nothing is refused.
  std::atomic<int64_t> accepted{0};
  auto ours = [&] {
    ResetPeak();
    const long before = StatusKb("VmRSS:");
    ix::BatchSender sender(ix::kBaseIndex, kMaxMem,
                           [&](const Context& c, int, const ix::IndexDocList& docs) {
                             ix::IndexDocs(
                                 es, c, kIndex, docs, [&](auto&&...) { ++accepted; }, nullptr);
                           });
    for (const auto& d : Docs()) sender.Append(ctx, d);
    // Hands over what is still held after the last Append, so the run covers the final, partly
    // filled batch too.
    sender.SendAndInit(ctx, true);
    added = std::max(added, StatusKb("VmHWM:") - before);
  };
  long bareAdded = 0;
  auto bare = [&] {
    ResetPeak();
    const long before = StatusKb("VmRSS:");
    std::string body;
    for (const auto& d : Docs()) {
      // Each document takes two lines in a bulk request, the action with its id and then the
      // document.
      body += R"({"index":{"_id":")" + d->DocID + "\"}}\n";
      body += d->Doc;
      body += '\n';
      // Checked after appending, so a request exceeds 5 MB by less than one document; it holds
      // roughly 8,000 of them.
      if (body.size() >= 5'000'000) {
        transport->Send("POST", "/" + kIndex + "/_bulk", body);
        body.clear();
      }
    }
    // Sends the remainder, and nothing if the last document happened to complete a request.
    if (!body.empty()) transport->Send("POST", "/" + kIndex + "/_bulk", body);
    bareAdded = std::max(bareAdded, StatusKb("VmHWM:") - before);
  };
  vyro::bench::Paired paired;
  // With the limit of 0.8, ours may take 5 s where the plain stream takes 4 s.
  paired.Add("bulk 100000 docs (maxMem 16 MiB)", kDocs, "doc", 0.8, ours, bare);
  paired.Run();
  // Both figures hold the embedded engine's own memory for the documents.
  std::printf(
      "peak memory added by a run: ours %.1f MiB, bare %.1f MiB (maxMem %.1f MiB); accepted %lld\n",
      added / 1024.0, bareAdded / 1024.0, kMaxMem / 1048576.0,
      static_cast<long long>(accepted.load()));
  std::filesystem::remove_all(dir);
  return 0;
}
