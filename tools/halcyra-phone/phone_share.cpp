/*
 * Moves files between the phone and the desktop over payload connections separate from the link.
 * For the desktop's files, on_share acts on the modes set_receive left, and fetch connects to the
 * announced port and takes in the bytes. For the phone's own, an offer listens first, its port is
 * announced on the link, and a callback supplies the bytes as they are wanted. An error text
 * returned by the sending methods covers what fails before the announcement; later outcomes come
 * as events.
 */
#include "phone_share.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <thread>

#include "common/file_reader.h"
#include "common/packet_fields.h"
#include "payload.h"
#include "tls_pipe.h"

namespace halcyra::phone {

namespace {

constexpr const char* kShare = "kdeconnect.share.request";
constexpr std::size_t kChunk = 256 * 1024;

// The whole text must be a number: an empty text, a sign, trailing characters as in "12x", or a
// value beyond 64 bits give nullopt.
std::optional<std::uint64_t> number(const std::string& s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

PhoneShare::PhoneShare(asio::io_context& io, std::shared_ptr<asio::ssl::context> tls,
                       std::filesystem::path received_dir, Emit emit)
    : io_(io),
      tls_(std::move(tls)),
      received_dir_(std::move(received_dir)),
      emit_(std::move(emit)) {}

// Each call starts from the defaults, so modes combine within one call but not across calls. A
// running fetch reads the rate and the closing point from the members, so a change reaches
// downloads already under way.
std::string PhoneShare::set_receive(const std::vector<std::string>& words) {
  never_ = false;
  hold_ = false;
  discard_ = false;
  rate_ = 0;
  close_after_.reset();
  for (const auto& w : words) {
    if (w == "auto") {
      continue;
    } else if (w == "never") {
      never_ = true;
    } else if (w == "hold") {
      hold_ = true;
    } else if (w == "release") {
      // The list is emptied as it is taken, so a second release does not fetch the same files
      // again. Holding itself has already ended with the reset above.
      for (auto& h : std::exchange(held_, {}))
        asio::co_spawn(io_, fetch(h.link, h.name, h.port, h.size), asio::detached);
    } else if (w == "discard") {
      discard_ = true;
    } else if (w.rfind("rate=", 0) == 0 && number(w.substr(5))) {
      rate_ = *number(w.substr(5));
    } else if (w.rfind("close-after=", 0) == 0 && number(w.substr(12))) {
      // Zero is a value here and closes before the first byte, whereas a rate of zero means no
      // limit.
      close_after_ = *number(w.substr(12));
    } else {
      return "unknown receive mode " + w;
    }
  }
  return {};
}

void PhoneShare::on_share(const std::shared_ptr<LinkConnection>& link, const Packet& packet) {
  PacketFields fields(packet.body);
  auto name = fields.string("filename");
  if (!name || !packet.payload_size) return;
  // Only the last part of the name is kept: "a/b.txt" is shown and stored as "b.txt".
  std::string shown = std::filesystem::path(*name).filename().string();
  auto port = PacketFields(packet.payload_transfer_info).port("port");
  if (never_ || hold_) {
    emit_("share-offered " + shown + " " + std::to_string(*packet.payload_size) + " " +
          std::to_string(port.value_or(0)));
  }
  if (never_) return;
  if (!port) {
    emit_("receive-failed " + shown + " no port");
    return;
  }
  std::optional<std::uint64_t> size;
  // A size of zero or below leaves this empty, and fetch then reads until the connection ends.
  if (*packet.payload_size > 0) size = static_cast<std::uint64_t>(*packet.payload_size);
  if (hold_) {
    held_.push_back({link, shown, *port, size});
    return;
  }
  asio::co_spawn(io_, fetch(link, shown, *port, size), asio::detached);
}

// Runs detached and outlives its caller, so the parameters are values and the link is shared; a
// reference could dangle after the first wait. This object must outlive it as well.
asio::awaitable<void> PhoneShare::fetch(std::shared_ptr<LinkConnection> link, std::string name,
                                        int port, std::optional<std::uint64_t> size) {
  auto stream = std::make_shared<TlsPipe>(io_, *tls_);
  boost::system::error_code ec;
  co_await stream->socket().async_connect(
      tcp::endpoint(link->remote().address(), static_cast<unsigned short>(port)),
      asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await stream->handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    emit_("receive-failed " + name + " " + ec.message());
    co_return;
  }
  // The sender's certificate is held against the link's before any payload byte is read, and a
  // mismatch ends the fetch with the reason given.
  if (auto refusal = payload_peer_refusal(stream->native_handle(), link->peer_cert())) {
    emit_("receive-failed " + name + " " + *refusal);
    co_return;
  }
  // Discarding: the bytes are still received and decrypted, only no file is written, so that a
  // benchmark of the desktop's side is not bounded by this machine's disk on the phone's behalf.
  std::ofstream out;
  if (!discard_) {
    std::filesystem::create_directories(received_dir_);
    out.open(received_dir_ / name, std::ios::binary | std::ios::trunc);
  }
  std::string buffer(kChunk, '\0');
  std::uint64_t got = 0;
  asio::steady_timer pause(io_);
  while (!size || got < *size) {
    std::size_t want = kChunk;
    if (size) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *size - got));
    if (close_after_) {
      if (got >= *close_after_) {
        stream->close();
        emit_("receive-failed " + name + " closed after " + std::to_string(got) + " bytes");
        co_return;
      }
      // Trimmed so that the close falls on its exact byte: with close-after=300000, a full first
      // read of 262144 leaves at most 37856 for the next.
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *close_after_ - got));
    }
    std::size_t n = co_await stream->read_some(buffer.data(), want, ec);
    // The bytes are written and counted before `ec` is looked at, so any that arrive together with
    // the end are kept.
    if (!discard_) out.write(buffer.data(), static_cast<std::streamsize>(n));
    got += n;
    if (ec) break;
    if (rate_ > 0) {
      // 262144 bytes at a rate of 1048576 wait 250000 microseconds. It is a timer and not a sleep,
      // so the link and other downloads go on meanwhile.
      pause.expires_after(std::chrono::microseconds(n * 1000000 / rate_));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (!discard_) out.close();
  // Without a size there is nothing to compare with, so whatever came before the end counts as the
  // whole file.
  if (size && got < *size) {
    emit_("receive-failed " + name + " closed after " + std::to_string(got) + " bytes");
    co_return;
  }
  ++received_;
  emit_("received-file " + name + " " + std::to_string(got));
}

// `announce` changes only the size told to the desktop, not the bytes read; a negative one makes
// the payload open-ended.
std::string PhoneShare::share_file(LinkConnection& link, const std::filesystem::path& path,
                                   std::optional<std::string> name,
                                   std::optional<std::uint64_t> cut_after,
                                   std::optional<std::uint64_t> rate,
                                   std::optional<std::int64_t> announce) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::error_code fs_ec;
  auto size = std::filesystem::file_size(path, fs_ec);
  if (fd < 0 || fs_ec) {
    // The file may have opened although its size could not be read; no reader holds the descriptor
    // yet, so it is closed by hand.
    if (fd >= 0) ::close(fd);
    return "cannot read " + path.string();
  }
  auto in = std::make_shared<FileReader>(fd);
  std::string shown = name.value_or(path.filename().string());
  PayloadOfferOptions options;
  options.connect_window = std::chrono::seconds(10);  // as Android waits
  std::string error;
  // Listening comes before the packet, since the packet carries the port and the desktop may
  // connect as soon as it reads it.
  auto offer = PayloadOffer::listen(io_, tls_, link.peer_cert(), options, error);
  if (!offer) return error;
  const auto announced = announce.value_or(static_cast<std::int64_t>(size));
  Packet packet = Packet::make(
      kShare, {{"filename", shown}, {"numberOfFiles", 1}, {"totalPayloadSize", announced}});
  packet.payload_size = announced;
  // Without an announced size the payload ends when the file does; a cut then ends it as a
  // read error would, without the TLS close that tells a whole file.
  const bool open_ended = announced < 0;
  packet.payload_transfer_info = {{"port", offer->port()}};
  link.send(packet);
  // Shared, because the count must last from one call of the source to the next, after this method
  // has returned.
  auto sent = std::make_shared<std::uint64_t>(0);
  offer->start(
      [in, sent, cut_after, rate, open_ended](char* buffer,
                                              std::size_t want) -> std::optional<std::size_t> {
        if (cut_after) {
          if (open_ended && *sent >= *cut_after) return std::nullopt;
          // Ends the last piece on the cut itself: with a cut at 100000 and 65536 wanted each
          // time, full reads bring 65536 and then 34464.
          want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *cut_after - *sent));
        }
        if (rate) {
          // A slow phone: small pieces, each after the time it takes at `rate`. The simulator
          // does nothing else meanwhile, so blocking its one thread briefly is fine here.
          want = std::min<std::size_t>(want, 16384);
          // A piece of 16384 at a rate of 65536 takes 250000 microseconds. `rate` must not be
          // zero, as it divides here.
          std::this_thread::sleep_for(std::chrono::microseconds(want * 1000000 / *rate));
        }
        auto n = in->read(buffer, want);
        // Only bytes actually read are counted, so short reads do not shift the cut.
        if (n) *sent += *n;
        return n;
      },
      open_ended ? std::nullopt : std::optional<std::uint64_t>(size), nullptr,
      [emit = emit_, shown](const PayloadResult& r) {
        if (r.status == PayloadResult::Status::done) {
          emit("share-sent " + shown + " " + std::to_string(r.bytes));
        } else {
          emit("share-failed " + shown + " " + r.error);
        }
      });
  return {};
}

// The packet is taken by value because its size and port are filled in here. The source shares
// ownership of `data`, so the caller may let go of it at once.
std::string PhoneShare::send_data(LinkConnection& link, Packet packet,
                                  std::shared_ptr<const std::string> data,
                                  const std::string& label) {
  PayloadOfferOptions options;
  options.connect_window = std::chrono::seconds(10);  // as Android waits
  std::string error;
  auto offer = PayloadOffer::listen(io_, tls_, link.peer_cert(), options, error);
  if (!offer) return error;
  packet.payload_size = static_cast<std::int64_t>(data->size());
  packet.payload_transfer_info = {{"port", offer->port()}};
  link.send(packet);
  auto sent = std::make_shared<std::size_t>(0);
  offer->start(
      [data, sent](char* buffer, std::size_t want) -> std::optional<std::size_t> {
        // When everything has been handed out this is 0, which tells the offer that the data is at
        // its end.
        std::size_t n = std::min(want, data->size() - *sent);
        std::copy_n(data->data() + *sent, n, buffer);
        *sent += n;
        return n;
      },
      data->size(), nullptr,
      [emit = emit_, label](const PayloadResult& r) {
        if (r.status == PayloadResult::Status::done) {
          emit("payload-sent " + label + " " + std::to_string(r.bytes));
        } else {
          emit("payload-failed " + label + " " + r.error);
        }
      });
  return {};
}

// The text travels in the packet itself, without a payload, so no event about its delivery
// follows.
std::string PhoneShare::share_text(LinkConnection& link, const std::string& text) {
  link.send(Packet::make(kShare, {{"text", text}}));
  return {};
}

std::string PhoneShare::share_url(LinkConnection& link, const std::string& url) {
  link.send(Packet::make(kShare, {{"url", url}}));
  return {};
}

}  // namespace halcyra::phone
