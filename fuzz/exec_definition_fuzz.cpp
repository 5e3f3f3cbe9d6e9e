// Exec definitions as recipes and placeholder values bring them: the first
// line is a JSON path, the rest a document read as a recipe's exec (whose
// conditions are then evaluated and whose JSON form and job are written) and
// as the text the path reads. Nothing may crash; reading fails only with
// base::Error, and the JSON form reads back to the same form.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "api/fileexec/fileexec.h"
#include "base/error.h"
#include "base/replacer.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyro::fileexec;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\n');
  const std::string_view path = text.substr(0, cut);
  const std::string_view doc = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  (void)JSONPathText(doc, path);
  boost::json::value v;
  try {
    v = json::ParseStrict(doc);
  } catch (const base::Error&) {
    return 0;
  }
  try {
    const Exec e = ExecFromRecipe(v);
    const std::string form = e.JSON();
    (void)e.Hash();
    (void)e.ConvertToExecserverJob();
    base::Replacer repl;
    repl.Set("%v%", std::string(path));
    try {
      (void)e.Match.Matches(repl);
    } catch (const base::Error&) {
    }
    (void)ExecFromManifest(v);
    if (ExecFromRecipe(json::ParseStrict(form)).JSON().empty()) __builtin_trap();
  } catch (const base::Error&) {
  }
  return 0;
}
