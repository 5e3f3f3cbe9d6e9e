// json sorted writing: a document written with the keys of every object in
// byte order, as SortKeys would leave them, without changing or copying the
// document (for documents built in member order that are answered sorted).
//
// A MemberList is an object assembled from parts that live elsewhere:
// values referred to in place, JSON texts written by others, and further
// member lists. It holds views only: every key, value, text and list it
// names must outlive it. Written sorted, it gives the same text as the
// document that copies its parts in (ToObject) written sorted, without
// building that document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json/json.h"

namespace json {

// Appends the text of v as WriteTo does, each object's keys in byte order.
// Failures as WriteTo's; nothing is appended then.
void WriteSortedTo(std::string& out, const boost::json::value& v, const WriteOptions& options = {});

// Appends what WriteSortedTo writes for the parse of text (ParseStrict).
// A compact text that would come back unchanged (sorted keys, no escapes,
// integers only, valid UTF-8) is copied without being parsed. Parse
// failures as ParseStrict's; nothing is appended then.
void WriteTextSortedTo(std::string& out, std::string_view text, const WriteOptions& options = {});

class MemberList {
 public:
  struct Member {
    std::string_view key;
    const boost::json::value* value = nullptr;  // else text, else list
    std::string_view text;
    const MemberList* list = nullptr;
  };

  // Of members with equal keys the last one counts, in the place of the
  // first (as assignments to a document's key do).
  void Value(std::string_view key, const boost::json::value& v) {
    items_.push_back({key, &v, {}, nullptr});
  }
  void Text(std::string_view key, std::string_view jsonText) {
    items_.push_back({key, nullptr, jsonText});
  }
  void List(std::string_view key, const MemberList& m) { items_.push_back({key, nullptr, {}, &m}); }
  // Drops every member whose key fails keep.
  template <class Keep>
  void Filter(Keep&& keep) {
    std::erase_if(items_, [&](const Member& m) { return !keep(m.key); });
  }
  const std::vector<Member>& Items() const { return items_; }

 private:
  std::vector<Member> items_;
};

// The members as a document: values copied, texts parsed (ParseStrict),
// lists as objects, keys in member order.
boost::json::object ToObject(const MemberList& m);

// Appends the object of the members with its keys in byte order, each
// member written as WriteSortedTo or WriteTextSortedTo writes it; the same
// text as WriteSortedTo of ToObject(m) (which indented options write).
// Failures as theirs; nothing is appended then.
void WriteSortedTo(std::string& out, const MemberList& m, const WriteOptions& options = {});

}  // namespace json
