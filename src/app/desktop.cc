/*
 * Reduces status probes and history entries to the tray state, tooltip and notices that Desktop
 * hands to its sink. OnProbe stores the Observation, recomputes the tray state through ShowLocked,
 * then feeds four Debounced conditions. OnEntry records the last sync outcome, which ShowLocked
 * also reads, and announces an action's or update's end at once. Every entry point holds mu_, so
 * sink calls run under it.
 */
#include "app/desktop.h"

#include <cstdio>
#include <vector>

#include "base/json.h"

namespace app {
namespace {

constexpr const char* kName = "Dorvik Kestrum";
constexpr const char* kSeeConsole = "詳しくは管理画面を確認してください。";

// The separator goes only between parts: {"a", "b"} with "、" gives "a、b", and no parts give "".
std::string JoinTexts(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// Yields "" for a missing or non-string key, so an entry without a string "kind" matches no branch
// in OnEntry.
std::string Text(const base::Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string WithReason(const std::string& text, const std::string& reason) {
  return reason.empty() ? text : text + "\n" + reason;
}

}  // namespace

Observation Observe(const store::Status& status, const store::Settings& settings,
                    base::SysTime now) {
  Observation o;
  o.mode = settings.Dorvikmode.empty() ? "normal" : settings.Dorvikmode;
  o.production_ok = status.ServerStatus == "ok";
  o.firstaid_cloud = settings.Fatype == "facloud";
  // Any Fatype other than "facloud" reads the local first-aid status.
  o.firstaid_ok = (o.firstaid_cloud ? status.FACloudStatus : status.FALocalStatus) == "ok";
  o.dumps_expected = o.mode == "normal" && !settings.Host.empty() && !settings.Backuppath.empty();
  o.dump_age_hours = backup::LatestDumpAgeHours(settings, now);
  return o;
}

TrayIcon IconOf(TrayState state) {
  switch (state) {
    case TrayState::kNormal:
      break;
    case TrayState::kProductionDown:
      return {"html/tray/production-down.png", "production-down.png"};
    case TrayState::kEmergency:
      return {"html/tray/emergency.png", "emergency.png"};
    case TrayState::kRecovery:
      return {"html/tray/recovery.png", "recovery.png"};
    case TrayState::kAttention:
      return {"html/tray/attention.png", "attention.png"};
  }
  // Reached for kNormal and for any value outside the listed states.
  return {"html/favicon.ico", "favicon.ico"};
}

std::string Tooltip(TrayState state, const std::string& mode, const std::string& reasons) {
  const std::string head = std::string(kName) + "：";
  switch (state) {
    case TrayState::kNormal:
      return kName;
    case TrayState::kProductionDown:
      return head + "運用環境に接続できません";
    case TrayState::kEmergency:
      return head + "応急措置環境使用中";
    case TrayState::kRecovery:
      return head + "復旧措置中";
    case TrayState::kAttention:
      break;
  }
  // Any mode other than "normal" and "emergency" gets the recovery label.
  std::string label = mode == "normal"      ? ""
                      : mode == "emergency" ? "応急措置環境使用中・"
                                            : "復旧措置中・";
  return head + label + "要確認（" + reasons + "）";
}

// Changes only when a value repeats and differs from the confirmed one: from false, feeding true,
// true returns false, then true; feeding false, false afterwards returns false, then true.
bool Desktop::Debounced::Feed(bool value) {
  const bool changed = value == last && value != confirmed;
  if (changed) confirmed = value;
  last = value;
  return changed;
}

TrayState Desktop::state() const {
  base::MutexLock lock(mu_);
  return state_;
}

// Does nothing before the first probe. A production outage in normal mode outranks every reason;
// reasons outrank the plain mode state.
void Desktop::ShowLocked() {
  if (!seen_) return;
  const Observation& o = *seen_;
  std::vector<std::string> reasons;
  if (o.mode == "emergency" && !o.firstaid_ok) reasons.push_back("応急措置環境が応答しません");
  if (sync_failed_) reasons.push_back("ダンプの同期に失敗しました");
  if (o.dumps_expected && o.dump_age_hours && *o.dump_age_hours > backup::kStaleDumpHours) {
    reasons.push_back("最新のダンプが26時間より古くなっています");
  }
  TrayState state;
  if (o.mode == "normal" && !o.production_ok) {
    state = TrayState::kProductionDown;
  } else if (!reasons.empty()) {
    state = TrayState::kAttention;
  } else if (o.mode == "normal") {
    state = TrayState::kNormal;
  } else if (o.mode == "emergency") {
    state = TrayState::kEmergency;
  } else {
    state = TrayState::kRecovery;
  }
  const std::string tooltip = Tooltip(state, o.mode, JoinTexts(reasons, "、"));
  // tooltip_ starts empty and every tooltip is non-empty, so the first probe always reaches
  // ShowState.
  if (state == state_ && tooltip == tooltip_) return;
  state_ = state;
  tooltip_ = tooltip;
  sink_.ShowState(state, tooltip);
}

void Desktop::OnProbe(const Observation& seen) {
  base::MutexLock lock(mu_);
  seen_ = seen;
  ShowLocked();

  // The only condition announced both ways; because confirmed starts false, a recovery notice only
  // follows a confirmed outage.
  if (production_down_.Feed(!seen.production_ok)) {
    if (production_down_.confirmed) {
      sink_.Notify({"運用環境に接続できません",
                    "運用環境のサーバーが応答しません。続くときは管理画面から応急措置環境に切り替え"
                    "てください。"});
    } else {
      sink_.Notify({"運用環境が回復しました", "運用環境のサーバーが再び応答しています。"});
    }
  }
  const bool firstaid_down = seen.mode == "emergency" && !seen.firstaid_ok;
  if (firstaid_down_.Feed(firstaid_down) && firstaid_down) {
    sink_.Notify({"応急措置環境が応答しません",
                  std::string("使用中の") + (seen.firstaid_cloud ? "クラウド" : "ローカル") +
                      "応急措置環境のサーバーが応答しません。" + kSeeConsole});
  }
  // sync_failed_ is set by OnEntry but fed here, so a failure is announced only once two probes in
  // a row see it.
  if (sync_failed_seen_.Feed(sync_failed_) && sync_failed_) {
    sink_.Notify(
        {"ダンプの同期に失敗しました",
         WithReason(std::string("最新のダンプを応急措置環境へ送れませんでした。") + kSeeConsole,
                    sync_reason_)});
  }
  const bool stale =
      seen.dumps_expected && seen.dump_age_hours && *seen.dump_age_hours > backup::kStaleDumpHours;
  if (stale_.Feed(stale) && stale) {
    char hours[32];
    std::snprintf(hours, sizeof hours, "%.0f", *seen.dump_age_hours);
    sink_.Notify({"最新のダンプが古くなっています",
                  std::string("latest.dump は ") + hours +
                      " 時間前のものです。毎時の同期を確認してください。"});
  }
}

void Desktop::OnEntry(const base::Json& entry) {
  base::MutexLock lock(mu_);
  const std::string kind = Text(entry, "kind");
  const std::string outcome = Text(entry, "outcome");
  const std::string reason = Text(entry, "reason");
  if (kind == "sync") {
    // Any outcome other than "failed" clears the failure and its reason.
    sync_failed_ = outcome == "failed";
    sync_reason_ = reason;
    ShowLocked();
  } else if (kind == "update" && outcome == "installed") {
    sink_.Notify({"Dorvik を更新しました", "新しいバージョンは次の起動から使われます。"});
  } else if (kind == "action" && (outcome == "ok" || outcome == "failed")) {
    const std::string action = Text(entry, "action");
    const bool ok = outcome == "ok";
    if (action == "buildvm" || action == "autorebuild") {
      const std::string what =
          action == "autorebuild" ? "仮想環境の自動再構築" : "仮想環境の再構築";
      sink_.Notify(ok ? Notice{what + "が完了しました", "ローカル応急措置環境を作り直しました。"}
                      : Notice{what + "に失敗しました", WithReason(kSeeConsole, reason)});
    } else if (action == "restorefalocal" || action == "restorefacloud") {
      const std::string where = action == "restorefacloud" ? "クラウド" : "ローカル";
      sink_.Notify(ok ? Notice{"最新のバックアップを反映しました",
                               where + "応急措置環境に最新のバックアップを反映しました。"}
                      : Notice{"最新のバックアップを反映できませんでした",
                               WithReason(where + "応急措置環境への反映に失敗しました。", reason)});
    }
  }
}

}  // namespace app
