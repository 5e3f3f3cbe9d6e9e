/*
 * Recognises a missing key in a caught error; unrelated exceptions give false.
 */
#include "acme/storage.h"

namespace acme {

bool IsNotExist(const std::exception& err) {
  auto* e = dynamic_cast<const base::Error*>(&err);
  return e != nullptr && base::As<NotExistError>(*e) != nullptr;
}

}  // namespace acme
