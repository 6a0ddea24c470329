// The campaign's roster routes: upload and export, the matching switch, and the reported names
// that match no roster school.
#include "collector/dashboard/dashboard.h"
#include "collector/dashboard/dashboard_impl.h"

namespace netcheck {

// Registers the roster GET pages and POST actions, all in blocking mode. Each handler is wrapped
// by d.page and gets the session's CSRF token as its third argument.
void Dashboard::installRosterRoutes(Router& router) {
  Impl& d = *impl_;
  using Mode = Router::Mode;
  // A POST whose form came from one of this session's pages; any other answers 403, like logout.
  const auto refusedForm = [&d](HttpResponse& res, const std::string& sent,
                                const std::string& csrf) {
    // On a mismatch, including an empty or missing token, a 403 page is written and true is
    // returned so that the caller stops.
    if (sameSecret(sent, csrf)) {
      return false;
    }
    html(res, 403, renderMessagePage("请求被拒绝", "表单已过期，请刷新页面后重试。", csrf, d.zone));
    return true;
  };
  auto page = [&router, &d](const char* path, Impl::PageHandler handler) {
    router.add("GET", path, d.page(std::move(handler)), Mode::kBlocking);
  };
  // POST routes take an optional body limit, which is default-constructed when none is given.
  auto post = [&router, &d](const char* path, Impl::PageHandler handler,
                            Router::BodyLimit limit = {}) {
    router.add("POST", path, d.page(std::move(handler)), Mode::kBlocking, std::move(limit));
  };

  page("/roster", [&d](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
    std::vector<RosterSchool> roster;
    std::optional<std::string> ignore;
    std::string error;
    if (!d.store->listRoster(roster, error) ||
        !d.store->getSetting(std::string(kIgnoreBracketSetting), ignore, error)) {
      d.failed(res, csrf, error);
      return;
    }
    // The setting is absent until it is first saved, so value_or("0") leaves the switch off by
    // default.
    RosterView view{roster.size(), countDistricts(roster), ignore.value_or("0") == "1", {}};
    // The imported count is read with parseSchoolId, so a missing, zero or non-numeric value shows
    // no notice.
    if (const auto imported = parseSchoolId(req.queryValue("imported"))) {
      view.imported = static_cast<std::size_t>(*imported);
    }
    html(res, 200, renderRosterPage(view, csrf, d.zone));
  });

  // The upload: a logged-in administrator may send the largest roster file and its form; a body
  // over that is answered with a page that says so. Anyone else gets the server's default bound,
  // so that no unauthenticated client can make the server hold a large body.
  Router::BodyLimit upload;
  upload.bytes = kMaxRosterFileBytes + kRosterFormRoomBytes;
  // admits is called with the request head, so only a logged-in session gets the larger bound
  // before any body is read.
  upload.admits = [&d](const HttpRequest& head) { return d.desk->session(head, true).has_value(); };
  upload.tooLarge = [&d](const HttpRequest& head, HttpResponse& res) {
    pageSecurityHeaders(res);
    html(res, 413,
         renderRosterRefusedPage(
             {"文件超过 " + std::to_string(kMaxRosterFileBytes / (std::size_t{1024} * 1024)) +
              " MB，未读取。"},
             d.desk->session(head, true).value_or(std::string()), d.zone));
  };
  post(
      "/roster",
      [&d, refusedForm](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
        const auto parts = parseMultipart(req.header("Content-Type"), req.body);
        // If the body is not a valid multipart form, there is no token part, so the check fails
        // with 403 before parts is dereferenced below.
        const MultipartPart* token = parts ? findPart(*parts, "csrf") : nullptr;
        if (refusedForm(res, token != nullptr ? token->body : std::string(), csrf)) {
          return;
        }
        const MultipartPart* file = findPart(*parts, "file");
        // A file part with neither a body nor a filename is treated as no file chosen. An empty
        // body that has a filename goes on to the parser.
        if (file == nullptr || (file->body.empty() && file->filename.value_or("").empty())) {
          html(res, 400, renderRosterRefusedPage({"没有选择名单文件。"}, csrf, d.zone));
          return;
        }
        RosterFile roster = parseRosterCsv(file->body);
        // Any error refuses the whole file, so nothing is imported.
        if (!roster.errors.empty()) {
          html(res, 400, renderRosterRefusedPage(roster.errors, csrf, d.zone));
          return;
        }
        std::string error;
        // The roster is replaced as a whole, and only after the whole file parsed without error.
        if (!d.store->replaceRoster(roster.schools, error)) {
          d.failed(res, csrf, error);
          return;
        }
        // The audit entry keeps the file's name, its school and district counts, and the SHA-256
        // of its raw bytes.
        d.audit.record(AuditKind::kRosterImport, d.actorOf(req), req.clientAddress,
                       "导入名单 " + file->filename.value_or("") + "：" +
                           std::to_string(roster.schools.size()) + " 所学校，" +
                           std::to_string(countDistricts(roster.schools)) + " 个区县，SHA-256 " +
                           sha256Hex(file->body));
        logLine(LogPriority::kInfo,
                "roster imported: " + std::to_string(roster.schools.size()) + " schools");
        // The POST redirects, and the GET route then shows the imported count from the query.
        redirect(res, "/roster?imported=" + std::to_string(roster.schools.size()));
      },
      std::move(upload));

  post("/roster/rules",
       [&d, refusedForm](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
         const auto fields = req.form();
         if (refusedForm(res, pairValue(fields, "csrf"), csrf)) {
           return;
         }
         // The checkbox follows a hidden "0" of the same name: the last value is the choice.
         bool ignore = false;
         // The loop keeps the last ignore_bracket value, so the hidden "0" followed by the
         // checkbox's "1" gives true.
         for (const auto& [name, sent] : fields) {
           if (name == "ignore_bracket") {
             ignore = sent == "1";
           }
         }
         // Stored as "1" or "0", the values the roster page compares against.
         const std::string value = ignore ? "1" : "0";
         std::string error;
         if (!d.store->putSetting(std::string(kIgnoreBracketSetting), value, error)) {
           d.failed(res, csrf, error);
           return;
         }
         d.audit.record(AuditKind::kSettingChange, d.actorOf(req), req.clientAddress,
                        std::string(kIgnoreBracketSetting) + " = " + value);
         redirect(res, "/roster");
       });

  page("/roster/export.csv",
       [&d](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
         std::vector<RosterSchool> roster;
         std::string error;
         if (!d.store->listRoster(roster, error)) {
           d.failed(res, csrf, error);
           return;
         }
         // The attachment disposition makes browsers save the file instead of showing it.
         res.addHeader("Content-Disposition", "attachment; filename=\"netcheck-roster.csv\"");
         res.setContent(writeRosterCsv(roster), "text/csv; charset=utf-8");
         // The export is recorded through d.exported with the number of schools it held.
         d.exported(req, "名单 CSV", roster.size());
       });

  page("/unmatched", [&d](const HttpRequest&, HttpResponse& res, const std::string& csrf) {
    CampaignData data;
    std::string error;
    if (!loadCampaign(*d.store, data, error)) {
      d.failed(res, csrf, error);
      return;
    }
    // One matcher serves both for finding unmatched names and for the suggestions of those shown.
    const SchoolMatcher matcher = data.matcher();
    UnmatchedView view;
    // The latest seen come first; only those shown get suggestions.
    auto list = unmatchedNames(
        data.reported(), matcher, kMaxUnmatchedShown,
        [&matcher](std::string_view name) { return matcher.closest(name, kUnmatchedSuggestions); });
    view.names = std::move(list.shown);
    view.total = list.total;
    view.rosterSchools = data.roster.size();
    html(res, 200, renderUnmatchedPage(view, matcher, csrf, d.zone));
  });

  post("/unmatched",
       [&d, refusedForm](const HttpRequest& req, HttpResponse& res, const std::string& csrf) {
         const auto fields = req.form();
         if (refusedForm(res, pairValue(fields, "csrf"), csrf)) {
           return;
         }
         const std::string name = pairValue(fields, "name");
         const std::string key = normalizeSchoolName(name);
         // Whitespace-only names normalise to an empty key and are refused, as are names over 1024
         // raw bytes.
         if (name.size() > kMaxAssignedNameBytes || key.empty()) {
           html(res, 400, renderMessagePage("无法指定", "学校名称为空或过长。", csrf, d.zone));
           return;
         }
         // The school field is trimmed of ASCII spaces before parsing. An invalid number leaves id
         // empty and ends in the not-listed answer below.
         const auto id = parseSchoolId(trimAsciiSpace(pairValue(fields, "school")));
         std::vector<RosterSchool> roster;
         std::string error;
         if (!d.store->listRoster(roster, error)) {
           d.failed(res, csrf, error);
           return;
         }
         // The id must belong to the roster as it is read now, not just be a well-formed number.
         const bool listed = id && std::any_of(roster.begin(), roster.end(),
                                               [&](const RosterSchool& s) { return s.id == *id; });
         if (!listed) {
           html(res, 400,
                renderMessagePage(
                    "无法指定",
                    "名单中没有编号为 " + pairValue(fields, "school").substr(0, 20) + " 的学校。",
                    csrf, d.zone));
           return;
         }
         // The alias is keyed by the normalised name, so spellings that normalise alike are
         // assigned together.
         if (!d.store->putAlias({key, *id}, error)) {
           d.failed(res, csrf, error);
           return;
         }
         // The search cannot miss because listed has already found this id in the same roster.
         const auto school = std::find_if(roster.begin(), roster.end(),
                                          [&](const RosterSchool& s) { return s.id == *id; });
         d.audit.record(AuditKind::kAliasAssigned, d.actorOf(req), req.clientAddress,
                        "“" + name + "” → 学校 " + std::to_string(*id) + " " + school->name + "（" +
                            school->district + "）");
         redirect(res, "/unmatched");
       });
}

}  // namespace netcheck
