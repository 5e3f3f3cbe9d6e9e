/*
 * Turns one level of an object's standard display into a text per language, and assembles the
 * output options for dumping an object. The two public render functions only choose mask,
 * languages and versions, then meet in renderStandard, which has ObjectStandardApi compute the
 * display and picks the level. DumpContextByFormat stands apart: it selects options by format
 * name, then lays user and languages over them.
 */
#include "api/object/codec/render_standard.h"

#include "api/baseconfig/base_config.h"
#include "api/object/codec/standard.h"
#include "api/object/model/object.h"
#include "api/object/rights/object_rights.h"
#include "api/user/session.h"
#include "base/error.h"
#include "core/global/context.h"

namespace vyro::object {

namespace {

loca::LocaValue renderStandard(const global::Context& ctx, Object* o, const datamodel::Mask* mask,
                               int level, const baseconfig::LanguageConfigs& langs,
                               const vcontext::TextSet& versions) {
  // Tested before the mask because the callers pass a null mask along with a null object.
  if (o == nullptr) throw base::Panic("Object.renderStandard: Object is <nil>");
  if (mask == nullptr) throw base::Panic("Object.renderStandard: mask is <nil>");
  vcontext::Output out = vcontext::OutputByFormat(ctx, "standard");
  out.StandardLangs = langs;
  out.StandardVersions = versions;
  const StandardApi s = ObjectStandardApi(ctx, *o, mask, out);
  if (level > 0) {
    // Levels counts from 0, so level 2 reads Levels[1]. A level above the array's size gives an
    // empty value, with no fallback to another level.
    if (level <= static_cast<int>(s.Levels.size()) && s.Levels[level - 1]) {
      return s.Levels[level - 1]->Text;
    }
    return {};
  }
  for (const auto& l : s.Levels) {
    if (l && !l->Text.IsEmpty()) return l->Text;
  }
  return {};
}

}  // namespace

loca::LocaValue RenderStandard(const global::Context& ctx, Object* o,
                               const baseconfig::LanguageConfigs& langs, int level) {
  return renderStandard(ctx, o, o != nullptr ? o->Mask() : nullptr, level, langs, {});
}

loca::LocaValue RenderStandardBestMask(const global::Context& ctx, Object* o,
                                       const bestmask::BestMaskFilter& filters, int level,
                                       const vcontext::Output& out) {
  const datamodel::Mask* mask = o != nullptr ? BestMask(*o, filters) : nullptr;
  if (mask == nullptr && o != nullptr) mask = o->Mask();
  return renderStandard(ctx, o, mask, level, out.StandardLangs, out.StandardVersions);
}

vcontext::Output DumpContextByFormat(const global::Context& ctx, std::string_view format) {
  vcontext::Output out;
  try {
    if (format == "export") {
      out = vcontext::OutputExport(ctx);
    } else if (format == "index") {
      out = vcontext::OutputIndex(ctx);
    } else if (format == "index_standard") {
      const vcontext::Output index = vcontext::OutputIndex(ctx);
      if (index.LinkedObjectOutput == nullptr) {
        throw base::Error("the index format names no linked-object format");
      }
      out = *index.LinkedObjectOutput;
      out.StandardVersions = vcontext::StandardVersions(ctx);
    } else {
      out = vcontext::OutputByFormat(ctx, format);
    }
  } catch (const base::Panic&) {
    // Goes ahead of the std::exception handler, so a Panic keeps its own content instead of being
    // rebuilt from its message.
    throw;
  } catch (const std::exception& e) {
    throw base::Panic(e.what());
  }
  const user::Session* session = user::SessionFromContext(ctx);
  // Without a session the user set by the format stays; likewise the languages without a base
  // configuration.
  if (session != nullptr) out.User = session->User;
  if (const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    out.StandardLangs = bc->DatabaseLanguages;
  }
  out.PrefLang = user::PrefLangOf(ctx, session);
  return out;
}

}  // namespace vyro::object
