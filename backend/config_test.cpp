#include "config.h"

#include <gtest/gtest.h>

#include <map>

namespace halcyra {
namespace {

using Env = std::map<std::string, std::string>;

std::optional<Config> load(const Env& env, std::string& error) {
  return load_config(
      [](const char* name, void* user) -> std::optional<std::string> {
        auto* e = static_cast<const Env*>(user);
        auto it = e->find(name);
        if (it == e->end()) return std::nullopt;
        return it->second;
      },
      const_cast<Env*>(&env), error);
}

const std::string kToken = std::string(32, 'a') + std::string(32, '0');

TEST(Config, ValidTokenPortAndOrigins) {
  std::string error;
  auto cfg = load({{"HALCYRA_UI_TOKEN", kToken},
                   {"HALCYRA_BACKEND_PORT", "9001"},
                   {"HALCYRA_EXTRA_ORIGINS", " http://127.0.0.1:5000 ,,http://x"},
                   {"HOME", "/home/u"}},
                  error);
  ASSERT_TRUE(cfg) << error;
  EXPECT_EQ(cfg->port, 9001);
  EXPECT_EQ(cfg->origins,
            (std::vector<std::string>{"halcyra://localhost", "http://127.0.0.1:5000", "http://x"}));
  EXPECT_EQ(cfg->data_dir, "/home/u/.local/share/halcyra");
  EXPECT_EQ(cfg->config_dir, "/home/u/.config/halcyra");
  EXPECT_EQ(cfg->link.first_port, 1716);
  EXPECT_EQ(cfg->link.discovery_port, 1716);
  EXPECT_TRUE(cfg->link.broadcast);
  EXPECT_EQ(cfg->link.max_unpaired_links, 42u);
  EXPECT_EQ(cfg->link.payload_first_port, 1739);
  EXPECT_EQ(cfg->link.payload_last_port, 1764);
}

TEST(Config, TheLinkSettingsComeFromTheSameEnvironment) {
  std::string error;
  auto cfg = load({{"HALCYRA_UI_TOKEN", kToken},
                   {"XDG_DATA_HOME", "/d"},
                   {"XDG_CONFIG_HOME", "/c"},
                   {"HOME", "/home/u"},
                   {"HALCYRA_LINK_PORT", "0"},
                   {"HALCYRA_DISCOVERY_PORT", "1800"},
                   {"HALCYRA_NO_BROADCAST", "1"},
                   {"HALCYRA_PAYLOAD_PORT", "0"},
                   {"HALCYRA_PAYLOAD_WAIT_MS", "1500"},
                   {"HALCYRA_PAIRING_CODE_LIFETIME_S", "4"}},
                  error);
  ASSERT_TRUE(cfg) << error;
  EXPECT_EQ(cfg->data_dir, "/d/halcyra");
  EXPECT_EQ(cfg->config_dir, "/c/halcyra");
  EXPECT_EQ(cfg->link.first_port, 0);
  EXPECT_EQ(cfg->link.discovery_port, 1800);
  EXPECT_FALSE(cfg->link.broadcast);
  EXPECT_EQ(cfg->link.payload_first_port, 0);
  EXPECT_EQ(cfg->link.payload_last_port, 0);
  EXPECT_EQ(cfg->link.payload_window, std::chrono::milliseconds(1500));
  EXPECT_EQ(cfg->pairing_code_lifetime, std::chrono::seconds(4));
}

TEST(Config, DesktopNotificationsAreOnUnlessTurnedOff) {
  for (auto [value, on] : {std::pair{"", true}, {"1", true}, {"0", false}, {"off", false}}) {
    std::string error;
    Env env{{"HALCYRA_UI_TOKEN", kToken}, {"HOME", "/home/u"}};
    if (*value) env["HALCYRA_DESKTOP_NOTIFICATIONS"] = value;
    auto cfg = load(env, error);
    ASSERT_TRUE(cfg) << error;
    EXPECT_EQ(cfg->desktop_notifications, on) << value;
  }
}

TEST(Config, TheHostsFileOpenerIsAnAbsoluteSocketPath) {
  struct Case {
    const char* value;
    bool ok;
    const char* opener;
  };
  for (auto c :
       {Case{nullptr, true, ""}, Case{"", true, ""},
        Case{"/run/user/1000/halcyra-open-x/open", true, "/run/user/1000/halcyra-open-x/open"},
        Case{"run/open", false, ""}}) {
    std::string error;
    Env env{{"HALCYRA_UI_TOKEN", kToken}, {"HOME", "/home/u"}};
    if (c.value) env["HALCYRA_FILE_OPENER"] = c.value;
    auto cfg = load(env, error);
    ASSERT_EQ(cfg.has_value(), c.ok) << (c.value ? c.value : "(unset)");
    if (cfg) {
      EXPECT_EQ(cfg->file_opener, c.opener);
    }
  }
}

class BadEnv : public ::testing::TestWithParam<Env> {};

TEST_P(BadEnv, RefusedWithoutLeakingTheToken) {
  std::string error;
  EXPECT_FALSE(load(GetParam(), error));
  EXPECT_FALSE(error.empty());
  auto it = GetParam().find("HALCYRA_UI_TOKEN");
  if (it != GetParam().end() && it->second.size() > 8) {
    EXPECT_EQ(error.find(it->second), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadEnv,
    ::testing::Values(
        Env{}, Env{{"HALCYRA_UI_TOKEN", ""}}, Env{{"HALCYRA_UI_TOKEN", std::string(63, 'a')}},
        Env{{"HALCYRA_UI_TOKEN", std::string(64, 'A')}},
        Env{{"HALCYRA_UI_TOKEN", std::string(64, 'g')}},
        Env{{"HALCYRA_UI_TOKEN", kToken}, {"HALCYRA_BACKEND_PORT", "70000"}},
        Env{{"HALCYRA_UI_TOKEN", kToken}, {"HALCYRA_BACKEND_PORT", "12ab"}},
        Env{{"HALCYRA_UI_TOKEN", kToken}},  // no HOME: nowhere to keep data
        Env{{"HALCYRA_UI_TOKEN", kToken}, {"HOME", "/h"}, {"HALCYRA_LINK_PORT", "x"}},
        Env{{"HALCYRA_UI_TOKEN", kToken}, {"HOME", "/h"}, {"HALCYRA_DISCOVERY_PORT", "-1"}},
        Env{{"HALCYRA_UI_TOKEN", kToken}, {"HOME", "/h"}, {"HALCYRA_PAYLOAD_WAIT_MS", "0"}},
        Env{{"HALCYRA_UI_TOKEN", kToken}, {"HOME", "/h"}, {"HALCYRA_PAYLOAD_PORT", "x"}},
        Env{{"HALCYRA_UI_TOKEN", kToken},
            {"HOME", "/h"},
            {"HALCYRA_PAIRING_CODE_LIFETIME_S", "0"}}));

}  // namespace
}  // namespace halcyra
