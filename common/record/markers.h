#pragma once

#include <string_view>

namespace netcheck {

// Texts that the agent writes into a field in place of what it could not learn. The collector
// recognises them byte for byte, and agents already handed out write exactly these bytes, so they
// never change.

// Starts the probe's text when the lookup gave no address (see formatProbeFailure).
inline constexpr std::string_view kProbeFailurePrefix = "解析失败: ";

// The whole routing-table field when the table could not be read.
inline constexpr std::string_view kRoutesUnavailable = "无法获取路由表";

// The outbound interface's name when no interface holds the outbound address.
inline constexpr std::string_view kUnknownInterfaceName = "未知";

}  // namespace netcheck
