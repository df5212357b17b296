/*
 * Provides HMAC-SHA256, single-block AES and AES-GCM opening through Windows BCrypt. The factory
 * opens three algorithm providers and fixes the chaining mode of the two AES ones before handing
 * the object out. After that the const methods only read the provider handles, and each call makes
 * and destroys its own key or hash. Failures while opening become error text; failures in a call
 * become false.
 */
#include "platform/windows/bcrypt_packet_cipher.h"

#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "core/os/windows/windows_error.h"

namespace fm {
namespace {

// An NTSTATUS has its top bit set for warnings and errors, so those are negative.
bool succeeded(NTSTATUS s) { return s >= 0; }

// An algorithm provider, closed with its owner.
class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  // The handle is still null when the factory failed before opening this provider.
  ~Provider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE* put() { return &handle_; }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Owns one key handle for the length of a call, so every return path destroys it, and does so
// before the provider it came from is closed.
class Key {
 public:
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // A 128-bit AES key of the provider; valid() is false when refused.
  Key(BCRYPT_ALG_HANDLE provider, const uint8_t* bytes) {
    if (!succeeded(BCryptGenerateSymmetricKey(provider, &handle_, nullptr, 0,
                                              const_cast<PUCHAR>(bytes), PacketCipher::kAesKey, 0))) {
      // Keeps valid() false and the destructor from destroying a key that was never made.
      handle_ = nullptr;
    }
  }
  ~Key() {
    if (handle_ != nullptr) BCryptDestroyKey(handle_);
  }
  bool valid() const { return handle_ != nullptr; }
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

// The providers are opened once, which is the costly step; keys and hashes
// are made per call, so one object serves any number of threads.
class BcryptPacketCipher final : public PacketCipher {
 public:
  Provider hmac, ecb, gcm;

  bool hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data,
                  uint8_t out[kSha256]) const override {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The system keeps the hash object itself (Windows 7 and later).
    if (!succeeded(BCryptCreateHash(hmac.get(), &hash, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                    ULONG(key.size()), 0))) {
      return false;
    }
    // A failed update skips the finish, but the hash is destroyed below in both cases.
    const bool ok =
        succeeded(BCryptHashData(hash, const_cast<PUCHAR>(data.data()), ULONG(data.size()), 0)) &&
        succeeded(BCryptFinishHash(hash, out, kSha256, 0));
    BCryptDestroyHash(hash);
    return ok;
  }

  bool aes128Block(const uint8_t key[kAesKey], const uint8_t in[kAesBlock],
                   uint8_t out[kAesBlock]) const override {
    Key k(ecb.get(), key);
    ULONG written = 0;
    // Without the padding flag one block in gives exactly one block out; a refused key stops
    // before the encryption.
    return k.valid() &&
           succeeded(BCryptEncrypt(k.get(), const_cast<PUCHAR>(in), kAesBlock, nullptr, nullptr, 0,
                                   out, kAesBlock, &written, 0)) &&
           written == kAesBlock;
  }

  bool aes128GcmOpen(const uint8_t key[kAesKey], const uint8_t nonce[kGcmNonce],
                     std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                     uint8_t* out) const override {
    // BCrypt takes lengths as 32-bit ULONG, so a larger size would be cut by the casts below.
    constexpr size_t kMaxLength = ULONG(-1);
    if (sealed.size() < kGcmTag || sealed.size() > kMaxLength || aad.size() > kMaxLength) return false;
    // The tag is the end of the sealed bytes: with a 16-byte tag, 100 bytes are 84 of ciphertext
    // and a tag at offset 84. The check above keeps this from wrapping below zero.
    const ULONG length = ULONG(sealed.size() - kGcmTag);
    Key k(gcm.get(), key);
    if (!k.valid()) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // Zeroes the structure and sets its size and version, so it has to come before the fields are
    // filled.
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce);
    info.cbNonce = kGcmNonce;
    info.pbAuthData = aad.empty() ? nullptr : const_cast<PUCHAR>(aad.data());
    info.cbAuthData = ULONG(aad.size());
    info.pbTag = const_cast<PUCHAR>(sealed.data() + length);
    info.cbTag = kGcmTag;
    ULONG written = 0;
    // A tag that does not match is STATUS_AUTH_TAG_MISMATCH.
    return succeeded(BCryptDecrypt(k.get(), const_cast<PUCHAR>(sealed.data()), length, &info,
                                   nullptr, 0, out, length, &written, 0)) &&
           written == length;
  }
};

std::string failure(const char* what, NTSTATUS s) {
  return std::string(what) + ": " + windowsErrorText(ULONG(s));
}

}  // namespace

Result<std::unique_ptr<PacketCipher>> makeBcryptPacketCipher() {
  // Each early return below destroys this object, which closes the providers opened so far.
  auto cipher = std::make_unique<BcryptPacketCipher>();
  NTSTATUS s = BCryptOpenAlgorithmProvider(cipher->hmac.put(), BCRYPT_SHA256_ALGORITHM, nullptr,
                                           BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!succeeded(s)) return Error{failure("BCryptOpenAlgorithmProvider(SHA256, HMAC)", s)};
  struct Mode {
    Provider& provider;
    const wchar_t* chaining;
    const char* name;
  };
  for (const Mode& m : {Mode{cipher->ecb, BCRYPT_CHAIN_MODE_ECB, "AES-ECB"},
                        Mode{cipher->gcm, BCRYPT_CHAIN_MODE_GCM, "AES-GCM"}}) {
    s = BCryptOpenAlgorithmProvider(m.provider.put(), BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!succeeded(s)) return Error{failure("BCryptOpenAlgorithmProvider(AES)", s)};
    // Set on the provider, because keys generated from it take over its mode. The size is in bytes
    // with the terminator: "ChainingModeGCM" has 15 characters, so 32 bytes.
    s = BCryptSetProperty(m.provider.get(), BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(m.chaining)),
                          ULONG((wcslen(m.chaining) + 1) * sizeof(wchar_t)), 0);
    if (!succeeded(s)) return Error{failure(m.name, s)};
  }
  return std::unique_ptr<PacketCipher>(std::move(cipher));
}

}  // namespace fm
