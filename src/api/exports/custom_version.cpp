// Custom versions of export asset files: made by the on-demand produce
// recipe with the export's size, format, colour space and transform, and
// the watermark of the object's pool.
#include <cmath>
#include <memory>
#include <string>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/callback/callback.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "api/datamodel/datamodel.h"
#include "api/exports/export.h"
#include "api/exports/stream_out.h"
#include "api/file/contents/contents.h"
#include "api/file/types/types.h"
#include "api/filesync/filesync.h"
#include "api/filesync/metadata_job.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/pool/pool.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/filequeue/filequeue.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/status.h"

namespace vyro::exports {
namespace {

// Halves away from zero.
int64_t RoundHalfAway(double v) { return static_cast<int64_t>(std::llround(v)); }

// The size of the custom settings for an output of w by h; "" when they
// ask for none. Gravity and extent are set for "cover".
std::string CustomSizeOf(const ExportCustomVersion& c, int64_t w, int64_t h, std::string& gravity,
                         std::string& extent) {
  // Only "custom" gives a size here; with any other setting gravity and extent stay as the caller
  // passed them, which is empty in deliverCustomVersion.
  if (c.Size != "custom") return "";
  if (c.CustomSize == "cover") {
    // Cover ignores w and h. For 800 by 600 the extent is "800x600" and the returned size is
    // "800x600^", so the two differ only by the suffix.
    extent = base::Sprintf("%dx%d", c.CustomWidthPixel, c.CustomHeightPixel);
    gravity = "Center";
    return extent + "^";
  }
  const int64_t p = c.CustomSizePixel;
  // Both sides divide below, so an unknown width or height ends here with no size instead of a
  // division by zero.
  if (p == 0 || w <= 0 || h <= 0) return "";
  const double dw = static_cast<double>(w), dh = static_cast<double>(h),
               dp = static_cast<double>(p);
  // The configured pixels become the width here and the height follows from the ratio. With 1000
  // pixels, "width" or "dimension_max" turns 4000 by 3000 into "1000x750".
  if (c.CustomSize == "width" || (c.CustomSize == "dimension_max" && w >= h) ||
      (c.CustomSize == "dimension_min" && w < h)) {
    return base::Sprintf("%dx%d", p, RoundHalfAway(dp * dh / dw));
  }
  // Here the pixels become the height. With 1000 pixels, "dimension_min" turns 4000 by 3000 into
  // "1333x1000", and "dimension_max" turns 3000 by 4000 into "750x1000". Any other CustomSize
  // value also ends up here.
  return base::Sprintf("%dx%d", RoundHalfAway(dw / dh * dp), p);
}

}  // namespace

// Builds the options for one produce job, runs it while the client waits and streams the answer to
// w. The caller must have set Info, its ExportVersion and the Custom settings, as they are
// dereferenced without a check. Nothing is written to w until the job has answered 200.
void ExportFile::deliverCustomVersion(const global::Context& ctx, http::ResponseWriter& w,
                                      http::Request& req, const baseconfig::File& file,
                                      const file::contents::DeliverContext& dc) {
  const ExportCustomVersion& custom = *Info->ExportVersion->Custom;
  // 1.
  const std::string cls = baseconfig::CompileClass(ctx, file.Filename);
  if (cls != "image") {
    throw base::Error(base::Sprintf("unable to resize non supported class %s", cls));
  }
  // 2.
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  // Both levels are tested because step 10 dereferences the compiled config and its Produce
  // recipe.
  if (bc == nullptr || !bc->ProduceConfigCompiled || !bc->ProduceConfigCompiled->Produce) {
    throw base::Error("no produce config found");
  }
  // 3.
  const std::string extension = custom.Format == "keep" ? file.Extension : custom.Format;
  // 4.
  baseconfig::VersionReplacer repl;
  repl.SetSource(ctx, &file);
  // The result is taken from the body of the job's answer further down, so the target URL is blank
  // and the output type is "body".
  repl.Set("%_target.url%", "");
  repl.Set("%_stdout.type%", "body");
  // 5.
  const std::string colorspace = custom.Colorspace == "keep" ? "" : custom.Colorspace;
  // 6.
  int64_t outW = 0, outH = 0;
  // A crop fixes the output size by itself, so neither the stored metadata nor the swap for
  // rotation applies to it.
  if (custom.Transform && custom.Transform->Crop) {
    outW = custom.Transform->Crop->Width;
    outH = custom.Transform->Crop->Height;
  } else {
    // The File member takes precedence over the file argument as the source of the dimensions. A
    // rotation that changes them turns 4000 by 3000 into 3000 by 4000, so that the size below is
    // computed for the rotated picture.
    const baseconfig::File& stored = File != nullptr ? *File : file;
    outW = stored.TechnicalMetadata.Parsed.Width;
    outH = stored.TechnicalMetadata.Parsed.Height;
    if (custom.Transform && custom.Transform->RotationChangesDims()) std::swap(outW, outH);
  }
  // 7.
  std::string gravity, extent;
  // A resize in the request wins over the version's own settings. In that case CustomSizeOf is not
  // called, and gravity and extent stay empty.
  std::string size =
      dc.ProduceParams.HaveResize() ? dc.ProduceParams.GetDimensions(outW, outH) : "";
  if (size.empty()) size = CustomSizeOf(custom, outW, outH, gravity, extent);
  // 8.
  file::types::Overlay overlay;
  if (custom.Watermark) {
    // The pool is found through the object, so there must be exactly one entry, with the object's
    // id in its first place. An id of 0 is refused before the database is asked.
    const auto& pairs = Info->ObjectInfo;
    if (pairs.size() != 1 || pairs[0].empty()) {
      throw base::Error(
          base::Sprintf("Export file %s without single object reference for watermark", Path));
    }
    if (pairs[0][0] == 0) {
      throw base::Error(
          base::Sprintf("Export file %s with wrong object reference for watermark", Path));
    }
    const std::shared_ptr<object::Object> o = base::WithContext(
        base::Sprintf("Error loading object for export file %s for watermark", Path), [&] {
          return database::ExecReadTX(ctx, [&](database::Tx& tx) {
            object::ObjectList list;
            auto one = std::make_shared<object::Object>();
            one->Id = pairs[0][0];
            one->context_.datamodel = ctx.FindShared(datamodel::kCurrentKey);
            list.push_back(one);
            object::LoadContext lc;
            lc.MaxDepth = 1;
            object::Load(tx, list, lc);
            return list[0];
          });
        });
    // An object without a pool, or a pool without a watermark file, is no error: the overlay keeps
    // its defaults and the job runs on.
    if (o->Pool != nullptr) {
      if (auto wm = o->Pool->CompiledWatermark(); wm && wm->first != nullptr) {
        overlay.URL = base::WithContext(
            base::Sprintf("Error gettimg temp URL for export file %s for watermark", Path), [&] {
              // A loaded pool names its watermark file by id only; its
              // temporary URL needs the stored record with its location.
              std::shared_ptr<baseconfig::File> mark = wm->first;
              if (!mark->LocationID) {
                mark = database::ExecReadTX(ctx, [&](database::Tx& tx) {
                  return baseconfig::LoadByIdContext(tx, mark->Id);
                });
              }
              return mark->GETUrl(ctx);
            });
        // A tiled watermark gets no gravity; otherwise the position comes from the watermark's own
        // settings.
        overlay.Gravity = wm->second.Tile ? "" : wm->second.CompileGravity();
        overlay.Dissolve = wm->second.Dissolve;
        overlay.Size = wm->second.Size;
      }
    }
  }
  // 9.
  file::types::FileProduceOpts opts;
  // The order of choice is the request's format, then the version's, then the source file's
  // extension when the version says "keep".
  opts.Format = dc.ProduceParams.Format.empty() ? extension : dc.ProduceParams.Format;
  if (custom.Transform) opts.Transform = *custom.Transform;
  opts.Size = size;
  opts.Colorspace = colorspace;
  opts.Overlay = overlay;
  opts.Gravity = gravity;
  opts.Extent = extent;
  opts.Priority = filequeue::kPrioritySynchronous;
  // This has to come before CreateProduceExec, which builds the job from the replacer.
  opts.FillReplacer(repl);
  // 10.
  const filesync::ProduceExec pe = base::WithContext("Unable to produce custom version", [&] {
    return filesync::CreateProduceExec(ctx, repl, *bc->ProduceConfigCompiled->Produce);
  });
  std::unique_ptr<baseconfig::callback::Answer> answer =
      base::WithContext("Error producing custom version", [&] {
        return baseconfig::callback::RunExecJob(ctx, pe.Exec.Service, nullptr,
                                                pe.Exec.ConvertToExecserverJob());
      });
  // Closes the answer on each way out, exceptions included. It is declared after the answer and so
  // destroyed first, which keeps the reference valid.
  struct Closing {
    baseconfig::callback::Answer& a;
    ~Closing() { a.Close(); }
  } closing{*answer};
  // 11.
  const std::string status =
      base::Sprintf("%d %s", answer->Status(), http::StatusText(answer->Status()));
  char buf[64 * 1024];
  if (answer->Status() != 200) {
    std::string body;
    base::WithContext(base::Sprintf("Error producing custom version: %q", status), [&] {
      // Reading stops once about 1 MiB is held; the last block may go over that by less than 64
      // KiB. The body goes to the log only, while the thrown error carries just the status.
      for (size_t n; (n = answer->Read(buf, sizeof buf)) > 0 && body.size() < (1u << 20);) {
        body.append(buf, n);
      }
    });
    global::Log(ctx).Warn().Str("body", body).Msg("custom version job failed");
    throw base::Error(base::Sprintf("Error producing custom version: %q", status));
  }
  (void)req;
  if (!dc.ExiftoolArgs.empty()) {
    // Lets MetadataWrite pull from the answer block by block, while WriterStream passes its output
    // on to the client.
    struct Body : baseconfig::callback::BodyReader {
      baseconfig::callback::Answer& a;
      explicit Body(baseconfig::callback::Answer& an) : a(an) {}
      size_t Read(char* b, size_t n) override { return a.Read(b, n); }
    } body(*answer);
    WriterStream out([&w](std::string_view d) { w.Write(d); });
    base::WithContext("Could not write metadata to file", [&] {
      filesync::MetadataWrite(ctx, &body, out.Out(), dc.ExiftoolArgs);
      out.Flush();
    });
    return;
  }
  base::WithContext("Error copying data to client", [&] {
    // Copies in blocks of at most 64 KiB, so the file is never held in memory as a whole. A read
    // of 0 bytes ends the loop.
    for (size_t n; (n = answer->Read(buf, sizeof buf)) > 0;) w.Write(std::string_view(buf, n));
  });
}

}  // namespace vyro::exports
