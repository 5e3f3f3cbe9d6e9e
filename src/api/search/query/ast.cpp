#include "api/search/query/ast.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/sprintf.h"
#include "core/verrors/verrors.h"

namespace vyro::search::query {
namespace json = boost::json;

namespace {

json::value Complex(std::string_view boolean, json::array search) {
  json::object o;
  o.reserve(3);
  o.emplace("type", "complex");
  o.emplace("bool", boolean);
  o.emplace("search", std::move(search));
  return o;
}

json::array One(json::value x) {
  json::array a;
  a.reserve(1);
  a.push_back(std::move(x));
  return a;
}

json::array Two(json::value x, json::value y) {
  json::array a;
  a.reserve(2);
  a.push_back(std::move(x));
  a.push_back(std::move(y));
  return a;
}

json::value TextElement(const std::string* field, std::string_view boolean, std::string_view query,
                        std::string text) {
  json::object o;
  o.reserve(5);
  o.emplace("type", "text");
  if (field) o.emplace("fields", One(json::string(*field)));
  o.emplace("bool", boolean);
  o.emplace("string", std::move(text));
  o.emplace("query", query);
  return o;
}

json::value RangeElement(const std::string& field, const Term& term, bool from, bool equals) {
  json::object o;
  o.reserve(4);
  o.emplace("type", "range");
  o.emplace(from ? "from" : "to", term.Untyped());
  o.emplace(from ? "from_equals" : "to_equals", equals);
  o.emplace("field", field);
  return o;
}

}  // namespace

std::string Term::Text() const {
  switch (T) {
    case Kind::String:
      return Str;
    case Kind::Int64:
      return std::to_string(N);
    case Kind::Null:
      return {};
  }
  throw verrors::Panic("unknown t.T");
}

json::value Term::Untyped() const {
  switch (T) {
    case Kind::String:
      return json::string(Str);
    case Kind::Int64:
      return N;
    case Kind::Null:
      return nullptr;
  }
  throw verrors::Panic("unknown t.T");
}

json::value SearchRequest(json::value element) {
  json::object o;
  o.emplace("search", One(std::move(element)));
  return o;
}

json::value And(json::value x, json::value y) {
  return Complex("must", Two(std::move(x), std::move(y)));
}

json::value Or(json::value x, json::value y) {
  return Complex("must",
                 Two(Complex("should", One(std::move(x))), Complex("should", One(std::move(y)))));
}

json::value Not(json::value x) {
  return Complex("must", One(Complex("must_not", One(std::move(x)))));
}

json::value SubSearch(std::string field, json::value request) {
  request.as_object()["field"] = "_system_object_id";
  json::object o;
  o.reserve(3);
  o.emplace("type", "in");
  o.emplace("fields", One(json::string(field)));
  o.emplace("subsearch", std::move(request));
  return o;
}

json::value Match(const std::string* field, const Token* op, const Term& term) {
  if (!field || !op) return TextElement(nullptr, "must", "intervals_ordered", term.Text());
  const TokenType type = op->Type;
  if (term.T == Term::Kind::Null && type != TokenType::Eq && type != TokenType::Ne) {
    throw verrors::Error("null only with == or !=");
  }
  const std::string_view boolean = op->Lit.starts_with('!') ? "must_not" : "must";
  switch (type) {
    case TokenType::Eq:
    case TokenType::Ne: {
      json::object o;
      o.reserve(4);
      o.emplace("type", "in");
      o.emplace("fields", One(json::string(*field)));
      o.emplace("bool", boolean);
      o.emplace("in", One(term.Untyped()));
      return o;
    }
    case TokenType::Contains:
    case TokenType::NotContains:
      return TextElement(field, boolean, "intervals_ordered", term.Text());
    case TokenType::Wildcard:
    case TokenType::NotWildcard:
      return TextElement(field, boolean, "exact", "*" + term.Text() + "*");
    case TokenType::Prefix:
    case TokenType::NotPrefix:
      return TextElement(field, boolean, "exact", term.Text() + "*");
    case TokenType::Ge:
      return RangeElement(*field, term, true, true);
    case TokenType::Gt:
      return RangeElement(*field, term, true, false);
    case TokenType::Le:
      return RangeElement(*field, term, false, true);
    case TokenType::Lt:
      return RangeElement(*field, term, false, false);
    default:
      throw verrors::Panic("Match: Unsupported op " + base::Quote(op->Lit));
  }
}

Term Null() { return Term{}; }

Term String(const Token& t) {
  Term term;
  term.T = Term::Kind::String;
  const std::string_view in =
      t.Lit.size() >= 2 ? t.Lit.substr(1, t.Lit.size() - 2) : std::string_view{};
  term.Str.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] != '\n') ++i;
    term.Str.push_back(in[i]);
  }
  return term;
}

Term Number(const Token& t) {
  Term term;
  term.T = Term::Kind::Int64;
  term.N = t.Int64Value();
  return term;
}

}  // namespace vyro::search::query
