/*
 * Spreads JSON records over files by depth and chunk, each file being a header, comma-separated
 * records and a footer. WriteJSON opens a depth's file on demand and finishes it when the count
 * reaches a multiple of ChunkSize, while Close finishes the rest and then reports every noted file
 * through Done. CountByDepth drives both file names and chunk ends, so a continued run needs the
 * old counts in place before it writes or calls Resume. PayloadHeader and PayloadFooter build
 * matching texts for the two ends of a file.
 */
#include "backup/depthwriter/depthwriter.h"

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"

namespace vyro::depthwriter {

void Writer::WriteJSON(int64_t depth, const boost::json::value& v) {
  if (ChunkSize < 1) throw base::Error(base::Sprintf("ChunkSize %d below 1", ChunkSize));
  int64_t& count = CountByDepth[depth];
  auto it = fwByDepth_.find(depth);
  if (it == fwByDepth_.end()) {
    // Integer division rounds down to the chunk's start: with ChunkSize 100, a count of 250 gives
    // offset 200.
    const int64_t offset = ChunkSize * (count / ChunkSize);
    std::string name = Filename(depth, offset);
    if (Compression != 0) name = filewriter::GzipName(name);
    offsetsByDepth_[depth].push_back(offset);
    auto fw = base::WithContext(base::Sprintf("Unable to create file: %q", name), [&] {
      return filewriter::Writer::Open(name, Compression, filewriter::OpenMode::kAppend);
    });
    fw->WriteText(Header(depth));
    it = fwByDepth_.emplace(depth, std::move(fw)).first;
    inFile_[depth] = 0;
  }
  // Between the records of one file only: a file opened at a count that is
  // no multiple of the chunk size (a continued count) starts without one.
  if (inFile_[depth] > 0) it->second->WriteText(",");
  it->second->WriteJSON(v);
  ++inFile_[depth];
  ++count;
  // The count includes the record just written, so with ChunkSize 100 the 100th record closes its
  // file and the next one opens offset 100.
  if (count % ChunkSize == 0) finish(depth);
}

void Writer::finish(int64_t depth) {
  auto it = fwByDepth_.find(depth);
  if (it == fwByDepth_.end()) return;
  // Taken out of the map before anything is written, so if the footer or Close throws, the depth
  // no longer counts as open. Finished is called only once the file is closed.
  std::unique_ptr<filewriter::Writer> fw = std::move(it->second);
  fwByDepth_.erase(it);
  fw->WriteText(Footer(depth));
  fw->Close();
  if (Finished) Finished(fw->Filename);
}

std::string Writer::name(int64_t depth, int64_t offset) const {
  std::string n = Filename(depth, offset);
  if (Compression != 0) n = filewriter::GzipName(n);
  return n;
}

// Rebuilds a partly filled chunk from its records. With ChunkSize 100 and a count of 250 it needs
// exactly 50 records and rewrites the file at offset 200. The count stays as it is, because these
// records are already included in it.
void Writer::Resume(int64_t depth, const std::vector<boost::json::value>& records) {
  if (ChunkSize < 1) throw base::Error(base::Sprintf("ChunkSize %d below 1", ChunkSize));
  const int64_t count = CountByDepth[depth];
  if (count % ChunkSize == 0 || static_cast<int64_t>(records.size()) != count % ChunkSize ||
      fwByDepth_.contains(depth)) {
    throw base::Error(base::Sprintf("Resume: depth %d: %d records at the count %d", depth,
                                    records.size(), count));
  }
  const int64_t offset = ChunkSize * (count / ChunkSize);
  const std::string n = name(depth, offset);
  offsetsByDepth_[depth].push_back(offset);
  auto fw = base::WithContext(base::Sprintf("Unable to create file: %q", n), [&] {
    return filewriter::Writer::Open(n, Compression, filewriter::OpenMode::kTruncate);
  });
  fw->WriteText(Header(depth));
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) fw->WriteText(",");
    fw->WriteJSON(records[i]);
  }
  inFile_[depth] = static_cast<int64_t>(records.size());
  fwByDepth_.emplace(depth, std::move(fw));
}

// Notes a file without opening it, so that Close reports it through Done along with the others.
void Writer::Adopt(int64_t depth, int64_t offset) { offsetsByDepth_[depth].push_back(offset); }

void Writer::Flush() {
  for (auto& [depth, fw] : fwByDepth_) fw->Flush();
}

std::vector<std::string> Writer::OpenFiles() const {
  std::vector<std::string> out;
  for (const auto& [depth, fw] : fwByDepth_) out.push_back(fw->Filename);
  return out;
}

// finish erases the entry it handles, which ends the loop. Done runs only after every file is
// closed, so each call sees the final counts of all depths. Clearing the offsets keeps a second
// Close from reporting them again.
void Writer::Close() {
  while (!fwByDepth_.empty()) finish(fwByDepth_.begin()->first);
  for (const auto& [depth, offsets] : offsetsByDepth_) {
    for (const int64_t offset : offsets) {
      std::string name = Filename(depth, offset);
      if (Compression != 0) name = filewriter::GzipName(name);
      if (Done) Done(name, CountByDepth);
    }
  }
  offsetsByDepth_.clear();
}

// The text is built once and captured by copy, so the returned function does not depend on the
// arguments' lifetime and gives the same header for every depth. For "probata6", import type "db"
// and objecttype "user" give the endpoint "db/user".
std::function<std::string(int64_t)> PayloadHeader(std::string_view format,
                                                  std::string_view importType,
                                                  std::string_view objecttype) {
  std::string header;
  if (format == "probata6") {
    // One test case posting the chunk's records as its body.
    const std::string endpoint =
        importType == "db" ? "db/" + std::string(objecttype) : std::string(importType);
    header = base::Sprintf(
        "{\n\t\t\t\t\"name\": \"POST %s\",\n\t\t\t\t\"request\": {\n\t\t\t\t\t\"method\": "
        "\"POST\",\n\t\t\t\t\t\"endpoint\": \"%s\",\n\t\t\t\t\t\"body\": [",
        endpoint, endpoint);
  } else if (!format.empty()) {
    throw base::Error(base::Sprintf("PayloadHeader: unknown format %q", format));
  } else if (importType == "pool") {
    header = "{\n\t\t\t\t\"import_type\": \"pool\",\n\t\t\t\t\"pools\": [";
  } else if (importType == "collection") {
    header = "{\n\t\t\t\t\"import_type\": \"collection\",\n\t\t\t\t\"collections\": [";
  } else {
    header = base::Sprintf(
        "{\n\t\t\t\t\"import_type\": \"%s\",\n\t\t\t\t\"objecttype\": "
        "\"%s\",\n\t\t\t\t\"objects\": [",
        importType, objecttype);
  }
  return [header](int64_t) { return header; };
}

// Closes what PayloadHeader left open: "]}}" ends the body array, the request and the test case,
// while "]}" ends the record array and its single object. Both must be given the same format.
std::function<std::string(int64_t)> PayloadFooter(std::string_view format) {
  if (format == "probata6") return [](int64_t) { return std::string("]}}"); };
  if (!format.empty()) throw base::Error(base::Sprintf("PayloadFooter: unknown format %q", format));
  return [](int64_t) { return std::string("]}"); };
}

}  // namespace vyro::depthwriter
