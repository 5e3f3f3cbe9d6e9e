/*
 * Builds the JSON object that stands for a user inside other records, adding keys in a fixed order
 * and leaving out login, language and reference lookup when they have no value.
 */
#include "api/user/who_user.h"

#include "api/user/user.h"

namespace vyro::user {

boost::json::object WhoUserApi(const User& u, bool byReference) {
  boost::json::object o;
  if (!byReference) {
    o["_id"] = u.Id;
  } else if (u.Reference && !u.Reference->empty()) {
    o["lookup:_id"] = boost::json::object{{"reference", *u.Reference}};
  }
  o["_version"] = u.Version;
  o["type"] = u.Type;
  if ((u.Type == "email" || u.Type == "collection") && u.Login && !u.Login->empty()) {
    o["login"] = *u.Login;
  }
  if (!u.FrontendLanguage.empty()) o["frontend_language"] = u.FrontendLanguage;
  o["_generated_displayname"] = u.CompileDisplayname();
  o["picture"] = nullptr;
  return o;
}

}  // namespace vyro::user
