# The settings a deployment builds the agent with. They are checked here, so that a typo stops the
# configure instead of producing an agent that cannot reach its server, and written into a
# generated header as byte escapes, so that the program holds exactly the configured text.

set(NETCHECK_SERVER_URL "https://localhost:8443" CACHE STRING
    "Base address of the collection server (https://host[:port][/path])")
set(NETCHECK_PROBE_DOMAIN "probe.netcheck.example" CACHE STRING
    "Multi-line test domain resolved by the DNS probe")
set(NETCHECK_OUTBOUND_PROBE_ADDRESS "223.5.5.5" CACHE STRING
    "Public IPv4 address used to find the outbound interface (nothing is sent to it)")
set(NETCHECK_CA_FILE "" CACHE STRING
    "PEM file of CA certificates trusted instead of the system's roots (empty: system roots)")

set(_ipv4_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
set(_ipv4 "${_ipv4_octet}\\.${_ipv4_octet}\\.${_ipv4_octet}\\.${_ipv4_octet}")
set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")

if(NOT NETCHECK_SERVER_URL MATCHES
   "^https://(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:[0-9]+)?(/[^ \t\r\n]*)?$")
  message(FATAL_ERROR
    "NETCHECK_SERVER_URL must be an https:// address with a host, such as "
    "https://collector.example.edu.cn or https://10.0.0.5:8443; got \"${NETCHECK_SERVER_URL}\"")
endif()
if(CMAKE_MATCH_3)
  string(SUBSTRING "${CMAKE_MATCH_3}" 1 -1 _port)
  if(_port GREATER 65535 OR _port EQUAL 0)
    message(FATAL_ERROR "NETCHECK_SERVER_URL has an invalid port: \"${NETCHECK_SERVER_URL}\"")
  endif()
endif()

string(LENGTH "${NETCHECK_PROBE_DOMAIN}" _domain_length)
if(NOT NETCHECK_PROBE_DOMAIN MATCHES "^(${_label}\\.)*${_label}\\.?$" OR _domain_length GREATER 253)
  message(FATAL_ERROR
    "NETCHECK_PROBE_DOMAIN must be a valid host name (letters, digits and hyphens in dot-separated "
    "labels), such as probe.example.com; got \"${NETCHECK_PROBE_DOMAIN}\"")
endif()
string(REPLACE "." ";" _labels "${NETCHECK_PROBE_DOMAIN}")
foreach(_l IN LISTS _labels)
  string(LENGTH "${_l}" _n)
  if(_n GREATER 63)
    message(FATAL_ERROR "NETCHECK_PROBE_DOMAIN has a label longer than 63 characters: \"${_l}\"")
  endif()
endforeach()

if(NOT NETCHECK_OUTBOUND_PROBE_ADDRESS MATCHES "^${_ipv4}$")
  message(FATAL_ERROR
    "NETCHECK_OUTBOUND_PROBE_ADDRESS must be an IPv4 address in dotted decimal, such as 223.5.5.5; "
    "got \"${NETCHECK_OUTBOUND_PROBE_ADDRESS}\"")
endif()

if(NOT NETCHECK_CA_FILE STREQUAL "" AND NOT IS_ABSOLUTE "${NETCHECK_CA_FILE}")
  message(FATAL_ERROR "NETCHECK_CA_FILE must be an absolute path; got \"${NETCHECK_CA_FILE}\"")
endif()

# Turns TEXT into the body of a C++ string literal with every byte written as \xHH.
function(netcheck_escape_literal out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

netcheck_escape_literal(NETCHECK_SERVER_URL_LITERAL "${NETCHECK_SERVER_URL}")
netcheck_escape_literal(NETCHECK_PROBE_DOMAIN_LITERAL "${NETCHECK_PROBE_DOMAIN}")
netcheck_escape_literal(NETCHECK_OUTBOUND_PROBE_ADDRESS_LITERAL "${NETCHECK_OUTBOUND_PROBE_ADDRESS}")
netcheck_escape_literal(NETCHECK_CA_FILE_LITERAL "${NETCHECK_CA_FILE}")
configure_file(${PROJECT_SOURCE_DIR}/agent/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/agent/build_settings.h @ONLY)

# Modules whose public functions bind a setting link this to include "agent/build_settings.h".
add_library(netcheck_build_settings INTERFACE)
target_include_directories(netcheck_build_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
