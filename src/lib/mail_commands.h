// The page's mail commands: connection test, mail list, server scan, the two
// scan commands, the attachment downloads and the archive task.
#pragma once

#include "attachment_downloader/attachment_saving.h"
#include "email/email_server.h"
#include "email/imap_search.h"
#include "lib/app_handle.h"
#include "lib/command_registry.h"

#include <expected>
#include <string>

namespace kvr::lib {

// Fetches the mail whole, classifies it and saves its attachments into the
// attachments folder; answers the first successful attachment's record (else
// the first), or "邮件没有附件" as a failed record. Errors: "无效的邮件ID: ",
// the fetch's texts, "创建下载器失败: ".
std::expected<attachment_downloader::AttachmentDownloadResult, std::string> download_mail_attachments(
    const AppHandlePtr& app, const email::EmailServer& server, const std::string& email_id, const std::string& subject);

// The same for one mail of a batch, fetched through the batch's session.
std::expected<attachment_downloader::AttachmentDownloadResult, std::string> download_mail_attachments(
    email::FullFetchSession& fetches, const std::string& email_id);

void register_mail_commands(CommandRegistry& registry);

}  // namespace kvr::lib
