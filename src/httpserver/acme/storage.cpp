/*
 * Recognises NotExistError through corekit::As; exceptions that are not corekit errors give false.
 */
#include "httpserver/acme/storage.h"

namespace vyro::httpserver::acme {

bool IsNotExist(const std::exception& err) {
  auto* e = dynamic_cast<const corekit::Error*>(&err);
  return e != nullptr && corekit::As<NotExistError>(*e) != nullptr;
}

}  // namespace vyro::httpserver::acme
