// objectexport: the output options the exporters render each object with.
#pragma once

#include "api/vcontext/output.h"

namespace vyro::objectexport {

// The caller's options without the CSV column list: only the CSV header
// reads it, and the rendering of every object copies its options several
// times (the API form keeps its own copy), which would copy the hundreds
// of column names each time.
inline vcontext::Output ObjectOutput(const vcontext::Output& out) {
  vcontext::Output o = out;
  o.CSVColumnNames.clear();
  o.CSVColumnNames.shrink_to_fit();
  return o;
}

}  // namespace vyro::objectexport
