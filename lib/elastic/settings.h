// The settings rules as writers, for the builders' .cpp files only: each
// puts one key into a value under construction when its rule says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace elastic {

// Optional numbers, booleans and values: written when present.
template <class T>
void PutIfSet(boost::json::object& out, std::string_view key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

// Optional texts: written when not empty.
inline void PutIfNotEmpty(boost::json::object& out, std::string_view key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

// The texts as a JSON list.
inline boost::json::array TextList(const std::vector<std::string>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Lists: written when not empty.
inline void PutIfAny(boost::json::object& out, std::string_view key,
                     const std::vector<std::string>& list) {
  if (!list.empty()) out[key] = TextList(list);
}

// A child's value under key when the child is set; its error passes.
template <class Ptr>
void PutChild(boost::json::object& out, std::string_view key, const Ptr& child) {
  if (child) out[key] = child->Source();
}

// {key: value}: the one-key object that wraps most values of the DSL.
inline boost::json::object Wrap(std::string_view key, boost::json::value value) {
  boost::json::object o;
  o.emplace(key, std::move(value));
  return o;
}

}  // namespace elastic
