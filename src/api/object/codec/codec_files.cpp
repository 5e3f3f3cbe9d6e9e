// Files values read from the object JSON form.
#include <boost/json/value.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::object {

void FilesUnmarshalAPI(Value& v, const boost::json::value& posted, const LoadContext&) {
  v.Files = ValueFiles();
  if (posted.is_null()) return;
  if (!posted.is_array()) {
    throw base::Error(
        base::Sprintf("cannot unmarshal %s into a list of files", base::TypeName(posted)));
  }
  if (posted.get_array().empty()) return;
  // A posted file names a stored file record, which only the file store can
  // resolve and check; taking the ids unchecked would let a client attach
  // any stored file to its object.
  const std::string name = v.context_.Field != nullptr ? v.context_.Field->FullApiName() : "";
  throw base::Error(base::Sprintf(
      "FilesUnmarshalAPI: %q: files cannot be posted: no file store to resolve them", name));
}

}  // namespace vyro::object
