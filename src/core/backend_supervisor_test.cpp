/*
 * Checks format_tree_kill_status on both sides of the high bit: 0x7fffffff still prints as decimal
 * 2147483647, while 0x80000000, one higher, switches to hex.
 */
#include "core/backend_supervisor.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(FormatTreeKillStatus, DecimalOrHexWhenHighBitSet) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "exit code: 1"},
      {128, "exit code: 128"},
      {0x7fffffff, "exit code: 2147483647"},
      {0x80000000, "exit code: 0x80000000"},
      {0xc000013a, "exit code: 0xc000013a"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(format_tree_kill_status(status), text) << status;
  }
}

}  // namespace
}  // namespace halcyra
