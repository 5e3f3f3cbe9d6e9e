// elastic internals: the one-pass JSON reader behind the search answer and
// aggregation result decoders.
//
// A Cursor walks JSON text in place: members and elements are decoded
// straight into records, values nothing reads are skipped (and checked) and
// any value can be taken as its raw text span. Malformed JSON throws
// SyntaxError; a value of the wrong JSON type for its field throws
// TypeMismatch with the cursor in the middle of the value, so that a
// lenient field (Lenient) rewinds, skips it and leaves the field empty.
// Used by one thread at a time; the text must outlive the cursor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "elastic/search_hits.h"

namespace elastic {
class Aggregations;
}

namespace elastic::detail {

struct SyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TypeMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Cursor {
 public:
  // owner holds text (or is null when text is not held by a shared string:
  // then no Aggregations can be decoded from it).
  Cursor(std::string_view text, const std::shared_ptr<const std::string>* owner)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), owner_(owner) {}

  struct State {
    const char* p;
    int depth;
  };
  State Save() const { return {p_, depth_}; }
  void Restore(State s) {
    p_ = s.p;
    depth_ = s.depth;
  }
  const char* Pos() const { return p_; }
  std::string_view Span(const char* from) const { return {from, size_t(p_ - from)}; }
  const std::shared_ptr<const std::string>& Owner() const;

  // The first byte of the next value (after white space); 0 at the end.
  char Peek();
  // Consumes a null when one is next.
  bool TakeNull();
  // Consumes the next value and returns its text.
  std::string_view Skip();
  // Nothing but white space may follow.
  void End();

  // The next value must be of the kind; otherwise TypeMismatch (nothing
  // consumed).
  void ReadString(std::string& out);
  std::string_view ReadNumberText();
  bool ReadBool();

  // Calls member(key) for every member of the object that is next; member
  // consumes the value. TypeMismatch when no object is next.
  template <class F>
  void Members(const char* what, F member) {
    if (Peek() != '{') Mismatch(what);
    Enter();
    ++p_;
    if (Peek() == '}') {
      ++p_;
      --depth_;
      return;
    }
    std::string unescaped;  // per level: member() may read nested objects before it uses key
    for (;;) {
      if (Peek() != '"') Fail("object key expected");
      std::string_view key = Key(unescaped);
      if (Peek() != ':') Fail("':' expected");
      ++p_;
      member(key);
      char c = Peek();
      ++p_;
      if (c == '}') break;
      if (c != ',') Fail("',' or '}' expected");
    }
    --depth_;
  }

  // Calls element() for every element of the list that is next.
  template <class F>
  void Elements(const char* what, F element) {
    if (Peek() != '[') Mismatch(what);
    Enter();
    ++p_;
    if (Peek() == ']') {
      ++p_;
      --depth_;
      return;
    }
    for (;;) {
      element();
      char c = Peek();
      ++p_;
      if (c == ']') break;
      if (c != ',') Fail("',' or ']' expected");
    }
    --depth_;
  }

  [[noreturn]] void Fail(const char* what) const;
  [[noreturn]] void Mismatch(const char* what);

 private:
  void Enter();
  // The key whose quote is next; into `unescaped` when it has escapes.
  std::string_view Key(std::string& unescaped);
  void SkipString();
  void SkipNumber();
  void SkipLiteral(std::string_view word);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  const std::shared_ptr<const std::string>* owner_;
};

// Whether text is a JSON number.
bool IsNumber(std::string_view text);

void DecodeValue(Cursor& c, int64_t& v);
void DecodeValue(Cursor& c, int& v);
void DecodeValue(Cursor& c, double& v);
void DecodeValue(Cursor& c, bool& v);
void DecodeValue(Cursor& c, std::string& v);
void DecodeValue(Cursor& c, record::RawJson& v);
void DecodeValue(Cursor& c, AnyValue& v);
void DecodeValue(Cursor& c, Aggregations& v);

template <class T>
void Decode(Cursor& c, T& v);

template <class T>
void DecodeValue(Cursor& c, std::optional<T>& v) {
  Decode(c, v.emplace());
}

template <class T>
void DecodeValue(Cursor& c, std::shared_ptr<T>& v) {
  auto fresh = std::make_shared<T>();
  Decode(c, *fresh);
  v = std::move(fresh);
}

template <class T>
void DecodeValue(Cursor& c, std::vector<T>& v) {
  v.clear();
  c.Elements("list", [&] { Decode(c, v.emplace_back()); });
}

template <class T>
void DecodeValue(Cursor& c, std::map<std::string, T, std::less<>>& v) {
  c.Members("object", [&](std::string_view key) {
    auto it = v.try_emplace(std::string(key)).first;
    Decode(c, it->second);
  });
}

// JSON null leaves every field as it is; the records' decoders (DecodeJson,
// found by argument-dependent lookup) and the overloads above do the rest.
template <class T>
void Decode(Cursor& c, T& v) {
  if (c.TakeNull()) return;
  if constexpr (requires { DecodeJson(c, v); }) {
    DecodeJson(c, v);
  } else {
    DecodeValue(c, v);
  }
}

// Decodes into field; a value of the wrong type is skipped and leaves the
// field empty.
template <class T>
void Lenient(Cursor& c, T& field) {
  Cursor::State s = c.Save();
  try {
    Decode(c, field);
  } catch (const TypeMismatch&) {
    c.Restore(s);
    c.Skip();
    field = T{};
  }
}

}  // namespace elastic::detail

// The decoder of a record by its keys, as a table of
// VYRO_ELASTIC_KEY("json key", Field): the keys it names are decoded, the
// rest skipped; a value of the wrong type fails the record, with its key.
#define VYRO_ELASTIC_PLAIN(Record, ...)                                            \
  void DecodeJson(::elastic::detail::Cursor& c, Record& r) {                       \
    c.Members(#Record, [&](std::string_view key) {                                 \
      auto decode = [&](auto& field) { ::elastic::detail::Decode(c, field); };     \
      try {                                                                        \
        if (false) {                                                               \
        }                                                                          \
        __VA_ARGS__ else c.Skip();                                                 \
      } catch (const ::elastic::detail::TypeMismatch& e) {                         \
        throw ::elastic::detail::TypeMismatch(std::string(key) + ": " + e.what()); \
      }                                                                            \
    });                                                                            \
  }
#define VYRO_ELASTIC_KEY(name, field) else if (key == name) decode(r.field);

namespace elastic {
// The hits of a top hits result are decoded as the answer's.
void DecodeJson(detail::Cursor& c, SearchHits& v);
}  // namespace elastic
