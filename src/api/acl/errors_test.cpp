#include "api/acl/errors.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "core/verrors/api_error.h"
#include "json/codec.h"

namespace vyro::acl {
namespace {

using namespace std::chrono;

struct Case {
  std::shared_ptr<const base::Error> error;
  const char* code;
  int64_t status;
  const char* message;
  const char* params;
};

TEST(Errors, CatalogueRendersMessagesAndParameterRecords) {
  const auto from = sys_days(2024y / March / 5) + 10h + 20min + 30s + 250ms;
  const auto to = sys_days(2023y / December / 31) + 23h + 59min + 59s;
  const Case cases[] = {
      {ErrDeleteSystemGroup().Clone(), "DeleteSystemGroup", 400, "Unable to delete system group.",
       R"({"realm":"api","statuscode":400})"},
      {ErrDeleteSystemUser().Clone(), "DeleteSystemUser", 400, "Unable to delete system user.",
       R"({"realm":"api","statuscode":400})"},
      {ErrFileNotAllowed().Class("image").Clone(), "FileNotAllowed", 400,
       R"(File with class "image" not allowed)",
       R"({"class":"image","realm":"api","statuscode":400})"},
      {ErrInvalidSubnetFilter().Filter("10.0.0.0/33").Clone(), "InvalidSubnetFilter", 400,
       "The subnet filter 10.0.0.0/33 is invalid",
       R"({"filter":"10.0.0.0/33","realm":"api","statuscode":400})"},
      {ErrLoginDisabled().Clone(), "LoginDisabled", 400, "Login disabled.",
       R"({"realm":"api","statuscode":400})"},
      {ErrLoginUserArchived().Clone(), "LoginUserArchived", 400, "User is archived.",
       R"({"realm":"api","statuscode":400})"},
      {ErrLoginValidFrom().From(from).Clone(), "LoginValidFrom", 400,
       "Login valid from 2024-03-05 10:20:30.25 +0000 UTC",
       R"({"from":"2024-03-05T10:20:30.25Z","realm":"api","statuscode":400})"},
      {ErrLoginValidTo().To(to).Clone(), "LoginValidTo", 400,
       "Login expired on 2023-12-31 23:59:59 +0000 UTC",
       R"({"realm":"api","statuscode":400,"to":"2023-12-31T23:59:59Z"})"},
      {ErrPasswordHashNeedsSystemRoot().Clone(), "PasswordHashNeedsSystemRoot", 400,
       R"(To set _password_hash the user must have the "system.root" system right)",
       R"({"realm":"api","statuscode":400})"},
      {ErrPurgeSystemRootOnly().Clone(), "PurgeSystemRootOnly", 403,
       "Only the system user with reference 'system:root' is allowed to purge",
       R"({"realm":"api","statuscode":403})"},
      {ErrSystemRightRequired().Rights("system.user, system.root").Clone(), "SystemRightRequired",
       403, R"(One of the system rights ["system.user, system.root"] is required.)",
       R"({"realm":"api","rights":"system.user, system.root","statuscode":403})"},
      {ErrSystemRightWrongType()
           .Right("system.datamodel.level")
           .DeliveredType("bool")
           .ExpectedType("string-list-one")
           .Clone(),
       "SystemRightWrongType", 400,
       R"(The system right "system.datamodel.level" has wrong type "bool". Expected: "string-list-one".)",
       R"({"deliveredtype":"bool","expectedtype":"string-list-one","realm":"api","right":"system.datamodel.level","statuscode":400})"},
      {ErrSystemRightWrongValue().Right("system.datamodel.level").Value("all").Clone(),
       "SystemRightWrongValue", 400,
       R"(The system right "system.datamodel.level" has a wrong value "all".)",
       R"({"realm":"api","right":"system.datamodel.level","statuscode":400,"value":"all"})"},
      {ErrUnknownDeletePolicy().Policy("shred").Clone(), "UnknownDeletePolicy", 400,
       "Unknown delete policy shred.", R"({"policy":"shred","realm":"api","statuscode":400})"},
      {ErrUnknownSystemRight().Right("system.user[fly]").Clone(), "UnknownSystemRight", 400,
       R"(The system right "system.user[fly]" is not known)",
       R"({"realm":"api","right":"system.user[fly]","statuscode":400})"},
      {ErrUserArchived().Clone(), "UserArchived", 400, "Unable to save archived user",
       R"({"realm":"api","statuscode":400})"},
      {ErrUserDeletePolicy().Clone(), "UserDeletePolicy", 400,
       "Unable to use delete_policy on users", R"({"realm":"api","statuscode":400})"},
      {ErrUserDeleteSelf().Clone(), "UserDeleteSelf", 400, "Unable to delete yourself",
       R"({"realm":"api","statuscode":400})"},
      {ErrUserDuplicateEmail().Email("a@b.example").Name("Ann <Admin>").Clone(),
       "UserDuplicateEmail", 409, R"(Email "a@b.example" already exists. User: Ann <Admin>)",
       R"({"email":"a@b.example","name":"Ann <Admin>","realm":"api","statuscode":409})"},
      {ErrUserDuplicateLogin().Login("ann").Name("Ann").Clone(), "UserDuplicateLogin", 409,
       R"(Login "ann" already exists. User: Ann)",
       R"({"login":"ann","name":"Ann","realm":"api","statuscode":409})"},
      {ErrUserLimitNotAllowed().Clone(), "UserLimitNotAllowed", 400,
       "Unable to limit user. This can happen with system users or if a user tried to lock out "
       "himself",
       R"({"realm":"api","statuscode":400})"},
      {ErrUserNotFound().Clone(), "UserNotFound", 400, "User not found.",
       R"({"realm":"api","statuscode":400})"},
      {ErrUserPictureNoRights().Clone(), "UserPictureNoRights", 400,
       "The user picture was not uploaded by the current user",
       R"({"realm":"api","statuscode":400})"},
      {ErrUserTypeNotAllowed().Type("robot").Clone(), "UserTypeNotAllowed", 400,
       R"(The user type "robot" is not allowed)",
       R"({"realm":"api","statuscode":400,"type":"robot"})"},
      {ErrUserTypeRequiresReference().Type("sso").Clone(), "UserTypeRequiresReference", 400,
       R"(The user type "sso" requires user.reference to be set)",
       R"({"realm":"api","statuscode":400,"type":"sso"})"},
      {ErrWrongCollection().Clone(), "WrongCollection", 400,
       "Pin code for not existing collection was provided", R"({"realm":"api","statuscode":400})"},
      {ErrWrongPassword().Clone(), "WrongPassword", 400, "Wrong password.",
       R"({"realm":"api","statuscode":400})"},
  };
  EXPECT_EQ(std::size(cases), 27u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto* e = dynamic_cast<const verrors::HTTPError*>(c.error.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ErrorCode(), c.code);
    EXPECT_EQ(e->GetStatusCode(), c.status);
    EXPECT_EQ(e->GetRealm(), "api");
    EXPECT_EQ(e->Message(), c.message);
    EXPECT_EQ(boost::json::serialize(e->Params()), c.params);
    EXPECT_EQ(e->Unwrap(), nullptr);
  }
}

TEST(Errors, UnsetTimeRendersAsTheZeroTime) {
  const auto e = ErrLoginValidFrom();
  EXPECT_EQ(e.Message(), "Login valid from 0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(boost::json::serialize(e.Params()),
            R"({"from":"0001-01-01T00:00:00Z","realm":"api","statuscode":400})");
  const auto nanos = ErrLoginValidTo().To(sys_days(1999y / January / 2) + 1ns);
  EXPECT_EQ(nanos.Message(), "Login expired on 1999-01-02 00:00:00.000000001 +0000 UTC");
}

TEST(Errors, WireRecordCarriesMessageAndCode) {
  const auto rec = json::Encode(verrors::NewAPIerror(ErrWrongPassword()));
  EXPECT_EQ(rec.as_object().at("error").as_string(), "Wrong password. [WrongPassword]");
  EXPECT_EQ(rec.as_object().at("statuscode").as_int64(), 400);
  auto wrapped = ErrUserNotFound();
  wrapped.Wrap(base::Error("no rows"));
  EXPECT_EQ(json::Encode(verrors::NewAPIerror(wrapped)).as_object().at("error").as_string(),
            "no rows: User not found. [UserNotFound]");
}

TEST(Errors, ComparedByCodeAndWrappedOnce) {
  EXPECT_TRUE(base::Is(ErrWrongPassword(), ErrWrongPassword()));
  EXPECT_TRUE(base::Is(base::Wrap(ErrUserNotFound(), "login"), "UserNotFound"));
  EXPECT_FALSE(base::Is(ErrUserNotFound(), ErrWrongPassword()));
  EXPECT_FALSE(base::Is(base::Error("Wrong password."), ErrWrongPassword()));

  auto e = ErrWrongPassword();
  e.Wrap(base::Error("first"));
  try {
    e.Wrap(base::Error("second"));
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "Unable to wrap ErrWrongPassword with already existing parent.");
  }
}

}  // namespace
}  // namespace vyro::acl
