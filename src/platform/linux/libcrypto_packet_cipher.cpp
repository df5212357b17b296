#include "platform/linux/libcrypto_packet_cipher.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

namespace fm {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

std::string lastErrorText(const char* what) {
  char text[256] = "";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + (text[0] ? text : "unavailable");
}

// The algorithms are fetched once: an implicit fetch on every call costs
// more than the operation itself. Each call works on a context of its own
// (the HMAC one copied from a prototype that is never changed), so one
// object serves any number of threads.
class LibcryptoPacketCipher final : public PacketCipher {
 public:
  LibcryptoPacketCipher(EVP_MAC_CTX* hmac, EVP_CIPHER* ecb, EVP_CIPHER* gcm)
      : hmac_(hmac), ecb_(ecb), gcm_(gcm) {}

  bool hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data,
                  uint8_t out[kSha256]) const override {
    // A copy of the prototype, whose digest is set: naming it on every call
    // would fetch it again.
    MacContext ctx(EVP_MAC_CTX_dup(hmac_.get()));
    // A null key means "the key set before"; an empty one must still be a key.
    static const uint8_t kNoKey = 0;
    size_t written = 0;
    const bool ok =
        ctx && EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), nullptr) == 1 &&
        EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
        EVP_MAC_final(ctx.get(), out, &written, kSha256) == 1 && written == kSha256;
    ERR_clear_error();
    return ok;
  }

  bool aes128Block(const uint8_t key[kAesKey], const uint8_t in[kAesBlock],
                   uint8_t out[kAesBlock]) const override {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    const bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), ecb_.get(), key, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out, &written, in, int(kAesBlock)) == 1 &&
                    written == int(kAesBlock);
    ERR_clear_error();
    return ok;
  }

  bool aes128GcmOpen(const uint8_t key[kAesKey], const uint8_t nonce[kGcmNonce],
                     std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                     uint8_t* out) const override {
    if (sealed.size() < kGcmTag || sealed.size() - kGcmTag > size_t(INT32_MAX) ||
        aad.size() > size_t(INT32_MAX)) {
      return false;
    }
    const size_t length = sealed.size() - kGcmTag;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0, last = 0;
    // The tag is set before the final step, which compares it.
    const bool ok =
        ctx && EVP_DecryptInit_ex2(ctx.get(), gcm_.get(), key, nonce, nullptr) == 1 &&
        (aad.empty() ||
         EVP_DecryptUpdate(ctx.get(), nullptr, &written, aad.data(), int(aad.size())) == 1) &&
        (length == 0 ||
         EVP_DecryptUpdate(ctx.get(), out, &written, sealed.data(), int(length)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTag),
                            const_cast<uint8_t*>(sealed.data() + length)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + (length == 0 ? 0 : written), &last) == 1;
    ERR_clear_error();
    return ok;
  }

 private:
  MacContext hmac_;  // HMAC with SHA-256, no key yet
  std::unique_ptr<EVP_CIPHER, CipherFree> ecb_;
  std::unique_ptr<EVP_CIPHER, CipherFree> gcm_;
};

}  // namespace

Result<std::unique_ptr<PacketCipher>> makeLibcryptoPacketCipher() {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return Error{lastErrorText("HMAC")};
  MacContext hmac(EVP_MAC_CTX_new(mac.get()));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  if (!hmac || EVP_MAC_CTX_set_params(hmac.get(), params) != 1) {
    return Error{lastErrorText("HMAC-SHA256")};
  }
  std::unique_ptr<EVP_CIPHER, CipherFree> ecb(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
  if (!ecb) return Error{lastErrorText("AES-128-ECB")};
  std::unique_ptr<EVP_CIPHER, CipherFree> gcm(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  if (!gcm) return Error{lastErrorText("AES-128-GCM")};
  return std::unique_ptr<PacketCipher>(
      std::make_unique<LibcryptoPacketCipher>(hmac.release(), ecb.release(), gcm.release()));
}

}  // namespace fm
