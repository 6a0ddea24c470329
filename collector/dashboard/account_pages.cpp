// The accounts page and its forms. Every value shown, names and districts typed by an
// administrator among them, goes through escapeHtml.
#include "collector/dashboard/account_pages.h"

#include <algorithm>

#include "collector/dashboard/accounts.h"
#include "collector/dashboard/html.h"
#include "collector/dashboard/password.h"
#include "collector/http/form.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"

namespace netcheck {
namespace {

// Only the value is escaped; every caller passes a literal field name such as "csrf" or "name".
std::string hiddenField(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + escapeHtml(value) + "\">";
}

std::string roleLabel(AccountRole role) {
  // Chinese label shown on the page, while the form submits accountRoleName's English name, which
  // parseAccountRole reads back.
  return role == AccountRole::kAdministrator ? "管理员" : "区县查看者";
}

// Viewer comes first, and the option equal to `selected` is marked, so an account's row shows its
// current role and the add form starts on viewer.
std::string roleSelect(AccountRole selected) {
  std::string out = "<select name=\"role\">";
  for (const AccountRole role : {AccountRole::kViewer, AccountRole::kAdministrator}) {
    out += "<option value=\"" + std::string(accountRoleName(role)) + "\"" +
           (role == selected ? " selected" : "") + ">" + roleLabel(role) + "</option>";
  }
  return out + "</select>";
}

// A one-button form posting the account's name to /accounts/ACTION.
std::string buttonForm(const std::string& action, const std::string& name, const char* label,
                       const std::string& csrf) {
  return "<form method=\"post\" action=\"/accounts/" + action + "\" class=\"inline\">" +
         hiddenField("csrf", csrf) + hiddenField("name", name) + "<button type=\"submit\">" +
         label + "</button></form>";
}

// One table row per account: the login name, an inline update form prefilled with the current
// display name, role and districts, the state, then the action buttons. Districts are rejoined
// with the full-width comma, which parseDistrictList splits again on save.
std::string accountRow(const Account& account, const std::string& csrf) {
  std::string state = account.disabled ? "已停用" : "正常";
  // The unchanged-first-password note is added only for an enabled account; a disabled one shows
  // just its stopped state.
  if (!account.disabled && account.mustChangePassword) {
    state += "（首次密码未修改）";
  }
  std::string out =
      "<tr class=\"account\" data-name=\"" + escapeHtml(account.name) + "\">" + cell(account.name) +
      "<td><form method=\"post\" action=\"/accounts/update\">" + hiddenField("csrf", csrf) +
      hiddenField("name", account.name) +
      "<input name=\"display_name\" aria-label=\"显示名称\" value=\"" +
      escapeHtml(account.displayName) + "\"> " + roleSelect(account.role) +
      " <input name=\"districts\" aria-label=\"区县\" placeholder=\"区县，用逗号分隔\" "
      "value=\"" +
      escapeHtml(joinTexts(account.districts, "，")) +
      "\"> <button type=\"submit\">保存</button></form></td>" + cell(state) + "<td>";
  // The admin account gets no disable button, matching applyAccountForm's refusal to disable it,
  // and a disabled account has none either; reset is offered for every account.
  if (!account.disabled && account.name != kAdminAccount) {
    out += buttonForm("disable", account.name, "停用", csrf) + " ";
  }
  out += buttonForm("reset", account.name, "重置密码", csrf) + "</td></tr>";
  return out;
}

// Cuts nothing: a text over `bytes` is refused rather than shortened.
bool fits(std::string_view text, std::size_t bytes) {
  return text.size() <= bytes;
}

}  // namespace

// Works in two passes: every full-width comma, \r and \n becomes an ASCII comma, then the pieces
// are trimmed and filtered. Example: "北区，城北区, 北区\n" becomes "北区,城北区, 北区," and splits into "北区",
// "城北区", " 北区" and "", giving {"北区", "城北区"} once the repeat and the empty piece are dropped.
std::optional<std::vector<std::string>> parseDistrictList(std::string_view text,
                                                          std::string& problem) {
  // The full-width comma and line breaks separate as the ASCII comma does. (Copied piece by piece:
  // GCC 12's -Wrestrict misfires on std::string::replace once it is inlined here.)
  constexpr std::string_view kFullWidthComma = "，";
  std::string unified;
  // A failed find gives npos, clamped to text.size(), so the last piece is appended and the loop
  // breaks; empty text appends nothing and breaks at once.
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t at = std::min(text.find(kFullWidthComma, from), text.size());
    unified.append(text.substr(from, at - from));
    if (at == text.size()) {
      break;
    }
    unified.push_back(',');
    from = at + kFullWidthComma.size();
  }
  std::replace(unified.begin(), unified.end(), '\n', ',');
  std::replace(unified.begin(), unified.end(), '\r', ',');
  std::vector<std::string> out;
  for (const auto piece : splitTexts(unified, ",")) {
    const auto district = trimUnicodeWhiteSpace(piece);
    // Empty pieces and repeats are skipped before the limits are checked, so they never count
    // toward kMaxAccountDistricts.
    if (district.empty() || std::find(out.begin(), out.end(), district) != out.end()) {
      continue;
    }
    // The count test fires on the 51st distinct district, when out already holds 50; one over-long
    // district refuses the whole list instead of being cut.
    if (!fits(district, kMaxDistrictBytes) || out.size() == kMaxAccountDistricts) {
      problem = "区县最多 " + std::to_string(kMaxAccountDistricts) + " 个，每个不超过 " +
                std::to_string(kMaxDistrictBytes) + " 字节。";
      return std::nullopt;
    }
    out.emplace_back(district);
  }
  return out;
}

// The view's messages come before the table; firstPassword is printed only when the view carries
// one, and applyAccountForm sets it only in its add and reset branches.
std::string renderAccountsPage(const AccountsView& view, const std::string& csrf,
                               const TimeZone& zone) {
  std::string body;
  if (!view.problem.empty()) {
    body +=
        "<p class=\"problem\" id=\"problem\" role=\"alert\">" + escapeHtml(view.problem) + "</p>";
  }
  if (!view.notice.empty()) {
    body += "<p class=\"notice\" id=\"notice\" role=\"status\">" + escapeHtml(view.notice) + "</p>";
  }
  if (!view.firstPassword.empty()) {
    body += "<p class=\"notice\" role=\"status\">账号 " + escapeHtml(view.passwordAccount) +
            " 的首次密码（只显示这一次，首次登录后须修改）：<code id=\"first-password\">" +
            escapeHtml(view.firstPassword) + "</code></p>";
  }
  body +=
      "<table class=\"accounts\"><thead><tr><th>登录名</th><th>显示名称 · 角色 · 区县</th>"
      "<th>状态</th><th>操作</th></tr></thead><tbody>";
  for (const auto& account : view.accounts) {
    body += accountRow(account, csrf);
  }
  // The add form's maxlength and pattern mirror validAccountName's limit and alphabet in the
  // browser; applyAccountForm checks the name again on the server.
  body +=
      "</tbody></table><h2>添加账号</h2><form method=\"post\" action=\"/accounts/add\" "
      "id=\"add-account\">" +
      hiddenField("csrf", csrf) + "<label>登录名 <input name=\"name\" required maxlength=\"" +
      std::to_string(kMaxAccountNameBytes) +
      "\" pattern=\"[A-Za-z0-9_\\-]+\"></label> <label>显示名称 <input "
      "name=\"display_name\"></label> <label>角色 " +
      roleSelect(AccountRole::kViewer) +
      "</label> <label>区县 <input name=\"districts\" placeholder=\"区县，用逗号分隔\"></label> "
      "<button type=\"submit\">添加</button></form><p>新账号和重置后的密码只显示一次，"
      "首次登录后须修改。停用和重置密码会立即结束该账号的所有会话。</p>";
  return renderPage("账号", NavItem::kAccounts, csrf, body, zone);
}

// Returns an HTTP status: 200 done, 400 refused with view.problem set, 503 when a store call
// fails. The login name is checked first for every action, then the account is looked up once and
// `existing` decides which branches may proceed. Audit entries are written only after a change
// succeeds, so a refused or failed form leaves none.
int applyAccountForm(AccountDesk& desk, const AccountForm& form, AccountsView& view,
                     std::string& databaseError) {
  const auto refuse = [&view](std::string problem) {
    view.problem = std::move(problem);
    return 400;
  };
  const std::string name(trimAsciiSpace(pairValue(form.fields, "name")));
  if (!validAccountName(name)) {
    return refuse("登录名须为 1 到 " + std::to_string(kMaxAccountNameBytes) +
                  " 个英文字母、数字、“-”或“_”。");
  }
  const auto record = [&](const std::string& detail) {
    desk.audit.record(AuditKind::kAccountChange, form.actor, form.address, detail);
  };
  std::optional<Account> existing;
  // A failed lookup answers 503 before any action-specific check, so even an unknown action gets
  // 503 while the database cannot be read.
  if (!desk.store.getAccount(name, existing, databaseError)) {
    return 503;
  }
  if (form.action == "add" || form.action == "update") {
    if (form.action == "add" && existing) {
      return refuse("登录名 " + name + " 已被使用。");
    }
    if (form.action == "update" && !existing) {
      return refuse("没有账号 " + name + "。");
    }
    Account account;
    account.name = name;
    account.displayName = std::string(trimAsciiSpace(pairValue(form.fields, "display_name")));
    if (!fits(account.displayName, kMaxDisplayNameBytes) || !isValidUtf8(account.displayName)) {
      return refuse("显示名称过长。");
    }
    const auto role = parseAccountRole(pairValue(form.fields, "role"));
    if (!role) {
      return refuse("请选择角色。");
    }
    account.role = *role;
    std::string problem;
    auto districts = parseDistrictList(pairValue(form.fields, "districts"), problem);
    if (!districts) {
      return refuse(problem);
    }
    // Districts are kept only for a viewer; for an administrator the parsed list is dropped, so
    // changing an account to administrator clears its districts.
    if (account.role == AccountRole::kViewer) {
      if (districts->empty()) {
        return refuse("区县查看者至少要有一个区县。");
      }
      if (name == kAdminAccount) {
        return refuse("admin 始终是管理员：它是从服务器找回登录的途径。");
      }
      account.districts = std::move(*districts);
    }
    // Example: north as a viewer of 北区 and 城北区 gives north（区县查看者，区县：北区，城北区）; an administrator's
    // summary has no district part.
    const std::string summary =
        name + "（" + roleLabel(account.role) +
        (account.districts.empty() ? std::string()
                                   : "，区县：" + joinTexts(account.districts, "，")) +
        "）";
    if (form.action == "add") {
      auto password =
          addAccountWithFirstPassword(desk.store, account, desk.iterations, databaseError);
      if (!password) {
        return 503;
      }
      view.passwordAccount = name;
      view.firstPassword = std::move(*password);
      view.notice = "已添加账号 " + name + "。";
      record("添加账号 " + summary);
      return 200;
    }
    // An empty display name on update keeps the stored one; on add, addAccountWithFirstPassword
    // puts the login name in its place instead.
    if (account.displayName.empty() && existing) {
      account.displayName = existing->displayName;
    }
    bool found = false;
    if (!desk.store.updateAccount(account, found, databaseError)) {
      return 503;
    }
    desk.credentials.forget();
    view.notice = "已保存账号 " + name + "。";
    record("修改账号 " + summary + "，显示名称：" + account.displayName);
    return 200;
  }
  // Disable, reset and any unknown action need an existing account, so an unknown action with an
  // unknown name gets the no-account message, not the unknown-action one.
  if (!existing) {
    return refuse("没有账号 " + name + "。");
  }
  if (form.action == "disable") {
    if (name == kAdminAccount) {
      return refuse("admin 不能停用：它是从服务器找回登录的途径。");
    }
    bool found = false;
    if (!desk.store.disableAccount(name, found, databaseError)) {
      return 503;
    }
    desk.credentials.forget();
    view.notice = "已停用账号 " + name + "，它的会话已全部结束。";
    record("停用账号 " + name);
    return 200;
  }
  if (form.action == "reset") {
    // Any nullopt here answers 503, a not-found one included, since the account was found just
    // above.
    auto password = resetAccountPassword(desk.store, name, desk.iterations, databaseError);
    if (!password) {
      return 503;
    }
    desk.credentials.forget();
    view.passwordAccount = name;
    view.firstPassword = std::move(*password);
    view.notice = "已重置账号 " + name + " 的密码，它的会话已全部结束。";
    record("重置账号 " + name + " 的密码");
    return 200;
  }
  return refuse("未知的操作。");
}

}  // namespace netcheck
