// libcurl (and its two dozen libraries: Kerberos, LDAP, SSH, RTMP, HTTP/2 ...)
// is opened by the first call of one of these functions, not by the loader at
// start: the program does not link it, and each entry below forwards to the
// library's own function of the same name. Only the functions the program
// calls are here; a new one fails at link time until it is added.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#ifndef KVR_CURL_SONAME
#error "KVR_CURL_SONAME names the libcurl to open"
#endif

namespace {

void* curl_library() {
  static void* lib = [] {
    void* h = ::dlopen(KVR_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "cannot load %s: %s\n", KVR_CURL_SONAME, why != nullptr ? why : "");
      std::abort();
    }
    return h;
  }();
  return lib;
}

template <class Fn>
Fn entry(const char* name) {
  void* f = ::dlsym(curl_library(), name);
  if (f == nullptr) {
    std::fprintf(stderr, "%s has no %s\n", KVR_CURL_SONAME, name);
    std::abort();
  }
  return reinterpret_cast<Fn>(f);
}

// The real function, looked up once.
#define KVR_CURL_REAL(name) static const auto real = entry<decltype(&::name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  KVR_CURL_REAL(curl_global_init);
  return real(flags);
}

CURL* curl_easy_init(void) {
  KVR_CURL_REAL(curl_easy_init);
  return real();
}

// The value's type follows from the option's number range.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  KVR_CURL_REAL(curl_easy_setopt);
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) r = real(handle, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT) r = real(handle, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T) r = real(handle, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB) r = real(handle, option, va_arg(ap, curl_off_t));
  else r = real(handle, option, va_arg(ap, void*));
  va_end(ap);
  return r;
}

// Every information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  KVR_CURL_REAL(curl_easy_getinfo);
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(handle, info, out);
}

CURLcode curl_easy_perform(CURL* handle) {
  KVR_CURL_REAL(curl_easy_perform);
  return real(handle);
}

void curl_easy_reset(CURL* handle) {
  KVR_CURL_REAL(curl_easy_reset);
  real(handle);
}

void curl_easy_cleanup(CURL* handle) {
  KVR_CURL_REAL(curl_easy_cleanup);
  real(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  KVR_CURL_REAL(curl_easy_strerror);
  return real(code);
}

void curl_free(void* p) {
  KVR_CURL_REAL(curl_free);
  real(p);
}

CURLSH* curl_share_init(void) {
  KVR_CURL_REAL(curl_share_init);
  return real();
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  KVR_CURL_REAL(curl_share_setopt);
  va_list ap;
  va_start(ap, option);
  CURLSHcode r;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      r = real(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      r = real(share, option, va_arg(ap, void (*)()));
      break;
    default:
      r = real(share, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return r;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  KVR_CURL_REAL(curl_share_cleanup);
  return real(share);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  KVR_CURL_REAL(curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  KVR_CURL_REAL(curl_slist_free_all);
  real(list);
}

CURLU* curl_url(void) {
  KVR_CURL_REAL(curl_url);
  return real();
}

void curl_url_cleanup(CURLU* url) {
  KVR_CURL_REAL(curl_url_cleanup);
  real(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags) {
  KVR_CURL_REAL(curl_url_get);
  return real(url, part, out, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  KVR_CURL_REAL(curl_url_set);
  return real(url, part, text, flags);
}

}  // extern "C"
