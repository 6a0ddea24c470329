// A test whose prerequisite is missing (root, a server binary, PostgreSQL) skips with its reason
// on a developer's machine, but fails under CI=true: there a skip would count as a pass, and the
// machine would be green without having tested the thing.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace netcheck::testing {

// True when the environment says it is CI (CI=true), where every prerequisite must be there.
inline bool prerequisitesRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

inline ::testing::TestPartResult::Type missingPrerequisiteOutcome() {
  return prerequisitesRequired() ? ::testing::TestPartResult::kFatalFailure
                                 : ::testing::TestPartResult::kSkip;
}

inline const char* missingPrerequisiteHeading() {
  return prerequisitesRequired() ? "missing prerequisite (CI=true, so this fails)" : "";
}

}  // namespace netcheck::testing

// Use as GTEST_SKIP: NETCHECK_MISSING_PREREQUISITE() << "needs root";. Returns from the current
// function, a skip outside CI and a fatal failure under CI=true, with the streamed reason.
#define NETCHECK_MISSING_PREREQUISITE()                                                           \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::netcheck::testing::missingPrerequisiteHeading(), \
                           ::netcheck::testing::missingPrerequisiteOutcome())
