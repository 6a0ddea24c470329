/*
 * Registers the agent's routes. GET /api/ip echoes the client address as JSON. POST
 * /api/client_submit checks, in order, the per-source rate limiter, the daily quota and the
 * Content-Type, and answers each refusal itself. Only then does it pass the body, address and
 * User-Agent to the intake with a callback that turns the intake's reply into the HTTP response.
 * Both limits see the source through limitKey, so an IPv6 client is counted by its /64.
 */
#include "collector/http/api_routes.h"

#include "collector/http/client_address.h"
#include "collector/http/http_server.h"
#include "collector/log/log.h"
#include "common/record/client_data.h"
#include "common/text/ascii.h"

namespace netcheck {
namespace {

constexpr const char* kJsonType = "application/json";
constexpr const char* kWrongTypeMessage = "请求格式错误：Content-Type 须为 application/json";

// The media type of a Content-Type value, without parameters, in lower case.
std::string mediaType(std::string_view value) {
  // "Application/JSON ; charset=utf-8" becomes "application/json", so parameters and case do not
  // cause a 415.
  return asciiLower(trimAsciiSpace(value.substr(0, value.find(';'))));
}

}  // namespace

void addApiRoutes(Router& router, Intake& intake, RateLimiter& limiter, DailyQuota& quota) {
  router.add("GET", "/api/ip", [](const HttpRequest& request, HttpResponse& response) {
    // The address is added through appendJsonString instead of plain concatenation, so any address
    // text is written as a JSON string.
    std::string body = "{\"ip\":";
    appendJsonString(body, request.clientAddress);
    body += "}";
    response.setContent(std::move(body), kJsonType);
  });

  router.addAsync("POST", "/api/client_submit",
                  [&intake, &limiter, &quota](HttpRequest request, Responder respond) {
                    HttpResponse refusal;
                    // The rate limiter runs first, so a request it refuses never takes from the
                    // daily quota.
                    if (!limiter.allow(limitKey(request.clientAddress))) {
                      plainReply(refusal, 429, "提交过于频繁，请稍后再试");
                      respond(std::move(refusal));
                      return;
                    }
                    const auto verdict = quota.take(request.clientAddress);
                    if (verdict != DailyQuota::Verdict::kAllowed) {
                      // Only the first refusal of a day is logged, so a client that keeps retrying
                      // does not fill the log.
                      if (verdict == DailyQuota::Verdict::kFirstRefusal) {
                        logLine(LogPriority::kWarning,
                                "daily quota reached for " + limitKey(request.clientAddress) +
                                    ": its submissions get 429 until the next UTC day");
                      }
                      plainReply(refusal, 429, "今日提交次数已达上限，请明天再试");
                      respond(std::move(refusal));
                      return;
                    }
                    // The type check comes after quota.take, so a request with the wrong type has
                    // already used up one of its submissions.
                    if (mediaType(request.header("Content-Type")) != kJsonType) {
                      plainReply(refusal, 415, kWrongTypeMessage);
                      respond(std::move(refusal));
                      return;
                    }
                    // User-Agent is copied before the call because the request's body and address
                    // are moved into the intake.
                    std::string userAgent = request.header("User-Agent");
                    intake.accept(
                        std::move(request.body), std::move(request.clientAddress),
                        [respond = std::move(respond)](IntakeReply reply) {
                          HttpResponse response;
                          if (reply.status == 200) {
                            response.setContent(std::move(reply.body), kJsonType);
                          } else {
                            plainReply(response, reply.status, std::move(reply.body));
                          }
                          respond(std::move(response));
                        },
                        std::move(userAgent));
                  });
}

void addNotFound(Router& router) {
  router.setFallback([](const HttpRequest&, HttpResponse& response) {
    plainReply(response, 404, defaultMessage(404));
  });
}

}  // namespace netcheck
