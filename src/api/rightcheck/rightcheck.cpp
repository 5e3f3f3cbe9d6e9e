#include "api/rightcheck/rightcheck.h"

#include <string>
#include <vector>

#include "api/acl/errors.h"
#include "api/acl/right_check.h"
#include "api/datamodel/datamodel.h"
#include "api/rightcheck/errors.h"

namespace vyro::rightcheck {

namespace {

const user::User& sessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw ErrAuthSessRequired();
  return *s->User;
}

}  // namespace

void RequireUser(const global::Context& ctx) { (void)sessionUser(ctx); }

void Require(const global::Context& ctx, std::span<const std::string> names) {
  const user::User& u = sessionUser(ctx);
  std::vector<std::string> withRoot(names.begin(), names.end());
  withRoot.emplace_back("system.root");
  u.HasSystemRight(withRoot);
}

void Require(const global::Context& ctx, std::initializer_list<std::string> names) {
  Require(ctx, std::span<const std::string>(names.begin(), names.size()));
}

void checkSystemRights(const global::Context& ctx, const acl::SystemRights& rights) {
  const acl::CheckLookups& lookups = acl::LookupsOf(ctx);
  const datamodel::Datamodel* model = ctx.Find(datamodel::kCurrentKey);
  acl::FirstFault first;
  auto wrong = [&first](const std::string& right, const std::string& param, std::string value) {
    first.Keep(std::make_exception_ptr(
        acl::ErrSystemRightWrongValue().Right(right + "." + param).Value(std::move(value))));
  };
  for (const auto& [name, right] : rights) {
    for (const auto& [paramName, value] : right.Params) {
      if (!value.Param) continue;
      const std::string& type = value.Param->Type;
      if (type == "preview-versions") {
        for (const auto& v : value.StringList.value_or(std::vector<std::string>{})) {
          if (!lookups.RightsManagedVersion(v)) wrong(name, paramName, v);
        }
        continue;
      }
      bool (*known)(const acl::CheckLookups&, const datamodel::Datamodel*, int64_t) = nullptr;
      if (type == "uxo-column-select") {
        known = [](const acl::CheckLookups&, const datamodel::Datamodel* m, int64_t id) {
          return id > 0 && m != nullptr && m->ColumnByApiId(id) != nullptr;
        };
      } else if (type == "objecttype-select") {
        known = [](const acl::CheckLookups& l, const datamodel::Datamodel*, int64_t id) {
          return l.HasObjecttype(id);
        };
      } else if (type == "pool-select") {
        known = [](const acl::CheckLookups& l, const datamodel::Datamodel*, int64_t id) {
          return l.HasPool(id);
        };
      } else {
        continue;
      }
      for (int64_t id : value.Int64List.value_or(std::vector<int64_t>{})) {
        if (!known(lookups, model, id)) wrong(name, paramName, std::to_string(id));
      }
    }
  }
  first.Throw();
}

void checkUser(const global::Context& ctx, user::User& u) {
  checkSystemRights(ctx, u.SystemRights);
  acl::CheckRightList(ctx, right::RightContext::kUser, u.RightList);
}

void CheckUserList(const global::Context& ctx, std::span<const std::shared_ptr<user::User>> users) {
  acl::FirstFault first;
  for (const auto& u : users) {
    if (u != nullptr) first.Run([&] { checkUser(ctx, *u); });
  }
  first.Throw();
}

void CheckTagList(const global::Context& ctx, const tag::TagList& tags) {
  acl::FirstFault first;
  for (const auto& t : tags) {
    if (t != nullptr)
      first.Run([&] { acl::CheckRightList(ctx, right::RightContext::kTag, t->RightList); });
  }
  first.Throw();
}

}  // namespace vyro::rightcheck
