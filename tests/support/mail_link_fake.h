// A loopback HTTP server for the link downloaders: invoice files, pages with
// download buttons, redirect chains, errors with PDF bodies, empty bodies and
// the pages of the two e-invoice platforms. Paths (all under base()):
//   /invoice/<name>          a PDF (Content-Type application/pdf)
//   /dispo                   a PDF with Content-Disposition filename="inv:1.pdf"
//   /offered/invoice?name=<x> a PDF served as application/octet-stream with
//                            Content-Disposition filename="<x>" (the renderer's
//                            PDF of <x>, where one is set)
//   /redirect/<n>            a chain of n redirects ending at a PDF
//   /notfound-pdf            status 404 with a PDF body
//   /empty                   200, application/pdf, no body
//   /html-as-octet           an HTML page served as application/octet-stream
//   /page                    an HTML page whose buttons lead to /invoice/b.pdf
//   /image                   a PNG
//   /to-ftp                  a redirect to an ftp:// address
//   /nuonuo/<x>              an HTML page (the direct download must fail)
//   /bwshort/loc             302 to <base>/bwpreview/loc
//   /bwshort/json            JSON {"data":[1,"<base>/bwpreview/json"]}
//   /bwshort/dead            JSON {"data":["url不存在"]}
//   /bwshort/html            an HTML page
//   /unavailable/<name>      status 503 with an HTML page, always
//   /gone/<name>             status 410 with an HTML page
//   /flaky/<name>            a PDF (the renderer's, where one is set), or 503 while
//                            set_flaky_down(true), 404 while set_flaky_gone(true)
//   /varying/<name>          a PDF rendered on demand: its bytes differ per request
//   /rendered/<name>         what set_renderer's function makes of the name and
//                            the count of renders so far (404 without one)
// Every request's path is recorded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvr::test {

class MailLinkFake {
 public:
  MailLinkFake();
  ~MailLinkFake();
  MailLinkFake(const MailLinkFake&) = delete;
  MailLinkFake& operator=(const MailLinkFake&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  std::vector<std::string> paths() const;
  void set_flaky_down(bool down);
  void set_flaky_gone(bool gone);
  // Makes the body of /rendered/<name> from the name and a count that grows
  // with every render of the fake.
  using Renderer = std::function<std::string(const std::string& name, int render)>;
  void set_renderer(Renderer render);
  static std::string pdf_body(const std::string& tag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::test
