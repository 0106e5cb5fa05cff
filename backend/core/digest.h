// SHA-256, the one digest the backend computes (edit journals, update
// downloads, the release signer), HMAC-SHA256 on it (what this installation
// signs), and the lower-case hexadecimal form every digest and random name
// is shown in. A Sha256 keeps its own OpenSSL
// context and nothing else.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace halvane {

// Lower-case hexadecimal, two digits a byte.
std::string hex_lower(std::string_view bytes);

// A digest fed piece by piece (a download, a large file).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far, in hex_lower form; the object is
  // spent afterwards.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 (RFC 2104) of `message` under `key`, in hex_lower form.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace halvane
