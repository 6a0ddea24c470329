#pragma once

#include "collector/http/rate_limiter.h"
#include "collector/http/router.h"
#include "collector/ingest/intake.h"

namespace netcheck {

// The agent's two calls: GET /api/ip answers the client's address as {"ip":"..."}, and
// POST /api/client_submit hands an application/json body to the intake and answers with its
// reply once the report is committed or refused. A too frequent source gets 429 first.
// `intake` and `limiter` must outlive the router.
void addApiRoutes(Router& router, Intake& intake, RateLimiter& limiter);

// 404 with a short text for every path no route serves.
void addNotFound(Router& router);

}  // namespace netcheck
