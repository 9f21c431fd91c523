/*
 * Picks the links of a mail body that may lead to an invoice. extract_download_links gathers
 * candidates in two regex passes, classify_mail_link gives each one its kind, and
 * is_downloadable_mail_link decides by substring and suffix tests on lower-cased copies, so the
 * stored url keeps its case. The tests run in a fixed order and the first hit decides: the two
 * reject lists come before the platform hosts, the anchor words, the url words and the file
 * suffixes.
 */
#include "link_downloader/mail_links.h"

#include "link_downloader/platform_hosts.h"
#include "util/regex.h"
#include "util/text.h"

#include <array>
#include <unordered_set>

namespace kvr::link_downloader {
namespace {

// Sites a mail links to that never serve an invoice: web-mail and messaging,
// search, social networks, shops, payment, makers, the railway and a
// ride-hailing operator's corporate site, and two platform sites that only
// advertise.
constexpr std::array<std::string_view, 34> kIgnoreHosts = {
    "qq.com",          "wx.qq.com",     "weixin.qq.com", "mail.qq.com",     "163.com",        "126.com",
    "sina.com",        "sohu.com",      "baidu.com",     "google.com",      "youtube.com",    "facebook.com",
    "twitter.com",     "instagram.com", "linkedin.com",  "github.com",      "stackoverflow.com", "zhihu.com",
    "weibo.com",       "douyin.com",    "bilibili.com",  "taobao.com",      "tmall.com",      "jd.com",
    "pinduoduo.com",   "alipay.com",    "wechat.com",    "apple.com",       "microsoft.com",  "amazon.com",
    "12306.cn",        "didiglobal.com", "ad.fapiao.com", "www.baiwang.com"};

constexpr std::array<std::string_view, 11> kMediaFragments = {"/api/affair/mailimg", "/api/affair/maillink", ".png",
                                                              ".jpg",  ".jpeg", ".gif", ".bmp", ".ico", ".svg",
                                                              ".css",  ".woff"};
constexpr std::array<std::string_view, 4> kBaiwangMarkers = {"email_banner", "qrcodeimg", "/cms/templates/",
                                                             "publicdownload?filepath=cms"};
constexpr std::array<std::string_view, 8> kAnchorWords = {"发票", "invoice", "电子发票", "电子票",
                                                          "查看发票", "下载发票", "发票下载", "电子票据"};
constexpr std::array<std::string_view, 5> kUrlWords = {"invoice", "fapiao", "dzfp", "fpdm", "fphm"};
constexpr std::array<std::string_view, 4> kFileSuffixes = {".pdf", ".ofd", ".xml", ".zip"};
constexpr std::array<std::string_view, 8> kDirectSuffixes = {".pdf", ".zip", ".rar", ".7z",
                                                             ".doc", ".xls", ".docx", ".xlsx"};

// An empty word matches nothing. A plain find("") would succeed at offset 0, so a host setting
// left empty would accept every link that got past the reject lists.
bool contains(const std::string& s, std::string_view w) { return !w.empty() && s.find(w) != std::string::npos; }

template <std::size_t N>
bool contains_any(const std::string& s, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (contains(s, w)) return true;
  return false;
}

}  // namespace

bool is_downloadable_mail_link(std::string_view url_in, std::string_view text_in) {
  std::string url = util::text::to_lower(url_in);
  std::string text = util::text::to_lower(text_in);
  PlatformHosts hosts = platform_hosts();
  // Tested anywhere in the link, not only in its host part, and before any accepting rule:
  // "ad.fapiao.com" would otherwise pass by the url word "fapiao".
  if (contains_any(url, kIgnoreHosts)) return false;
  if (contains_any(url, kMediaFragments)) return false;
  if (contains(url, util::text::to_lower(hosts.baiwang_short)) ||
      contains(url, util::text::to_lower(hosts.baiwang_preview)))
    return true;
  // A marker only cancels the acceptance by host. The link falls through to the rules below and
  // still passes when its text or url names an invoice.
  if (contains(url, util::text::to_lower(hosts.baiwang_invoice)) && !contains_any(url, kBaiwangMarkers)) return true;
  for (const auto& h : hosts.nuonuo_service)
    if (contains(url, util::text::to_lower(h))) return true;
  if (contains(url, util::text::to_lower(hosts.nuonuo_invoice)) ||
      contains(url, util::text::to_lower(hosts.third_platform_web)))
    return true;
  if (contains_any(text, kAnchorWords)) return true;
  if (contains_any(url, kUrlWords)) return true;
  if (url.size() >= 4)
    for (auto s : kFileSuffixes)
      if (url.ends_with(s)) return true;
  return false;
}

LinkKind classify_mail_link(std::string_view url, std::string_view text) {
  if (!is_downloadable_mail_link(url, text)) return LinkKind::Ignore;
  std::string lower = util::text::to_lower(url);
  for (auto s : kDirectSuffixes)
    if (lower.ends_with(s)) return LinkKind::DirectFile;
  return LinkKind::Page;
}

std::vector<DownloadLink> extract_download_links(std::string_view body) {
  std::vector<DownloadLink> found;
  // The text group stops at the first "<", so an anchor with a tag nested in its text does not
  // match here. A double-quoted http(s) href of such an anchor is picked up by the second pass,
  // without text.
  KVR_REGEX(kAnchorLink, R"(<a[^>]*href=["']([^"']+)["'][^>]*>([^<]*)</a>)").for_each(body, [&](const util::Match& m) {
    DownloadLink l{std::string(m.str(1)), std::string(util::text::trim(m.str(2))), LinkKind::Page};
    l.kind = classify_mail_link(l.url, l.text);
    if (l.kind != LinkKind::Ignore) found.push_back(std::move(l));
    return true;
  });
  KVR_REGEX(kBareUrl, R"(https?://[^\s<>"]+)").for_each(body, [&](const util::Match& m) {
    std::string url(m.str(0));
    // A url already found keeps its entry with the anchor text. One that was refused as an anchor
    // is judged again here and refused again, since text can only help a link in.
    for (const auto& l : found)
      if (l.url == url) return true;
    LinkKind kind = classify_mail_link(url, "");
    if (kind != LinkKind::Ignore) found.push_back({std::move(url), "", kind});
    return true;
  });
  std::vector<DownloadLink> out;
  std::unordered_set<std::string> seen;
  // insert copies the url into the set before the entry is moved out. Two anchors with the same
  // href leave the first, with its text.
  for (auto& l : found)
    if (seen.insert(l.url).second) out.push_back(std::move(l));
  return out;
}

}  // namespace kvr::link_downloader
