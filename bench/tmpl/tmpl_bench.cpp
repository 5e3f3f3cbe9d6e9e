// Rendering a 2 KB mail-like template with 20 actions, against building the
// same text by hand with string appends from the same JSON data. The two
// run alternately (medians of at least 7 calls of each); the figure is the
// template's share of the hand-built throughput, against 1/3 (at most 3
// times the hand-built time).
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "paired.h"
#include "tmpl/tmpl.h"

namespace tmpl_bench {

namespace json = boost::json;

// The template and the hand-built text both insert this constant twice, so an edit here keeps the
// two equal. It must stay free of "{{", which the template would take for an action.
constexpr const char* kFiller =
    "We have packed your parcel with care and handed it to our delivery partner this morning. "
    "Most parcels arrive within two to three working days; during holidays it may take a little "
    "longer. If nobody is at home, the courier leaves a card with the address of the nearest "
    "pick-up "
    "point, where your parcel waits for seven days. Bring the card and an identity card "
    "with you.\n\n"
    "You can return any article within thirty days of delivery. Please use the return label that "
    "came with your parcel and keep the receipt of the post office until we have confirmed the "
    "return. Refunds are paid to the account you used for the order within five working days.\n\n";

// The wording and blanks are mirrored piece by piece in BuildByHand, so an edit to one needs the
// same edit in the other, or main stops with 1. The explicit std::string makes the first + a
// string append; two plain character pointers can't be added.
const std::string kTemplate =
    std::string(
        "Subject: Your order {{ .Order.Id }} has shipped\n\n"
        "Dear {{ .User.FirstName }} {{ .User.LastName }},\n\n"
        "thank you for shopping at {{ .Shop.Name }}. ") +
    kFiller +
    "Order number: {{ .Order.Id }}\n"
    "Order date:   {{ .Order.Date }}\n\n"
    "{{ range .Order.Items }}  - {{ .Qty }} x {{ .Name }} "
    "({{ printf \"%.2f\" .Price }} EUR)\n{{ end }}\n"
    "Total: {{ printf \"%.2f\" .Order.Total }} EUR\n"
    "{{ if .Order.Express }}Your parcel travels by express delivery."
    "{{ else }}Your parcel travels by standard delivery.{{ end }}\n"
    "Track it at {{ .Order.TrackingUrl }}\n"
    "Your order contains {{ len .Order.Items }} articles and left our "
    "warehouse on {{ .Order.Date }}.\n\n" +
    kFiller +
    "Questions? Write to {{ .Shop.Mail }} or call {{ .Shop.Phone }}.\n\n"
    "Kind regards,\n{{ .Shop.Team }}\n\n"
    "This mail was sent to {{ .User.Mail }} because you placed an order "
    "at {{ .Shop.Name }}. Please do not reply to it; the mailbox is not read "
    "and replies are deleted without notice.\n";

// Id and Qty must stay whole numbers, since BuildByHand reads them with as_int64. Nothing computes
// Total; it merely agrees with the items: 2 x 12.9 + 1 x 34.0 + 5 x 0.98 = 64.7.
const char* kData = R"({
  "User": {"FirstName": "Maria", "LastName": "Schneider", "Mail": "maria@example.org"},
  "Shop": {"Name": "Paper & Ink", "Mail": "help@paper-ink.example", "Phone": "+49 30 1234567",
           "Team": "Your Paper & Ink team"},
  "Order": {"Id": 4711, "Date": "2024-05-17", "Express": true, "Total": 64.7,
            "TrackingUrl": "https://track.example/parcel/00340434161094042557",
            "Items": [{"Qty": 2, "Name": "Notebook A5, dotted", "Price": 12.9},
                      {"Qty": 1, "Name": "Fountain pen, fine nib", "Price": 34.0},
                      {"Qty": 5, "Name": "Ink cartridges, blue", "Price": 0.98}]}
})";

// Gives the same digits as the template's printf "%.2f": 12.9 becomes "12.90" and 34.0 becomes
// "34.00". The buffer has room for a sign, 28 digits, the point and two decimals.
void AppendFixed2(std::string& out, double v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  // to_chars writes no terminating zero, so the end has to come from res.ptr.
  out.append(buf, res.ptr);
}

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 are enough for any
// input.
void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The same text as kTemplate, written by hand.
void BuildByHand(std::string& out, const json::object& data) {
  // References, so no part of the data is copied within the measured time. A missing key or a
  // value of another kind throws.
  const auto& user = data.at("User").as_object();
  const auto& shop = data.at("Shop").as_object();
  const auto& order = data.at("Order").as_object();
  // Text is appended to whatever out already holds; emptying it is left to the caller.
  out += "Subject: Your order ";
  AppendInt(out, order.at("Id").as_int64());
  out += " has shipped\n\nDear ";
  out += user.at("FirstName").as_string();
  out += ' ';
  out += user.at("LastName").as_string();
  out += ",\n\nthank you for shopping at ";
  out += shop.at("Name").as_string();
  out += ". ";
  out += kFiller;
  out += "Order number: ";
  AppendInt(out, order.at("Id").as_int64());
  out += "\nOrder date:   ";
  out += order.at("Date").as_string();
  out += "\n\n";
  // Each item ends its own line, so the newline before "Total" makes the blank line that the
  // template gets from the newline after its range's end. With no items that blank line would
  // still be there.
  for (const auto& item : order.at("Items").as_array()) {
    const auto& it = item.as_object();
    out += "  - ";
    AppendInt(out, it.at("Qty").as_int64());
    out += " x ";
    out += it.at("Name").as_string();
    out += " (";
    // to_number also accepts a price written without a fraction, such as 34, where as_double would
    // throw.
    AppendFixed2(out, it.at("Price").to_number<double>());
    out += " EUR)\n";
  }
  out += "\nTotal: ";
  AppendFixed2(out, order.at("Total").to_number<double>());
  out += " EUR\n";
  out += order.at("Express").as_bool() ? "Your parcel travels by express delivery."
                                       : "Your parcel travels by standard delivery.";
  out += "\nTrack it at ";
  out += order.at("TrackingUrl").as_string();
  out += "\nYour order contains ";
  AppendInt(out, static_cast<std::int64_t>(order.at("Items").as_array().size()));
  out += " articles and left our warehouse on ";
  out += order.at("Date").as_string();
  out += ".\n\n";
  out += kFiller;
  out += "Questions? Write to ";
  out += shop.at("Mail").as_string();
  out += " or call ";
  out += shop.at("Phone").as_string();
  out += ".\n\nKind regards,\n";
  out += shop.at("Team").as_string();
  out += "\n\nThis mail was sent to ";
  out += user.at("Mail").as_string();
  out += " because you placed an order at ";
  out += shop.at("Name").as_string();
  out +=
      ". Please do not reply to it; the mailbox is not read and replies are deleted without "
      "notice.\n";
}

// Counts the actions as written, not as executed: range and if count once each, their end and else
// not at all, and the three actions inside the range count once although they run for three items.
// For kTemplate that gives 20. The match needs exactly one blank after the braces, so "{{end}}"
// would be counted.
int Actions(const std::string& text) {
  int n = 0;
  for (size_t p = text.find("{{"); p != std::string::npos; p = text.find("{{", p + 2)) {
    if (text.compare(p, 7, "{{ end ") != 0 && text.compare(p, 8, "{{ else ") != 0) n++;
  }
  return n;
}

}  // namespace tmpl_bench

int main(int argc, char** argv) {
  using namespace tmpl_bench;
  benchmark::Initialize(&argc, argv);
  const boost::json::value data = boost::json::parse(kData);
  tmpl::Template t("mail");
  // Parsed once, ahead of the measurement, so the figure covers rendering alone.
  t.Parse(kTemplate);
  const std::string rendered = t.Execute(data);
  std::string hand;
  BuildByHand(hand, data.as_object());
  // The comparison means something only if both sides produce the same bytes, so any difference
  // prints both texts and ends the run before anything is timed.
  if (rendered != hand) {
    std::fprintf(stderr, "template:\n%s\nby hand:\n%s\n", rendered.c_str(), hand.c_str());
    return 1;
  }
  std::printf("%zu bytes, %d actions per render\n", hand.size(), Actions(kTemplate));
  // Renders per call: enough that one call takes about a millisecond.
  constexpr int kRenders = 500;
  std::string ours, byHand;
  // Both buffers get the full size up front, so neither side is charged for growing its string.
  ours.reserve(hand.size());
  byHand.reserve(hand.size());
  vyro::bench::Paired paired;
  // At most 3 times the hand-built text's time: at least 1/3 of its
  // throughput.
  paired.Add(
      "mail template/render", kRenders, "rd", 1.0 / 3,
      [&] {
        for (int k = 0; k < kRenders; ++k) {
          // Without this the 500 renders would pile up in one string; clearing keeps the reserved
          // memory for the next render.
          ours.clear();
          t.ExecuteTo(ours, data);
          // Keeps the compiler from dropping a render whose text nobody reads.
          benchmark::DoNotOptimize(ours.data());
        }
      },
      [&] {
        for (int k = 0; k < kRenders; ++k) {
          byHand.clear();
          BuildByHand(byHand, data.as_object());
          benchmark::DoNotOptimize(byHand.data());
        }
      });
  // The two lambdas hold references to t, data, ours and byHand, so these must outlive this call.
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
