/*
 * Converts masks between the datamodel objects and their JSON API form, in both directions.
 * Writing descends from a mask to its fields and from a field into its sub-mask, choosing the
 * field kind from the column type. Reading takes two passes: the first builds the masks of the
 * document and notes on the API structs which object each produced and which numeric mask ids it
 * asked for; the second turns those ids into pointers. The passes must run in that order, because
 * a mask may refer to one that comes later in the list. On the way up, ordinary exceptions gain a
 * line of context, while panics pass unchanged.
 */
#include "api/datamodel/mask_api.h"

#include <cmath>

#include "base/sprintf.h"
#include "core/global/run.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::datamodel {

// ---- the sub-mask box -------------------------------------------------------

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const SubMaskApi& v) {
  jv = v.p ? json::Encode(*v.p) : boost::json::value();
}

SubMaskApi tag_invoke(const boost::json::value_to_tag<SubMaskApi>&, const boost::json::value& jv) {
  // Decode fills an existing object, so the box is allocated first; a box produced here never
  // holds a null pointer, unlike an absent sub-mask, which is written as JSON null.
  SubMaskApi out{std::make_shared<MaskApi>()};
  json::Decode(jv, *out.p);
  return out;
}

namespace {

// The empty string is a member of each of these lists, so a mode that was not sent passes
// validation and is stored empty.
const std::vector<std::string> kOutputModes = {"", "off", "show"};
const std::vector<std::string> kEditModes = {"", "off", "show", "edit"};
const std::vector<std::string> kPoolEditModes = {
    "", "reverse_pool_changed_never", "reverse_pool_changed_always", "reverse_pool_changed_ask"};
// Allows nothing but an unset mode: used where a setting has no meaning for the table, so that
// sending any real value is refused.
const std::vector<std::string> kNoModes = {""};

std::string OffWhenEmpty(const std::string& mode) { return mode.empty() ? "off" : mode; }

// An edit of nullopt leaves Edit out of the result, whereas an empty edit string is written as
// "off". Callers pass nullopt for settings that have no edit mode or that fill it in themselves.
SystemFieldDefApi Modes(const std::string& output, const std::optional<std::string>& edit) {
  SystemFieldDefApi d;
  d.Output = SystemFieldDefModeApi{OffWhenEmpty(output)};
  if (edit) d.Edit = SystemFieldDefModeApi{OffWhenEmpty(*edit)};
  return d;
}

// Text for error messages: an absent value reads "<nil>", a string appears without JSON quotes,
// and a present JSON null goes through the JSON writer.
std::string ValueText(const std::optional<boost::json::value>& v) {
  if (!v) return "<nil>";
  if (v->is_string()) return std::string(v->get_string());
  return json::Write(*v);
}

// The integer part of a JSON number, or none.
std::optional<int64_t> IntegerPart(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  // Truncation goes toward zero: 7.9 gives 7 and 0.9 gives 0, which the mask id checks further
  // down then refuse because they need at least 1.
  if (v.is_double()) return static_cast<int64_t>(std::trunc(v.get_double()));
  return std::nullopt;
}

// Tells whether an error carries one of the listed codes. MaskSchemaApi::ApiToObject lets these
// through as they are, since rewrapping them as a plain base::Error would keep the text but lose
// the code and its parameters.
bool IsCatalogueError(const std::exception& e) {
  for (const char* code :
       {"DatamodelVersionNotFound", "InheritanceNotSupported", "InvalidIdentifier",
        "InvalidMaskMode", "LinkMaskNotFound", "MaskSearchNestedMustBeTheSame",
        "ObjecttypeMustHaveExtactlyOnePreferredMask", "TypeChangeUnsupported",
        "UnknownFieldInNestedSort", "UnknownOrderInNestedSort", "UnsupportedTypeInNestedSort"}) {
    if (base::Is(e, code)) return true;
  }
  return false;
}

}  // namespace

// Returns the mode unchanged on an exact match, otherwise throws with the field key, the mode and
// the allowed values. As the lists start with the empty string, the joined text starts with a
// comma: {"", "off", "show"} becomes ",off,show".
std::string systemFieldAllowed(const std::string& key, const std::string& mode,
                               const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (a == mode) return mode;
  }
  std::string list;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) list += ",";
    list += allowed[i];
  }
  throw ErrInvalidMaskMode().Field(key).Mode(mode).Allowed(list);
}

// ---- writing ----------------------------------------------------------------

MaskApi Mask::ObjectToApi(const MaskOutputContext& out) const {
  return objectToApiInternal(out, false);
}

// With subMask set, only name, ids, table hint and fields are written; the settings and system
// fields belong to top-level masks. A top-level mask must have its Table set, because the block
// for it dereferences the pointer.
MaskApi Mask::objectToApiInternal(const MaskOutputContext& out, bool subMask) const {
  MaskApi a;
  a.Name = Name;
  a.MaskId = ApiId;
  if (Table != nullptr) {
    a.TableId = Table->ApiId;
    a.TableNameHint = Table->Name;
  }
  if (!subMask) {
    const datamodel::Table& t = *Table;
    a.IsPreferred = Preferred;
    a.HideInDetail = HideInDetail;
    a.HideInEditor = HideInEditor;
    a.HideInPrintDialog = HideInPrintDialog;
    a.StandardNumbering = StandardNumbering;
    if (!NameLocalized.IsEmpty()) a.NameLocalized = NameLocalized;
    if (!t.NameLocalized.IsEmpty()) a.TableNameLocalized = t.NameLocalized;
    if (!RequireComment.empty()) a.RequireComment = RequireComment;
    a.Comment = Comment;
    SystemFieldApi sf;
    if (t.AnyHierarchical()) {
      SystemFieldDefApi p;
      p.Inline = ParentInline.empty() ? std::string("standard") : ParentInline;
      // The order matters when several are set: SAME wins over PREFERRED, which wins over a
      // concrete mask. If none applies, MaskId stays absent.
      if (ParentMaskSame) {
        p.MaskId = boost::json::value("SAME");
      } else if (ParentMaskPreferred) {
        p.MaskId = boost::json::value("PREFERRED");
      } else if (ParentMask != nullptr) {
        p.MaskId = boost::json::value(ParentMask->ApiId);
      }
      // Parent modes are written as stored, so an empty one stays empty here, while the settings
      // built through Modes turn empty into "off".
      p.Output = SystemFieldDefModeApi{ParentOutputMode};
      p.Edit = SystemFieldDefModeApi{ParentEditMode};
      sf.Parent = std::move(p);
    }
    sf.ObjectId = Modes(ObjectIdOutputMode, ObjectIdEditMode);
    sf.Tags = Modes(TagsOutputMode, TagsEditMode);
    if (t.Acl) sf.Acl = Modes(AclOutputMode, AclEditMode);
    sf.Owner = Modes(OwnerOutputMode, OwnerEditMode);
    if (t.Pool) {
      sf.Pool = Modes(PoolOutputMode, std::nullopt);
      // The pool edit mode has its own vocabulary without "off", so it is copied directly and not
      // through Modes, and only for tables with a reverse column, matching what ReadSystemFields
      // accepts.
      if (t.HasReverse()) sf.Pool->Edit = SystemFieldDefModeApi{PoolEditMode};
    }
    if (t.MainSearch) sf.Collections = Modes(CollectionsOutputMode, CollectionsEditMode);
    sf.Publish = Modes(PublishOutputMode, std::nullopt);
    a.SystemFields = std::move(sf);
  }
  a.Fields_.reserve(Fields.size());
  for (const auto& f : Fields) {
    // An ordinary error is replaced by a base::Error that keeps only its text. With nested masks
    // each level adds its own prefix, so the final message shows the path to the failing field.
    try {
      a.Fields_.push_back(f->ObjectToApi(out));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Error(base::Sprintf("Mask.ObjectToApi: Error converting field: %s", e.what()));
    }
  }
  return a;
}

// Splitters have no column and return early. For other fields the column type picks the kind:
// "link" stays a link, "nested" becomes "linked-table", both reverse types become
// "reverse-linked-table", and any other type is a plain "field". The edit, output and search
// settings at the end are shared by all of these.
FieldApi Field::ObjectToApi(const MaskOutputContext& out) const {
  FieldApi a;
  if (Splitter) {
    a.Kind = "splitter";
    a.Type = SplitterType;
    // The splitter index has no field of its own in the API; it travels inside these options as
    // splitterIdx, which the reader insists on.
    if (!SplitterOptions.empty()) a.Options = json::Write(boost::json::value(SplitterOptions));
    return a;
  }
  if (Column == nullptr) throw base::Panic("Field.ObjectToApi: field without column");
  const datamodel::Column& c = *Column;
  if (out.IncludeColumn) {
    a.Column = c.ObjectToApi();
    a.FullName = FullApiName();
  }
  const datamodel::Table* ct = c.table_;
  // Inheritance applies to columns of hierarchical tables that are not nested, except reverse and
  // boolean ones. Where it applies, a missing setting is written as a default FieldInheritance, so
  // clients can tell "not set" from "not possible".
  if (ct != nullptr && ct->ColumnInNested() == nullptr && ct->AnyHierarchical() &&
      c.Type != "reverse" && c.Type != "reverse_hierarchical" && c.Type != "boolean") {
    a.Inheritance = Inheritance.value_or(FieldInheritance{});
  }
  const datamodel::Table* other = c.OtherTable;
  auto otherTable = [&] {
    if (other == nullptr) return;
    a.OtherTableId = other->ApiId;
    a.OtherTableNameHint = other->Name;
  };
  // Writes the sub-mask through the recursive call. A missing one is a panic when required, as for
  // nested and reverse columns, and is simply left out for hierarchical reverse columns. The
  // failure text must contain one %s for the inner message.
  auto subMask = [&](const char* failure, bool required) {
    if (!SubMask) {
      if (required) throw base::Panic("Mask.objectToApiInternal: Mask cannot be nil.");
      return;
    }
    try {
      a.Mask = SubMaskApi{std::make_shared<MaskApi>(SubMask->objectToApiInternal(out, true))};
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Error(base::Sprintf(failure, e.what()));
    }
  };
  if (c.Type == "link") {
    a.Kind = "link";
    otherTable();
    a.ColumnId = c.ApiId;
    a.ColumnNameHint = c.Name;
    a.Inline = LinkInline;
    // The literal string is tested first because a preferred link is kept by name and has no
    // resolved LinkMask. A link with neither cannot be expressed in the API and is an error.
    if (LinkMaskString == "PREFERRED") {
      a.MaskId = boost::json::value("PREFERRED");
    } else if (LinkMask != nullptr) {
      a.MaskId = boost::json::value(LinkMask->ApiId);
    } else {
      throw base::Error(
          base::Sprintf("Field.ObjectToApi: Unable to read link mask: %s", LinkMaskString));
    }
  } else if (c.Type == "nested") {
    a.Kind = "linked-table";
    otherTable();
    subMask("Field.ObjectToApi: Unable converting nested mask: %s", true);
    a.NestedSort = NestedSort.ObjectToApi();
    a.NestedStandardFirstOnly = NestedStandardFirstOnly;
  } else if (c.Type == "reverse") {
    a.Kind = "reverse-linked-table";
    otherTable();
    // The other table alone may not identify the column when it links here more than once;
    // FindColumn uses both ids to find it again.
    if (c.OtherColumn != nullptr) {
      a.OtherColumnId = c.OtherColumn->ApiId;
      a.OtherColumnNameHint = c.OtherColumn->Name;
    }
    subMask("Field.ObjectToApi: Unable converting reverse mask: %s", true);
    a.NestedStandardFirstOnly = NestedStandardFirstOnly;
  } else if (c.Type == "reverse_hierarchical") {
    a.Kind = "reverse-linked-table";
    // No other-table ids are written for this type, since FindColumn looks it up through the
    // table's own id and the hierarchical flag.
    a.IsHierarchical = true;
    a.HierarchicalMaskHint = Dive;
    subMask("Field.ObjectToApi: Unable converting reverse hierarchical mask: %s", false);
  } else {
    a.Kind = "field";
    a.ColumnId = c.ApiId;
    a.ColumnNameHint = c.Name;
  }
  a.Edit = FieldEditApi{EditMode, EditAppendOnly};
  a.Output.Detail = OutputDetail;
  a.Output.Text = OutputText;
  a.Output.Table = OutputTable;
  a.Output.Standard.Format = StandardFormat;
  a.Output.Standard.Order = StandardOrder;
  a.Output.StandardUxo.Order = StandardUxoOrder;
  a.Search = FieldSearchApi{SearchExpert, SearchFulltext, SearchFacet, SearchNested};
  a.CustomSettings = CustomSettings;
  return a;
}

// ---- reading ----------------------------------------------------------------

namespace {

// Validates the sent modes and stores them in the mask, throwing at the first one not allowed. A
// missing section counts as empty modes. For a table that is not hierarchical the parent section
// is ignored.
void ReadSystemFields(const SystemFieldApi& sf, Table& t, Mask& m) {
  auto modes = [](const std::optional<SystemFieldDefApi>& d) {
    std::pair<std::string, std::string> out;
    if (!d) return out;
    if (d->Output) out.first = d->Output->Mode;
    if (d->Edit) out.second = d->Edit->Mode;
    return out;
  };
  auto standard = [&](const char* name, const std::optional<SystemFieldDefApi>& d,
                      std::string& output, std::string& edit,
                      const std::vector<std::string>& editModes) {
    auto [o, e] = modes(d);
    output = systemFieldAllowed(std::string(name) + ".output", o, kOutputModes);
    edit = systemFieldAllowed(std::string(name) + ".edit", e, editModes);
  };
  if (t.AnyHierarchical()) {
    auto [o, e] = modes(sf.Parent);
    m.ParentOutputMode = systemFieldAllowed("parent.output", o, kOutputModes);
    m.ParentEditMode = systemFieldAllowed("parent.edit", e, kEditModes);
    // Without a parent section the mask keeps the ParentMaskSame default that the caller set
    // beforehand.
    if (sf.Parent) {
      const SystemFieldDefApi& p = *sf.Parent;
      if (p.Inline != "" && p.Inline != "text" && p.Inline != "short" && p.Inline != "standard") {
        throw base::Error(
            base::Sprintf("MaskApi.ApiToObject: Cannot accept parent.inline %q", p.Inline));
      }
      m.ParentInline = p.Inline;
      // Only non-string values are tried as a number, so "7" in quotes is refused, while 7 and 7.9
      // both mean mask 7.
      const std::optional<int64_t> n =
          p.MaskId && !p.MaskId->is_string() ? IntegerPart(*p.MaskId) : std::nullopt;
      if (p.MaskId && p.MaskId->is_string() && p.MaskId->get_string() == "SAME") {
        m.ParentMaskSame = true;
      } else if (p.MaskId && p.MaskId->is_string() && p.MaskId->get_string() == "PREFERRED") {
        m.ParentMaskPreferred = true;
        // The default set by the caller has to be cleared, because both the writer and LinkStep
        // test ParentMaskSame before ParentMaskPreferred.
        m.ParentMaskSame = false;
      } else if (n && *n >= 1) {
        m.ParentMaskSame = false;
        // The target mask may not be built yet, so the id is left on the API struct for LinkStep
        // to resolve. The cast is needed because the section is passed as const.
        const_cast<SystemFieldDefApi&>(p).maskApiIdInt = *n;
      } else {
        throw base::Error(
            base::Sprintf("MaskApi.ApiToObject: Cannot accept mask_id %v as parent mask for: %s.",
                          ValueText(p.MaskId), m.Name));
      }
    }
  }
  standard("object_id", sf.ObjectId, m.ObjectIdOutputMode, m.ObjectIdEditMode, kEditModes);
  standard("acl", sf.Acl, m.AclOutputMode, m.AclEditMode, kEditModes);
  standard("tags", sf.Tags, m.TagsOutputMode, m.TagsEditMode, kEditModes);
  standard("owner", sf.Owner, m.OwnerOutputMode, m.OwnerEditMode, kEditModes);
  const bool reverse = t.HasReverse();
  // Without a reverse column even "off" is refused as pool.edit; with one, an empty mode falls
  // back to "reverse_pool_changed_never".
  standard("pool", sf.Pool, m.PoolOutputMode, m.PoolEditMode, reverse ? kPoolEditModes : kNoModes);
  if (reverse && m.PoolEditMode.empty()) m.PoolEditMode = "reverse_pool_changed_never";
  m.PublishOutputMode = systemFieldAllowed("publish.output", modes(sf.Publish).first, kOutputModes);
  // Collections can be shown but not edited, so the output list also serves as the list for the
  // edit mode and "edit" is refused.
  standard("collections", sf.Collections, m.CollectionsOutputMode, m.CollectionsEditMode,
           kOutputModes);
}

// Finds the column a sent field refers to: plain fields and links by column id, linked tables by
// the other table. Returns null when the id is below 1 or the kind is unknown; the caller reports
// null as an error.
Column* FindColumn(const global::Context& ctx, Table& t, const FieldApi& fa) {
  if (fa.Kind == "field" || fa.Kind == "link") {
    return fa.ColumnId > 0 ? t.ColumnByApiId(fa.ColumnId) : nullptr;
  }
  if (fa.Kind == "linked-table") return t.ColumnByOtherTable(fa.OtherTableId, -1);
  if (fa.Kind == "reverse-linked-table") {
    if (fa.IsHierarchical.value_or(false)) {
      // The table's own id can match other columns that point back to the same table, so the
      // filter accepts only the hierarchical reverse one.
      return t.ColumnByOtherTable(t.ApiId, -1,
                                  [](const Column& c) { return c.Type == "reverse_hierarchical"; });
    }
    return t.ColumnByOtherTable(fa.OtherTableId, fa.OtherColumnId);
  }
  (void)ctx;
  return nullptr;
}

}  // namespace

// Builds one mask and, by recursion, its sub-masks. Depth 0 means a top-level mask; deeper calls
// get the owning field as holder and the matching stored sub-mask as previous. Link and parent
// masks given by id are still unresolved on return.
std::shared_ptr<Mask> MaskApi::ApiToObject(const global::Context& ctx, Datamodel& dm,
                                           const Mask* previous, Field* holder, int64_t depth) {
  auto m = std::make_shared<datamodel::Mask>();
  mask = m;
  Table* t = dm.TableByApiId(TableId);
  if (t == nullptr) {
    throw base::Error(base::Sprintf("MaskApi.ApiToObject: table_id not found: %d.", TableId));
  }
  m->Table = t;
  m->TableId = t->Id;
  m->Name = Name;
  // A top-level mask needs a valid name, whereas a sub-mask must not have one at all.
  if (depth == 0 ? !ValidName(Name) : !Name.empty()) {
    throw ErrInvalidIdentifier().Identifier("mask=" + Name);
  }
  if (depth == 0) {
    // An id below 1 asks for a new mask: with MaxMaskId at 12 it gets 13 and the counter moves to
    // 13. A given id must not exceed the counter, and it selects the stored mask whose data is
    // carried over.
    if (MaskId < 1) {
      m->ApiId = ++dm.MaxMaskId;
    } else {
      previous = t->MaskByApiId(MaskId);
      m->ApiId = MaskId;
      if (MaskId > dm.MaxMaskId) {
        throw base::Error(base::Sprintf(
            "MaskApi.ApiToObject: Given mask_id: %d is bigger than sent max_table_id: %d.", MaskId,
            dm.MaxMaskId));
      }
    }
    m->HideInDetail = HideInDetail;
    m->HideInEditor = HideInEditor;
    m->HideInPrintDialog = HideInPrintDialog;
    if (StandardNumbering != "" && StandardNumbering != "none" && StandardNumbering != "123" &&
        StandardNumbering != "abc") {
      throw base::Error(
          base::Sprintf("MaskApi.ApiToObject: StandardNumbering %q unknown.", StandardNumbering));
    }
    m->StandardNumbering = StandardNumbering;
    if (RequireComment) {
      const std::string& r = *RequireComment;
      if (r != "" && r != "never" && r != "always" && r != "default-enabled" &&
          r != "default-disabled") {
        throw base::Error(base::Sprintf("MaskApi: Unsupported require-comment %q", r));
      }
      m->RequireComment = r;
    }
    if (Comment) m->Comment = *Comment;
    if (IsPreferred) m->Preferred = *IsPreferred;
    // This default must precede ReadSystemFields, which may replace it with PREFERRED or a
    // concrete id.
    if (t->AnyHierarchical()) m->ParentMaskSame = true;
    if (SystemFields) {
      ReadSystemFields(*SystemFields, *t, *m);
    } else if (t->HasReverse()) {
      m->PoolEditMode = "reverse_pool_changed_never";
    }
  }
  // Keeps the stored identity and translations. NameLocalized is taken from the stored mask and
  // not from the sent document.
  if (previous != nullptr) {
    m->Id = previous->Id;
    m->NameLocalized = previous->NameLocalized;
  }

  for (size_t i = 0; i < Fields_.size(); ++i) {
    FieldApi& fa = Fields_[i];
    auto f = std::make_shared<Field>();
    // The position is the index in the sent list. A skipped field leaves a gap: if the second of
    // three has an unknown kind, the others get positions 0 and 2.
    f->Position = static_cast<int64_t>(i);
    f->Mask = m.get();
    if (fa.Kind == "splitter") {
      f->Splitter = true;
      boost::json::value opts;
      try {
        opts = json::ParseStrict(fa.Options);
        // Thrown inside the try block so that valid JSON of another type gets the same message as
        // unreadable JSON.
        if (!opts.is_object()) throw base::Error("not an object");
      } catch (const std::exception& e) {
        throw base::Error(base::Sprintf(
            "Unable to read splitter options, if they are not in JSON format: %s. Error: %s",
            fa.Options, e.what()));
      }
      const boost::json::value* idx = opts.as_object().if_contains("splitterIdx");
      if (idx == nullptr) {
        throw base::Error("Unable to read splitter options without splitterIdx set.");
      }
      const std::optional<int64_t> n = IntegerPart(*idx);
      if (!n) {
        throw base::Error(base::Sprintf(
            "Unable to read splitter, splitterIdx needs to be integer: %v.", json::Write(*idx)));
      }
      f->SplitterIdx = *n;
      f->SplitterOptions = opts.as_object();
      f->SplitterType = fa.Type;
      if (previous != nullptr) {
        // Splitters have no column to match on, so the index alone connects one with its stored
        // counterpart and its translations.
        if (const Field* ps = previous->SplitterByIdx(*n)) {
          f->SplitterNameLocalized = ps->SplitterNameLocalized;
        }
      }
      // The raw pointer must be taken before the move below, which empties f. The mask owns the
      // field from then on.
      fa.field = f.get();
      m->Fields.push_back(std::move(f));
      continue;
    }
    if (fa.Kind != "field" && fa.Kind != "link" && fa.Kind != "linked-table" &&
        fa.Kind != "reverse-linked-table") {
      global::Log(ctx).Debug().Msgf("Unknown field kind: %q type: %q column: %q", fa.Kind, fa.Type,
                                    fa.ColumnNameHint);
      // An unknown kind is logged and dropped without failing the import; its field pointer is not
      // set, so the linking pass skips it.
      continue;
    }
    Column* c = FindColumn(ctx, *t, fa);
    if (c == nullptr) {
      throw base::Error(base::Sprintf("MaskApi.ApiToObject: column not found: %s %s[%s]", t->Name,
                                      fa.ColumnNameHint, fa.Kind));
    }
    const bool hierarchicalHint =
        fa.Kind == "reverse-linked-table" && fa.IsHierarchical.value_or(false);
    if (hierarchicalHint) {
      f->Dive = fa.HierarchicalMaskHint.value_or(false);
      if (fa.Output.Standard.Order > 0 || fa.Output.StandardUxo.Order > 0) {
        throw base::Error(base::Sprintf(
            "MaskApi.ApiToObject: standard not suported in hierachical mask hint: %s %s", t->Name,
            fa.ColumnNameHint));
      }
    }
    if (fa.Inheritance) {
      const bool possible = t->ColumnInNested() == nullptr && t->AnyHierarchical() &&
                            fa.Kind != "reverse-linked-table" && c->Type != "boolean";
      if (possible) {
        f->Inheritance = fa.Inheritance;
      } else if (fa.Inheritance->Inherit) {
        // Where inheritance is not possible, a setting with Inherit false is silently dropped, and
        // only a request to inherit is an error.
        throw ErrInheritanceNotSupported().Field(c->FullApiName());
      }
    }
    const Field* prev = previous != nullptr ? previous->FieldByColumn(*c) : nullptr;
    // The stored field for the same column supplies what is not read from the document: its id,
    // the splitter translations and the user hints.
    if (prev != nullptr) {
      f->Id = prev->Id;
      f->SplitterNameLocalized = prev->SplitterNameLocalized;
      f->OutputUserHint = prev->OutputUserHint;
      f->EditUserHint = prev->EditUserHint;
    }
    f->Column = c;
    f->ColumnId = c->Id;
    if (fa.Kind == "link") {
      // Inside the sub-mask of a reverse field, the link column that leads back to the holder's
      // table is refused. If orders are shown under a customer through orders.customer, that
      // sub-mask may not contain orders.customer itself.
      if (holder != nullptr && holder->Column != nullptr && holder->Column->Type == "reverse" &&
          holder->Column->OtherColumn != nullptr &&
          holder->Column->OtherColumn->ApiId == c->ApiId) {
        throw base::Error(base::Sprintf(
            "MaskApi.ApiToObject: Column %q: Unable to accept uplink column %q in submask.",
            holder->debugFullName(), c->Name));
      }
      f->LinkInline = fa.Inline;
      if (!fa.MaskId || fa.MaskId->is_null()) {
        throw base::Error(
            "MaskApi.ApiToObject: Unable to read link column with link mask not set.");
      }
      if (fa.MaskId->is_string() && fa.MaskId->get_string() == "PREFERRED") {
        // A preferred link stays symbolic: no numeric id is noted, so the linking pass leaves
        // LinkMask alone.
        f->LinkMaskString = "PREFERRED";
      } else if (const std::optional<int64_t> n = IntegerPart(*fa.MaskId)) {
        if (*n <= 0) {
          throw base::Error(base::Sprintf("MaskApi.ApiToObject: Unable to read mask_id: %v",
                                          json::Write(*fa.MaskId)));
        }
        fa.linkMaskApiId = *n;
      } else {
        throw base::Error(
            base::Sprintf("MaskApi.ApiToObject: Unable to read mask_id: %q", ValueText(fa.MaskId)));
      }
    }
    f->EditMode = fa.Edit.Mode;
    f->EditAppendOnly = fa.Edit.AppendOnly;
    f->OutputDetail = fa.Output.Detail;
    f->OutputText = fa.Output.Text;
    f->OutputTable = fa.Output.Table;
    f->SearchExpert = fa.Search.Expert;
    f->SearchFulltext = fa.Search.Fulltext;
    f->SearchFacet = fa.Search.Facet;
    f->SearchNested = fa.Search.Nested;
    f->StandardFormat = fa.Output.Standard.Format;
    f->StandardOrder = fa.Output.Standard.Order;
    f->StandardUxoOrder = fa.Output.StandardUxo.Order;
    if (fa.CustomSettings) f->CustomSettings = *fa.CustomSettings;
    if (fa.Mask && fa.Mask->p) {
      std::shared_ptr<datamodel::Mask> sub;
      try {
        // The stored field's sub-mask becomes previous, so ids carry over level by level; without
        // a stored field the whole subtree is treated as new.
        sub = fa.Mask->p->ApiToObject(ctx, dm, prev != nullptr ? prev->SubMask.get() : nullptr,
                                      f.get(), depth + 1);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        throw base::Error(
            base::Sprintf("MaskApi.ApiToObject: Problem while reading submask: %s", e.what()));
      }
      if (fa.Kind != "linked-table" && fa.Kind != "reverse-linked-table") {
        throw base::Error(
            base::Sprintf("MaskApi.ApiToObject: Field with Mask is of wrong kind: %q", fa.Kind));
      }
      // Set only after the recursion, so code running inside it must reach the owning field
      // through holder.
      sub->ParentField = f.get();
      f->SubMask = sub;
      if (fa.Kind == "linked-table" && fa.NestedSort) {
        // The sort is converted against the finished sub-mask and therefore cannot be read
        // earlier.
        f->NestedSort =
            NestedSortApis(fa.NestedSort->begin(), fa.NestedSort->end()).ApiToObject(ctx, *sub);
      }
      if (fa.NestedStandardFirstOnly) f->NestedStandardFirstOnly = *fa.NestedStandardFirstOnly;
    } else if (fa.Kind == "linked-table" ||
               (fa.Kind == "reverse-linked-table" && !hierarchicalHint)) {
      throw base::Error(
          base::Sprintf("MaskApi.ApiToObject: Field %q needs a mask.", c->FullApiName()));
    }
    fa.field = f.get();
    m->Fields.push_back(std::move(f));
  }
  return m;
}

// Each mask starts with no previous one and finds it by id. An error ends the import at once, so
// linking starts only when every posted mask has been built.
std::vector<std::shared_ptr<Mask>> MaskSchemaApi::ApiToObject(const global::Context& ctx,
                                                              Datamodel& dm) {
  std::vector<std::shared_ptr<Mask>> out;
  out.reserve(Masks.size());
  for (MaskApi& ma : Masks) {
    try {
      out.push_back(ma.ApiToObject(ctx, dm, nullptr, nullptr, 0));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      if (IsCatalogueError(e)) throw;
      throw base::Error(base::Sprintf("MaskSchema.ApiToObject: %s", e.what()));
    }
  }
  setLinkMask(Masks);
  return out;
}

namespace {

// Searches the top-level masks of the document only, so a link or parent target must be posted
// along with the mask that uses it. Returns null if there is none, which both callers turn into an
// error.
Mask* PostedByApiId(std::vector<MaskApi>& masks, int64_t apiId) {
  for (MaskApi& m : masks) {
    if (m.mask && m.mask->ApiId == apiId) return m.mask.get();
  }
  return nullptr;
}

// Resolves the ids noted in the first pass, for this mask and then depth first for its sub-masks.
// Parent masks are handled only at the top, since sub-masks have no system fields.
void LinkStep(std::vector<MaskApi>& doc, MaskApi& ma, bool top) {
  Mask& m = *ma.mask;
  if (top) {
    const int64_t parentId =
        ma.SystemFields && ma.SystemFields->Parent ? ma.SystemFields->Parent->maskApiIdInt : 0;
    if (parentId >= 1) {
      m.ParentMask = PostedByApiId(doc, parentId);
      if (m.ParentMask == nullptr) {
        throw base::Error(base::Sprintf(
            "MaskSchemaApi.ApiToObject: Unable to find parent mask id: %d for mask: %s", parentId,
            m.Name));
      }
    } else if (m.ParentMaskSame) {
      m.ParentMask = &m;
    } else if (m.ParentMaskPreferred) {
      std::string names;
      // Takes the first preferred mask of the same table. The names gathered on the way serve only
      // the error message, for example "short","long" when neither is preferred.
      for (MaskApi& other : doc) {
        if (other.mask->Table != m.Table) continue;
        if (other.mask->Preferred) {
          m.ParentMask = other.mask.get();
          break;
        }
        names += (names.empty() ? "\"" : ",\"") + other.mask->Name + "\"";
      }
      if (m.ParentMask == nullptr) {
        throw base::Error(base::Sprintf(
            "Unable to find preferred mask for table %q: Table.PreferredMask: Not found in table: "
            "%q Available masks: [%s]",
            m.Table->Name, m.Table->String(), names));
      }
    }
  }
  for (FieldApi& fa : ma.Fields_) {
    if (fa.Mask && fa.Mask->p && fa.Mask->p->mask) LinkStep(doc, *fa.Mask->p, false);
    // Skips fields without a built object and those that named no numeric link mask, including
    // preferred links.
    if (fa.field == nullptr || fa.linkMaskApiId == 0) continue;
    Field& f = *fa.field;
    f.LinkMask = PostedByApiId(doc, fa.linkMaskApiId);
    if (f.LinkMask == nullptr) {
      throw base::Error(
          base::Sprintf("MaskSchemaApi.ApiToObject: Unable to find link mask: %q: id: %d text: %s",
                        f.FullApiName(), fa.linkMaskApiId, f.LinkMaskString));
    }
    // A target that has no Id yet leaves LinkMaskId untouched; the pointer alone then holds the
    // connection.
    if (f.LinkMask->Id != 0) f.LinkMaskId = f.LinkMask->Id;
  }
}

}  // namespace

void MaskSchemaApi::setLinkMask(std::vector<MaskApi>& masks) {
  for (MaskApi& ma : masks) LinkStep(masks, ma, true);
}

}  // namespace vyro::datamodel
