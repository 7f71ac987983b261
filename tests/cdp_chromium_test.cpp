// The DevTools client against a real headless Chromium showing the fixture pages.

#include <gtest/gtest.h>

#include "chromium_fixture.h"
#include "core/cdp_evaluate.h"
#include "core/cdp_http.h"
#include "test_support.h"
#include "result_printing.h"

namespace velmo {
namespace {
using test::Chromium;
using test::fixture_url;

// Evaluates in the page itself, bypassing the snippets, to see what the runtime really holds.
std::optional<std::string> page_value(uint16_t port, const std::string& expression) {
  // Always evaluates in the first page target listed; nothing comes back when the listing fails or
  // the reply holds no string value.
  auto urls = cdp_page_ws_urls(port);
  if (!urls) return std::nullopt;
  auto reply = cdp_evaluate(urls->front(), expression);
  return reply ? evaluate_result_value(*reply) : std::nullopt;
}

// Runs "velmoctl invoke" as its own process in a fresh working directory with the current
// environment, so the command table is tested the way the page calls it.
test::VelmoctlRun invoke(const std::string& command, const json& args) {
  test::TempDir cwd;
  return test::run_velmoctl({"invoke", command, args.dump()}, Environment::current(), cwd.path());
}

TEST(Chromium, SkinRuntimePage) {
  std::unique_ptr<Chromium> browser;
  // A browser that cannot start fails this test with its message, and FAIL returns before the port
  // is used.
  try {
    browser = Chromium::start(fixture_url("skin_runtime_page.html"));
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const uint16_t port = browser->port();

  EXPECT_TRUE(check_cdp_port(port));
  auto urls = cdp_page_ws_urls(port);
  ASSERT_TRUE(urls) << urls.error();
  // The page's DevTools socket sits on loopback, at the same port as the HTTP endpoint.
  EXPECT_TRUE(urls->front().starts_with("ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/")) << urls->front();

  // Theme switch: the page shows the theme afterwards; a throwing or ignoring runtime is reported.
  EXPECT_EQ(cdp_switch_theme(port, "ocean-2"), true);
  EXPECT_EQ(page_value(port, "document.documentElement.dataset.velmoCodexSkin"), "ocean-2");
  EXPECT_EQ(cdp_switch_theme(port, "sunset"), true);
  // A throwing setTheme and a runtime that ignores the call both surface the text the page
  // returned after the prefix.
  EXPECT_EQ(cdp_switch_theme(port, "throwing-theme"), fail("目标未应用主题: error:Error: theme exploded"));
  EXPECT_EQ(cdp_switch_theme(port, "stubborn-theme"), fail("目标未应用主题: sunset"));
  // Ids are case-sensitive: "Sunset" is refused by validation, unlike "sunset" above.
  EXPECT_EQ(cdp_switch_theme(port, "Sunset"), fail("Invalid theme id: Sunset"));

  // Opacity: read, preview (not persisted), set (persisted).
  EXPECT_EQ(cdp_bg_opacity(port, std::nullopt, std::nullopt), 80u);
  // A preview returns the new value, but the page's saved opacity stays at 80 until a set without
  // persist=false.
  EXPECT_EQ(cdp_bg_opacity(port, 100u, false), 100u);
  EXPECT_EQ(page_value(port, "String(window.__velmoSavedOpacity)"), "80");
  EXPECT_EQ(cdp_bg_opacity(port, 25u, std::nullopt), 25u);
  EXPECT_EQ(page_value(port, "String(window.__velmoSavedOpacity)"), "25");
  EXPECT_EQ(cdp_bg_opacity(port, std::nullopt, std::nullopt), 25u);
  // 101 is refused by the range check with the value in the message.
  EXPECT_EQ(cdp_bg_opacity(port, 101u, std::nullopt), fail("背景图透明度必须在 0-100 之间：101"));

  // Entry visibility.
  EXPECT_EQ(cdp_entry_visible(port, std::nullopt), true);
  // The written visibility persists in the page: the next read returns false.
  EXPECT_EQ(cdp_entry_visible(port, false), false);
  EXPECT_EQ(cdp_entry_visible(port, std::nullopt), false);
  EXPECT_EQ(cdp_entry_visible(port, true), true);

  // The same through the command table, as the page calls it.
  const auto p = static_cast<int>(port);
  // Each row holds the command, its JSON arguments, the exit status, stdout and stderr. A null
  // persist counts as absent, so 60 is saved and the following read returns it.
  const std::tuple<std::string, json, int, std::string, std::string> calls[] = {
      {"check_cdp_port", {{"port", p}}, 0, "true\n", ""},
      {"cdp_switch_theme", {{"port", p}, {"themeId", "forest"}}, 0, "true\n", ""},
      {"cdp_bg_opacity", {{"port", p}, {"value", 60}, {"persist", nullptr}}, 0, "60\n", ""},
      {"cdp_bg_opacity", {{"port", p}}, 0, "60\n", ""},
      {"cdp_entry_visible", {{"port", p}, {"value", false}}, 0, "false\n", ""},
      {"cdp_switch_theme", {{"port", p}, {"themeId", "__velmo_native__"}}, 1, "", "Invalid theme id: __velmo_native__\n"},
  };
  for (const auto& [command, args, status, out, err] : calls) {
    SCOPED_TRACE(command + " " + args.dump());
    const auto run = invoke(command, args);
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
  }
  // "forest" is the last theme that applied; the refused native id did not change it.
  EXPECT_EQ(page_value(port, "document.documentElement.dataset.velmoCodexSkin"), "forest");
}

TEST(Chromium, PageWithoutRuntime) {
  std::unique_ptr<Chromium> browser;
  try {
    browser = Chromium::start(fixture_url("plain_page.html"));
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const uint16_t port = browser->port();
  EXPECT_TRUE(check_cdp_port(port));
  // On a page without the runtime, each command fails with its own message rather than a
  // connection error.
  EXPECT_EQ(cdp_switch_theme(port, "ocean-2"), fail("目标未应用主题: no-api"));
  EXPECT_EQ(cdp_bg_opacity(port, 40u, std::nullopt), fail("页面里没有透明度运行时（皮肤未注入或版本过旧）"));
  EXPECT_EQ(cdp_entry_visible(port, std::nullopt), fail("页面里没有入口显隐运行时（皮肤未注入或版本过旧）"));

  // Once the browser is gone the port is closed again.
  browser.reset();
  // Once the browser process is gone, nothing listens on its port.
  EXPECT_FALSE(check_cdp_port(port));
}

}  // namespace
}  // namespace velmo
