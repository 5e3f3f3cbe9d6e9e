#include "backup/jsonimport/progress.h"

#include <chrono>
#include <filesystem>

#include "backup/jsonimport/jsonimport.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "json/files.h"

namespace vyro::jsonimport {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// RFC 3339 in whole seconds, in the local zone ("Z" for UTC).
std::string secondsText(base::TimeNs t) {
  return FormatLocalTime(std::chrono::floor<std::chrono::seconds>(t));
}

[[noreturn]] void wrongShape(std::string_view what) {
  throw base::Error(base::Sprintf("json: cannot unmarshal %s into Progress", what));
}

std::string textOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) wrongShape(base::Sprintf("%q: not a text", key));
  return std::string(v->as_string());
}

int64_t intOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->as_uint64());
  }
  wrongShape(base::Sprintf("%q: not an integer", key));
}

bool boolOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) wrongShape(base::Sprintf("%q: not a bool", key));
  return v->as_bool();
}

}  // namespace

bj::value Progress::ToJson() const {
  bj::object o{{"target", Target}};
  if (!ProgressList.empty()) {
    bj::array list;
    for (const ProgressElement& e : ProgressList) {
      bj::object el{{"payload", e.Payload},
                    {"offset", e.Offset},
                    {"count", e.Count},
                    {"complete", e.Complete}};
      if (e.Postsize != 0) el["postsize"] = e.Postsize;
      if (e.Begun) el["begun"] = true;
      el["timing"] = bj::object{
          {"start", e.Timing.Start}, {"done", e.Timing.Done}, {"post_ms", e.Timing.PostMS}};
      list.push_back(std::move(el));
    }
    o["progress"] = std::move(list);
  }
  return o;
}

Progress Progress::FromJson(const bj::value& v) {
  if (!v.is_object()) wrongShape("a non-object");
  const bj::object& o = v.as_object();
  Progress p;
  p.Target = textOf(o, "target");
  const bj::value* list = o.if_contains("progress");
  if (list == nullptr || list->is_null()) return p;
  if (!list->is_array()) wrongShape("\"progress\": not a list");
  for (const bj::value& ev : list->as_array()) {
    if (!ev.is_object()) wrongShape("a progress element that is no object");
    const bj::object& eo = ev.as_object();
    ProgressElement e;
    e.Payload = textOf(eo, "payload");
    e.Offset = intOf(eo, "offset");
    e.Count = intOf(eo, "count");
    e.Complete = boolOf(eo, "complete");
    e.Postsize = intOf(eo, "postsize");
    e.Begun = boolOf(eo, "begun");
    if (e.Offset < 0 || e.Count < 0) wrongShape("a negative offset or count");
    if (const bj::value* t = eo.if_contains("timing"); t != nullptr && !t->is_null()) {
      if (!t->is_object()) wrongShape("\"timing\": not an object");
      e.Timing.Start = textOf(t->as_object(), "start");
      e.Timing.Done = textOf(t->as_object(), "done");
      e.Timing.PostMS = intOf(t->as_object(), "post_ms");
    }
    p.ProgressList.push_back(std::move(e));
  }
  return p;
}

void ProgressWriter::save() const {
  try {
    // Written aside and renamed over the old file: a run killed while it
    // writes leaves the previous record whole.
    const std::string written =
        WriteFile("progress.json.partial", TargetDir, Progress->ToJson(), 0);
    fs::rename(written, fs::path(TargetDir) / "progress.json");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Restore: Problem writing progress file: \"%s\"", e.what()));
  }
}

void ProgressWriter::Write(const PayloadProgress& p) const {
  if (Progress == nullptr) {
    throw base::Error(
        "Restore: Problem writing progress file: Progress instance is not initialized");
  }
  const auto now = base::TimeNs(std::chrono::system_clock::now());
  ProgressElement e;
  e.Payload = fs::path(p.PayloadPath).filename().string();
  e.Offset = p.Offset;
  e.Count = p.Count;
  e.Complete = p.PayloadComplete;
  e.Timing.Start = secondsText(p.StartAt);
  e.Timing.Done = secondsText(now);
  e.Timing.PostMS = std::chrono::duration_cast<std::chrono::milliseconds>(now - p.StartAt).count();
  auto& list = Progress->ProgressList;
  if (!list.empty() && list.back().Begun && list.back().Payload == e.Payload &&
      list.back().Offset == e.Offset) {
    list.back() = std::move(e);
  } else {
    list.push_back(std::move(e));
  }
  save();
}

void ProgressWriter::Begin(const PayloadProgress& p) const {
  if (Progress == nullptr) {
    throw base::Error(
        "Restore: Problem writing progress file: Progress instance is not initialized");
  }
  ProgressElement e;
  e.Payload = fs::path(p.PayloadPath).filename().string();
  e.Offset = p.Offset;
  e.Count = p.Count;
  e.Begun = true;
  e.Timing.Start = secondsText(p.StartAt);
  Progress->ProgressList.push_back(std::move(e));
  save();
}

std::pair<std::string, std::vector<ProgressElement>> FromProgressFile(const std::string& path) {
  bj::value v;
  json::JsonReadFile(path, v);
  Progress p = Progress::FromJson(v);
  return {std::move(p.Target), std::move(p.ProgressList)};
}

}  // namespace vyro::jsonimport
