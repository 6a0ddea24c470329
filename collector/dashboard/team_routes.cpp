// The team's routes, the administrators' alone: the accounts page and the audit trail.
#include "collector/dashboard/dashboard.h"
#include "collector/dashboard/dashboard_impl.h"

namespace netcheck {

// Every handler here goes through d.adminPage, whose callback also gets the session view, and
// every route is added with Mode::kBlocking. The lambdas hold `d` by reference, so *impl_ must
// outlive the router's use of them.
void Dashboard::installAdminRoutes(Router& router) {
  Impl& d = *impl_;
  using Mode = Router::Mode;
  // The page, with whatever a form just did; a first password shown on it is never cached.
  const auto showAccounts = [&d](HttpResponse& res, int status, AccountsView view,
                                 const std::string& csrf) {
    // listAccounts fills view.accounts; on failure d.failed answers instead, and no accounts page
    // is sent.
    std::string error;
    if (!d.store->listAccounts(view.accounts, error)) {
      d.failed(res, csrf, error);
      return;
    }
    res.setHeader("Cache-Control", "no-store");
    html(res, status, renderAccountsPage(view, csrf, d.zone));
  };
  router.add("GET", "/accounts",
             d.adminPage([showAccounts](const HttpRequest&, HttpResponse& res,
                                        const LoginDesk::SessionView& session) {
               // An empty view with status 200 gives the plain list, with no form result on it.
               showAccounts(res, 200, {}, session.csrf);
             }),
             Mode::kBlocking);
  // This registers four POST routes: /accounts/add, /accounts/update, /accounts/disable and
  // /accounts/reset. Capturing the `const char*` is enough because string literals last for the
  // whole program, and the action goes into the form so applyAccountForm can tell the four apart.
  for (const char* action : {"add", "update", "disable", "reset"}) {
    router.add("POST", std::string("/accounts/") + action,
               d.adminPage([&d, showAccounts, action](const HttpRequest& req, HttpResponse& res,
                                                      const LoginDesk::SessionView& session) {
                 AccountForm form{action, req.form(), session.account, req.clientAddress};
                 // The form's csrf field must equal the session's token. On a mismatch the reply
                 // is 403 with a message page, and nothing is applied.
                 if (!sameSecret(pairValue(form.fields, "csrf"), session.csrf)) {
                   html(res, 403,
                        renderMessagePage("请求被拒绝", "表单已过期，请刷新页面后重试。",
                                          session.csrf, d.zone));
                   return;
                 }
                 // Each request builds a fresh desk over the shared store, audit log and
                 // credentials, with the configured iteration count for password hashing.
                 AccountDesk desk{*d.store, d.audit, d.desk->credentials(),
                                  d.settings.passwordHashIterations};
                 AccountsView view;
                 std::string error;
                 // applyAccountForm returns the status and fills view and error. A status of 500
                 // or above goes to the failure page. Any lower status re-renders the accounts
                 // page with that status and the view's result.
                 const int status = applyAccountForm(desk, form, view, error);
                 if (status >= 500) {
                   d.failed(res, session.csrf, error);
                   return;
                 }
                 showAccounts(res, status, std::move(view), session.csrf);
               }),
               Mode::kBlocking);
  }

  // The filter comes from ?actor= and ?kind=. A kind that parseAuditKind rejects is cleared, so it
  // never reaches the store.
  const auto auditFilterOf = [](const HttpRequest& req) {
    AuditFilter filter{req.queryValue("actor"), req.queryValue("kind")};
    if (!parseAuditKind(filter.kind)) {
      filter.kind.clear();
    }
    return filter;
  };
  router.add("GET", "/audit",
             d.adminPage([&d, auditFilterOf](const HttpRequest& req, HttpResponse& res,
                                             const LoginDesk::SessionView& session) {
               AuditView view;
               view.filter = auditFilterOf(req);
               view.pageSize = d.settings.pageSize;
               view.pageNumber = pageNumberOf(req);
               std::string error;
               // The offset is (pageNumber - 1) × pageSize; for example, page 3 with pageSize 50
               // skips 100 rows. The 0 in second place is the same value the export's first batch
               // uses, before any earlier batch bounds the ids.
               if (!d.store->findAudit(view.filter, 0, (view.pageNumber - 1) * view.pageSize,
                                       view.pageSize, view.page, error)) {
                 d.failed(res, session.csrf, error);
                 return;
               }
               html(res, 200, renderAuditPage(view, session.csrf, d.zone));
             }),
             Mode::kBlocking);
  // Read a batch at a time, each below the last one's oldest entry, so that an export holds one
  // batch in memory however long the trail is.
  router.add("GET", "/audit/export.csv",
             d.adminPage([&d, auditFilterOf](const HttpRequest& req, HttpResponse& res,
                                             const LoginDesk::SessionView& session) {
               const AuditFilter filter = auditFilterOf(req);
               // The batch is shared because the stream callback outlives this handler and refills
               // the same page on each call.
               auto batch = std::make_shared<AuditPage>();
               std::string error;
               // The first batch is read before any header is set, so a store failure can still
               // get the failure page instead of a broken download.
               if (!d.store->findAudit(filter, 0, 0, kExportBatch, *batch, error)) {
                 d.failed(res, session.csrf, error);
                 return;
               }
               res.addHeader("Content-Disposition", "attachment; filename=\"netcheck-audit.csv\"");
               res.setHeader("Content-Type", "text/csv; charset=utf-8");
               // The stream callback is called repeatedly. Each call appends the held batch's rows
               // to `out`, then fetches the next batch. `started` puts the UTF-8 byte order mark
               // and the CSV header only into the first chunk, and `rows` totals the rows for the
               // audit entry.
               res.stream = [&d, filter, batch, actor = session.account,
                             address = req.clientAddress, rows = std::size_t{0},
                             started = false](std::string& out, bool& finished) mutable {
                 if (!started) {
                   out = std::string(kUtf8Bom) + auditCsvHeader();
                   started = true;
                 }
                 for (const auto& entry : batch->rows) {
                   appendAuditCsvRow(out, entry);
                 }
                 rows += batch->rows.size();
                 // A short batch is the last one. If kExportBatch were 500, a full batch of 500
                 // rows leads to another fetch, while 200 rows ends the export. An exact multiple
                 // ends one call later, on an empty batch, so back() below is only read on a full
                 // batch.
                 finished = batch->rows.size() < kExportBatch;
                 if (finished) {
                   // The export is recorded only once the last batch is written, with the filter
                   // as query text and the total row count.
                   d.audit.exported(actor, address,
                                    "操作记录 CSV（" + auditFilterQuery(filter) + "）", rows);
                   return true;
                 }
                 // back() is taken as the batch's oldest entry, so the store's row order decides
                 // which id bounds the next read.
                 const std::int64_t below = batch->rows.back().id;
                 std::string problem;
                 // If a later read fails, the callback only logs and returns false, and the export
                 // is never recorded in the audit trail.
                 if (!d.store->findAudit(filter, below, 0, kExportBatch, *batch, problem)) {
                   logLine(LogPriority::kError, "audit export failed: " + problem);
                   return false;
                 }
                 return true;
               };
             }),
             Mode::kBlocking);
}

}  // namespace netcheck
