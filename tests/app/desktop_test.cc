/*
 * Drives app::Desktop with probe observations and history entries, and records what it hands to
 * its sink: tray states with tooltips, and notice summaries. Recorder stands in for the sink. Seen
 * builds an observation with only mode and production health set, and Entry builds a history entry
 * with a kind and a fixed time. The cases show that production loss and recovery, and a failed
 * sync, are announced only once they hold over more than one probe, and then once. The tray state
 * follows each probe at once and is passed on only when it changes.
 */
#include "app/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/embedded.h"
#include "base/json.h"

namespace {

using app::Desktop;
using app::Notice;
using app::Observation;
using app::TrayState;

// Keeps every call in order, so tests can check the last tooltip and the full list of summaries.
// Of a notice, only its summary is kept.
class Recorder final : public app::DesktopSink {
 public:
  void ShowState(TrayState state, const std::string& tooltip) override {
    states.push_back(state);
    tooltips.push_back(tooltip);
  }
  void Notify(const Notice& notice) override { summaries.push_back(notice.summary); }
  std::vector<TrayState> states;
  std::vector<std::string> tooltips;
  std::vector<std::string> summaries;
};

// Every other Observation field keeps its default. Tests needing first-aid health, dump age or
// dumps_expected set them on the result.
Observation Seen(bool production_ok, const std::string& mode = "normal") {
  Observation o;
  o.mode = mode;
  o.production_ok = production_ok;
  return o;
}

// kind and time are written over the given fields, so a caller's own "kind" or "time" is replaced.
base::Json Entry(const std::string& kind, base::Json fields = base::Json::object()) {
  fields["kind"] = kind;
  fields["time"] = "2024-05-01T09:30:00+09:00";
  return fields;
}

// The production-lost and production-back summaries that the debounce cases compare against
// exactly.
constexpr const char* kLost = "運用環境に接続できません";
constexpr const char* kBack = "運用環境が回復しました";

// Two equal probes in a row are needed for a change. In "lost, then back", false, false gives
// kLost, the next two falses add nothing, true, true gives kBack, and the last true adds nothing.
// "Flapping" never repeats a value, so nothing is announced.
TEST(Desktop, ProductionIsAnnouncedOnlyAfterTwoProbesInARowAndOnlyOnce) {
  const struct {
    const char* name;
    std::vector<bool> probes;  // production answers "ok"?
    std::vector<std::string> notices;
  } cases[] = {
      {"a single slow answer", {true, false, true, true}, {}},
      {"lost, then back", {true, false, false, false, false, true, true, true}, {kLost, kBack}},
      {"down from the start", {false, false, false}, {kLost}},
      {"flapping never holds", {false, true, false, true, false, true}, {}},
      {"back needs two probes too", {false, false, true, false, false}, {kLost}},
      {"lost twice", {false, false, true, true, false, false}, {kLost, kBack, kLost}},
  };
  for (const auto& [name, probes, notices] : cases) {
    SCOPED_TRACE(name);
    Recorder sink;
    // A new Desktop per case, so no streak carries over from the previous case.
    Desktop desktop(sink);
    for (bool ok : probes) desktop.OnProbe(Seen(ok));
    EXPECT_EQ(sink.summaries, notices);
  }
}

// Unlike notices, the tray switches on the first probe. After true, false, false only two states
// were shown, because a repeated state is not passed to ShowState again.
TEST(Desktop, TrayStateFollowsEveryProbeAtOnce) {
  Recorder sink;
  Desktop desktop(sink);
  desktop.OnProbe(Seen(true));
  EXPECT_EQ(desktop.state(), TrayState::kNormal);
  // In the normal state the tooltip is the bare name. Other states append a full-width colon and a
  // reason.
  EXPECT_EQ(sink.tooltips.back(), "Dorvik Kestrum");
  desktop.OnProbe(Seen(false));
  EXPECT_EQ(desktop.state(), TrayState::kProductionDown) << "one probe, not two";
  EXPECT_EQ(sink.tooltips.back(), "Dorvik Kestrum：運用環境に接続できません");
  desktop.OnProbe(Seen(false));
  EXPECT_EQ(sink.states.size(), 2u) << "an unchanged state is not shown again";
  desktop.OnProbe(Seen(true));
  EXPECT_EQ(desktop.state(), TrayState::kNormal);
}

TEST(Desktop, ModesAndTheFirstAidServerInUse) {
  const struct {
    const char* name;
    std::string mode;
    bool firstaid_ok;
    TrayState state;
    std::string tooltip;
  } cases[] = {
      {"emergency", "emergency", true, TrayState::kEmergency, "Dorvik Kestrum：応急措置環境使用中"},
      {"emergency, first aid silent", "emergency", false, TrayState::kAttention,
       "Dorvik Kestrum：応急措置環境使用中・要確認（応急措置環境が応答しません）"},
      {"recovery", "recovery", true, TrayState::kRecovery, "Dorvik Kestrum：復旧措置中"},
      {"recovery, first aid silent", "recovery", false, TrayState::kRecovery,
       "Dorvik Kestrum：復旧措置中"},
      {"normal, first aid silent", "normal", false, TrayState::kNormal, "Dorvik Kestrum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder sink;
    Desktop desktop(sink);
    // Production is reported up only in normal mode. A silent first-aid server changes the state
    // only in emergency mode, where it becomes kAttention with the reason appended; in recovery
    // and normal it is ignored.
    Observation o = Seen(c.mode == "normal", c.mode);
    o.firstaid_ok = c.firstaid_ok;
    desktop.OnProbe(o);
    EXPECT_EQ(desktop.state(), c.state);
    EXPECT_EQ(sink.tooltips.back(), c.tooltip);
  }
}

// std::count is used because production is also down here, so the lost notice may sit beside the
// first-aid one. The first-aid notice must appear once over five identical probes.
TEST(Desktop, SilentFirstAidDuringAnEmergencyIsAnnouncedOnce) {
  Recorder sink;
  Desktop desktop(sink);
  Observation o = Seen(false, "emergency");
  o.firstaid_ok = false;
  for (int i = 0; i < 5; ++i) desktop.OnProbe(o);
  EXPECT_EQ(std::count(sink.summaries.begin(), sink.summaries.end(), "応急措置環境が応答しません"),
            1);
}

// A failed sync entry sets kAttention at once without a notice. One following probe still gives
// nothing, and the third gives the single notice. A later ok sync entry restores kNormal without
// another notice.
TEST(Desktop, AFailedSyncNeedsAttentionAtOnceAndIsAnnouncedOnceItHolds) {
  Recorder sink;
  Desktop desktop(sink);
  desktop.OnProbe(Seen(true));
  desktop.OnEntry(
      Entry("sync", {{"path", "onpremises"}, {"outcome", "failed"}, {"reason", "UploadDump: x"}}));
  EXPECT_EQ(desktop.state(), TrayState::kAttention);
  EXPECT_EQ(sink.tooltips.back(), "Dorvik Kestrum：要確認（ダンプの同期に失敗しました）");
  EXPECT_TRUE(sink.summaries.empty());
  desktop.OnProbe(Seen(true));
  EXPECT_TRUE(sink.summaries.empty()) << "seen by one probe only";
  desktop.OnProbe(Seen(true));
  desktop.OnProbe(Seen(true));
  EXPECT_EQ(sink.summaries, std::vector<std::string>{"ダンプの同期に失敗しました"});
  desktop.OnEntry(Entry("sync", {{"path", "onpremises"}, {"outcome", "ok"}}));
  EXPECT_EQ(desktop.state(), TrayState::kNormal);
  EXPECT_EQ(sink.summaries.size(), 1u);
}

// Stale means older than 26 hours and only while dumps are expected. 27 is stale, while exactly
// 26, 25 and a missing dump age are not. Three probes per case let a stale dump reach its one
// notice.
TEST(Desktop, AStaleDumpCountsOnlyWhileDumpsAreExpected) {
  const struct {
    const char* name;
    std::optional<double> age;
    bool expected;
    bool stale;
  } cases[] = {
      {"27 hours", 27.0, true, true},
      {"25 hours", 25.0, true, false},
      {"exactly 26 hours", 26.0, true, false},
      {"no latest.dump", std::nullopt, true, false},
      {"27 hours, no dumps expected", 27.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder sink;
    Desktop desktop(sink);
    Observation o = Seen(true);
    o.dump_age_hours = c.age;
    o.dumps_expected = c.expected;
    for (int i = 0; i < 3; ++i) desktop.OnProbe(o);
    EXPECT_EQ(desktop.state(), c.stale ? TrayState::kAttention : TrayState::kNormal);
    EXPECT_EQ(sink.summaries.size(), c.stale ? 1u : 0u);
  }
}

// Entries are announced at once, without a probe. In this table, refused actions, a failed startvm
// and a mode change give no summary.
TEST(Desktop, ActionEndsAndSelfUpdatesAreAnnouncedAsTheyHappen) {
  const struct {
    base::Json entry;
    std::string summary;  // "" for none
  } cases[] = {
      {Entry("action", {{"action", "buildvm"}, {"outcome", "ok"}}),
       "仮想環境の再構築が完了しました"},
      {Entry("action", {{"action", "buildvm"}, {"outcome", "failed"}, {"reason", "x"}}),
       "仮想環境の再構築に失敗しました"},
      {Entry("action", {{"action", "autorebuild"}, {"outcome", "ok"}}),
       "仮想環境の自動再構築が完了しました"},
      {Entry("action", {{"action", "restorefalocal"}, {"outcome", "ok"}}),
       "最新のバックアップを反映しました"},
      {Entry("action", {{"action", "restorefacloud"}, {"outcome", "failed"}}),
       "最新のバックアップを反映できませんでした"},
      {Entry("action", {{"action", "buildvm"}, {"outcome", "refused"}}), ""},
      {Entry("action", {{"action", "startvm"}, {"outcome", "failed"}}), ""},
      {Entry("update", {{"outcome", "installed"}}), "Dorvik を更新しました"},
      {Entry("mode", {{"from", "normal"}, {"to", "emergency"}}), ""},
  };
  for (const auto& c : cases) {
    // The entry's JSON text names the case in failure output.
    SCOPED_TRACE(c.entry.dump());
    Recorder sink;
    Desktop desktop(sink);
    desktop.OnEntry(c.entry);
    if (c.summary.empty()) {
      EXPECT_TRUE(sink.summaries.empty());
    } else {
      EXPECT_EQ(sink.summaries, std::vector<std::string>{c.summary});
    }
  }
}

// The sets count distinct values, so two states sharing a file name or image bytes would leave
// fewer than five. Each image must also be found embedded and be over 100 bytes.
TEST(Desktop, EveryStateHasItsOwnEmbeddedIcon) {
  std::set<std::string> files;
  std::set<std::string_view> images;
  for (TrayState s : {TrayState::kNormal, TrayState::kProductionDown, TrayState::kEmergency,
                      TrayState::kRecovery, TrayState::kAttention}) {
    const app::TrayIcon icon = app::IconOf(s);
    auto bytes = base::FindEmbedded(icon.embedded);
    ASSERT_TRUE(bytes) << icon.embedded;
    EXPECT_GT(bytes->size(), 100u);
    files.insert(icon.file);
    images.insert(*bytes);
  }
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(images.size(), 5u);
  EXPECT_STREQ(app::IconOf(TrayState::kNormal).embedded, "html/favicon.ico");
}

}  // namespace
