#include "archive_pipeline/archive_run.h"

#include "lib/command_registry.h"

namespace kvr::archive_pipeline {

std::expected<std::vector<lib::ArchiveServerResult>, std::string> run_archive_task(const lib::AppHandlePtr&,
                                                                                   const lib::ArchiveTaskOptions&) {
  // The run's body arrives with the pipeline; until then callers get the usual answer.
  return std::unexpected(lib::not_implemented("archive_task_with_attachment_download"));
}

}  // namespace kvr::archive_pipeline
