// Search request bodies of the embedded search engine: any body is
// answered (an error answer included); nothing escapes Handle.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "searchdb/engine.h"

namespace {

// Built on the first call and then shared by later inputs, so the index setup runs once. The
// process id in the folder name keeps parallel runs apart, and remove_all clears what an earlier
// process with the same id left.
searchdb::Engine& Engine() {
  static std::shared_ptr<searchdb::Engine> engine = [] {
    auto dir = std::filesystem::temp_directory_path() / ("search_fuzz_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    auto e = searchdb::Engine::Open(dir);
    e->Handle("PUT", "/idx",
              R"({"mappings":{"properties":{"t":{"type":"text"},"k":{"type":"keyword"},)"
              R"("n":{"type":"long"},"d":{"type":"date"},"o":{"type":"nested"},)"
              R"("c":{"type":"icu_collation_keyword"}}}})");
    // refresh=true makes the document visible to searches at once.
    e->Handle("PUT", "/idx/_doc/1?refresh=true",
              R"({"t":"hello world","k":"a","n":5,"d":"2024-01-02","o":[{"x":1}],"c":"Äpfel"})");
    // Lacks d, o and c, so searches also meet documents with missing values.
    e->Handle("PUT", "/idx/_doc/2?refresh=true", R"({"t":"other words","k":"b","n":-3})");
    return e;
  }();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Engine().Handle("POST", "/idx/_search", body);
  Engine().Handle("POST", "/idx/_count", body);
  return 0;
}
