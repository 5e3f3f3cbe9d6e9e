// json sorted writing: a document written with the keys of every object in
// byte order, as SortKeys would leave them, without changing or copying the
// document (for documents built in member order that are answered sorted).
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

#include "json/json.h"

namespace json {

// Appends the text of v as WriteTo does, each object's keys in byte order.
// Failures as WriteTo's; nothing is appended then.
void WriteSortedTo(std::string& out, const boost::json::value& v, const WriteOptions& options = {});

}  // namespace json
