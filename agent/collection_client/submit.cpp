#include "agent/collection_client/submit.h"

#include <string>

#include "agent/platform/console.h"

namespace netcheck {

void submitReport(ClientData record) {
  uploadReport(record, defaultServerOptions(), standardOutput());
}

void uploadReport(const ClientData& record, const ServerOptions& options, Output& out,
                  HttpResult* facts) {
  out.write("正在上报至服务器...\n");

  HttpRequest request;
  request.method = "POST";
  request.url = serverAddress(options.baseUrl, "/api/client_submit");
  request.body = encodeClientData(record);
  request.contentType = "application/json";
  // An accepted upload needs nothing of the body. A rejection's status line is printed as soon
  // as the final status is known, and its body goes to the console piece by piece as it
  // arrives, however long it is: a body that fails part-way shows exactly what arrived.
  request.onReply = [&out](long status) {
    if (status == 200) {
      return false;
    }
    out.write("上报失败, 服务端返回异常状态码: " + std::to_string(status) + ", 信息: ");
    return true;
  };
  request.onBody = [&out](std::string_view piece) {
    out.write(piece);
    return true;
  };

  HttpClientOptions client = clientOptions(options);
  client.limits.stall = options.uploadStallTimeout;
  client.limits.afterConnect = options.uploadExchangeTimeout;
  const HttpResult result = httpExchange(request, client);
  if (facts != nullptr) {
    *facts = result;
  }

  if (!result.replied) {
    out.write("上报失败: 连接服务器错误 (" + result.error + ")\n");
  } else if (result.status == 200) {
    out.write("上报成功！感谢您的配合。\n");
  } else {
    out.write("\n");  // ends the status line
  }
}

}  // namespace netcheck
