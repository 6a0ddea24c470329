#pragma once

// The libcurl options newer than the oldest libcurl the agent runs on (7.64.1, macOS 11), each
// behind a check at run time and with a fallback that keeps the behaviour. The agent's headers
// may be newer than the library it loads, so the compile-time version alone proves nothing.

#include <curl/curl.h>

namespace netcheck {

// What the loaded libcurl offers, of the options the agent would like to use.
struct CurlFeatures {
  // CURLOPT_PREREQFUNCTION (7.80.0): a call once the connection stands, before the request goes.
  bool prereqCallback = false;
  // CURLOPT_PROTOCOLS_STR (7.85.0): the allowed protocols as a text; the bitmask options it
  // replaces are deprecated from then on.
  bool protocolsText = false;

  // Read from curl_version_info of the library loaded now.
  static CurlFeatures ofLoadedLibrary();
  // None of them, as on libcurl 7.64.1: for tests of the fallbacks.
  static CurlFeatures none() { return {}; }
};

// Lets the handle speak only http and https. (Redirects are not libcurl's to follow: the agent
// follows them itself and checks each address's scheme.) Returns false when no form of the
// restriction could be set.
bool restrictToHttp(CURL* easy, const CurlFeatures& features);

// Sets callback(data) to be called once the connection of a request stands. Returns false when
// the library cannot (features, or the library refusing the option): the caller must then notice
// the connection by polling (see connectionStands).
using PrereqCallback = int (*)(void* data, char* primaryIp, char* localIp, int primaryPort,
                               int localPort);
bool setPrereqCallback(CURL* easy, const CurlFeatures& features, PrereqCallback callback,
                       void* data);
// The values a PrereqCallback returns to let the request go, or to end it unsent.
int prereqProceed();
int prereqAbort();

// For libraries without the call above, polled from the progress callback: whether the request
// has got past its connection set-up (the pre-transfer time is recorded).
bool connectionStands(CURL* easy);

}  // namespace netcheck
