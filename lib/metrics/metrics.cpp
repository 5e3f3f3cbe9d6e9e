/*
 * Counts observations into per-series buckets and writes them out as Prometheus text. Observe
 * turns the label values into a key, finds or creates the series under mu_, and then updates its
 * atomic counters without the lock. Each bucket stores its own count alone; WriteText adds them up
 * into the cumulative form. A Registry keeps its collectors sorted by name, and Render calls them
 * in that order.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

#include "base/error.h"

namespace metrics {
namespace {

// Checks for ASCII letters, digits and "_", with no digit in first place. Colons are accepted for
// metric names but not for label names.
bool ValidName(std::string_view n, bool colon) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Label values escape backslash, double quote and line feed; help texts
// backslash and line feed.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// Finite values get the shortest text that reads back as the same double, so 0.1 gives "0.1" and
// 1.0 gives "1".
void AppendNumber(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (std::isnan(v)) {
    out += "NaN";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// A collision-free key for a list of label values.
void AppendKey(std::string& key, std::string_view v) {
  // The length in front of each value keeps lists apart that join to the same text: {"a", "bc"}
  // and {"ab", "c"} get different keys.
  uint32_t n = static_cast<uint32_t>(v.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(v);
}

}  // namespace

// Held by pointer in the map, because atomics cannot be moved and Observe goes on using a series
// after releasing the lock.
struct HistogramVec::Series {
  std::vector<std::string> values;
  std::unique_ptr<std::atomic<uint64_t>[]> counts;  // per bucket, then +Inf
  std::atomic<double> sum{0};
};

HistogramVec::HistogramVec(HistogramOpts opts, std::vector<std::string> labelNames)
    : help_(std::move(opts.Help)),
      labelNames_(std::move(labelNames)),
      buckets_(std::move(opts.Buckets)) {
  for (const std::string* part : {&opts.Namespace, &opts.Subsystem, &opts.Name}) {
    if (part->empty()) continue;
    if (!name_.empty()) name_.push_back('_');
    name_ += *part;
  }
  if (!ValidName(name_, true)) throw base::Error("metrics: invalid metric name \"" + name_ + "\"");
  for (const auto& l : labelNames_) {
    // "le" is the label WriteText adds for the bucket bound, and Prometheus keeps names starting
    // with "__" for itself.
    if (!ValidName(l, false) || l == "le" || l.starts_with("__")) {
      throw base::Error("metrics: invalid label name \"" + l + "\"");
    }
  }
  // is_sorted lets equal neighbours pass, so adjacent_find refuses those separately.
  if (!std::is_sorted(buckets_.begin(), buckets_.end()) ||
      std::adjacent_find(buckets_.begin(), buckets_.end()) != buckets_.end()) {
    throw base::Error("metrics: buckets of " + name_ + " must be in increasing order");
  }
  // A closing +Inf bound is dropped, since the extra counter behind the last bucket already stands
  // for it.
  if (!buckets_.empty() && std::isinf(buckets_.back())) buckets_.pop_back();
}

// Defined here because destroying the map needs the complete Series type.
HistogramVec::~HistogramVec() = default;

void HistogramVec::Observe(std::initializer_list<std::string_view> labelValues, double value) {
  if (labelValues.size() != labelNames_.size()) {
    throw base::Error(fmt::format("metrics: {} takes {} label values, got {}", name_,
                                  labelNames_.size(), labelValues.size()));
  }
  // Reused by later calls on the same thread, which saves an allocation once it has grown.
  thread_local std::string key;
  key.clear();
  for (std::string_view v : labelValues) AppendKey(key, v);
  Series* s = nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(std::string_view(key));
    if (it != series_.end()) s = it->second.get();
  }
  if (s == nullptr) {
    std::unique_lock lock(mu_);
    // Another thread may have made the series between the two locks; the slot is then filled
    // already and is used as it is.
    auto& slot = series_[key];
    if (!slot) {
      slot = std::make_unique<Series>();
      for (std::string_view v : labelValues) slot->values.emplace_back(v);
      slot->counts = std::make_unique<std::atomic<uint64_t>[]>(buckets_.size() + 1);
    }
    s = slot.get();
  }
  // Finds the first bound not below the value. With bounds 0.1, 1 and 5, the value 1 goes to index
  // 1, and 7 goes to index 3, the +Inf counter.
  size_t b = std::lower_bound(buckets_.begin(), buckets_.end(), value) - buckets_.begin();
  s->counts[b].fetch_add(1, std::memory_order_relaxed);
  s->sum.fetch_add(value, std::memory_order_relaxed);
}

void HistogramVec::WriteText(std::string& out) const {
  std::shared_lock lock(mu_);
  if (series_.empty()) return;
  std::vector<const Series*> all;
  all.reserve(series_.size());
  for (const auto& [k, s] : series_) all.push_back(s.get());
  // The map has no useful order, so sorting by label values keeps the output the same from one
  // rendering to the next.
  std::sort(all.begin(), all.end(),
            [](const Series* a, const Series* b) { return a->values < b->values; });
  out += "# HELP " + name_ + " ";
  AppendEscaped(out, help_, false);
  out += "\n# TYPE " + name_ + " histogram\n";
  for (const Series* s : all) {
    std::string labels;
    for (size_t i = 0; i < labelNames_.size(); ++i) {
      labels += labelNames_[i] + "=\"";
      AppendEscaped(labels, s->values[i], true);
      labels += "\",";
    }
    uint64_t cumulative = 0;
    for (size_t b = 0; b <= buckets_.size(); ++b) {
      // Counters 1, 1, 0, 1 are written as 1, 2, 2, 3.
      cumulative += s->counts[b].load(std::memory_order_relaxed);
      out += name_ + "_bucket{" + labels + "le=\"";
      AppendNumber(out, b < buckets_.size() ? buckets_[b] : INFINITY);
      out += "\"} " + std::to_string(cumulative) + "\n";
    }
    // Removes the comma that was kept for the "le" label; without labels the braces go as well.
    if (!labels.empty()) labels.pop_back();
    std::string braces = labels.empty() ? "" : "{" + labels + "}";
    out += name_ + "_sum" + braces + " ";
    AppendNumber(out, s->sum.load(std::memory_order_relaxed));
    // Taken from the running total, so it equals the +Inf line even while other threads are
    // observing.
    out += "\n" + name_ + "_count" + braces + " " + std::to_string(cumulative) + "\n";
  }
}

void Registry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard lock(mu_);
  for (const auto& have : collectors_) {
    if (have->Name() == c->Name()) {
      throw base::Error("metrics: a collector named " + c->Name() + " is already registered");
    }
  }
  collectors_.push_back(std::move(c));
  // Sorted at registration, so Render can simply walk the list.
  std::sort(collectors_.begin(), collectors_.end(),
            [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
}

std::string Registry::Render() const {
  // Held while the collectors write, so a WriteText must not call back into the same registry.
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& c : collectors_) c->WriteText(out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry r;
  return r;
}

std::string RenderDefault() { return DefaultRegistry().Render(); }

}  // namespace metrics
