// The mail scan with classification: every account of servers.json in
// turn is tested, its mails of the range listed by header and classified by
// keyword rules, with "scan-log" progress; the connection state of every
// scanned account is written back to servers.json. Downloads nothing.
#pragma once

#include "lib/app_handle.h"
#include "lib/mail_scan_records.h"

#include <expected>
#include <string>
#include <vector>

namespace kvr::lib {

std::expected<std::vector<ServerScanResult>, std::string> scan_and_classify_emails_stream(const AppHandlePtr& app,
                                                                                         const ScanOptions& options);

}  // namespace kvr::lib
