/*
 * Keeps a template set behind a shared pointer and hands the real work to detail::Parse and
 * detail::Execute. Setters and parsing first call Mutable(), which detaches the set from other
 * copies, and then write to it. Execution is const: it looks up a tree by name and runs it against
 * the set without detaching. Functions and delimiters must be in place before Parse, since the
 * parser reads them from the set.
 */
#include "tmpl/tmpl.h"

#include "base/sprintf.h"
#include "tmpl/tree.h"

namespace tmpl {

struct Template::Impl : detail::SetData {};

Template::Template(std::string name) : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(name);
}

Template::~Template() = default;

// Copies share their parsed set until one of them changes it.
Template::Impl& Template::Mutable() {
  if (impl_.use_count() > 1) impl_ = std::make_shared<Impl>(*impl_);
  return *impl_;
}

Template& Template::Delims(std::string left, std::string right) {
  Impl& m = Mutable();
  // An empty delimiter restores the default for its side alone: ("", "]]") gives "{{" and "]]".
  m.leftDelim = left.empty() ? "{{" : std::move(left);
  m.rightDelim = right.empty() ? "}}" : std::move(right);
  return *this;
}

Template& Template::Funcs(const FuncMap& funcs) {
  Impl& m = Mutable();
  // Calls add up: a name given again takes the new function, and the others stay.
  for (const auto& [name, fn] : funcs) m.funcs.insert_or_assign(name, fn);
  return *this;
}

Template& Template::Html(bool on) {
  Mutable().html = on;
  return *this;
}

Template& Template::Missing(MissingKey mode) {
  Mutable().missing = mode;
  return *this;
}

Template& Template::Parse(std::string_view text) {
  // A copy: Mutable() may replace the shared set that holds the name.
  const std::string name = impl_->name;
  return ParseNamed(name, text);
}

Template& Template::ParseNamed(std::string_view name, std::string_view text) {
  Impl& m = Mutable();
  detail::ParseOptions opt;
  opt.name = name;
  opt.leftDelim = m.leftDelim;
  opt.rightDelim = m.rightDelim;
  opt.hasFunc = [&m](std::string_view fn) { return m.funcs.find(fn) != m.funcs.end(); };
  // Parsing finishes before the loop below touches the set, so text with a syntax error leaves the
  // earlier trees as they were.
  auto trees = detail::Parse(text, opt);
  for (auto& t : trees) {
    auto it = m.trees.find(t->name);
    // An empty body does not replace an earlier definition.
    if (it != m.trees.end() && t->IsEmpty()) continue;
    m.trees.insert_or_assign(t->name, std::move(t));
  }
  return *this;
}

const std::string& Template::Name() const { return impl_->name; }

bool Template::HasTemplate(std::string_view name) const {
  return impl_->trees.find(name) != impl_->trees.end();
}

std::string Template::Execute(const Value& data, const FuncMap* extra, const Budget& budget) const {
  std::string out;
  // If this throws, the partial text is lost with the local string; ExecuteTo keeps it in the
  // caller's.
  ExecuteTo(out, data, extra, budget);
  return out;
}

void Template::ExecuteTo(std::string& out, const Value& data, const FuncMap* extra,
                         const Budget& budget) const {
  auto it = impl_->trees.find(impl_->name);
  if (it == impl_->trees.end()) {
    throw Error(base::Sprintf("template: %s: %q is an incomplete or empty template", impl_->name,
                                 impl_->name));
  }
  detail::Execute(*impl_, *it->second, out, data, extra, budget);
}

std::string Template::ExecuteTemplate(std::string_view name, const Value& data,
                                      const FuncMap* extra, const Budget& budget) const {
  std::string out;
  ExecuteTemplateTo(out, name, data, extra, budget);
  return out;
}

void Template::ExecuteTemplateTo(std::string& out, std::string_view name, const Value& data,
                                 const FuncMap* extra, const Budget& budget) const {
  auto it = impl_->trees.find(name);
  if (it == impl_->trees.end()) {
    throw Error(base::Sprintf("template: no template %q associated with template %q", name,
                                 impl_->name));
  }
  detail::Execute(*impl_, *it->second, out, data, extra, budget);
}

Template Template::Clone() const {
  Template t(*this);
  // Copies the set at once instead of at the first change, so the clone shares no Impl with this
  // template.
  t.impl_ = std::make_shared<Impl>(*impl_);
  return t;
}

}  // namespace tmpl
