// tmpl: a text template engine with the semantics of Go's text/template.
//
// A Template is a named set of parsed templates (the main one plus those
// made by define/block) sharing one function table, delimiters and mode.
// Parse once, then Execute any number of times from any number of threads:
// a parsed set is immutable while it executes. Data is boost::json::value;
// objects play the role of Go maps and structs (".A.B" looks up keys).
// Control structures and parenthesized pipelines nest at most 200 deep
// (deeper fails to parse, naming the line), and template calls together
// with the nesting at each call at most 1000 deep when executed, so that
// neither needs more than a small part of a thread's stack.
// Syntax errors throw tmpl::Error from Parse, execution errors from Execute;
// their message names the template, line and column as Go does
// ("template: NAME:LINE:COL: ...", the column counted in bytes from 0).
//
// Values print as Go prints them: strings as their text, numbers as int64
// or float64, null as "<nil>", arrays as "[a b]", objects as "map[k:v]"
// with sorted keys, and a missing key as "<no value>". Null data passed to
// Execute is Go's nil data: its fields are missing. Numbers compare by value
// in eq/lt/... whether JSON held them as integers or not.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace tmpl {

using Value = boost::json::value;

class Error : public base::ErrorBase<Error> {
 public:
  using ErrorBase::ErrorBase;
  // An error whose message already includes the cause's; the cause stays
  // reachable through the chain (base::Is, base::As).
  Error(std::string message, std::shared_ptr<const base::Error> cause)
      : ErrorBase(std::move(message)) {
    SetParentPtr(std::move(cause));
  }
};

// What a template function returns: a value, optionally marked as already
// safe HTML (in HTML mode such a text is written without escaping).
struct Result {
  Result() = default;
  Result(Value v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  static Result SafeHtml(std::string html) {
    Result r{Value(html)};
    r.safeHtml = true;
    return r;
  }
  Value value;
  bool safeHtml = false;
};

// The evaluated arguments of a call.
using Args = std::span<const Value>;
// A template function. Throwing stops the execution; the error is wrapped
// with the template position.
using Func = std::function<Result(Args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// What one execution may spend, for templates that come from outside (mail
// and page templates written by administrators); 0 is no limit. Steps
// count the actions, control structures, range iterations and function
// calls executed; OutputBytes counts the text written plus the texts that
// functions return (so that doubling a variable cannot fill memory without
// writing). Beyond either the execution fails with "... exceeded the step
// budget (N)" or "... exceeded the output budget (N bytes)".
struct Budget {
  uint64_t Steps = 0;
  uint64_t OutputBytes = 0;
};

// What a missing object key yields: "<no value>" (Go's default for maps),
// the JSON null, or an execution error.
enum class MissingKey { Default, Zero, Error };

class Template {
 public:
  explicit Template(std::string name);
  // Copies share the parsed set until one of them changes it.
  Template(const Template&) = default;
  Template& operator=(const Template&) = default;
  ~Template();

  // Settings, applied to Parse calls that come after them. A function that
  // the text names must be known when it is parsed: a built-in one or one
  // given to Funcs (give a placeholder for one that only `extra` supplies).
  Template& Delims(std::string left, std::string right);
  Template& Funcs(const FuncMap& funcs);
  // HTML mode: the output of every action is HTML-escaped unless a function
  // returned it marked safe.
  Template& Html(bool on = true);
  Template& Missing(MissingKey mode);

  // Parses text into the main template; define/block add named templates.
  Template& Parse(std::string_view text);
  // Parses text into the template of that name of the set (the main one
  // when name is Name()), as a file of that name is parsed into a set.
  Template& ParseNamed(std::string_view name, std::string_view text);

  const std::string& Name() const;
  bool HasTemplate(std::string_view name) const;

  // Executes the main template (or the named one). `extra` functions, when
  // given, take the place of same-named functions of the set for this one
  // execution (for values that differ per call, such as an error's parent).
  // On an error, the text written so far stays in out.
  std::string Execute(const Value& data, const FuncMap* extra = nullptr,
                      const Budget& budget = {}) const;
  void ExecuteTo(std::string& out, const Value& data, const FuncMap* extra = nullptr,
                 const Budget& budget = {}) const;
  std::string ExecuteTemplate(std::string_view name, const Value& data,
                              const FuncMap* extra = nullptr, const Budget& budget = {}) const;
  void ExecuteTemplateTo(std::string& out, std::string_view name, const Value& data,
                         const FuncMap* extra = nullptr, const Budget& budget = {}) const;

  // An independent copy of the parsed set, to add definitions to without
  // changing this one.
  Template Clone() const;

 private:
  struct Impl;
  Impl& Mutable();
  std::shared_ptr<Impl> impl_;
};

}  // namespace tmpl
