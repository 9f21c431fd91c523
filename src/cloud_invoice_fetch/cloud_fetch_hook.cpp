#include "cloud_invoice_fetch/cloud_fetch_hook.h"

#include "cloud_invoice_fetch/cloud_invoice_fetch.h"
#include "smart_downloader/smart_downloader.h"

namespace kvr::cloud_invoice_fetch {
namespace {

namespace sd = smart_downloader;

// What a failed cloud fetch means for its mail: the file not saved here,
// a login the user has to give, a failure a later try may pass, or the
// service's refusal of the link.
sd::FailureCause cause_of(std::string_view error) {
  for (std::string_view local : {"保存 Cloud PDF 失败", "创建输出目录失败"})
    if (error.starts_with(local)) return sd::FailureCause::LocalWrite;
  if (last_fetch_login_failure() != CloudLogin::None) return sd::FailureCause::NeedsLogin;
  return last_fetch_failure_may_pass() ? sd::FailureCause::MayPass : sd::FailureCause::Final;
}

std::expected<sd::SmartDownloadResult, std::string> fetch_through_cloud(const sd::SmartDownloader& d,
                                                                        const std::string& url,
                                                                        std::string_view platform,
                                                                        const sd::MailMetadata& mail) {
  const CloudMailRef ref{mail.mail_id, std::string(cloud_ticket_type(mail.email_type))};
  auto file = cloud_download_invoice(d.app, d.target_directory, url, platform, ref);
  if (!file) {
    // No session or no answer to the refresh: the run's other cloud links
    // would meet the same, and are not tried.
    if (last_fetch_login_failure() == CloudLogin::Missing && mail.cloud_login_missing) *mail.cloud_login_missing = true;
    if (const auto cause = cause_of(file.error()); cause == sd::FailureCause::LocalWrite)
      sd::note_write_failure(file.error());
    else
      sd::note_failure_cause(cause);
    return std::unexpected(file.error());
  }
  sd::SmartDownloadResult r;
  r.file_path = std::move(file->file_path);
  r.file_name = std::move(file->file_name);
  r.file_size = file->file_size;
  r.success = true;
  // The platform handlers report the cloud route as the rendered-page strategy.
  r.strategy = sd::DownloadStrategy::DynamicRender;
  return r;
}

}  // namespace

std::string_view cloud_ticket_type(email::EmailType type) {
  using email::EmailType;
  switch (type) {
    case EmailType::HotelInvoice: return "hotel_invoice";
    case EmailType::HotelFolio: return "hotel_folio";
    case EmailType::TrainTicket: return "train_ticket";
    case EmailType::FlightTicket:
    case EmailType::Itinerary: return "flight_itinerary";
    case EmailType::DiningInvoice: return "dining_invoice";
    case EmailType::RideHailing: return "ride_hailing_invoice";
    case EmailType::OtherTicket:
    case EmailType::NonTicket: return "other";
  }
  return "other";
}

void install_cloud_invoice_fetcher() { sd::set_cloud_invoice_fetcher(&fetch_through_cloud); }

void register_cloud_invoice_fetch_commands(lib::CommandRegistry&) { install_cloud_invoice_fetcher(); }

}  // namespace kvr::cloud_invoice_fetch
