// keys: Ed25519 key pairs, their key files, signatures and their checks.
#include "net/keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "os/fs.h"
#include "os/text.h"
#include "runtime/runtime.h"

namespace quillo::net {

namespace {

constexpr size_t kKeyBytes = 32;        // an Ed25519 public key
constexpr size_t kSignatureBytes = 64;  // an Ed25519 signature
constexpr size_t kMaxKeyFile = 4096;    // a PEM private key is some hundred bytes

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// `n` goes in as the buffer's capacity and comes back as the length written. The 32 bytes become
// 64 hexadecimal digits; "" signals failure.
std::string rawPublic(EVP_PKEY* p) {
  unsigned char raw[kKeyBytes];
  size_t n = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(p, raw, &n) != 1 || n != kKeyBytes) return {};
  return os::text::hex(std::string_view(reinterpret_cast<const char*>(raw), n));
}

// No cipher is passed, so the private key is written unencrypted and its protection is the file
// mode that writeKeyFile sets.
std::string pemOf(EVP_PKEY* p) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), p, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before `b` is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Takes over the caller's reference to the key; the destructor gives it back. The public half may
// come out empty, which fromPem checks.
SigningKey::SigningKey(void* pkey) : pkey_(pkey), public_(rawPublic(static_cast<EVP_PKEY*>(pkey))) {}

SigningKey::~SigningKey() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
}

// Returns null for anything but a readable Ed25519 private key. The size limit also keeps the cast
// to int in range.
std::shared_ptr<const SigningKey> SigningKey::fromPem(std::string_view pem) {
  if (pem.empty() || pem.size() > kMaxKeyFile) return nullptr;
  // The BIO reads the caller's bytes in place without copying them, so `pem` must stay valid until
  // the key is parsed.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return nullptr;
  Pkey p(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  // Other key types are refused here because the fixed sizes for keys and signatures hold for
  // Ed25519 only.
  if (!p || EVP_PKEY_get_id(p.get()) != EVP_PKEY_ED25519) return nullptr;
  std::shared_ptr<const SigningKey> key(new SigningKey(p.release()));
  return key->public_.empty() ? nullptr : key;
}

// Gives 128 hexadecimal digits, or "" on failure. Each call has its own context, so the shared key
// is only read.
std::string SigningKey::sign(std::string_view message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned char sig[kSignatureBytes];
  size_t n = sizeof sig;
  // The digest is null because Ed25519 does its own hashing; OpenSSL accepts it only in the
  // one-shot form, with the whole message at once.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return {};
  return os::text::hex(std::string_view(reinterpret_cast<const char*>(sig), n));
}

std::optional<KeyPair> newKeyPair() {
  Pkey p(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!p) return std::nullopt;
  KeyPair k{pemOf(p.get()), rawPublic(p.get())};
  if (k.privatePem.empty() || k.publicKey.empty()) return std::nullopt;
  return k;
}

// Mode 0600 is needed for the file to load again: loadKeyFile refuses any permission for group or
// others.
QSTATUS writeKeyFile(const std::string& path, const std::string& privatePem) {
  return os::fs::writeFileAtomic(path, privatePem, 0600) == os::err::kOk ? 0 : QERR_FILE_IO;
}

// Keeps the parsed key for each path and reads the file again only when its inode, size or
// modification time changes, so a replaced key file takes effect without a restart.
std::shared_ptr<const SigningKey> loadKeyFile(const std::string& path) {
  struct Loaded {
    ino_t ino = 0;
    int64_t size = -1, mtimeNs = -1;
    std::shared_ptr<const SigningKey> key;
  };
  static std::mutex mu;
  static auto* cache = new std::map<std::string, Loaded>;
  struct stat st;
  // These tests run on every call, even for a cached key. Mode 0640 leaves 040 under the mask and
  // is refused; 0600 leaves 0.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) ||
      st.st_size > static_cast<off_t>(kMaxKeyFile))
    return nullptr;
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Held through the read as well, since `l` refers into the shared map.
  std::lock_guard lk(mu);
  Loaded& l = (*cache)[path];
  // A failed load leaves no key, so the next call tries again even if the file is unchanged.
  if (l.key && l.ino == st.st_ino && l.size == st.st_size && l.mtimeNs == mtime) return l.key;
  auto text = os::fs::readFile(path);
  // Stored with the state taken before the read: if the file is replaced in between, the next call
  // sees a difference and reloads.
  l = Loaded{st.st_ino, st.st_size, mtime, text ? SigningKey::fromPem(*text) : nullptr};
  return l.key;
}

std::shared_ptr<const SigningKey> ownKey() {
  auto file = rt::setting("KeyFileName");
  if (!file || file->empty()) return nullptr;
  std::filesystem::path p(*file);
  // A relative name is taken from the data directory, not from the process's working directory.
  return loadKeyFile(p.is_absolute() ? p.string()
                                     : (std::filesystem::path(rt::dataDirectory()) / p).string());
}

// Checks the form only: hexadecimal that decodes to 32 bytes.
bool isPublicKey(std::string_view hex) {
  std::string raw;
  return os::text::unhex(hex, raw) && raw.size() == kKeyBytes;
}

bool verifySignature(std::string_view publicKey, std::string_view message, std::string_view signature) {
  std::string raw, sig;
  if (!os::text::unhex(publicKey, raw) || raw.size() != kKeyBytes || !os::text::unhex(signature, sig) ||
      sig.size() != kSignatureBytes)
    return false;
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // Only 1 means a valid signature; OpenSSL returns 0 or a negative value for a mismatch or an
  // error, so a plain truth test would let errors pass.
  return p && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace quillo::net
