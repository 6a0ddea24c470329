#pragma once

#include "collector/http/daily_quota.h"
#include "collector/http/rate_limiter.h"
#include "collector/http/router.h"
#include "collector/ingest/intake.h"

namespace netcheck {

// The agent's two calls: GET /api/ip answers the client's address as {"ip":"..."}, and
// POST /api/client_submit hands an application/json body to the intake and answers with its
// reply once the report is committed or refused. A too frequent source, or one past its daily
// quota, gets 429 first; the first refusal of a day by the quota is logged.
// `intake`, `limiter` and `quota` must outlive the router.
void addApiRoutes(Router& router, Intake& intake, RateLimiter& limiter, DailyQuota& quota);

// 404 with a short text for every path no route serves.
void addNotFound(Router& router);

}  // namespace netcheck
