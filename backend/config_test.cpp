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
                   {"HALCYRA_EXTRA_ORIGINS", " http://127.0.0.1:5000 ,,http://x"}},
                  error);
  ASSERT_TRUE(cfg) << error;
  EXPECT_EQ(cfg->port, 9001);
  EXPECT_EQ(cfg->origins,
            (std::vector<std::string>{"halcyra://localhost", "http://127.0.0.1:5000", "http://x"}));
  EXPECT_FALSE(cfg->loopback);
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
    ::testing::Values(Env{}, Env{{"HALCYRA_UI_TOKEN", ""}},
                      Env{{"HALCYRA_UI_TOKEN", std::string(63, 'a')}},
                      Env{{"HALCYRA_UI_TOKEN", std::string(64, 'A')}},
                      Env{{"HALCYRA_UI_TOKEN", std::string(64, 'g')}},
                      Env{{"HALCYRA_UI_TOKEN", kToken}, {"HALCYRA_BACKEND_PORT", "70000"}},
                      Env{{"HALCYRA_UI_TOKEN", kToken}, {"HALCYRA_BACKEND_PORT", "12ab"}}));

}  // namespace
}  // namespace halcyra
