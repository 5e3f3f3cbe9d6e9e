// The CSV export: one row per object, cells by column name.
#include <time.h>

#include <chrono>
#include <ostream>
#include <string>
#include <unordered_set>

#include "api/object/codec/codec.h"
#include "api/object/model/object.h"
#include "api/objectexport/export_options.h"
#include "api/objectexport/objectexport.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "csvwriter/csvwriter.h"

namespace vyro::objectexport {

namespace {

// Now in RFC 3339 with seconds and the local zone offset ("Z" for UTC),
// made anew when the second has changed since the last call.
class LocalNow {
 public:
  const std::string& operator()() {
    const time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (t == at_ && !text_.empty()) return text_;
    at_ = t;
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    const long off = tm.tm_gmtoff;
    if (off == 0) {
      buf[n++] = 'Z';
    } else {
      const long a = off < 0 ? -off : off;
      n += static_cast<size_t>(snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld",
                                        off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60));
    }
    text_.assign(buf, n);
    return text_;
  }

 private:
  time_t at_ = 0;
  std::string text_;
};

// A row with only the cells of the header's columns.
class HeaderCells : public csvwriter::Record, csvwriter::CellSink {
 public:
  HeaderCells(const csvwriter::KeyValues& row, const std::unordered_set<std::string_view>& header)
      : row_(row), header_(header) {}
  void Cells(csvwriter::CellSink& sink) const override {
    sink_ = &sink;
    row_.Cells(const_cast<HeaderCells&>(*this));
  }
  void Cell(std::string_view key, std::string_view text, size_t position) override {
    if (header_.contains(key)) sink_->Cell(key, text, position);
  }

 private:
  const csvwriter::KeyValues& row_;
  const std::unordered_set<std::string_view>& header_;
  mutable csvwriter::CellSink* sink_ = nullptr;
};

// The row loop over the stream into w. header: the header's columns when
// the rows are to keep to them.
void ExportRows(const global::Context& ctx, ObjectStream& stream, csvwriter::Writer& w,
                ObjectStream* outQueue, const vcontext::Output& callerOut,
                const std::vector<std::string>* header) {
  CloseOnExit closeOut(outQueue);
  const vcontext::Output out = ObjectOutput(callerOut);
  std::unordered_set<std::string_view> headerSet;
  if (header != nullptr) headerSet.insert(header->begin(), header->end());
  bool dropped = false;  // columns outside the header were met and dropped
  const std::string exportedAt = out.CSVName("_exported_at", nullptr);
  object::CSVNames names;
  LocalNow now;
  while (auto o = stream.Pop()) {
    csvwriter::KeyValues row(w, "\n");
    row.Set(exportedAt, 0, now());
    try {
      object::ObjectMarshalCSV(ctx, *o, row, nullptr, out, &names);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Error marshalCSV");
    }
    try {
      if (header != nullptr && w.GetColumns().size() != header->size()) {
        w.SetColumns(*header);
        dropped = true;
      }
      if (dropped) {
        w.WriteMap(HeaderCells(row, headerSet));
      } else {
        w.WriteMap(row);
      }
    } catch (const std::exception& e) {
      throw base::Wrap(e, "CSV.WriteMap error");
    }
    if (outQueue != nullptr) outQueue->Push(o);
  }
}

}  // namespace

std::vector<std::string> CSVColumnNames(const global::Context& ctx, ObjectStream& stream,
                                        const vcontext::Output& out) {
  try {
    csvwriter::Writer w([](std::string_view) {});
    ExportRows(ctx, stream, w, nullptr, out, nullptr);
    return w.GetColumns();
  } catch (const std::exception& e) {
    throw base::Wrap(e, "CSVColumns could not be generated");
  }
}

void ExportCSV(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
               ObjectStream* outQueue, const vcontext::Output& out) {
  CloseOnExit closeOut(outQueue);
  if (out.CSVExportOpts == nullptr) throw base::Panic("ExportCSV: CSVExportOpts must be set");
  const vcontext::CSVExportOpts& opts = *out.CSVExportOpts;
  if (opts.UseBOM) {
    try {
      if (!dst.write("\xEF\xBB\xBF", 3)) throw base::Error("write failed");
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Writing BOM failed");
    }
  }
  csvwriter::Writer w(dst);
  if (!opts.Delimiter.empty()) w.Delimiter = opts.Delimiter;
  if (!opts.Quote.empty()) w.Quote = opts.Quote;
  if (!opts.Escape.empty()) w.Escape = opts.Escape;
  const bool withHeader = !out.CSVColumnNames.empty();
  try {
    if (withHeader) {
      w.WriteHeader(out.CSVColumnNames);
    } else {
      w.Write(std::span<const std::string>{});
    }
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ExportCSV: Write CSV");
  }
  ExportRows(ctx, stream, w, outQueue, out, withHeader ? &out.CSVColumnNames : nullptr);
  // The rows still buffered are only written here: a failure of this last
  // write loses them, and is the export's failure like any other write's.
  try {
    w.Flush();
    if (!dst.flush()) throw base::Error("write failed");
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ExportCSV: Write CSV");
  }
}

}  // namespace vyro::objectexport
