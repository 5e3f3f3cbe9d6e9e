// The object CSV export's row writing: 10,000 rows over 500 dynamic
// columns, each row built as a KeyValues record by column key (the cells
// added in the columns' order, as the record walk adds them, with gaps
// where an object has no value and some cells holding two values joined by
// ", ") and written with WriteMap, against the same cells as precomputed
// rows (views of each cell's whole text, in column order) written by the
// writer's plain ordered Write, so that the figure is the cost of building
// and writing rows by key alone. Both write into the same counting sink on
// the same thread, alternately (medians of at least 7 calls of each). The
// figure is our rows/s as a share of the ordered writer's ("of bare"); the
// limit is 0.5.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "csvwriter/csvwriter.h"
#include "paired.h"

namespace object_csv_bench {

constexpr int kRows = 10000;
constexpr int kColumns = 500;

// Column names as an export of one object type names them: plain fields,
// localized fields per language, nested rows, linked objects' standard.
std::vector<std::string> MakeColumns() {
  const char* fields[] = {"title",   "description", "keyword",  "inventory_number", "date",
                          "creator", "location",    "material", "dimensions",       "notes"};
  const char* langs[] = {"de-DE", "en-US", "fr-FR"};
  std::vector<std::string> cols;
  for (int i = 0; static_cast<int>(cols.size()) < kColumns; ++i) {
    const std::string field =
        std::string(fields[i % 10]) + (i >= 10 ? "_" + std::to_string(i / 10) : "");
    switch (i % 4) {
      case 0:
        cols.push_back("asset." + field);
        break;
      case 1:
        for (const char* l : langs) cols.push_back("asset." + field + "." + l);
        break;
      case 2:
        cols.push_back("asset._nested:asset__" + field + "." + std::to_string(i % 3 + 1) +
                       ".value");
        break;
      default:
        cols.push_back("asset." + field + "._standard.1." + langs[i % 3]);
    }
  }
  cols.resize(kColumns);
  return cols;
}

// Texts of a Zipf-like vocabulary; a few hold commas, quotes and line breaks.
std::vector<std::string> MakeValues(std::mt19937_64& rng) {
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    const int len = 3 + static_cast<int>(rng() % 9);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + rng() % 26);
    words.push_back(std::move(w));
  }
  std::vector<std::string> values;
  for (int i = 0; i < 20000; ++i) {
    std::string v;
    const int n = 1 + static_cast<int>(rng() % 100 < 60 ? rng() % 2 : rng() % 12);
    for (int k = 0; k < n; ++k) {
      if (k) v += ' ';
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      v += words[static_cast<size_t>(std::pow(2000.0, u)) - 1];  // Zipf-like ranks
    }
    switch (rng() % 40) {
      case 0:
        v += ", \"quoted\"";
        break;
      case 1:
        v += "\nsecond line";
        break;
      case 2:
        v = std::to_string(rng() % 100000);
        break;
      case 3:
        v = "2024-05-17T10:11:12Z";
        break;
      default:
        break;
    }
    values.push_back(std::move(v));
  }
  return values;
}

// The rows as both writers get them, precomputed: per row and column the
// views of the cell's one or two values for the record walk (absent: no
// data), and of the cell's whole text for the ordered writer.
struct Input {
  std::vector<std::string> columns;
  std::vector<std::string> values;
  std::deque<std::string> joined;  // the two-value cells' texts
  struct Cell {
    std::string_view first, second;
  };
  std::vector<std::vector<Cell>> cells;
  std::vector<std::vector<std::string_view>> rows;

  Input() {
    std::mt19937_64 rng(42);
    columns = MakeColumns();
    values = MakeValues(rng);
    cells.resize(kRows);
    rows.resize(kRows);
    for (int r = 0; r < kRows; ++r) {
      cells[r].resize(kColumns);
      rows[r].resize(kColumns);
      for (int c = 0; c < kColumns; ++c) {
        if (rng() % 100 < 15) continue;  // no value in this object
        Cell& cell = cells[r][c];
        cell.first = values[rng() % values.size()];
        rows[r][c] = cell.first;
        if (rng() % 100 < 10) {
          cell.second = values[rng() % values.size()];
          rows[r][c] =
              joined.emplace_back(std::string(cell.first) + ", " + std::string(cell.second));
        }
      }
    }
  }
};

// Counts what it is given; the check ahead of the timing also hashes it.
struct Sink {
  bool hash = false;
  uint64_t bytes = 0, fnv = 1469598103934665603ULL;
  void operator()(std::string_view chunk) {
    bytes += chunk.size();
    if (!hash) return;
    for (unsigned char c : chunk) fnv = (fnv ^ c) * 1099511628211ULL;
  }
};

void Ours(const Input& in, Sink& sink) {
  csvwriter::Writer w([&sink](std::string_view chunk) { sink(chunk); });
  w.SetColumns(in.columns);  // the header of the export's dry run
  w.WriteHeader();
  for (const auto& row : in.cells) {
    csvwriter::KeyValues kv(w, "\n");
    for (int c = 0; c < kColumns; ++c) {
      const Input::Cell& cell = row[c];
      if (cell.first.data() == nullptr) continue;
      kv.Add(in.columns[c], 0, cell.first, ", ");
      if (cell.second.data() != nullptr) kv.Add(in.columns[c], 0, cell.second, ", ");
    }
    w.WriteMap(kv);
  }
  w.Flush();
}

void Ordered(const Input& in, Sink& sink) {
  csvwriter::Writer w([&sink](std::string_view chunk) { sink(chunk); });
  w.SetColumns(in.columns);
  w.WriteHeader();
  for (const auto& r : in.rows) w.Write(std::span<const std::string_view>(r));
  w.Flush();
}

}  // namespace object_csv_bench

int main(int argc, char** argv) {
  using namespace object_csv_bench;
  benchmark::Initialize(&argc, argv);
  const Input in;
  Sink ourSink{true}, orderedSink{true};
  Ours(in, ourSink);
  Ordered(in, orderedSink);
  if (ourSink.bytes != orderedSink.bytes || ourSink.fnv != orderedSink.fnv) {
    std::fprintf(stderr, "outputs differ: %llu bytes against %llu\n",
                 static_cast<unsigned long long>(ourSink.bytes),
                 static_cast<unsigned long long>(orderedSink.bytes));
    return 1;
  }
  std::printf("%d rows x %d columns, %.1f MB of CSV per call\n", kRows, kColumns,
              static_cast<double>(ourSink.bytes) / 1e6);

  vyro::bench::Paired paired;
  paired.Add(
      "KeyValues+WriteMap/10,000 rows", kRows, "row", 0.5,
      [&] {
        Sink s;
        Ours(in, s);
        benchmark::DoNotOptimize(s.bytes);
      },
      [&] {
        Sink s;
        Ordered(in, s);
        benchmark::DoNotOptimize(s.bytes);
      });
  paired.Run();
  std::printf(
      "rows/s: divide 1e6 by the us/row figures; of bare = our rows/s over the ordered "
      "writer's\n");
  benchmark::Shutdown();
  return 0;
}
