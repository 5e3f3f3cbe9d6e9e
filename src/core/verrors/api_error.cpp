/*
 * Copies a typed error into the plain client record, rendering its message once, so later changes
 * to the error leave the record untouched.
 */
#include "core/verrors/api_error.h"

namespace vyro::verrors {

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

}  // namespace vyro::verrors
