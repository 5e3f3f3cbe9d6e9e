#include "api/baseconfig/cookbook.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include <re2/re2.h>
#include <boost/json.hpp>

#include "api/baseconfig/errors.h"
#include "api/baseconfig/version_replacer.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/config/config.h"
#include "core/global/global.h"
#include "fields/yaml.h"
#include "json/codec.h"

namespace vyro::baseconfig {

namespace bj = boost::json;

// --- Cookbooks ---

void Cookbooks::CheckAndSetDefaults() {
  for (Cookbook& book : MutableItems()) {
    for (auto& [name, recipe] : book.Recipes) {
      recipe.RecipeName = book.Name + ":" + name;
      if (recipe.Class.empty()) {
        throw base::Error(base::Sprintf("Recipe: %q must define a class", recipe.RecipeName));
      }
    }
  }
}

const Cookbook* Cookbooks::ByName(std::string_view name) const {
  for (const Cookbook& book : *this) {
    if (book.Name == name) return &book;
  }
  return nullptr;
}

const Recipe* Cookbooks::Recipe(const RecipeName& name) const {
  const Cookbook* book = ByName(name.Cookbook());
  if (book == nullptr) return nullptr;
  const std::string key = name.Recipe();
  if (key.empty()) return nullptr;
  auto it = book->Recipes.find(key);
  return it == book->Recipes.end() ? nullptr : &it->second;
}

Cookbook unmarshalRecipe(std::string_view yaml) {
  const bj::value doc = base::WithContext("Unable to unmarshal recipe yaml",
                                          [&] { return fields::YamlToJson(yaml); });
  Cookbook book;
  base::WithContext("Unable to unmarshal recipe json", [&] { json::Decode(doc, book); });
  for (auto& [name, recipe] : book.Recipes) recipe.Name = name;
  return book;
}

void ReadSystemCookbooks(Cookbooks& into) {
  static constexpr const char* kFiles[] = {
      "xslt.yml",        "iiif.yml",  "copy.yml",         "metadata.yml", "imageconverter.yml",
      "video.yml",       "audio.yml", "pdfconverter.yml", "produce.yml",  "office.yml"};
  const std::string dir =
      base::FilepathAbs(global::G().Config.Vyro.Resources, "baseconfig/vas/cookbooks");
  for (const char* name : kFiles) {
    std::string text;
    base::WithContext(base::Sprintf("Unable to read cookbook %q", name), [&] {
      const std::string path = dir + "/" + name;
      std::ifstream in(path, std::ios::binary);
      if (!in) throw base::PathError("open", path, errno);
      std::ostringstream buf;
      buf << in.rdbuf();
      text = buf.str();
    });
    into.push_back(base::WithContext(base::Sprintf("Unable to unmarshal cookbook %q", name),
                                     [&] { return unmarshalRecipe(text); }));
  }
}

// --- the parameters ---

namespace {

const bj::value* given(const std::map<std::string, bj::value>& values, const std::string& name) {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

int64_t intValue(const VersionReplacer& repl, const std::string& name, const std::string& type,
                 const bj::value& v) {
  auto unsupported = [&] {
    return ErrRecipeParamUnsupportedValue().Param(name).Type(type).Value(v);
  };
  switch (v.kind()) {
    case bj::kind::string: {
      const std::string text = repl.Replace(v.get_string());
      if (text.empty()) return 0;
      int64_t n = 0;
      if (base::TryParseInt(text, n)) {
        throw ErrRecipeParamUnsupportedValue().Param(name).Type(type).Value(bj::value(text));
      }
      return n;
    }
    case bj::kind::int64:
      return v.get_int64();
    case bj::kind::uint64:
      if (v.get_uint64() > uint64_t(INT64_MAX)) throw unsupported();
      return int64_t(v.get_uint64());
    case bj::kind::double_: {
      const double d = std::trunc(v.get_double());
      if (!(std::fabs(d) < 9.2e18)) throw unsupported();
      return int64_t(d);
    }
    default:
      throw unsupported();
  }
}

int64_t bound(const VersionReplacer& repl, const fileexec::IntBound& b) {
  return std::visit([&](const auto& x) -> int64_t { return repl.IntOrReplace(x); }, b);
}

}  // namespace

void Recipe::Replace(VersionReplacer& repl, const std::map<std::string, bj::value>& values) const {
  for (const auto& [name, param] : Params) {
    const std::string key = "%" + name + "%";
    const bj::value* v = given(values, name);
    if (param.Type == "int") {
      if (v == nullptr || v->is_null()) {
        repl.SetInt64(key, param.DefaultInt);
        continue;
      }
      const int64_t n = intValue(repl, name, param.Type, *v);
      const int64_t min = bound(repl, param.IntRange.Min);
      const int64_t max = bound(repl, param.IntRange.Max);
      if (n < min) {
        throw ErrRecipeParamMinIntValue().Min(min).Param(name).Type(param.Type).Value(n);
      }
      if (max > 0 && n > max) {
        throw ErrRecipeParamMaxIntValue().Max(max).Param(name).Type(param.Type).Value(n);
      }
      repl.SetInt64(key, n);
    } else if (param.Type == "select") {
      if (v == nullptr) {
        if (!param.DefaultString.empty()) repl.Set(key, repl.Replace(param.DefaultString));
        continue;
      }
      if (!v->is_string()) {
        throw ErrRecipeParamUnsupportedValue().Param(name).Type(param.Type).Value(*v);
      }
      std::string text = repl.Replace(v->get_string());
      if (std::find(param.Options.begin(), param.Options.end(), text) == param.Options.end()) {
        throw ErrRecipeParamUnsupportedValue().Param(name).Type(param.Type).Value(bj::value(text));
      }
      repl.Set(key, std::move(text));
    } else if (param.Type == "string") {
      if (v == nullptr || (v->is_string() && v->get_string().empty())) {
        repl.Set(key, repl.Replace(param.DefaultString));
        continue;
      }
      if (!v->is_string()) {
        throw ErrRecipeParamUnsupportedValue().Param(name).Type(param.Type).Value(*v);
      }
      std::string text = repl.Replace(v->get_string());
      if (!param.Regex.empty()) {
        const RE2 re(param.Regex, RE2::Quiet);
        if (!re.ok()) throw ErrRecipeParamRegexParse().Param(name).Type(param.Type).Value(text);
        if (!RE2::PartialMatch(text, re)) {
          throw ErrRecipeParamRegexMatch().Param(name).Regex(param.Regex).Type(param.Type).Value(
              text);
        }
      }
      repl.Set(key, std::move(text));
    } else {
      throw ErrRecipeParamUnknownType().Param(name).Type(param.Type);
    }
  }
}

}  // namespace vyro::baseconfig
