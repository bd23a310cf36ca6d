// libFuzzer entry for the JSON bodies the page POSTs: each input is one body, given to every route
// that reads one, as the routes hand it on (RequestContext's parse and field helpers, then the
// feature model's own checks). The models stand on a phone side that records instead of sending,
// with a phone that takes everything, one offline and one stock phone, so a body that passes the
// checks goes all the way to the packet it makes. Whatever the bytes: an answer or an HttpError,
// never a crash, a hang or another exception.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "features/call_model.h"
#include "features/file_transfers.h"
#include "features/media_model.h"
#include "features/notifications_model.h"
#include "doubles/recording_phone_port.h"
#include "features/sms_model.h"
#include "features/webcam_model.h"
#include "http/router.h"

namespace {

using halcyra::features::Answer;
using halcyra::http::HttpError;
using halcyra::http::Method;
using halcyra::http::RequestContext;
namespace features = halcyra::features;

struct Models {
  Models() {
    features::add_standard_phones(port);
    // A notification to answer and dismiss, a call to control.
    notifications.on_packet("phone1", "kdeconnect.notification",
                            {{"id", "n1"},
                             {"title", "t"},
                             {"text", "x"},
                             {"requestReplyId", "r"},
                             {"actions", {"Mark read"}}},
                            features::Clock::now());
    calls.on_packet("phone1", "kdeconnect.telephony",
                    {{"event", "ringing"}, {"phoneNumber", "+15550100"}}, features::Clock::now());
  }
  features::RecordingPhonePort port;
  std::shared_ptr<features::FileTransfers> files = std::make_shared<features::FileTransfers>(port);
  features::SmsModel sms{port};
  features::CallModel calls{port};
  features::NotificationsModel notifications{port};
  features::MediaModel media{port};
  features::WebcamModel webcam{port};
};

// An answer must be a value or an error with a detail to show.
void check(const Answer& a) {
  if (!a.ok() && a.error().detail.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Models m;
  using Route = std::function<void(RequestContext&)>;
  const Route routes[] = {
      // /pairing/approve and /pairing/deny read one field.
      [](RequestContext& c) { (void)c.require_string("confirmation_id"); },
      [&](RequestContext& c) { check(m.files->send(c.json())); },
      [&](RequestContext& c) { check(m.sms.send(c.json(), features::Clock::now())); },
      [&](RequestContext& c) { check(m.calls.control(c.json())); },
      [&](RequestContext& c) { check(m.notifications.dismiss(c.json())); },
      [&](RequestContext& c) { check(m.notifications.reply(c.json())); },
      [&](RequestContext& c) { check(m.notifications.action(c.json())); },
      // The phone's side of volume and mute: the PC's own is the same check, and it is not for
      // a fuzzer to turn the machine's volume.
      [&](RequestContext& c) { check(m.media.phone_command("phone1", "volume", c.json())); },
      [&](RequestContext& c) { check(m.media.phone_command("phone1", "mute", c.json())); },
      [&](RequestContext& c) { check(m.webcam.start("phone1", c.json())); },
  };
  for (const auto& route : routes) {
    RequestContext ctx(Method::post, "/", body);
    try {
      route(ctx);
    } catch (const HttpError& e) {
      if (e.status() != 400 || e.detail().empty()) __builtin_trap();
    }
  }
  return 0;
}
