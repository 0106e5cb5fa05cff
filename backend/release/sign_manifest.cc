// halvane-sign-manifest: the publisher's tool for the update server. It makes
// RSA keys and the public key file the program ships, and writes signed
// update manifests for release archives, signing the very canonical bytes
// the program verifies.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/fs_util.h"
#include "update/canonical_json.h"
#include "update/manifest.h"
#include "update/manifest_signer.h"

using namespace halvane;

namespace {

const char* USAGE =
    "usage:\n"
    "  halvane-sign-manifest keygen --private KEY.pem --public update_public_key.json --key-id ID [--bits 3072]\n"
    "  halvane-sign-manifest public-key --key KEY.pem --key-id ID [--out update_public_key.json]\n"
    "  halvane-sign-manifest sign --key KEY.pem --key-id ID --version VERSION --base-url URL\n"
    "        [--notes TEXT] [--published-at TIME] [--out manifest.json] [PLATFORM=]ARCHIVE...\n"
    "  halvane-sign-manifest sign-payload --key KEY.pem --key-id ID PAYLOAD.json [--out manifest.json]\n"
    "  halvane-sign-manifest canonical PAYLOAD.json\n"
    "  halvane-sign-manifest help\n"
    "\n"
    "An archive's platform (linux-x64, macos-arm64, ...) comes from its name\n"
    "Halvane_{system}_{arch}_{version}.tar.gz unless given as PLATFORM=ARCHIVE.\n"
    "Its download URL is BASE-URL/{file name}.\n";

// Options are keyed without their dashes, and a repeated one keeps its last value; `rest` holds
// the other arguments in order.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> rest;
};

Args parse_args(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      // Each option takes the next argument whatever it looks like, so "--notes --x" sets notes to
      // "--x".
      if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
      a.options[arg.substr(2)] = argv[++i];
    } else {
      a.rest.push_back(arg);
    }
  }
  return a;
}

// An option given as an empty string counts as missing. The exception type matters: main answers
// it with the usage text and exit code 2.
std::string need(const Args& a, const std::string& name) {
  auto it = a.options.find(name);
  if (it == a.options.end() || it->second.empty()) throw std::invalid_argument("--" + name + " is required");
  return it->second;
}

std::string opt(const Args& a, const std::string& name) {
  auto it = a.options.find(name);
  return it == a.options.end() ? "" : it->second;
}

// `mode` applies only when a file is written; without --out the text goes to standard output.
void emit(const Args& a, const std::string& text, mode_t mode = 0644) {
  std::string out = opt(a, "out");
  if (out.empty())
    std::cout << text << std::flush;
  else
    write_file_atomic(out, text, mode);
}

// Reads in pieces of 1 MiB so that large archives do not fill memory. The size is summed from the
// bytes hashed, so both figures describe the same read.
std::string sha256_file(const fs::path& file, std::int64_t& size) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  Sha256 digest;
  std::vector<char> buf(1 << 20);
  size = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last piece is usually short and ends the stream, yet its bytes still count, so gcount
    // decides and not the stream's state.
    auto n = in.gcount();
    if (n <= 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    size += n;
  }
  return digest.hex();
}

// "Halvane_linux_x64_1.2.3.tar.gz" -> "linux-x64".
std::string platform_from_name(const std::string& name) {
  if (name.rfind("HalvaneInstall_", 0) == 0) return "windows-x64";
  if (name.rfind("Halvane_", 0) != 0) throw std::invalid_argument("cannot tell the platform of " + name + ": give PLATFORM=" + name);
  // 8 is the length of "Halvane_". In "Halvane_linux_x64_1.2.3.tar.gz" the next underscores are at
  // 13 and 17, which gives "linux" from 8 and "x64" from 14. A name without both underscores is
  // refused.
  auto first = name.find('_', 8);
  auto second = first == std::string::npos ? first : name.find('_', first + 1);
  if (second == std::string::npos) throw std::invalid_argument("cannot tell the platform of " + name + ": give PLATFORM=" + name);
  return name.substr(8, first - 8) + "-" + name.substr(first + 1, second - first - 1);
}

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The file holds the canonical form plus a final line break, which is not part of the canonical
// bytes.
std::string manifest_text_of(const Json& manifest) { return canonical_update_payload_bytes(manifest) + "\n"; }

int run(int argc, char** argv) {
  if (argc < 2) throw std::invalid_argument("no command");
  std::string command = argv[1];
  if (command == "help" || command == "-h" || command == "--help") {
    std::cout << USAGE;
    return 0;
  }
  Args a = parse_args(argc, argv, 2);
  if (command == "keygen") {
    std::string bits = opt(a, "bits");
    // Text that is no number makes std::stoi throw invalid_argument, which ends in the usage text
    // like other bad arguments.
    std::string pem = generate_rsa_private_key_pem(bits.empty() ? 3072 : std::stoi(bits));
    // 0600 lets only the owner read the private key; the public file next to it is readable by
    // everyone.
    write_file_atomic(need(a, "private"), pem, 0600);
    write_file_atomic(need(a, "public"), json_pretty(update_public_key_json(pem, need(a, "key-id"))) + "\n", 0644);
    return 0;
  }
  if (command == "public-key") {
    emit(a, json_pretty(update_public_key_json(read_file(need(a, "key")), need(a, "key-id"))) + "\n");
    return 0;
  }
  if (command == "canonical") {
    if (a.rest.size() != 1) throw std::invalid_argument("canonical takes one payload file");
    // Printed without a line break at the end, so the output can be compared or hashed byte for
    // byte.
    std::cout << canonical_update_payload_bytes(parse_manifest_json(read_file(a.rest[0]))) << std::flush;
    return 0;
  }
  if (command == "sign-payload") {
    if (a.rest.size() != 1) throw std::invalid_argument("sign-payload takes one payload file");
    Json payload = parse_manifest_json(read_file(a.rest[0]));
    emit(a, manifest_text_of(sign_update_manifest(payload, read_file(need(a, "key")), need(a, "key-id"))));
    return 0;
  }
  if (command == "sign") {
    std::string pem = read_file(need(a, "key"));
    std::string key_id = need(a, "key-id");
    // Trailing slashes are dropped next because the URL is joined with its own: a base ending in
    // "dl//" gives "dl/" and the file name.
    std::string base = need(a, "base-url");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (a.rest.empty()) throw std::invalid_argument("no archive given");
    Json payload = Json::object();
    payload["version"] = need(a, "version");
    payload["published_at"] = opt(a, "published-at").empty() ? utc_now() : opt(a, "published-at");
    // Empty notes are left out entirely, so the signed payload has no such field.
    if (!opt(a, "notes").empty()) payload["notes"] = opt(a, "notes");
    Json platforms = Json::object();
    for (const std::string& item : a.rest) {
      std::string platform, file = item;
      // The first "=" splits the item, so a path that itself contains one needs its platform in
      // front: "linux-x64=out/a=b.tar.gz" gives the file "out/a=b.tar.gz".
      if (auto eq = item.find('='); eq != std::string::npos) {
        platform = item.substr(0, eq);
        file = item.substr(eq + 1);
      }
      // Directories are dropped: the URL and the manifest carry only the file name, so the archive
      // has to be published directly under the base URL.
      std::string name = fs::path(file).filename().string();
      if (platform.empty()) platform = platform_from_name(name);
      std::int64_t size = 0;
      std::string hash = sha256_file(file, size);
      // Keyed by platform, so of two archives for the same platform the later one stands.
      platforms[platform] = Json::object({{"url", base + "/" + name}, {"size_bytes", size}, {"sha256", hash}, {"filename", name}});
    }
    payload["platforms"] = platforms;
    // Checked before signing, so a payload that fails the check gets no signature and no output.
    validate_update_payload(payload);
    emit(a, manifest_text_of(sign_update_manifest(payload, pem, key_id)));
    return 0;
  }
  throw std::invalid_argument("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "halvane-sign-manifest: " << e.what() << "\n\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "halvane-sign-manifest: " << e.what() << "\n";
    return 1;
  }
}
