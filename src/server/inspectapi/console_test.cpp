// Console text as HTML, the console page of a process without capture and its stream.
#include "server/inspectapi/ansi.h"

#include <string>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <gtest/gtest.h>

#include "core/global/context.h"
#include "http/engine/server.h"
#include "server/answer/context.h"
#include "server/inspectapi/system.h"

namespace vyro::inspectapi {
namespace {

// Checks the conversion of console text by comparing strings, and then the two answers of a
// process without capture: the page data and the websocket stream. The page test calls its
// function directly with a response writer that drops what it is given. The stream test starts a
// real server on a local port and connects to it with a Beast websocket client, once per origin.
TEST(ConsoleToHTML, EscapesTheFiveCharactersAndStylesColourCodes) {
  struct Case {
    std::string name, in, want;
  };
  // A style change closes the open span and opens one with the full set of styles, so bold
  // followed by green first leaves an empty bold span. The literal with the lone escape is split
  // in two because a hex escape takes in every hex digit after it: joined, the letter b would
  // become part of the number.
  const Case cases[] = {
      {"plain", "line\n", "line\n"},
      {"the five", "a&b'c<d>e\"f", "a&amp;b&#39;c&lt;d&gt;e&#34;f"},
      {"colour then reset", "\x1b[31mred\x1b[0m plain",
       "<span style=\"color:#cd3131;\">red</span> plain"},
      {"bold and colour kept together", "\x1b[1m\x1b[32mok",
       "<span style=\"font-weight:bold;\"></span><span style=\"font-weight:bold;color:#0dbc79;\">ok</span>"},
      {"one sequence, several codes", "\x1b[1;94;41mx\x1b[m",
       "<span style=\"font-weight:bold;color:#3b8eea;background-color:#cd3131;\">x</span>"},
      {"colour reset by 39", "\x1b[33;4my\x1b[39mz",
       "<span style=\"text-decoration:underline;color:#e5e510;\">y</span>"
       "<span style=\"text-decoration:underline;\">z</span>"},
      {"open at the end is closed", "\x1b[35mend", "<span style=\"color:#bc3fbc;\">end</span>"},
      {"other sequences dropped", "a\x1b[2Kb\x1b[?25lc", "abc"},
      {"lone and cut escapes dropped", "a\x1b" "b\x1b[3", "ab"},
      {"control characters dropped", std::string("a\x07\tb\rc\n", 7), "a\tbc\n"},
      {"markup inside a coloured line", "\x1b[31m<script>\x1b[0m",
       "<span style=\"color:#cd3131;\">&lt;script&gt;</span>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleToHTML(c.in), c.want);
  }
}

TEST(DumpConsole, WithoutCaptureShowsThatTheConsoleIsNotActive) {
  // Nothing is recorded here: the test looks only at the returned page, so the writer just has to
  // satisfy the interface.
  struct Nothing : http::ResponseWriter {
    http::Headers h;
    http::Headers& Header() override { return h; }
    void WriteHeader(int) override {}
    void Write(std::string_view) override {}
    void Flush() override {}
    bool HeadersSent() const override { return false; }
    int Status() const override { return 0; }
  } w;
  http::Request req;
  const Page p = DumpConsole(w, req, global::Context(), nullptr, {}, "", "", "");
  EXPECT_EQ(p.Template, "console");
  EXPECT_EQ(p.Data.at("Console"), "Console not active");
  EXPECT_EQ(p.Data.at("MaxLines"), 10000);
}

// The stream of a process without capture: one line, then the close; an
// Origin naming another host is refused before the upgrade.
TEST(ConsoleStream, WithoutCaptureSendsOneLineAndClosesAndRefusesForeignOrigins) {
  http::engine::Server server({}, [](http::Request& req, http::ResponseWriter& w) {
    answer::SetContext(req, global::Context());
    ConsoleStream(req, w);
  });
  // Port 0 lets the system pick a free port, which is why the host text below is built from
  // server.Port() after this call.
  server.Listen("127.0.0.1:0");
  server.Start();
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  struct Case {
    std::string origin;
    int status;
  };
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  const Case cases[] = {
      {"", 101},
      {"http://127.0.0.1:9", 101},   // the host part counts, not the port
      {"HTTP://127.0.0.1", 101},
      {"http://evil.example", 403},
      {"null", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
    beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
    // An empty origin sends no Origin header at all, as a client outside a browser would.
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& r) {
      if (!c.origin.empty()) r.set(beast::http::field::origin, c.origin);
    }));
    beast::websocket::response_type res;
    beast::error_code ec;
    // The overload with a response keeps the server's answer even when the upgrade is declined, so
    // the 403 cases can be read from it.
    ws.handshake(res, host, "/inspect/system/console/stream", ec);
    ASSERT_EQ(static_cast<int>(res.result_int()), c.status) << ec.message();
    if (c.status != 101) continue;
    beast::flat_buffer buf;
    ws.read(buf, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"line":"Console not active\n"})");
    // A read appends to the buffer, so the first message is removed before the next read, which
    // must report the close.
    buf.clear();
    ws.read(buf, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed) << ec.message();
  }
  server.Shutdown(std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace vyro::inspectapi
