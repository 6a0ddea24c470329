// The portable Linux agent's libcurl, loaded at start instead of linked: the libcurl functions the
// agent calls, each forwarding to the computer's own library. Distributions ship the same libcurl
// API under two names, libcurl.so.4 (OpenSSL) and libcurl-gnutls.so.4 (many Debian-family
// desktops carry only this one); a program linked against one name does not start where only the
// other is, and the loader's English error means nothing to school staff. So the agent takes
// whichever is there and, where neither is, says so in one sentence and stops.
//
// Built only into the portable Linux agent (NETCHECK_CURL_DLOPEN); the development build and the
// Mac agent link libcurl as usual. The functions here are those of scripts/macos/libcurl.tbd, so
// that a call to any other libcurl function fails the link, as it does for the Mac.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <string_view>

#include <curl/curl.h>

namespace {

// In the order tried.
constexpr const char* kLibraryNames[] = {"libcurl.so.4", "libcurl-gnutls.so.4"};
constexpr std::string_view kMissingLibrary =
    "这台电脑缺少 "
    "libcurl（网络传输库），检测工具无法运行。请把这段文字截图发给区里的网络管理员。\n";
// As the system's loader exits when a library a program needs is missing.
constexpr int kMissingLibraryStatus = 127;

struct CurlFunctions {
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_version_info) versionInfo = nullptr;
};

CurlFunctions functions;

template <typename Function>
bool resolve(void* library, const char* name, Function& slot) {
  // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
  slot = reinterpret_cast<Function>(dlsym(library, name));
  return slot != nullptr;
}

// Every function from one library, or none: a library that lacks one is not taken.
bool resolveAll(void* library, CurlFunctions& f) {
  return resolve(library, "curl_easy_cleanup", f.easyCleanup) &&
         resolve(library, "curl_easy_getinfo", f.easyGetinfo) &&
         resolve(library, "curl_easy_init", f.easyInit) &&
         resolve(library, "curl_easy_perform", f.easyPerform) &&
         resolve(library, "curl_easy_setopt", f.easySetopt) &&
         resolve(library, "curl_easy_strerror", f.easyStrerror) &&
         resolve(library, "curl_free", f.free) &&
         resolve(library, "curl_global_init", f.globalInit) &&
         resolve(library, "curl_slist_append", f.slistAppend) &&
         resolve(library, "curl_slist_free_all", f.slistFreeAll) &&
         resolve(library, "curl_url", f.url) &&
         resolve(library, "curl_url_cleanup", f.urlCleanup) &&
         resolve(library, "curl_url_get", f.urlGet) && resolve(library, "curl_url_set", f.urlSet) &&
         resolve(library, "curl_version_info", f.versionInfo);
}

// Runs before main, as the system's loader would have loaded a linked library. The library stays
// loaded until the process ends.
__attribute__((constructor)) void loadCurl() {
  for (const char* name : kLibraryNames) {
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      continue;
    }
    CurlFunctions found;
    if (resolveAll(library, found)) {
      functions = found;
      return;
    }
    dlclose(library);
  }
  // One write of the whole sentence; nothing is to be done when it fails.
  static_cast<void>(write(STDERR_FILENO, kMissingLibrary.data(), kMissingLibrary.size()));
  _exit(kMissingLibraryStatus);
}

}  // namespace

// va_start after an enumeration parameter: clang warns that an enumeration may be promoted, but
// libcurl's own definitions take these same parameters, whose type is int-sized on every ABI.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

void curl_easy_cleanup(CURL* curl) {
  functions.easyCleanup(curl);
}

CURL* curl_easy_init() {
  return functions.easyInit();
}

CURLcode curl_easy_perform(CURL* curl) {
  return functions.easyPerform(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  return functions.easyStrerror(code);
}

void curl_free(void* p) {
  functions.free(p);
}

CURLcode curl_global_init(long flags) {
  return functions.globalInit(flags);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return functions.slistAppend(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  functions.slistFreeAll(list);
}

CURLU* curl_url() {
  return functions.url();
}

void curl_url_cleanup(CURLU* handle) {
  functions.urlCleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return functions.urlGet(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return functions.urlSet(handle, what, part, flags);
}

curl_version_info_data* curl_version_info(CURLversion version) {
  return functions.versionInfo(version);
}

// An option's number tells the type of its one argument, in ranges libcurl's API fixes: a long
// below 10000, an object pointer (text, list, data) below 20000, a function pointer below 30000,
// a curl_off_t below 40000, a struct curl_blob pointer from there on.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode result = CURLE_OK;
  const int number = option;
  // The branches differ only in the type va_arg reads, which the clone check does not compare.
  // NOLINTNEXTLINE(bugprone-branch-clone)
  if (number < CURLOPTTYPE_OBJECTPOINT) {
    result = functions.easySetopt(curl, option, va_arg(args, long));
  } else if (number >= CURLOPTTYPE_FUNCTIONPOINT && number < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = functions.easySetopt(curl, option, va_arg(args, AnyFunction));
  } else if (number >= CURLOPTTYPE_OFF_T && number < CURLOPTTYPE_BLOB) {
    result = functions.easySetopt(curl, option, va_arg(args, curl_off_t));
  } else {  // an object pointer, or from CURLOPTTYPE_BLOB on a struct curl_blob pointer
    result = functions.easySetopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every piece of information is given back through a pointer the caller passes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  const CURLcode result = functions.easyGetinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return result;
}

}  // extern "C"
