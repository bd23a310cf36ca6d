/*
 * Builds the feature models and connects them to the service. Incoming packets are routed by type
 * to a model or receiver, and changes in the models go out as events on domain.events. Connecting,
 * disconnecting and unpairing a phone start or clear its state in the models concerned. The packet
 * and device handlers hold the feature set by shared pointer and so keep it alive, while callbacks
 * stored inside its own parts hold weak pointers or just the piece they need. The order of
 * installation matters where one part is handed to another, as the clipboard sync is to the share
 * receiver.
 */
#include "feature_set.h"

#include "album_art_receiver.h"
#include "find_my_pc/find_my_pc_phone_side.h"
#include "first_sync.h"
#include "screen_share_receiver.h"
#include "screen_sources.h"
#include "camera_decoder.h"
#include "common/beside_self.h"
#include "common/log.h"
#include "picture_sink.h"
#include "webcam_stream_receiver.h"
#include "pc/desktop_playback.h"

#include <atomic>

#include <boost/asio/post.hpp>

namespace halcyra::features {

namespace {

// What the desktop's notices and the page hear of a phone's notification as it happens.
void publish_notification_change(core::Domain& domain, const FeatureSet& f,
                                 const std::string& device_id,
                                 const NotificationsModel::Change& change) {
  using Kind = NotificationsModel::Change::Kind;
  // A removal needs only the two ids, so it is published before the item is looked at. Any kind
  // other than removed or posted publishes nothing.
  if (change.kind == Kind::removed) {
    domain.events.publish(core::NotificationRemoved{change.notification_id, device_id});
    return;
  }
  if (change.kind != Kind::posted) return;
  // The list's own entry, made by the model a moment ago: its fields are all there.
  const auto& item = change.item;
  core::NotificationPosted event;
  event.notification_id = change.notification_id;
  event.device_id = device_id;
  event.app_name = item.value("app_name", std::string{});
  event.title = item.value("title", std::string{});
  event.text = item.value("text", std::string{});
  event.posted_at = item.value("posted_at", std::string{});
  event.can_reply = item.value("can_reply", false);
  // The type is checked first because value() falls back only when a key is missing; an icon that
  // is present but null would make it throw.
  if (auto icon = item.find("icon"); icon != item.end() && icon->is_string())
    event.icon = icon->get<std::string>();
  event.actions = item.value("actions", std::vector<std::string>{});
  auto device = domain.devices.find(device_id);
  // A phone the registry does not find is shown by its id, so the notice still says where it came
  // from.
  event.device_name = device ? device->device_name : device_id;
  event.silent = change.silent;
  if (!change.icon.empty()) {
    // The file may not be there yet when a notification first arrives. The event then goes out
    // without a picture, and the packet handler below publishes it again once the icon has come.
    if (auto file = f.notification_icons->file(change.icon)) event.icon_file = file->string();
  }
  domain.events.publish(std::move(event));
}

}  // namespace

std::shared_ptr<FeatureSet> install_features(core::Domain& domain) {
  // One playback object serves both the media model and the ring of find_my_pc, which is why it is
  // made here and shared.
  auto pc = std::make_shared<pc::DesktopPlayback>();
  auto f = std::make_shared<FeatureSet>(domain.devices, pc, domain.db);
  // The players' changes arrive on the bus's thread; the phones are reached from the service's.
  // One push is queued at a time: a burst of changes becomes one look at the players.
  auto queued = std::make_shared<std::atomic<bool>>(false);
  // The feature set is held weakly, so this callback does not keep it alive, and a push that is
  // still queued when it is gone does nothing.
  pc->on_players_changed([weak = std::weak_ptr<FeatureSet>(f), &io = domain.io, queued] {
    if (queued->exchange(true)) return;
    boost::asio::post(io, [weak, queued] {
      // Cleared before the push, not after: a change that arrives while the players are being read
      // then queues another look. Cleared afterwards, that change would find the flag still set
      // and be lost. Five changes before this job runs still give one push.
      queued->store(false);
      if (auto features = weak.lock()) features->media.push_pc_players();
    });
  });
  f->screen_sources = std::make_shared<ScreenSources>(domain.io, f->screen, f->port);
  auto& packets = domain.packets;
  using core::IncomingPacket;
  auto now = [] { return Clock::now(); };

  // The page's cards refresh at once on these rather than at their next poll.
  f->clipboard.set_on_change(
      [&events = domain.events](const std::string& device, const std::string& direction) {
        // This callback and the two after it hold domain.events by reference, so the domain must
        // outlive the models.
        events.publish(core::ClipboardChanged{device, direction});
      });
  f->calls.set_on_change(
      [&events = domain.events](const std::string& device, const std::string& state) {
        events.publish(core::CallChanged{device, state});
      });
  f->files->set_on_change([&events = domain.events](const std::string& id,
                                                    const std::string& device,
                                                    const std::string& status) {
    events.publish(core::TransferChanged{id, device, status});
  });

  // Made before the share receiver, which takes a weak pointer to it. Taken from an unset member,
  // that pointer would be empty and shared text would be dropped silently.
  f->clipboard_sync =
      std::make_shared<ClipboardSync>(domain.io.get_executor(), f->port, f->clipboard);
  f->clipboard_sync->start();
  for (const char* type : {"kdeconnect.clipboard", "kdeconnect.clipboard.connect"})
    packets.on(type, [f, now](const IncomingPacket& p) {
      // Both take the same packet: the model records the exchange with its arrival time for the
      // page, and the sync deals with the PC's clipboard.
      f->clipboard.on_packet(p.device_id, p.type, p.body, now());
      f->clipboard_sync->on_phone_packet(p.device_id, p.type, p.body);
    });
  // Contact ids and cards go to the SMS model along with the messages, because it also runs the
  // contact exchange: an id listing makes it ask for cards, and each answer for the next page.
  for (const char* type :
       {SmsModel::kMessagesPacket, ContactBook::kIdsPacket, ContactBook::kCardsPacket})
    packets.on(type, [f, now](const IncomingPacket& p) {
      f->sms.on_packet(p.device_id, p.type, p.body, now());
    });
  packets.on("kdeconnect.telephony", [f, now](const IncomingPacket& p) {
    f->calls.on_packet(p.device_id, p.type, p.body, now());
  });
  f->notification_icons =
      std::make_shared<NotificationIcons>(domain.config.data_dir / "notification-icons");
  // Holds the icon store rather than the feature set. The set owns the notifications model, so a
  // shared pointer to it stored in here would keep it alive forever.
  f->notifications.set_icon_check(
      [icons = f->notification_icons](const std::string& name) { return icons->has(name); });
  packets.on("kdeconnect.notification", [f, now, &domain](const IncomingPacket& p) {
    auto change = f->notifications.on_packet(p.device_id, p.type, p.body, now());
    publish_notification_change(domain, *f, p.device_id, change);
    // The notification has already been published at this point, so a slow icon delays only the
    // picture. Removals and notifications without an icon end here.
    if (change.kind != NotificationsModel::Change::Kind::posted || change.icon.empty()) return;
    f->notification_icons->on_packet(p, [weak = std::weak_ptr<FeatureSet>(f), &domain,
                                         device = p.device_id, change](const std::string&) mutable {
      auto features = weak.lock();
      if (!features) return;
      // Shown again, now with its icon, while it is still there.
      auto item = features->notifications.shown(change.notification_id);
      if (!item) return;
      // Only the item is replaced, with what the list holds now, since it may have changed while
      // the icon was on its way. The id, the silent flag and the icon name stay those of the
      // posting.
      change.item = std::move(*item);
      publish_notification_change(domain, *features, device, change);
    });
  });
  packets.on("kdeconnect.mpris", [f](const IncomingPacket& p) { on_mpris_packet(f->media, p); });
  packets.on(MediaModel::kRequestPacket,
             [f](const IncomingPacket& p) { f->media.on_phone_request(p.device_id, p.body); });
  packets.on(ScreenModel::kStatePacket,
             [f](const IncomingPacket& p) { on_screen_packet(f->screen, f->port, p); });
  WebcamOutputSettings webcam_output;
  webcam_output.output = domain.config.webcam_output;
  std::string not_found;
  webcam_output.program = path_beside_self(kCameraDecoderProgram, not_found);
  // A missing decoder program is only logged; the rest of the features are still installed.
  if (!not_found.empty()) log::warning("webcam", not_found);
  // The output is examined each time the model asks, not once at start, so the answer can change
  // while the service runs.
  f->webcam.set_output_check(
      [output = webcam_output.output] { return picture_sink_problem(output); });
  // No member of the feature set holds the streams; the packet handler's copy keeps them alive
  // after this function returns.
  auto webcam_streams = std::make_shared<WebcamStreams>(domain.io, f->webcam, webcam_output);
  packets.on(WebcamModel::kStatePacket,
             [f, webcam_streams](const IncomingPacket& p) { webcam_streams->on_packet(p); });

  // The receiver is given one callback for shared text, which goes to the clipboard sync, and one
  // for a finished file, which becomes a FileReceived event.
  f->shares = std::make_shared<ShareReceiver>(
      domain.config.download_dir, f->files,
      [sync = std::weak_ptr<ClipboardSync>(f->clipboard_sync)](const std::string& id,
                                                               const std::string& text) {
        if (auto s = sync.lock()) s->on_shared_text(id, text);
      },
      [&domain](const std::string& id, const std::filesystem::path& path) {
        auto device = domain.devices.find(id);
        domain.events.publish(core::FileReceived{id, device ? device->device_name : id,
                                                 path.filename().string(), path.string()});
      });
  packets.on(FileTransfers::kSharePacket,
             [shares = f->shares](const IncomingPacket& p) { shares->on_packet(p); });
  // A text message's full picture, asked for from the messages card: saved as a shared file is.
  packets.on(SmsModel::kAttachmentPacket, [f](const IncomingPacket& p) {
    auto name = f->sms.attachment_offered(p.device_id, p.body, p.payload_size);
    // The model decides whether the offered picture is wanted. Without a name from it the packet
    // is dropped and no file is received.
    if (!name) return;
    f->shares->receive_file(
        p, *name,
        [weak = std::weak_ptr<FeatureSet>(f), device = p.device_id, uid = *name](
            const std::optional<std::filesystem::path>& path, const std::string& error) {
          // The name given for the file is also the uid handed back here, along with the saved
          // path or the error, so the model can tell which picture has ended.
          if (auto features = weak.lock()) features->sms.attachment_done(device, uid, path, error);
        });
  });
  // Set after f->shares is made, as a weak pointer taken earlier would be empty and every cancel
  // would be ignored.
  f->port.cancel_received = [shares =
                                 std::weak_ptr<ShareReceiver>(f->shares)](const std::string& id) {
    if (auto s = shares.lock()) s->cancel(id);
  };

  f->find_my_pc =
      install_find_my_pc(domain, {[pc] { return pc->start_ring(); }, [pc] { pc->stop_ring(); },
                                  [pc] { return pc->ring_playing(); }});

  auto& devices = domain.devices;
  // The player list is asked for with the rest of the first sync.
  devices.on_connected([f](const std::string& id) {
    request_first_sync(f->port, id);
    f->clipboard_sync->on_connected(id);
  });
  // Only live things end with the connection: screen, webcam and call state. Messages,
  // notifications and media are left alone here and cleared when the phone is unpaired.
  devices.on_disconnected([f](const std::string& id) {
    f->screen.on_disconnected(id);
    f->webcam.on_disconnected(id);
    f->calls.forget(id);
  });
  devices.on_unpaired([f](const std::string& id) {
    // Nothing more goes to or comes from a phone no longer trusted, half a file included.
    f->files->end_device(id, FileTransfers::kUnpairedReason);
    // The disconnect steps are repeated, so unpairing does not rely on a disconnect having come
    // first. They may therefore run twice for the same phone.
    f->screen.on_disconnected(id);
    f->webcam.on_disconnected(id);
    f->calls.forget(id);
    f->notifications.forget(id);
    f->media.forget(id);
    f->sms.forget(id);
  });
  return f;
}

}  // namespace halcyra::features
