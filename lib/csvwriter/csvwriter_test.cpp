/*
 * Checks the writer by the exact bytes that reach its sink, mostly through Out, which gathers them
 * in a string. Fixed cases cover quoting, column lists, key slots, rows by name and failing sinks.
 * A randomized test then drives a KeyValues row and a simple model with the same calls and
 * compares cells, slot counts, columns and text. The last test has Python's csv module parse a
 * larger output. Since the writer buffers, expected text is compared only after a Flush.
 */
#include "csvwriter/csvwriter.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/test_support.h"

namespace csvwriter {
namespace {

using base::test::ErrorText;

// The sink captures this, so an Out has to stay where it was built. text is declared before w, so
// it exists before the writer can use it and is destroyed after it. Flushed returns everything
// gathered since construction, not just what the latest flush delivered.
struct Out {
  std::string text;
  Writer w{[this](std::string_view chunk) { text += chunk; }};
  std::string Flushed() {
    w.Flush();
    return text;
  }
};

// In the multi-character case only a complete Quote is escaped: a##b# has one ## that gets the
// backslash, while its final # stays bare and merely touches the closing ##, giving three in a
// row. A row of no cells is still a row and yields just the line end.
TEST(CsvWriter, QuotesEveryCell) {
  struct Case {
    const char* name;
    std::string quote, escape, delimiter;
    std::vector<std::string> cells;
    std::string want;
  } cases[] = {
      {"defaults double the quote",
       "\"",
       "\"",
       ",",
       {"a", "", "say \"hi\""},
       "\"a\",\"\",\"say \"\"hi\"\"\"\n"},
      {"apostrophe quote and escape", "'", "'", ",", {"a", "", "x'y"}, "'a','','x''y'\n"},
      {"backslash escape", "'", "\\", ",", {"it's"}, "'it\\'s'\n"},
      {"delimiter and line breaks stay inside",
       "\"",
       "\"",
       ";",
       {"a;b", "line\nbreak", "cr\r\nlf"},
       "\"a;b\";\"line\nbreak\";\"cr\r\nlf\"\n"},
      {"multi-character quote", "##", "\\", ",", {"a##b#"}, "##a\\##b###\n"},
      {"no cells", "\"", "\"", ",", {}, "\n"},
  };
  for (const Case& c : cases) {
    Out o;
    o.w.Quote = c.quote;
    o.w.Escape = c.escape;
    o.w.Delimiter = c.delimiter;
    o.w.Write(c.cells);
    EXPECT_EQ(o.Flushed(), c.want) << c.name;
  }
  Out o;
  EXPECT_EQ(o.w.QuoteString(""), "\"\"");
  o.w.UseCRLF = true;
  o.w.Write({"a", "b"});
  EXPECT_EQ(o.Flushed(), "\"a\",\"b\"\r\n");
}

TEST(CsvWriter, HeaderAndColumns) {
  Out o;
  o.w.WriteHeader({"id", "title"});
  o.w.AddColumn({"title", "extra", "more"});  // later names still added after a known one
  EXPECT_EQ(o.w.GetColumns(), (std::vector<std::string>{"id", "title", "extra", "more"}));
  // Without names the current list is written, so this second header has four cells where the
  // first had two.
  o.w.WriteHeader();
  EXPECT_EQ(o.Flushed(), "\"id\",\"title\"\n\"id\",\"title\",\"extra\",\"more\"\n");
}

TEST(CsvWriter, WriteMapErrorsWriteNothing) {
  Out o;
  // Left without keys on purpose: setting one would make it a column, and the writer would then
  // have a column list.
  KeyValues early(o.w);
  EXPECT_EQ(ErrorText([&] { o.w.WriteMap(early); }),
            "WriteMap: No columns set. Use SetColumns or Write");

  o.w.SetColumns({"a", "b"});
  KeyValues kv(o.w);
  kv.Set("b", 0, "2");
  o.w.WriteMap(kv);

  // A row whose key was dropped from the columns by a new list.
  KeyValues stale(o.w);
  stale.Set("a", 0, "1");
  // Appends c as a third column of the writer. The SetColumns below drops it again, while the row
  // keeps its cell, so WriteMap meets a key that is no column.
  stale.Set("c", 0, "3");
  o.w.SetColumns({"a", "b"});
  std::vector<std::string> logged;
  o.w.LogError = [&](const std::string& m) { logged.push_back(m); };
  EXPECT_EQ(ErrorText([&] { o.w.WriteMap(stale); }),
            "csvwriter: key \"c\" in map not found in columns.");
  EXPECT_EQ(logged, std::vector<std::string>{"csvwriter: key \"c\" in map not found in columns."});
  // Only the earlier row is there: the valid cell for a in the failed row left no partial text
  // behind.
  EXPECT_EQ(o.Flushed(), "\"\",\"2\"\n");
}

TEST(CsvWriter, KeyValuesSlots) {
  Out o;
  KeyValues kv(o.w, "\n");
  // Slot 0 of x goes from "one" to "one, two" and is then replaced as a whole. The later Add to
  // slot 1 finds no such slot, so it acts as Set and its join is unused.
  kv.Add("x", 0, "one", ", ");
  kv.Add("x", 0, "two", ", ");
  kv.Set("empty", 0, "");
  // The slot exists but is empty, so the text goes in without a leading join.
  kv.Add("empty", 0, "only", ", ");
  // Creates slots 0 and 1 as empty ones, which is why the cell is two delimiters followed by c.
  kv.Set("late", 2, "c");
  kv.AddColumn("unset");
  kv.Set("x", 0, "replaced");
  kv.Add("x", 1, "second", ", ");
  EXPECT_EQ(kv.Len("x"), 2u);
  EXPECT_EQ(kv.Len("late"), 3u);
  EXPECT_EQ(kv.Len("unset"), 0u);
  EXPECT_EQ(kv.Len("nothing"), 0u);
  EXPECT_EQ(kv.Map(), (std::map<std::string, std::string>{
                          {"x", "replaced\nsecond"}, {"empty", "only"}, {"late", "\n\nc"}}));
  // Columns in the order their keys were first set.
  EXPECT_EQ(o.w.GetColumns(), (std::vector<std::string>{"x", "empty", "late", "unset"}));
  EXPECT_THROW(kv.Set("neg", -1, "v"), base::Panic);
  // The key became a column before the index was rejected, so the rows below have five cells, the
  // last one empty.
  EXPECT_EQ(o.w.GetColumns().back(), "neg");

  o.w.WriteMap(kv);
  KeyValues other(o.w);
  other.Add("late", 0, "L", ", ");  // keys in another order than the columns
  other.Add("x", 0, "X", ", ");
  o.w.WriteMap(other);
  EXPECT_EQ(o.Flushed(),
            "\"replaced\nsecond\",\"only\",\"\n\nc\",\"\",\"\"\n\"X\",\"\",\"L\",\"\",\"\"\n");
  EXPECT_EQ(&kv.Writer(), &o.w);

  // A new column list after the cells were set moves them.
  Out moved;
  KeyValues row(moved.w);
  // a and b take positions 0 and 1 here; the new list moves them to 2 and 0, with an unset column
  // between.
  row.Set("a", 0, "1");
  row.Set("b", 0, "2");
  moved.w.SetColumns({"b", "new", "a"});
  moved.w.WriteMap(row);
  EXPECT_EQ(moved.Flushed(), "\"2\",\"\",\"1\"\n");
}

// Rows built by random calls against a plain model of slots and columns:
// keys in column order with gaps and repeats (the fast path), out of
// order, slots above 0, texts with quotes, new column lists and forms
// changed between a row's calls.
TEST(CsvWriter, KeyValuesAgainstModel) {
  // The fixed seed makes a failing round repeatable; trace then shows the calls that led to it.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> keys = {"a", "b.x", "c", "d.y.z", "e", "f", "g", "h"};
  const std::vector<std::string> texts = {"v", "", "it's", "say \"hi\"", "x\ny", "a,b", "\\"};
  struct Form {
    std::string delimiter, quote, escape;
  } forms[] = {{",", "\"", "\""}, {";", "'", "\\"}, {",", "", ""}, {"||", "\"", "\""}};
  auto quoted = [](const Form& f, const std::string& cell) {
    std::string out = f.quote;
    for (size_t i = 0; i < cell.size(); ++i) {
      // An empty Quote would compare equal at every position, so it is excluded before the
      // comparison.
      if (!f.quote.empty() && cell.compare(i, f.quote.size(), f.quote) == 0) out += f.escape;
      out += cell[i];
    }
    return out + f.quote;
  };
  for (int round = 0; round < 400; ++round) {
    Out o;
    std::vector<std::string> cols;
    // Half of the rounds start from a list of one to eight keys in order; the others let the row's
    // own keys build the list.
    if (pick(2)) {
      cols = {keys.begin(), keys.begin() + 1 + pick(8)};
      o.w.SetColumns(cols);
    }
    Form form = forms[pick(4)];
    auto setForm = [&](const Form& f) {
      o.w.Delimiter = f.delimiter, o.w.Quote = f.quote, o.w.Escape = f.escape;
    };
    setForm(form);
    KeyValues kv(o.w, "\n");
    std::map<std::string, std::vector<std::string>> model;
    auto column = [&](const std::string& k) {
      if (std::find(cols.begin(), cols.end(), k) == cols.end()) cols.push_back(k);
    };
    const bool inOrder = pick(3) > 0;
    size_t at = 0;
    std::string trace;
    for (int call = 0, n = pick(12); call < n; ++call) {
      // Moves on by zero to two keys, so a row in column order still has repeated keys and skipped
      // columns. The last key is the limit.
      if (inOrder && pick(4) > 0) at = std::min(keys.size() - 1, at + pick(3));
      const std::string& key = inOrder ? keys[at] : keys[pick(8)];
      const std::string& text = texts[pick(7)];
      const int64_t idx = pick(8) == 0 ? 1 + pick(2) : 0;
      std::vector<std::string>& slots = model[key];
      column(key);
      if (pick(3) == 0) {
        kv.Set(key, idx, text);
        trace += " Set(" + key + "," + std::to_string(idx) + ")";
        // Only ever grows: setting a low slot must not drop the higher ones.
        if (slots.size() < static_cast<size_t>(idx) + 1) slots.resize(idx + 1);
        slots[idx] = text;
      } else {
        kv.Add(key, idx, text, ", ");
        trace += " Add(" + key + "," + std::to_string(idx) + ")";
        if (static_cast<size_t>(idx) < slots.size()) {
          std::string& slot = slots[idx];
          slot = slot.empty() ? text : slot + ", " + text;
        } else {
          slots.resize(idx + 1);
          slots[idx] = text;
        }
      }
      if (pick(25) == 0) {  // a new column list, keeping every key
        // cols already holds every key the row has used, so shuffling moves positions without
        // making WriteMap fail.
        std::shuffle(cols.begin(), cols.end(), rng);
        o.w.SetColumns(cols);
        trace += " SetColumns";
      }
      if (pick(25) == 0) {
        form = forms[pick(4)];
        setForm(form);
        trace += " Form";
      }
    }
    if (cols.empty()) continue;  // no column list: the error case has its own test
    std::map<std::string, std::string> cells;
    for (const auto& [k, slots] : model) {
      std::string cell;
      for (size_t i = 0; i < slots.size(); ++i) cell += (i ? "\n" : "") + slots[i];
      cells[k] = cell;
    }
    EXPECT_EQ(kv.Map(), cells) << trace;
    for (const auto& [k, slots] : model) EXPECT_EQ(kv.Len(k), slots.size()) << k << trace;
    EXPECT_EQ(o.w.GetColumns(), cols) << trace;
    o.w.WriteMap(kv);
    std::string want;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) want += form.delimiter;
      // form is the one in force at WriteMap, even for cells that were added under an earlier one.
      want += quoted(form, cells.count(cols[i]) ? cells[cols[i]] : "");
    }
    EXPECT_EQ(o.Flushed(), want + "\n") << trace;
  }
}

// A record of its own cells, in the order given.
struct ListRecord final : Record {
  std::vector<std::pair<std::string, std::string>> cells;
  void Cells(CellSink& sink) const override {
    // npos says the position is unknown, so the writer has to find the column by its name.
    for (const auto& [k, v] : cells) sink.Cell(k, v, std::string_view::npos);
  }
};

TEST(CsvWriter, WriteMapOfAnyRecord) {
  std::vector<std::string> cols;
  // Seventy columns give runs of empty cells beyond the 32 that the writer keeps ready in gap_: 39
  // between c0 and c40, and 69 before a lone c69.
  for (int i = 0; i < 70; ++i) cols.push_back("c" + std::to_string(i));
  auto row = [](std::vector<std::pair<int, std::string>> cells) {
    std::string want;
    for (int i = 0; i < 70; ++i) {
      if (i) want += ";";
      std::string cell;
      for (const auto& [at, text] : cells)
        if (at == i) cell = text;
      want += "'" + cell + "'";
    }
    return want + "\n";
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> cells;
  } cases[] = {
      {"in order with long gaps", {{0, "a"}, {40, "b"}, {69, "c"}}},
      {"out of order", {{50, "x"}, {3, "y"}}},
      {"only the last", {{69, "z"}}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    Out o;
    o.w.Delimiter = ";";
    o.w.Quote = "'";
    o.w.Escape = "'";
    o.w.SetColumns(cols);
    ListRecord rec;
    for (const auto& [at, text] : c.cells) rec.cells.emplace_back(cols[at], text);
    o.w.WriteMap(rec);
    EXPECT_EQ(o.Flushed(), row(c.cells)) << c.name;
  }
  Out o;
  o.w.SetColumns(cols);
  ListRecord bad;
  bad.cells = {{"c1", "kept out"}, {"nope", "x"}, {"c2", "y"}};
  EXPECT_EQ(ErrorText([&] { o.w.WriteMap(bad); }),
            "csvwriter: key \"nope\" in map not found in columns.");
  // The same failure has to come out when the row has already left column order before the unknown
  // key turns up.
  bad.cells = {{"c5", "a"}, {"c1", "b"}, {"nope", "x"}};  // out of order, then missing
  EXPECT_EQ(ErrorText([&] { o.w.WriteMap(bad); }),
            "csvwriter: key \"nope\" in map not found in columns.");
  EXPECT_EQ(o.Flushed(), "");
}

TEST(CsvWriter, SinkFailureSticks) {
  int calls = 0;
  Writer w([&](std::string_view) {
    ++calls;
    throw base::Error("disk full");
  });
  // Succeeds because the text is only buffered; the sink is first called by the Flush.
  w.Write({"a"});
  EXPECT_EQ(ErrorText([&] { w.Flush(); }), "disk full");
  EXPECT_EQ(ErrorText([&] { w.Write({"b"}); }), "disk full");
  EXPECT_EQ(ErrorText([&] { w.Flush(); }), "disk full");
  // The later failures are the kept exception thrown again, without another call to the sink.
  EXPECT_EQ(calls, 1);

  std::ostringstream closed;
  closed.setstate(std::ios::badbit);
  Writer s(closed);
  s.Write({"a"});
  EXPECT_EQ(ErrorText([&] { s.Flush(); }), "csvwriter: write failed");
}

// Rows large enough to pass the buffer's flush size, read back by Python's
// csv module.
TEST(CsvWriter, PythonReadsItBack) {
  base::test::TempDir dir;
  const auto path = dir.path() / "out.csv";
  std::vector<std::vector<std::string>> rows;
  {
    // Binary mode keeps the line breaks inside cells as written. The enclosing block closes the
    // file before Python opens it.
    std::ofstream file(path, std::ios::binary);
    Writer w(file);
    std::vector<std::string> keys = {"id", "title \"quoted\"", "multi", "empty"};
    w.SetColumns(keys);
    w.WriteHeader();
    rows.push_back(keys);
    // A row takes about 40 bytes, so 3000 of them make roughly 120 KB and the buffer is handed
    // over before the final Flush.
    for (int i = 0; i < 3000; ++i) {
      KeyValues kv(w);
      kv.Set("id", 0, std::to_string(i));
      kv.Add("title \"quoted\"", 0, "a, \"b\"", ", ");
      kv.Add("title \"quoted\"", 0, "c\nd", ", ");
      // Slot 0 stays empty, so the cell starts with the delimiter's newline. The column named
      // empty is never set and reads back as an empty string.
      kv.Set("multi", 1, "second;line\r");
      w.WriteMap(kv);
      rows.push_back({std::to_string(i), "a, \"b\", c\nd", "\nsecond;line\r", ""});
    }
    w.Flush();
  }
  // newline='' stops Python from translating the carriage return and newlines inside cells.
  const std::string script =
      "import csv, json, sys\n"
      "with open(sys.argv[1], newline='') as f:\n"
      "    print(json.dumps(list(csv.reader(f))))\n";
  const std::string got = base::test::RunPython({"-c", script, path.string()});
  if (got == "exit 127") GTEST_SKIP() << "python3 is not installed";
  // Rebuilds json.dumps output by hand, with its ", " separators; quote, newline and carriage
  // return are the only characters in these rows that JSON escapes.
  std::string want = "[";
  for (size_t r = 0; r < rows.size(); ++r) {
    want += r ? ", [" : "[";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c) want += ", ";
      want += '"';
      for (char ch : rows[r][c]) {
        if (ch == '"')
          want += "\\\"";
        else if (ch == '\n')
          want += "\\n";
        else if (ch == '\r')
          want += "\\r";
        else
          want += ch;
      }
      want += '"';
    }
    want += "]";
  }
  want += "]";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace csvwriter
