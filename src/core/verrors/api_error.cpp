#include "core/verrors/api_error.h"

#include <boost/json.hpp>

namespace vyro::verrors {

namespace {

template <class T>
boost::json::value ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& item : items) a.push_back(item.ToJson());
  return a;
}

std::string TextField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) throw Error("API error record: \"" + std::string(key) + "\" is not a text");
  return std::string(v->get_string());
}

}  // namespace

boost::json::value APIerror::ToJson() const {
  boost::json::object o;
  o.reserve(6);
  o.emplace("code", Code);
  o.emplace("error", Err);
  o.emplace("parameters", Params);
  o.emplace("realm", Realm);
  o.emplace("description", Description);
  o.emplace("statuscode", StatusCode);
  return o;
}

APIerror APIerror::FromJson(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) throw Error("API error record is not a JSON object");
  APIerror e;
  e.Code = TextField(*o, "code");
  e.Err = TextField(*o, "error");
  if (const auto* p = o->if_contains("parameters")) e.Params = *p;
  e.Realm = TextField(*o, "realm");
  e.Description = TextField(*o, "description");
  if (const auto* s = o->if_contains("statuscode"); s != nullptr && !s->is_null()) {
    boost::system::error_code ec;
    const auto status = s->to_number<int64_t>(ec);
    if (ec) throw Error("API error record: \"statuscode\" is not an integer");
    e.StatusCode = status;
  }
  return e;
}

APIerror NewAPIerror(const HTTPError& e) {
  APIerror r;
  r.Code = e.ErrorCode();
  r.StatusCode = e.GetStatusCode();
  if (const Error* parent = e.Unwrap()) {
    r.Err = parent->Message() + ": " + e.Message();
  } else {
    r.Err = e.Message();
  }
  r.Err += " [" + r.Code + "]";
  r.Params = e.Params();
  r.Realm = e.GetRealm();
  return r;
}

boost::json::value TaskOpt::ToJson() const {
  return boost::json::object{{"text", Text}, {"value", Value}, {"disabled", Disabled}};
}

boost::json::value TaskField::ToJson() const {
  boost::json::object o;
  o.emplace("label", Label);
  o.emplace("type", Type);
  o.emplace("name", Name);
  o.emplace("options", ListOrNull(Options));
  o.emplace("horizontal", Horizontal);
  return o;
}

boost::json::value Button::ToJson() const {
  boost::json::object o;
  o.emplace("text", Text);
  if (!ConfirmKey.empty()) o.emplace("name", ConfirmKey);
  if (!ConfirmValue.empty()) o.emplace("value", ConfirmValue);
  return o;
}

boost::json::value Task::ToJson() const {
  boost::json::object o;
  o.emplace("title", Title);
  o.emplace("message", Msg);
  if (!Form.empty()) o.emplace("form", ListOrNull(Form));
  o.emplace("buttons", ListOrNull(Buttons));
  return o;
}

boost::json::value Response202::ToJson() const {
  return boost::json::object{{"tasks", ListOrNull(Tasks)}};
}

}  // namespace vyro::verrors
