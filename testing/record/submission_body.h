#pragma once

#include <string>

#include "common/record/client_data.h"

namespace netcheck::testing {

// A minimal submission body of the agent's own encoding, for the school named.
inline std::string submissionBody(const std::string& school) {
  ClientData record;
  record.School = school;
  record.LocalIP = "192.168.1.23";
  record.PublicIP = "203.0.113.7";
  record.ConfiguredDNS = "192.168.1.1";
  return encodeClientData(record);
}

}  // namespace netcheck::testing
