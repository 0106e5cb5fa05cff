/*
 * Creates or adopts one secret string per process, checks requests against it and can keep it in a
 * file for scripts. choose_session_token settles the value and install_session_token puts it in
 * the shared installed_token; requests then pass through require_session_token, which relies on
 * session_token_matches. installed_token has no lock, so it must be set before other threads read
 * it.
 */
#include "core/session_token.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

namespace {

constexpr std::size_t TOKEN_BYTES = 32;
// Both limits count characters, not random bytes: a generated token has 64 characters and so lies
// between them. The message in choose_session_token spells out 32 and 256 and must change with
// these values.
constexpr std::size_t MIN_GIVEN_TOKEN = 32;
constexpr std::size_t MAX_GIVEN_TOKEN = 256;

std::string installed_token;

bool token_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

}  // namespace

std::string make_session_token() { return random_hex(TOKEN_BYTES); }

bool session_token_acceptable(std::string_view token) {
  if (token.size() < MIN_GIVEN_TOKEN || token.size() > MAX_GIVEN_TOKEN) return false;
  for (char c : token)
    if (!token_character(c)) return false;
  return true;
}

std::string choose_session_token(const std::optional<std::string>& given) {
  if (!given || given->empty()) return make_session_token();
  if (!session_token_acceptable(*given))
    throw SettingsError(std::string(SESSION_TOKEN_VARIABLE) +
                        " must be 32 to 256 letters, digits, '-' or '_' (the desktop program makes 64 hex digits)");
  return *given;
}

void install_session_token(std::string token) { installed_token = std::move(token); }

const std::string& session_token() { return installed_token; }

bool session_token_matches(std::string_view presented) {
  const std::string& expected = installed_token;
  // The length is no secret (the desktop program's tokens are all 64
  // digits); the bytes are compared all through, whatever differs first.
  if (expected.empty() || presented.size() != expected.size()) return false;
  // Differences are OR-ed together instead of being returned at once, and volatile keeps the
  // compiler from cutting the loop short. One unequal byte, such as 'a' ^ 'b' = 3, leaves bits set
  // that later equal bytes cannot clear.
  volatile unsigned char differ = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    differ = differ | static_cast<unsigned char>(presented[i] ^ expected[i]);
  return differ == 0;
}

void require_session_token(const Handler& h) {
  std::size_t count = h.header_count(SESSION_TOKEN_HEADER);
  if (count == 0)
    throw AppError(
        "Это действие доступно только со страницы Halvane: у запроса нет ключа сеанса (заголовок X-Halvane-Token). "
        "Откройте Halvane заново (или адрес с ключом, который halvane-backend напечатал при запуске); "
        "свой скрипт может взять ключ из файла runtime/api-token в папке данных Halvane.",
        403);
  // A repeated header is refused even when its copies agree, so the check does not depend on which
  // copy header() returns.
  if (count > 1 || !session_token_matches(h.header(SESSION_TOKEN_HEADER).value_or("")))
    throw AppError(
        "Это действие доступно только со страницы Halvane: ключ сеанса в запросе неверен или устарел "
        "(ключ меняется при каждом запуске). Откройте Halvane заново (или адрес с ключом, который "
        "halvane-backend напечатал при запуске) и повторите действие.",
        403);
}

fs::path session_token_file(const fs::path& state_dir) { return state_dir / SESSION_TOKEN_FILE_NAME; }

void write_session_token_file(const fs::path& file, const std::string& token) {
  fs::path parent = file.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw std::system_error(errno, std::generic_category(), "cannot open " + parent.string());
  // Not flushed to the disk: a token outlives no crash of the machine (the
  // next start writes its own), and the start need not wait for the disk.
  write_file_atomic_at(dir.get(), file.filename().string(), token + "\n", 0600, "", file, false);
}

void remove_session_token_file(const fs::path& file, const std::string& token) {
  try {
    // The line feed matches the one write_session_token_file appends; without it the comparison
    // would fail and the file would stay.
    if (read_file(file) != token + "\n") return;
    std::error_code ec;
    fs::remove(file, ec);
  } catch (const std::exception&) {
  }
}

}  // namespace halvane
