// All feature models of the service, fed by the phones' packets and by the page's routes.
// Built once by install_features; lives as long as the service's routes hold it.
#pragma once

#include <memory>

#include "call_model.h"
#include "clipboard_model.h"
#include "core/app.h"
#include "file_transfers.h"
#include "media_model.h"
#include "notifications_model.h"
#include "registry_phone_port.h"
#include "screen_model.h"
#include "sms_model.h"
#include "webcam_model.h"

namespace halcyra::features {

struct FeatureSet {
  explicit FeatureSet(core::DeviceRegistry& devices) : port(devices) {}

  RegistryPhonePort port;
  ClipboardModel clipboard;
  std::shared_ptr<FileTransfers> files = std::make_shared<FileTransfers>(port);
  SmsModel sms{port};
  CallModel calls{port};
  NotificationsModel notifications{port};
  MediaModel media{port};
  ScreenModel screen{port};
  WebcamModel webcam{port};
};

// Phone packets to the models, and the models told of connects and disconnects.
void connect_phone_side(App& app, const std::shared_ptr<FeatureSet>& features);
// The page's routes and sockets.
void install_feature_routes(App& app, const std::shared_ptr<FeatureSet>& features);
// Test-only routes driving the loopback phone's file and screen sides.
void install_feature_loopback_routes(App& app, const std::shared_ptr<FeatureSet>& features);

}  // namespace halcyra::features
