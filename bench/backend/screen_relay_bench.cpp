// The screen relay's cost per access unit: one 1 MiB picture (and small delta pictures) handed
// to 1, 4 and 50 viewers whose queues hold what they are sent, as the WebSocket sessions do.
// Prints CPU microseconds per unit; for comparison, what copying the picture for every viewer
// would cost. Run an optimised build: ninja -C <build> screen_relay_bench && <build>/bin/...
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "screen_relay.h"

using namespace halcyra::features;

namespace {

double cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

H264Message picture(std::size_t size, bool key) {
  std::string bytes(size, '\x5a');
  bytes[0] = 0;
  bytes[1] = 0;
  bytes[2] = 1;
  bytes[3] = key ? 0x65 : 0x41;
  H264Message m;
  m.scan = scan_h264(bytes.substr(0, 8));
  m.bytes = std::make_shared<const std::string>(std::move(bytes));
  return m;
}

struct Queue {
  std::deque<std::shared_ptr<const std::string>> items;
  std::size_t bytes = 0;
};

}  // namespace

int main() {
  const int rounds = 200;
  std::printf("viewers  unit      relay CPU/unit   copy-per-viewer CPU/unit\n");
  for (int viewers : {1, 4, 50}) {
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{30000}}) {
      ScreenRelay relay;
      std::vector<Queue> queues(static_cast<std::size_t>(viewers));
      for (auto& q : queues) {
        relay.join({[&q](const std::shared_ptr<const std::string>& d, bool) {
                      q.items.push_back(d);
                      q.bytes += d->size();
                    },
                    [&q] { return q.bytes; }});
      }
      auto key = picture(size, true);
      double start = cpu_us();
      for (int i = 0; i < rounds; ++i) {
        relay.publish(key);
        // The sockets write and release what they hold.
        for (auto& q : queues) {
          q.items.clear();
          q.bytes = 0;
        }
      }
      double relay_us = (cpu_us() - start) / rounds;
      start = cpu_us();
      for (int i = 0; i < rounds; ++i) {
        std::vector<std::string> copies;
        for (int v = 0; v < viewers; ++v) copies.push_back(*key.bytes);
      }
      double copy_us = (cpu_us() - start) / rounds;
      std::printf("%7d  %7zu B  %10.2f us    %10.2f us\n", viewers, size, relay_us, copy_us);
    }
  }
  return 0;
}
