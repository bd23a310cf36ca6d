// All feature models of the service, fed by the phones' packets and by the page's routes.
// Built once by install_features; lives as long as the service's routes hold it.
#pragma once

#include <memory>

#include "call_model.h"
#include "clipboard_model.h"
#include "clipboard_sync.h"
#include "core/domain.h"
#include "file_transfers.h"
#include "media_model.h"
#include "notification_icons.h"
#include "notifications_model.h"
#include "registry_phone_port.h"
#include "screen_model.h"
#include "share_receiver.h"
#include "sms_model.h"
#include "webcam_model.h"

namespace halcyra::features {

class ScreenSources;
class FindMyPc;

struct FeatureSet {
  FeatureSet(core::DeviceRegistry& devices, std::shared_ptr<PcPlayback> pc, store::Database& db)
      : port(devices),
        files(std::make_shared<FileTransfers>(port, std::make_unique<store::TransferStore>(db))),
        media(port, std::move(pc)) {}

  RegistryPhonePort port;
  ClipboardModel clipboard;
  std::shared_ptr<FileTransfers> files;
  SmsModel sms{port};
  CallModel calls{port};
  NotificationsModel notifications{port};
  std::shared_ptr<NotificationIcons> notification_icons;  // made by install_features
  MediaModel media;
  ScreenModel screen{port};
  // Phones whose screen can be mirrored, over the extension or adb (set by install_features).
  std::shared_ptr<ScreenSources> screen_sources;
  WebcamModel webcam{port};
  std::shared_ptr<ShareReceiver> shares;          // made by install_features
  std::shared_ptr<ClipboardSync> clipboard_sync;  // made by install_features
  std::shared_ptr<FindMyPc> find_my_pc;           // made by install_features
};

// Makes the models and connects them to the phones: the packet types each handles, and what
// it does when a device connects, disconnects or is unpaired. The page's routes over them are
// the web layer's (http/routes.h).
std::shared_ptr<FeatureSet> install_features(core::Domain& domain);

}  // namespace halcyra::features
