// vcontext text sets: the sets of names (fields, file versions) and the
// column filter that an output's copies share.
//
// Contract: a set is a value. Copies share one immutable body, so copying
// an Output down a rendering costs no set copy; Add on a shared body first
// makes the body its own. Reading is safe from any thread; a set is changed
// only by the one that holds it.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vyro::vcontext {

class TextSet {
 public:
  TextSet() = default;
  TextSet(std::initializer_list<std::string_view> names);

  bool Contains(std::string_view name) const;
  bool empty() const { return !body_ || body_->empty(); }
  size_t size() const { return body_ ? body_->size() : 0; }
  void Add(std::string name);

  // Visits the names in no fixed order.
  template <class F>
  void ForEach(F&& f) const {
    if (body_)
      for (const std::string& n : *body_) f(n);
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  std::shared_ptr<const Set> body_;
};

// Column names with a keep flag, sorted, so that a name's sub-columns
// (name + ".") are found by one ordered lookup.
class ColumnFlags {
 public:
  ColumnFlags() = default;
  ColumnFlags(std::initializer_list<std::pair<std::string_view, bool>> flags);

  bool empty() const { return !body_ || body_->empty(); }
  size_t size() const { return body_ ? body_->size() : 0; }
  void Set(std::string name, bool keep);
  // Whether the name is listed with true.
  bool IsSet(std::string_view name) const;
  // Whether some listed name begins with prefix + ".".
  bool HasSubColumn(std::string_view prefix) const;

 private:
  using Map = std::map<std::string, bool, std::less<>>;
  std::shared_ptr<const Map> body_;
};

}  // namespace vyro::vcontext
