// Opening a file through the host that supervises us. The host starts the file's application
// itself, so it is not one of our descendants and is not ended with the backend's tree when
// Halcyra ends (the user opened it; it is theirs to close).
#pragma once

#include <filesystem>
#include <string>

namespace halcyra::desktop {

struct HostFileOpener {
  std::string socket;  // the host's file-opening socket (HALCYRA_FILE_OPENER); empty: no host
  std::string token;   // the run's UI token, which the host asks for

  // Sends the request and waits for the host's answer. False with `error` (never holding the
  // token) when the host cannot be reached or refuses.
  bool open(const std::filesystem::path& file, std::string& error) const;
  // Asks the host to bring its window to the front, the same way.
  bool present(std::string& error) const;

 private:
  bool ask(const std::string& what, std::string& error) const;
};

}  // namespace halcyra::desktop
