// metrics: histogram vectors with labels, a process-wide default registry,
// and their Prometheus text exposition.
//
// A HistogramVec keeps one histogram per combination of label values,
// made on first use; Observe may be called from any thread at once (a
// shared lock finds the series, its counters are atomic). A Registry holds
// collectors by name; register at start-up, render from any thread.
// Rendering writes the text format 0.0.4: per metric "# HELP", "# TYPE",
// then per series the cumulative "_bucket" lines with "le" (the last
// "+Inf"), "_sum" and "_count"; metrics in name order, series in the
// order of their label values; label values and help texts escaped.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace metrics {

// What a registry renders.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& Name() const = 0;
  // Appends the metric's exposition (nothing while it has no samples).
  virtual void WriteText(std::string& out) const = 0;
};

struct HistogramOpts {
  // The name is Namespace, Subsystem and Name joined by "_", empty parts
  // left out.
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  // Upper bounds, ascending; "+Inf" is implied.
  std::vector<double> Buckets;
};

class HistogramVec : public Collector {
 public:
  // Throws base::Error for an invalid metric or label name, or buckets not
  // in ascending order.
  HistogramVec(HistogramOpts opts, std::vector<std::string> labelNames);
  ~HistogramVec() override;

  // Adds one observation to the series of these label values (one per
  // label name, in their order). Throws base::Error for a wrong count.
  void Observe(std::initializer_list<std::string_view> labelValues, double value);

  const std::string& Name() const override { return name_; }
  void WriteText(std::string& out) const override;

 private:
  struct Series;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // fixed after construction
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  std::vector<double> buckets_;

  // guarded by mu_; each series' counters are atomic
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Series>, KeyHash, std::equal_to<>> series_;
};

class Registry {
 public:
  // Throws base::Error when a collector of that name is registered.
  void Register(std::shared_ptr<Collector> c);
  // The exposition of every registered collector.
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry.
Registry& DefaultRegistry();

// The exposition of the default registry, for a metrics page; served with
// kTextContentType.
std::string RenderDefault();
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
