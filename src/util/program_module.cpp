/*
 * Opens a shared library beside the running executable and calls one named entry point, handing
 * its result to the caller.
 */
#include "util/program_module.h"

#include <dlfcn.h>

namespace kvr::util {

std::filesystem::path program_module_path(std::string_view file_name) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the bare file name remains.
  return (ec ? std::filesystem::path() : exe.parent_path()) / std::string(file_name);
}

std::expected<const void*, std::string> load_program_module(std::string_view file_name, const char* entry) {
  const auto path = program_module_path(file_name);
  // RTLD_NOW makes an unresolved symbol fail here, as a reported error, rather than at a later
  // call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : path.string()));
  }
  auto* fn = reinterpret_cast<const void* (*)()>(::dlsym(lib, entry));
  return fn != nullptr ? fn() : nullptr;
}

}  // namespace kvr::util
