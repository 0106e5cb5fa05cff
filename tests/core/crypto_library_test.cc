// libcrypto is opened on first use: a library that cannot be opened, or is
// not libcrypto, makes each digest fail with an error naming it (and tried
// again on the next one); once the library is there again, digests work. The
// built backend does not load libcrypto at its start at all.
#include "core/crypto_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/digest.h"

namespace halvane {
namespace {

TEST(CryptoLibrary, AMissingLibraryIsAClearErrorAndTheNextCallTriesAgain) {
  struct Restore {
    ~Restore() { set_crypto_library(DEFAULT_CRYPTO_LIBRARY); }
  } restore;
  const struct {
    std::string library;
    std::string reason;
  } cases[] = {
      {"libhalvane-no-such-crypto.so.3", "cannot open shared object file"},
      {"/nonexistent/libcrypto.so.3", "No such file or directory"},
      {"libm.so.6", "no function EVP_MD_CTX_new"},  // opens, but is not libcrypto
  };
  for (const auto& c : cases) {
    set_crypto_library(c.library);
    for (int call = 0; call < 2; ++call) {
      try {
        sha256_hex("abc");
        ADD_FAILURE() << c.library << " gave a digest";
      } catch (const CryptoUnavailable& e) {
        std::string text = e.what();
        std::string head = "Cryptography library " + c.library + " could not be loaded: ";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find(c.reason, head.size()), std::string::npos) << text;
      }
    }
  }
  set_crypto_library(DEFAULT_CRYPTO_LIBRARY);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoLibrary, EqualInConstantTime) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},       {"abc", "abc", true},   {"abc", "abd", false}, {"abc", "xbc", false},
      {"abc", "ab", false}, {"ab", "abc", false},   {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(equal_in_constant_time(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// The program the desktop starts lists no libcrypto among the libraries it
// needs: it is opened when a digest or a signature check first asks for it.
TEST(CryptoLibrary, TheBackendDoesNotLoadItAtStart) {
  const std::string program = std::string(HALVANE_APP_DIR) + "/backend/halvane-backend";
  std::string out;
  if (FILE* p = ::popen(("ldd '" + program + "' 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  ASSERT_NE(out.find("libc.so"), std::string::npos) << out;  // ldd did read the program
  EXPECT_EQ(out.find("libcrypto"), std::string::npos) << out;
}

}  // namespace
}  // namespace halvane
