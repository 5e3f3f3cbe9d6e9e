#include "server/answer/errors.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "core/verrors/api_error.h"

namespace vyro::answer {
namespace {

using verrors::NewAPIerror;

struct Case {
  verrors::APIerror record;
  int64_t status;
  std::string error;
  std::string parameters;
};

TEST(ServerCatalogue, EveryCodeRendersItsWireRecord) {
  const Case cases[] = {
      {NewAPIerror(ErrDeepLinkAccessDisabled()), 400,
       R"("The deep link access needs to be enabled in the base config." [DeepLinkAccessDisabled])",
       R"({"realm":"api","statuscode":400})"},
      {NewAPIerror(ErrEventNotFound().Event(9)), 400, "Event not found [EventNotFound]",
       R"({"event":9,"realm":"api","statuscode":400})"},
      {NewAPIerror(ErrInsufficientRights().Resource("File")), 403,
       R"("Insufficient rights to access resource File" [InsufficientRights])",
       R"({"realm":"api","resource":"File","statuscode":403})"},
      {NewAPIerror(ErrInvalidActionCode()), 400,
       "The action code entered is invalid. Please try again. [InvalidActionCode]",
       R"({"realm":"api","statuscode":400})"},
      {NewAPIerror(ErrInvalidToken().Token("abc")), 400,
       R"("Invalid token: \"abc\"" [InvalidToken])",
       R"({"realm":"api","statuscode":400,"token":"abc"})"},
      {NewAPIerror(ErrLocationMustMatchID()), 400,
       "The path location is not matching the provided ID [LocationMustMatchID]",
       R"({"realm":"api","statuscode":400})"},
      {NewAPIerror(ErrLoginError().Code("exchange").Description("timeout")), 400,
       "An error occurred during login exchange: timeout [LoginError]",
       R"({"code":"exchange","description":"timeout","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrOAIpmhNotEnabled()), 400,
       "The OAI/PMH endpoint is not enabled. [OAIpmhNotEnabled]",
       R"({"realm":"api","statuscode":400})"},
      {NewAPIerror(ErrObjecttypeNotEmpty().Stats("bilder: 3")), 400,
       "Some objecttypes have objects in them and cannot be deleted: bilder: 3. Make sure "
       "that\nall objecttypes are empty before deleting. [ObjecttypeNotEmpty]",
       R"({"realm":"api","stats":"bilder: 3","statuscode":400})"},
      {NewAPIerror(ErrPluginDisabled().Plugin("p")), 400, "Plugin p is disabled [PluginDisabled]",
       R"({"plugin":"p","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrPluginDuplicateName().Plugin("p")), 400,
       "Plugin p already exists [PluginDuplicateName]",
       R"({"plugin":"p","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrPluginNotFound().Plugin("p")), 404, "Plugin p was not found [PluginNotFound]",
       R"({"plugin":"p","realm":"api","statuscode":404})"},
      {NewAPIerror(ErrPoolNotEmpty().Stats("Root: 1")), 400,
       "Some pools have objects in them and cannot be deleted: Root: 1. Make sure that\nall pools "
       "are empty before deleting. [PoolNotEmpty]",
       R"({"realm":"api","stats":"Root: 1","statuscode":400})"},
      {NewAPIerror(ErrRedirectLogin()), 400, "Unable to redirect login endpoint. [RedirectLogin]",
       R"({"realm":"api","statuscode":400})"},
      {NewAPIerror(ErrResourceNotFound()), 404, "Resource  not found [ResourceNotFound]",
       R"({"realm":"api","resource":"","statuscode":404})"},
      {NewAPIerror(ErrServerUnavailable().Status("startup")), 503,
       "Server is temporarily unavailable: startup [ServerUnavailable]",
       R"({"realm":"api","status":"startup","statuscode":503})"},
      {NewAPIerror(ErrUnknownEndpointMethod().Endpoint("/api/v1/x").Method("PATCH")), 400,
       "Unknown endpoint method PATCH /api/v1/x [UnknownEndpointMethod]",
       R"({"endpoint":"/api/v1/x","method":"PATCH","realm":"api","statuscode":400})"},
      {NewAPIerror(ErrUnknownObjecttype().Objecttype("x")), 400,
       "Unknown Objecttype x [UnknownObjecttype]",
       R"({"objecttype":"x","realm":"api","statuscode":400})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.record.StatusCode, c.status) << c.record.Code;
    EXPECT_EQ(c.record.Err, c.error) << c.record.Code;
    EXPECT_EQ(boost::json::serialize(c.record.Params), c.parameters) << c.record.Code;
  }
}

TEST(ServerCatalogue, CompareByCodeAndParentOutsideTheMessage) {
  EXPECT_TRUE(ErrPluginNotFound().Plugin("a").Is(ErrPluginNotFound().Plugin("b")));
  EXPECT_FALSE(ErrPluginNotFound().Is(ErrPluginDisabled()));
  auto err = ErrResourceNotFound().Resource("Pool 3");
  err.Wrap(base::Error("no row"));
  EXPECT_EQ(err.Message(), "Resource Pool 3 not found");
  ASSERT_NE(err.Unwrap(), nullptr);
  EXPECT_EQ(err.Unwrap()->Message(), "no row");
}

}  // namespace
}  // namespace vyro::answer
