/*
 * Writes a rescore step: the rescorer's value under the name the rescorer itself gives, beside the
 * window size if one is known.
 */
#include "elastic/rescore.h"

#include <boost/json.hpp>

#include "base/error.h"

namespace elastic {

boost::json::value Rescore::Source() const {
  if (!rescorer_) throw base::Error("Rescore expects a rescorer");
  boost::json::value inner = rescorer_->Source();
  boost::json::object o;
  if (windowSize_) {
    o["window_size"] = *windowSize_;
  } else if (defaultRescoreWindowSize_) {
    o["window_size"] = *defaultRescoreWindowSize_;
  }
  o[rescorer_->Name()] = std::move(inner);
  return o;
}

}  // namespace elastic
