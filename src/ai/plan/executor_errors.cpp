// Display and debug texts of the executor's errors.
#include "ai/plan/executor.h"

#include "util/debug_text.h"

#include <fmt/format.h>

namespace kvr::ai::plan {
namespace {

// The switch has no default, so a compiler that checks enum coverage can point out a new kind. The
// return after it serves only values outside the listed kinds.
std::string_view kind_name(PlanValidationError::Kind kind) {
  using K = PlanValidationError::Kind;
  switch (kind) {
    case K::UnknownMetric: return "UnknownMetric";
    case K::UnknownDimension: return "UnknownDimension";
    case K::EmptyMetrics: return "EmptyMetrics";
    case K::CompareMissingComparison: return "CompareMissingComparison";
    case K::CompareMissingPeriod: return "CompareMissingPeriod";
    case K::ConflictingTimeRoles: return "ConflictingTimeRoles";
  }
  return "EmptyMetrics";
}

// Both debug texts ask this before printing `text`, so a new kind that carries text must be added
// here to have it shown.
bool carries_text(PlanValidationError::Kind kind) {
  return kind == PlanValidationError::Kind::UnknownMetric || kind == PlanValidationError::Kind::UnknownDimension;
}

}  // namespace

std::string PlanValidationError::debug_text() const {
  if (!carries_text(kind)) return std::string(kind_name(kind));
  return fmt::format("{}({})", kind_name(kind), util::debug_quoted(text));
}

// Kinds with text spread over three lines, the quoted text indented by four spaces and followed by
// a comma; the other kinds print the same as in debug_text.
std::string PlanValidationError::debug_text_pretty() const {
  if (!carries_text(kind)) return std::string(kind_name(kind));
  return fmt::format("{}(\n    {},\n)", kind_name(kind), util::debug_quoted(text));
}

// Like the factories below, sets the kind together with the one payload that display() reads for
// it; setting one without the other would lose the detail.
PlanExecError PlanExecError::from_validation(PlanValidationError error) {
  PlanExecError e;
  e.kind = Kind::Validation;
  e.validation = std::move(error);
  return e;
}

PlanExecError PlanExecError::from_dw(DwQueryError error) {
  PlanExecError e;
  e.kind = Kind::DwQuery;
  e.dw = std::move(error);
  return e;
}

// Database failures have no kind of their own: they become DwQuery errors and display with the "DW
// query error: " prefix.
PlanExecError PlanExecError::database(std::string detail) { return from_dw(dw_database_error(std::move(detail))); }

PlanExecError PlanExecError::invalid_time_range(std::string message) {
  PlanExecError e;
  e.kind = Kind::InvalidTimeRange;
  e.text = std::move(message);
  return e;
}

PlanExecError PlanExecError::missing_comparison() {
  PlanExecError e;
  e.kind = Kind::MissingComparison;
  return e;
}

PlanExecError PlanExecError::no_metrics() {
  PlanExecError e;
  e.kind = Kind::NoMetrics;
  return e;
}

PlanExecError PlanExecError::unknown_metric(std::string message) {
  PlanExecError e;
  e.kind = Kind::UnknownMetric;
  e.text = std::move(message);
  return e;
}

// A Validation or DwQuery error without its payload shows just its prefix instead of reading an
// empty optional.
std::string PlanExecError::display() const {
  switch (kind) {
    case Kind::Validation:
      return "Plan validation error: " + (validation ? validation->debug_text() : std::string());
    case Kind::DwQuery: return "DW query error: " + (dw ? dw->text() : std::string());
    case Kind::InvalidTimeRange: return "Invalid time range: " + text;
    case Kind::MissingComparison: return "Compare intent requires comparison spec";
    case Kind::NoMetrics: return "No metrics specified";
    case Kind::UnknownMetric: return "Unknown metric: " + text;
  }
  return "DW query error: ";
}

}  // namespace kvr::ai::plan
