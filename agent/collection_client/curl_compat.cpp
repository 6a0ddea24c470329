// The deprecated bitmask options are the fallback on libraries older than their replacement, so
// their deprecation warnings are turned off here, and only here.
#define CURL_DISABLE_DEPRECATION 1

#include "agent/collection_client/curl_compat.h"

namespace netcheck {
namespace {

constexpr unsigned int kVersionPrereq = 0x075000;         // 7.80.0
constexpr unsigned int kVersionProtocolsText = 0x075500;  // 7.85.0

}  // namespace

CurlFeatures CurlFeatures::ofLoadedLibrary() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  CurlFeatures features;
  if (info != nullptr) {
    features.prereqCallback = info->version_num >= kVersionPrereq;
    features.protocolsText = info->version_num >= kVersionProtocolsText;
  }
  return features;
}

bool restrictToHttp(CURL* easy, const CurlFeatures& features) {
#if LIBCURL_VERSION_NUM >= 0x075500
  if (features.protocolsText &&
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK) {
    return true;
  }
#else
  static_cast<void>(features);
#endif
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS,
                          static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
}

bool setPrereqCallback(CURL* easy, const CurlFeatures& features, PrereqCallback callback,
                       void* data) {
#if LIBCURL_VERSION_NUM >= 0x075000
  // Data first: once the function is set, it must never be called with stale data.
  return features.prereqCallback && curl_easy_setopt(easy, CURLOPT_PREREQDATA, data) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, callback) == CURLE_OK;
#else
  static_cast<void>(easy);
  static_cast<void>(features);
  static_cast<void>(callback);
  static_cast<void>(data);
  return false;
#endif
}

int prereqProceed() {
  return 0;  // CURL_PREREQFUNC_OK, which older headers lack
}

int prereqAbort() {
  return 1;  // CURL_PREREQFUNC_ABORT
}

bool connectionStands(CURL* easy) {
  // libcurl records the pre-transfer time once the connection (TLS included, or a reused one)
  // is ready and the request is under way; it is zero before that, and never zero after.
  curl_off_t pretransfer = 0;
  return curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
         pretransfer > 0;
}

}  // namespace netcheck
