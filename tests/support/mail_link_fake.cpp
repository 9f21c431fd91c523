/*
 * Serves canned invoice downloads, redirects and failures over HTTP from a background thread on a
 * free loopback port. The constructor registers the handlers, binds, starts the thread and waits
 * for the listener; the destructor stops the server and joins the thread. Handlers run on the
 * server's threads and share one Impl with the test: a mutex guards the recorded paths and the
 * renderer, while the flaky switches and the render count are atomics. Tests steer the answers
 * through the setters while requests are running.
 */
#include "support/mail_link_fake.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kvr::test {

struct MailLinkFake::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<std::string> paths;
  std::atomic<bool> flaky_down{false};
  std::atomic<bool> flaky_gone{false};
  // One count for all the paths that render, so a render under /varying also moves the number the
  // next /rendered request gets.
  std::atomic<int> renders{0};
  Renderer renderer;  // under `mutex`
};

// The tag sits in a PDF comment line, so different tags give different bytes: "a" yields
// "%PDF-1.4", "%a" and "%%EOF" on three lines.
std::string MailLinkFake::pdf_body(const std::string& tag) { return "%PDF-1.4\n%" + tag + "\n%%EOF\n"; }

MailLinkFake::MailLinkFake() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  // Handlers capture this raw pointer. It stays valid because the destructor joins the server
  // thread before impl_ is freed.
  Impl* impl = impl_.get();
  // req.path carries no query string: "/offered/invoice?name=x" is recorded as "/offered/invoice".
  s.set_logger([impl](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(impl->mutex);
    impl->paths.push_back(req.path);
  });
  // An idle kept-alive connection occupies its worker for about a second at most, which keeps the
  // join in the destructor short.
  s.set_keep_alive_timeout(1);
  s.Get(R"(/invoice/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(pdf_body(req.matches[1]), "application/pdf");
  });
  s.Get("/dispo", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"inv:1.pdf\"");
    res.set_content(pdf_body("dispo"), "application/pdf");
  });
  s.Get(R"(/offered/invoice)", [impl](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.get_param_value("name");
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    Renderer render;
    {
      std::lock_guard lock(impl->mutex);
      // Copied under the lock and called after it is released, so a slow renderer does not hold up
      // other requests and one that calls back into the fake does not deadlock.
      render = impl->renderer;
    }
    res.set_content(render ? render(name, ++impl->renders) : pdf_body("offered"), "application/octet-stream");
  });
  s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // /redirect/2 leads to /redirect/1, then /redirect/0, which serves the PDF: two redirects,
    // three requests.
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content(pdf_body("end"), "application/pdf");
      return;
    }
    res.set_redirect("/redirect/" + std::to_string(n - 1));
  });
  s.Get("/notfound-pdf", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(pdf_body("404"), "application/pdf");
  });
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Type", "application/pdf");
  });
  s.Get("/html-as-octet", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>invoice</body></html>", "application/octet-stream");
  });
  s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><body><a href=\"/other\">导出</a>"
        "<button onclick=\"window.location='/invoice/b.pdf'\">下载发票</button>"
        "<a href=\"/invoice/b.pdf\">下载PDF文件</a></body></html>",
        "text/html; charset=utf-8");
  });
  s.Get("/image", [](const httplib::Request&, httplib::Response& res) {
    // The body is just the eight-byte PNG signature, with no image data after it.
    res.set_content(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  });
  s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x.pdf"); });
  s.Get(R"(/nuonuo/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>nuonuo</html>", "text/html");
  });
  // The port is read when the request arrives; it is still 0 while this handler is being
  // registered.
  s.Get("/bwshort/loc", [impl](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:" + std::to_string(impl->port) + "/bwpreview/loc");
  });
  s.Get("/bwshort/json", [impl](const httplib::Request&, httplib::Response& res) {
    // The address has a blank on either side inside its JSON string and follows a number in the
    // array, so the client has to pick out the string and trim it.
    res.set_content("{\"data\":[1,\" http://127.0.0.1:" + std::to_string(impl->port) + "/bwpreview/json \"]}",
                    "application/json");
  });
  s.Get("/bwshort/dead", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"data\":[\"url不存在\"]}", "application/json");
  });
  s.Get("/bwshort/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>expired</html>", "text/html");
  });
  s.Get(R"(/unavailable/.+)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("<html>busy</html>", "text/html");
  });
  s.Get(R"(/gone/.+)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content("<html>gone</html>", "text/html");
  });
  s.Get(R"(/varying/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
    // If this is the first render, /varying/a carries the tag "a-render-1"; the next request for
    // it gets a higher number.
    res.set_content(pdf_body(req.matches[1].str() + "-render-" + std::to_string(++impl->renders)), "application/pdf");
  });
  s.Get(R"(/rendered/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
    Renderer render;
    {
      std::lock_guard lock(impl->mutex);
      render = impl->renderer;
    }
    // Without a renderer this path fails, where /offered/invoice and /flaky fall back to a fixed
    // PDF.
    if (!render) {
      res.status = 404;
      return;
    }
    res.set_content(render(req.matches[1].str(), ++impl->renders), "application/pdf");
  });
  s.Get(R"(/flaky/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
    // Checked before flaky_down, so 404 wins when both switches are on.
    if (impl->flaky_gone) {
      res.status = 404;
      res.set_content("<html>no such invoice</html>", "text/html");
      return;
    }
    if (impl->flaky_down) {
      res.status = 503;
      res.set_content("<html>busy</html>", "text/html");
      return;
    }
    Renderer render;
    {
      std::lock_guard lock(impl->mutex);
      render = impl->renderer;
    }
    res.set_content(render ? render(req.matches[1].str(), ++impl->renders) : pdf_body(req.matches[1]),
                    "application/pdf");
  });
  // Binding comes before the thread starts, so base() has the real port as soon as the constructor
  // returns.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() has no effect on a server that is not yet running, and the destructor's join would then
  // wait on a listener nobody ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

MailLinkFake::~MailLinkFake() {
  impl_->server.stop();
  impl_->thread.join();
}

std::string MailLinkFake::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void MailLinkFake::set_flaky_down(bool down) { impl_->flaky_down = down; }
void MailLinkFake::set_flaky_gone(bool gone) { impl_->flaky_gone = gone; }
// Applies to requests that fetch the renderer after this call; a render under way keeps its own
// copy. An empty function takes the renderer away again.
void MailLinkFake::set_renderer(Renderer render) {
  std::lock_guard lock(impl_->mutex);
  impl_->renderer = std::move(render);
}

std::vector<std::string> MailLinkFake::paths() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->paths;
}

}  // namespace kvr::test
