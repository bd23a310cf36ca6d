// The screen source of a phone that runs the Halcyra app: the stream arrives over a payload
// connection the phone announced, and requests and input go back as extension packets.
#pragma once

#include <functional>
#include <string>

#include "phone_port.h"
#include "screen_source.h"

namespace halcyra::features {

class PhoneScreenSource : public ScreenSource {
 public:
  // `close_stream` ends the payload connection the stream arrives on; called once, by stop().
  PhoneScreenSource(PhonePort& port, std::string device_id, std::function<void()> close_stream);

  std::string kind() const override { return "extension"; }
  void request_key_frame() override;
  bool touch(std::string_view action, double x, double y) override;
  bool key(std::string_view key) override;
  void stop() override;

 private:
  bool send(const char* type, const nlohmann::json& body);

  PhonePort& port_;
  std::string device_id_;
  std::function<void()> close_stream_;
};

}  // namespace halcyra::features
