// json text encoding: a value's compact JSON text written straight from
// the value, without building its document (json/codec.h), for the hot
// paths that write many small documents.
#pragma once

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"

namespace json {

// Appends the text as a JSON string, escaped as WriteTo escapes strings.
void WriteStringTo(std::string& out, std::string_view text, bool escapeHtml = true);

// Appends the text of Encode(v) as WriteTo writes it with compact options:
// booleans, integers, texts, optionals, lists and records are written in
// place, any other value through its document. A failure appends nothing.
template <class T>
void EncodeTo(std::string& out, const T& v, bool escapeHtml = true);

namespace detail {

// Whether no two fields of the record (embedded ones included) share a
// key: only then is its text written field by field, since a document
// keeps one value per key.
template <class T>
bool DistinctKeys(const T& v) {
  std::vector<std::string_view> keys;
  record::VisitFields(v, [&](const auto& f, const auto&) {
    if (!f.json.skip) keys.push_back(f.json.key);
  });
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

template <class T>
void WriteInto(std::string& out, const T& v, bool html) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsInt<T>) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !kIsDoc<T>) {
    WriteStringTo(out, std::string_view(v), html);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      WriteInto(out, *v, html);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      WriteInto(out, v[i], html);
    }
    out += ']';
  } else if constexpr (record::Described<T>) {
    static const bool distinct = DistinctKeys(v);
    if (!distinct) {
      WriteTo(out, Encode(v), WriteOptions{.EscapeHtml = html});
      return;
    }
    out += '{';
    bool first = true;
    record::VisitFields(v, [&](const auto& f, const auto& m) {
      const FieldForm form = FieldFormOf(f, m);
      if (form == FieldForm::kLeftOut) return;
      if (!first) out += ',';
      first = false;
      WriteStringTo(out, f.json.key, html);
      out += ':';
      if (form == FieldForm::kNull) {
        out += "null";
      } else {
        WriteInto(out, m, html);
      }
    });
    out += '}';
  } else {
    WriteTo(out, Encode(v), WriteOptions{.EscapeHtml = html});
  }
}

}  // namespace detail

template <class T>
void EncodeTo(std::string& out, const T& v, bool escapeHtml) {
  const size_t mark = out.size();
  try {
    detail::WriteInto(out, v, escapeHtml);
  } catch (...) {
    out.resize(mark);
    throw;
  }
}

}  // namespace json
