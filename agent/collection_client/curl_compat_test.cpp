#include "agent/collection_client/curl_compat.h"

#include <gtest/gtest.h>

#include <memory>

namespace netcheck {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Runs a request for url on a fresh handle, restricted to http and https when features is given.
CURLcode fetch(const char* url, const CurlFeatures* features) {
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  EXPECT_NE(easy, nullptr);
  if (!easy) {
    return CURLE_FAILED_INIT;
  }
  if (features != nullptr) {
    EXPECT_TRUE(restrictToHttp(easy.get(), *features));
  }
  curl_easy_setopt(easy.get(), CURLOPT_URL, url);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard);
  return curl_easy_perform(easy.get());
}

TEST(CurlCompat, FeaturesFollowTheLoadedVersion) {
  const unsigned int version = curl_version_info(CURLVERSION_NOW)->version_num;
  const CurlFeatures features = CurlFeatures::ofLoadedLibrary();
  EXPECT_EQ(features.prereqCallback, version >= 0x075000);
  EXPECT_EQ(features.protocolsText, version >= 0x075500);
  EXPECT_FALSE(CurlFeatures::none().prereqCallback);
  EXPECT_FALSE(CurlFeatures::none().protocolsText);
}

// The restriction holds with the text option and with the bitmask fallback alike: a file: URL,
// which an unrestricted handle fetches, is refused.
TEST(CurlCompat, ProtocolRestrictionWithAndWithoutTheTextOption) {
  ASSERT_EQ(fetch("file:///dev/null", nullptr), CURLE_OK);
  const CurlFeatures loaded = CurlFeatures::ofLoadedLibrary();
  const CurlFeatures old = CurlFeatures::none();
  EXPECT_EQ(fetch("file:///dev/null", &loaded), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(fetch("file:///dev/null", &old), CURLE_UNSUPPORTED_PROTOCOL);
}

TEST(CurlCompat, PrereqCallbackOnlyWhereTheLibraryHasIt) {
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  ASSERT_NE(easy, nullptr);
  const auto callback = [](void*, char*, char*, int, int) { return prereqProceed(); };
  EXPECT_FALSE(setPrereqCallback(easy.get(), CurlFeatures::none(), callback, nullptr));
  EXPECT_EQ(setPrereqCallback(easy.get(), CurlFeatures::ofLoadedLibrary(), callback, nullptr),
            CurlFeatures::ofLoadedLibrary().prereqCallback);
}

}  // namespace
}  // namespace netcheck
