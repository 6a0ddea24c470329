#include "server/submit.h"

#include <string>

namespace netcheck {

void submitReport(ClientData record) {
  uploadReport(record, defaultServerOptions(), standardOutput());
}

void uploadReport(const ClientData& record, const ServerOptions& options, Output& out,
                  HttpResult* facts) {
  out.write("正在上报至服务器...\n");

  std::string replyBody;
  HttpRequest request;
  request.method = "POST";
  request.url = serverAddress(options.baseUrl, "/api/client_submit");
  request.body = encodeClientData(record);
  request.contentType = "application/json";
  // An accepted upload needs nothing of the body; a rejection shows all of it, however long.
  request.wantBody = [](long status) { return status != 200; };
  request.onBody = [&replyBody](std::string_view piece) {
    replyBody.append(piece);
    return true;
  };

  HttpClientOptions client = clientOptions(options);
  client.limits.stall = options.uploadStallTimeout;
  HttpSession& session = options.session != nullptr ? *options.session : HttpSession::process();
  const HttpResult result = session.exchange(request, client);
  if (facts != nullptr) {
    *facts = result;
  }

  if (!result.replied) {
    out.write("上报失败: 连接服务器错误 (" + result.error + ")\n");
    return;
  }
  if (result.status == 200) {
    out.write("上报成功！感谢您的配合。\n");
    return;
  }
  // A body cut off part-way shows what arrived; the read failure itself is not reported.
  out.write("上报失败, 服务端返回异常状态码: " + std::to_string(result.status) +
            ", 信息: " + replyBody + "\n");
}

}  // namespace netcheck
