/*
 * Keeps script texts by path and turns one of them into SQL text for a driver. RenderScript looks
 * the path up, parses the text with the functions of ScriptFuncs, then executes it on a document
 * such as ScriptData builds; each of these three stages fails with an error that names the path.
 * The embedded set and the function map are built on first use and shared from then on.
 */
#include "db/setup/scripts.h"

#include <boost/json/value.hpp>

#include <span>
#include <utility>

#include "base/sprintf.h"
#include "base/with_context.h"
#include "json/json.h"

namespace vyro::setup {

// Generated at build time from resources/ (see CMakeLists.txt).
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedScriptFiles();

const ScriptSet& ScriptSet::Embedded() {
  static const ScriptSet set = [] {
    ScriptSet s;
    for (const auto& [path, text] : EmbeddedScriptFiles())
      s.Add(std::string(path), std::string(text));
    return s;
  }();
  return set;
}

void ScriptSet::Add(std::string path, std::string text) {
  files_.insert_or_assign(std::move(path), std::move(text));
}

const std::string* ScriptSet::Find(std::string_view path) const {
  // The map's std::less<> lets a string_view be looked up without building a string. The pointer
  // refers into the set, so it must not outlive it, and a later Add of the same path changes the
  // text behind it.
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

const tmpl::FuncMap& ScriptFuncs() {
  static const tmpl::FuncMap funcs{
      {"toJson",
       [](tmpl::Args args) -> tmpl::Result {
         if (args.size() != 1) {
           throw base::Error(base::Sprintf("wrong number of args for toJson: want 1 got %d",
                                           static_cast<int64_t>(args.size())));
         }
         return tmpl::Value(json::Write(args[0]));
       }},
  };
  return funcs;
}

ErrUnableToReadSqlFileError MissingScript(std::string_view path) {
  ErrUnableToReadSqlFileError err = ErrUnableToReadSqlFile().File(std::string(path));
  err.Wrap(std::make_shared<base::Error>(base::Sprintf("open %s: file does not exist", path)));
  return err;
}

std::string RenderScript(const ScriptSet& scripts, std::string_view path,
                         const boost::json::value& data) {
  const std::string* text = scripts.Find(path);
  if (text == nullptr) throw MissingScript(path);
  tmpl::Template t("sql");
  base::WithContext(base::Sprintf("Error parsing template on %s", path), [&] {
    // The functions are registered before Parse because Parse rejects names it does not know: a
    // script that calls toYaml fails here, not in Execute.
    t.Delims("--{{", "}}--").Funcs(ScriptFuncs()).Missing(tmpl::MissingKey::Error).Parse(*text);
  });
  return base::WithContext(base::Sprintf("Error executing template on %s", path),
                           [&] { return t.Execute(data); });
}

boost::json::value ScriptData(std::string_view driver, boost::json::value config,
                              boost::json::value systemConfig) {
  boost::json::object data;
  data["Driver"] = driver;
  data["Config"] = std::move(config);
  data["SystemConfig"] = std::move(systemConfig);
  return data;
}

}  // namespace vyro::setup
