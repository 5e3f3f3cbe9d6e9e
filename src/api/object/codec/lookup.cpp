/*
 * Turns a small map of raw JSON texts into a Lookup that names one object by id, by UUID or by the
 * text of a field. NewLookup goes over the map twice: the first pass takes the option keys, which
 * may replace the mask, and counts them; the second reads the one key that is left and fills
 * either Object or Value. Input that does not fit throws base::Error, and no partly filled lookup
 * reaches the caller.
 */
#include "api/object/codec/lookup.h"

#include <charconv>

#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/codec/codec.h"
#include "api/object/model/load_context.h"
#include "base/error.h"
#include "base/sprintf.h"

namespace vyro::object {

using datamodel::types::ValueType;

namespace {

// The kinds whose content is held in ValueText, which the emptiness test in NewLookup reads.
bool IsTextKind(const Value& v) {
  return v.Type == ValueType::kText || v.Type == ValueType::kString;
}

}  // namespace

std::string Lookup::String() const {
  if (Value == nullptr && Object == nullptr) return "<nil>";
  // Object is preferred when both are set.
  std::string s = Object != nullptr ? Object->String() : Value->String();
  if (AllowDefer) s += " [AllowDefer] ";
  return s;
}

std::string String(const Lookup* l) { return l == nullptr ? "<nil>" : l->String(); }

std::shared_ptr<Lookup> NewLookup(const datamodel::Datamodel& dm, const datamodel::Mask* mask,
                                  const std::map<std::string, std::string, std::less<>>& raw) {
  auto l = std::make_shared<Lookup>();
  size_t recognised = 0;
  // The options need a pass of their own because the map is sorted by key: "_nested:..." comes
  // before "_objecttype" and would otherwise be resolved against the old mask.
  for (const auto& [key, text] : raw) {
    if (key == "_objecttype") {
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(text, ec);
      if (ec || !v.is_string()) {
        throw base::Error("json: cannot unmarshal " + text + " into Go value of type string");
      }
      try {
        mask = dm.MaskByName(std::string(v.as_string()), "_all_fields");
      } catch (const std::exception& e) {
        throw base::Wrap(e, "Lookup failed");
      }
      // Only raw true and false count as the defer option. With "1" the key is not recognised, so
      // next to "_uuid" the map has two open keys and is refused below.
      ++recognised;
    } else if (key == "_allow_defer" && (text == "true" || text == "false")) {
      l->AllowDefer = text == "true";
      ++recognised;
    }
  }
  // The difference cannot wrap, as each recognised key is one of the map. An empty map gives 0 and
  // is refused as well.
  if (raw.size() - recognised != 1) {
    throw base::Error(base::Sprintf("lookup needs %d keys in the provided map, provided: %d.",
                                    int64_t(recognised + 1), int64_t(raw.size())));
  }
  for (const auto& [key, text] : raw) {
    if (key == "_objecttype" || (key == "_allow_defer" && (text == "true" || text == "false"))) {
      continue;
    }
    const auto unreadable = [&] {
      return base::Error(
          base::Sprintf("lookup is unable to unmarshal \"%s\" for \"%s\"", text, key));
    };
    if (key == "_system_object_id") {
      int64_t id = 0;
      // The whole text must be read as digits: "12x", "1.0", a quoted "12" and a number beyond
      // int64 are all refused.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      if (ec != std::errc() || end != text.data() + text.size()) throw unreadable();
      if (id <= 0) throw base::Error(base::Sprintf("Lookup: _system_object_id must not be %d", id));
      l->Object = std::make_shared<object::Object>();
      l->Object->SystemObjectId = id;
    } else if (key == "_uuid") {
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(text, ec);
      if (ec || !v.is_string()) throw unreadable();
      const std::string uuid(v.as_string());
      if (uuid.empty()) throw base::Error(base::Sprintf("Lookup: _uuid must not be %q", uuid));
      l->Object = std::make_shared<object::Object>();
      l->Object->Uuid = uuid;
    } else if (key.starts_with("_") && !key.starts_with("_nested:")) {
      throw base::Error(base::Sprintf("Lookup: Field %q not supported for lookup.", key));
    } else {
      // The mask is needed only for field names, so lookups by id or UUID work with a null mask.
      if (mask == nullptr) throw base::Error("Unable to create lookup: mask is missing.");
      // Field names are relative to the mask: "title" becomes "book.title", and "name" in a nested
      // mask gets the full name of its parent field in front.
      const std::string full =
          (mask->ParentField != nullptr ? mask->ParentField->FullApiName() : mask->Table->Name) +
          "." + key;
      const datamodel::Field* field = mask->FieldByFullApiName(full, false);
      if (field == nullptr) {
        throw base::Error(
            base::Sprintf("Lookup: Did not find field %q in mask %q", full, mask->Table->Name));
      }
      std::shared_ptr<object::Value> v;
      try {
        v = NewValue(mask, *field);
      } catch (const std::exception& e) {
        throw base::Wrap(e, "NewValue failed");
      }
      if (!IsTextKind(*v)) {
        throw base::Error(base::Sprintf("Unsupported type %q for field %q in lookup.",
                                        datamodel::types::String(v->Type), key));
      }
      const std::string column = field->Column->Name;
      try {
        TextUnmarshalAPI(*v, LoadContext{}, text, false);
      } catch (const std::exception&) {
        throw base::Error(
            base::Sprintf("lookup is unable to unmarshal \"%s\" for %q", text, column));
      }
      // Checked after parsing, since an empty JSON string is valid JSON but names no object.
      if (!v->ValueText || v->ValueText->empty()) {
        throw base::Error(base::Sprintf("lookup is unable to lookup empty string in %q", column));
      }
      l->Value = v;
    }
  }
  return l;
}

}  // namespace vyro::object
