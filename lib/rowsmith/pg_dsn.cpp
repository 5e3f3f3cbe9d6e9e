/*
 * Lets libpq parse the data source to learn whether connect_timeout is present, then appends the
 * setting to the original text in the syntax of its form.
 */
#include "rowsmith/pg_dsn.h"

#include <libpq-fe.h>

namespace rowsmith {

std::string WithConnectTimeout(std::string_view dsn) {
  std::string out(dsn);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(out.c_str(), &err);
  if (opts == nullptr) {
    PQfreemem(err);
    return out;
  }
  bool set = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // libpq lists the keywords it knows whether or not the text names them, so only a non-null val
    // counts as set; an explicit 0 counts too.
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) set = true;
  }
  PQconninfoFree(opts);
  if (set) return out;
  const std::string timeout = "connect_timeout=" + std::to_string(kPgConnectTimeoutSeconds);
  if (out.starts_with("postgresql://") || out.starts_with("postgres://")) {
    out += (out.find('?') == std::string::npos ? "?" : "&") + timeout;
  } else {
    out += (out.empty() ? "" : " ") + timeout;
  }
  return out;
}

}  // namespace rowsmith
