// depthwriter: the payload writer that splits a stream of records of one
// kind into chunk files by tree depth and chunk size, each file a header,
// the records separated by "," and a footer, so that it reads as one
// payload record.
//
// Contract: one thread uses a writer at a time. A chunk file is finished as
// soon as it holds ChunkSize records; Close finishes the rest and reports
// every chunk file through Done, in depth then offset order. At most one
// file per depth is open. Failures throw base::Error with the texts below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "backup/filewriter/filewriter.h"

namespace vyro::depthwriter {

using Counts = std::map<int64_t, int64_t>;

struct Writer {
  // gzip level of every chunk file; 0 for none.
  int Compression = 0;
  // Path of the chunk file of the depth starting at the offset, without
  // ".gz".
  std::function<std::string(int64_t depth, int64_t offset)> Filename;
  std::function<std::string(int64_t depth)> Header;
  std::function<std::string(int64_t depth)> Footer;
  // Called for every chunk file once the writer is closed.
  std::function<void(const std::string& file, const Counts& countByDepth)> Done;
  // When set, called with each chunk file as soon as it is finished.
  std::function<void(const std::string& file)> Finished;
  // Records per chunk file; below 1 is refused by WriteJSON.
  int64_t ChunkSize = 0;
  // Records written per depth; counts the caller puts in are continued.
  Counts CountByDepth;

  // Appends one record to the chunk file of the depth. Throws "Unable to
  // create file: %q" (wrapping the open failure) and the write failures.
  void WriteJSON(int64_t depth, const boost::json::value& v);
  // Finishes the open chunk files (the first failure is thrown), then
  // calls Done for every chunk file.
  void Close();
  // Opens the chunk file that the depth's count falls in afresh (it is
  // truncated) with the header and the records, which are the file's
  // records before the count; the next WriteJSON of the depth continues
  // it. The count must not be a multiple of ChunkSize and the records must
  // be count % ChunkSize.
  void Resume(int64_t depth, const std::vector<boost::json::value>& records);
  // Hands the open chunk files' records to the files (filewriter::Writer::Flush).
  void Flush();
  // Counts a chunk file of the depth that an earlier run finished as one
  // of this writer's, reported by Close in its place; call in offset
  // order, before the depth's Resume or first record.
  void Adopt(int64_t depth, int64_t offset);
  // The paths of the chunk files open now.
  std::vector<std::string> OpenFiles() const;

 private:
  void finish(int64_t depth);
  std::string name(int64_t depth, int64_t offset) const;
  std::map<int64_t, std::unique_ptr<filewriter::Writer>> fwByDepth_;
  std::map<int64_t, std::vector<int64_t>> offsetsByDepth_;
  // Records in the open file of each depth.
  std::map<int64_t, int64_t> inFile_;
};

// The header and footer functions of the layout: format "" is the default
// layout (the pools and collections headers for the import types "pool"
// and "collection", the objects header with the import type and the object
// type for any other; the footer "]}"); "probata6" is the test-tool
// layout (one test case posting the records to the import type's endpoint,
// "db/" and the object type for "db"; the footer "]}}"). Other formats
// are refused.
std::function<std::string(int64_t)> PayloadHeader(std::string_view format,
                                                  std::string_view importType,
                                                  std::string_view objecttype);
std::function<std::string(int64_t)> PayloadFooter(std::string_view format);

}  // namespace vyro::depthwriter
