// A headless chromium driven over its DevTools protocol: cookies, page
// loads, the DOM, screenshots and the console errors the pages cause.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>

#include "crypto/base64.h"

namespace vyro::endtoend {

class Browser {
 public:
  // Starts chromium on a free DevTools port with its profile in dir and
  // opens one page; an empty Address() when it did not come up.
  explicit Browser(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path log = dir / "chromium.log";
    const std::string cmd =
        "setsid chromium --headless --no-sandbox --disable-gpu --remote-debugging-port=0 "
        "--window-size=1280,900 --user-data-dir=" +
        (dir / "profile").string() + " about:blank >" + log.string() + " 2>&1 & echo $!";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {};
    if (fgets(buf, sizeof buf, p) != nullptr) pid_ = std::atoi(buf);
    pclose(p);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::smatch m;
    const std::regex listening(
        R"(DevTools listening on ws://127\.0\.0\.1:(\d+)(/devtools/browser/\S+))");
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (std::regex_search(text, m, listening)) {
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
        path_ = m[2];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (port_ == 0) return;
    boost::asio::ip::tcp::socket sock(ioc_);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    ws_ = std::make_unique<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>(
        std::move(sock));
    ws_->read_message_max(64 << 20);
    ws_->handshake("127.0.0.1:" + std::to_string(port_), path_);
    const boost::json::value target = Call("Target.createTarget", {{"url", "about:blank"}});
    const boost::json::value attached =
        Call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}});
    session_ = std::string(attached.at("sessionId").as_string());
    for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable", "Network.enable"}) {
      Call(domain, {}, session_);
    }
  }
  ~Browser() {
    ws_.reset();
    if (pid_ <= 0) return;
    // Chromium runs in a process group of its own (setsid) and is not our
    // child, so the whole group is stopped and watched until it is gone:
    // its helper processes write into the profile until they exit.
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && kill(-pid_, 0) == 0; ++i) {
      if (i == 50) kill(-pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool Up() const { return ws_ != nullptr; }

  void SetCookie(const std::string& name, const std::string& value, const std::string& url) {
    Call("Network.setCookie", {{"name", name}, {"value", value}, {"url", url}}, session_);
  }
  // Opens the page and waits for its load event, then the settle time.
  void Open(const std::string& url,
            std::chrono::milliseconds settle = std::chrono::milliseconds(300)) {
    loaded_ = false;
    Call("Page.navigate", {{"url", url}}, session_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!loaded_ && std::chrono::steady_clock::now() < end) ReadOne();
    Wait(settle);
  }
  // Reads events for the time (the page's scripts run meanwhile).
  void Wait(std::chrono::milliseconds time) {
    Call("Runtime.evaluate",
         {{"expression", "new Promise(r => setTimeout(r, " + std::to_string(time.count()) + "))"},
          {"awaitPromise", true}},
         session_);
  }
  // Runs the script in the page (a form it submits loads the next page).
  void Evaluate(const std::string& expression) {
    Call("Runtime.evaluate", {{"expression", expression}}, session_);
  }
  // The page's markup; empty while the page is between two documents (a
  // form sent or a link followed: the old document is gone, the new one
  // not there yet, and the call fails; that failure is no page error).
  std::string Dom() {
    const boost::json::value r = Call(
        "Runtime.evaluate",
        {{"expression", "document.documentElement.outerHTML"}, {"returnByValue", true}}, session_,
        /*recordError=*/false);
    const boost::json::value* result =
        r.is_object() ? r.as_object().if_contains("result") : nullptr;
    const boost::json::value* value = result != nullptr && result->is_object()
                                          ? result->as_object().if_contains("value")
                                          : nullptr;
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
  }
  void Screenshot(const std::filesystem::path& file) {
    const boost::json::value r = Call("Page.captureScreenshot", {{"format", "png"}}, session_);
    std::ofstream(file, std::ios::binary) << crypto::Base64StdDecode(r.at("data").as_string());
  }
  // The console errors, exceptions and failed loads since the last call.
  std::vector<std::string> TakeErrors() { return std::exchange(errors_, {}); }

 private:
  boost::json::value Call(const std::string& method, boost::json::object params,
                          const std::string& session = "", bool recordError = true) {
    const int64_t id = ++next_;
    boost::json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    ws_->write(boost::asio::buffer(boost::json::serialize(msg)));
    for (;;) {
      const boost::json::value v = ReadOne();
      if (v.is_object() && v.as_object().contains("id") && v.at("id").to_number<int64_t>() == id) {
        if (v.as_object().contains("error")) {
          if (recordError) errors_.push_back(method + ": " + boost::json::serialize(v.at("error")));
          return boost::json::object{};
        }
        return v.at("result");
      }
    }
  }
  boost::json::value ReadOne() {
    boost::beast::flat_buffer buf;
    ws_->read(buf);
    boost::json::value v = boost::json::parse(boost::beast::buffers_to_string(buf.data()));
    const auto* o = v.if_object();
    if (o == nullptr || !o->contains("method")) return v;
    const std::string method(o->at("method").as_string());
    const auto& params = o->contains("params") ? o->at("params") : boost::json::value();
    if (method == "Page.loadEventFired") loaded_ = true;
    if (method == "Runtime.exceptionThrown") errors_.push_back(boost::json::serialize(params));
    if (method == "Runtime.consoleAPICalled" && params.at("type") == "error") {
      errors_.push_back(boost::json::serialize(params.at("args")));
    }
    if (method == "Log.entryAdded" && params.at("entry").at("level") == "error") {
      errors_.push_back(boost::json::serialize(params.at("entry")));
    }
    return v;
  }

  pid_t pid_ = 0;
  uint16_t port_ = 0;
  std::string path_, session_;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  int64_t next_ = 0;
  bool loaded_ = false;
  std::vector<std::string> errors_;
};

}  // namespace vyro::endtoend
