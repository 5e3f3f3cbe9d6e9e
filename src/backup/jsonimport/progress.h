// jsonimport progress: "progress.json" of a restore, one element per chunk
// that the payload import posted, rewritten whole after every chunk, and
// read back by a continued run. Before its POST a chunk is written as
// begun; the element that confirms the chunk replaces that mark, so a run
// killed between the two leaves the begun chunk for the next run to check
// against the target.
//
// Contract: one writer, the restore's main task. Failures throw base::Error
// with the texts given below.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/times.h"

namespace vyro::jsonimport {

struct Timing {
  std::string Start;
  std::string Done;
  int64_t PostMS = 0;
};

struct ProgressElement {
  std::string Payload;
  int64_t Offset = 0;
  int64_t Count = 0;
  bool Complete = false;
  int64_t Postsize = 0;
  jsonimport::Timing Timing;
  // Written before the chunk's POST and replaced by the confirming
  // element after it ("begun", left out when false).
  bool Begun = false;
};

struct Progress {
  std::string Target;
  std::vector<ProgressElement> ProgressList;

  boost::json::value ToJson() const;
  // Throws "json: cannot unmarshal ... into Progress" for a value of the
  // wrong shape.
  static Progress FromJson(const boost::json::value& v);
};

// What one chunk hands to Write.
struct PayloadProgress {
  std::string PayloadPath;
  bool PayloadComplete = false;
  int64_t Offset = 0;
  int64_t Count = 0;
  base::TimeNs StartAt{};
};

struct ProgressWriter {
  jsonimport::Progress* Progress = nullptr;
  std::string TargetDir;

  // Appends the chunk's element (replacing its begun mark) and rewrites
  // the file. Throws "Restore: Problem writing progress file: Progress
  // instance is not initialized" and "Restore: Problem writing progress
  // file: \"%s\"".
  void Write(const PayloadProgress& p) const;
  // Appends the chunk as begun and rewrites the file; the same failures.
  void Begin(const PayloadProgress& p) const;

 private:
  void save() const;
};

// The target and the elements of the file (JsonReadFile: gzip for ".gz").
std::pair<std::string, std::vector<ProgressElement>> FromProgressFile(const std::string& path);

}  // namespace vyro::jsonimport
